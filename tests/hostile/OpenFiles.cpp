/*
 * Finds this process's descriptors on a given file by testing each /proc/self/fd entry with fstat,
 * and makes scratch folders.
 */
#include "tests/hostile/OpenFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace hostile {

namespace fs = std::filesystem;

std::vector<OpenFile> DescriptorsOn(const std::string& path) {
  std::vector<OpenFile> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  std::error_code ec;
  // If the folder can't be opened, ec takes the error and the loop runs zero times, so the result
  // is empty.
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    // Compared by device and inode: a path may be spelt in many ways.
    if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    out.push_back({fd, ::fcntl(fd, F_GETFL)});
  }
  return out;
}

fs::path TempDir(const std::string& tag) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string; failure yields an
  // empty path.
  std::string pattern = (fs::temp_directory_path() / ("quillmoor-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

}  // namespace hostile
