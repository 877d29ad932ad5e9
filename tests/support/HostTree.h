// What a copy left in a host folder: every entry below a root by its path
// relative to it, with a file's bytes and modification time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace testsupport {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct TreeEntry {
  char type = 'f';          // 'f' file, 'd' folder, 'o' other (links not followed)
  std::string bytes;        // a file's
  std::int64_t mtime = 0;   // a file's, seconds
};

inline std::map<std::string, TreeEntry> Tree(const std::filesystem::path& root) {
  std::map<std::string, TreeEntry> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {  // bound: the test's own tree
    TreeEntry x;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    x.type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : 'o';
    if (x.type == 'f') {
      x.bytes = ReadAll(e.path());
      x.mtime = st.st_mtim.tv_sec;
    }
    out[std::filesystem::relative(e.path(), root).string()] = x;
  }
  return out;
}

}  // namespace testsupport
