/*
 * Splits a search pattern into a drive letter and folder names by text alone; ParseFilePath adds a
 * wildcard to its directory so that the same parser takes it, then checks the file name
 * separately.
 */
#include "platform/FindPattern.h"

#include "platform/Platform.h"

namespace platform {

bool ParseFindPattern(const std::string& pattern, FindPattern* out) {
  char letter = pattern.size() >= 3 && pattern[2] == '\\' ? RootLetter(pattern.substr(0, 3)) : 0;
  // The wildcard must stand alone after a separator: "X:\*", "X:\DOCS\*".
  std::size_t n = pattern.size();
  if (letter == 0 || n < 4 || pattern[n - 1] != '*' || (pattern[n - 2] != '\\' && pattern[n - 2] != '/')) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::vector<std::string> names;
  // Drops the three characters of the root and the final wildcard: "D:\DOCS\*" has 9 characters,
  // so 5 are taken, "DOCS\".
  std::string path = pattern.substr(3, n - 4);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    if (name.find('\0') != std::string::npos) {
      SetLastError(kErrorPathNotFound);
      return false;
    }
    names.push_back(std::move(name));
  }
  // Written only on success, so a refused pattern leaves out untouched.
  out->letter = letter;
  out->components = std::move(names);
  return true;
}

bool ParseFilePath(const std::string& directory, const std::string& name, FindPattern* out) {
  std::string pattern = directory;
  if (pattern.empty() || (pattern.back() != '\\' && pattern.back() != '/')) pattern += '\\';
  if (!ParseFindPattern(pattern + "*", out)) return false;
  // The explicit length 2 keeps the NUL in the set. By now out is already filled, even when the
  // name is refused.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  return true;
}

}  // namespace platform
