// The search patterns of the directory enumeration, "X:\" + path + "*", as the
// listing code builds them ("D:\*", "D:\\DOCS\*", "D:\\DOCS\..\*").
#pragma once

#include <string>
#include <vector>

namespace platform {

struct FindPattern {
  char letter = 0;                      // upper case
  std::vector<std::string> components;  // directory names below the drive root
};

// Splits pattern into its drive letter and the directory it names. The path
// is normalised the way Windows normalises it before it lists: "\" and "/"
// separate names, empty names and "." are dropped, and ".." removes the name
// before it; at the root ".." stays at the root, so a pattern can never name
// anything above the drive's root. Only a final "*" is accepted as wildcard.
// Returns false with LastError set: kErrorInvalidParameter when the pattern is
// not of the form "X:\...*" (or "X:\...\*"), kErrorPathNotFound when a name
// holds a NUL.
bool ParseFindPattern(const std::string& pattern, FindPattern* out);

// The directory of an OpenFile ("X:\" or "X:\DOCS\") as ParseFindPattern
// takes it, and the file's name checked: not empty, not "." or "..", no "/"
// and no NUL (kErrorFileNotFound otherwise; the name is taken whole, a "\"
// in it included).
bool ParseFilePath(const std::string& directory, const std::string& name, FindPattern* out);

}  // namespace platform
