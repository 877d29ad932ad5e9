// The process's own open descriptors, as /proc shows them, and scratch
// folders for the tests' image copies.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hostile {

struct OpenFile {
  int fd = -1;
  int flags = 0;  // the file status flags (fcntl F_GETFL)
};

// Every descriptor of this process that refers to the file at path.
std::vector<OpenFile> DescriptorsOn(const std::string& path);

// A new empty folder under the system's temporary folder.
std::filesystem::path TempDir(const std::string& tag);

}  // namespace hostile
