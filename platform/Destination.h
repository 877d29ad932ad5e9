// The host folder a copy writes into: the only place where quillmoor writes.
//
// A destination folder is held open by descriptor and every name is made
// relative to it, one name at a time (no path is ever joined from names taken
// off a disk), so that a copy can create nothing outside the folder the user
// chose. No link below it is followed. A file is written under a temporary
// name in its folder and only put in place, under its own name, once it is
// whole; a file that is abandoned (a failure, a cancel) is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class DestFile;

class DestFolder {
 public:
  ~DestFolder();
  DestFolder(const DestFolder&) = delete;
  DestFolder& operator=(const DestFolder&) = delete;

  // Opens an existing folder named by the user; null with the reason in
  // *error when it does not exist, is not a folder or cannot be written.
  static std::unique_ptr<DestFolder> Open(const std::string& path, std::string* error);

  // What name stands for in the folder, links not followed.
  enum class Kind { kNone, kFile, kFolder, kOther };
  Kind KindOf(const std::string& name) const;

  // The subfolder name, made when it does not exist (*created says so), or an
  // existing one (not a link). Null with the reason in *error.
  std::unique_ptr<DestFolder> Folder(const std::string& name, bool* created, std::string* error);

  // A new file under a temporary name of this folder; null with the reason.
  std::unique_ptr<DestFile> NewFile(std::string* error);

  // Sets the folder's modification time (seconds, nanoseconds since 1970 UTC).
  bool SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds);

  // The folder's path as messages show it.
  const std::string& Path() const { return path_; }

 private:
  DestFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  friend class DestFile;
  int fd_;
  std::string path_;
};

class DestFile {
 public:
  ~DestFile();  // removes the temporary file unless it was put in place
  DestFile(const DestFile&) = delete;
  DestFile& operator=(const DestFile&) = delete;

  bool Write(const void* data, std::size_t n, std::string* error);
  bool SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds, std::string* error);

  // Puts the file in place as name. Without replace an existing name is left
  // alone and kExists is the result; with replace an existing file is
  // replaced (never a folder).
  enum class Commit { kDone, kExists, kFailed };
  Commit Place(const std::string& name, bool replace, std::string* error);

 private:
  friend class DestFolder;
  DestFile(DestFolder* folder, int fd, std::string temp) : folder_(folder), fd_(fd), temp_(std::move(temp)) {}
  DestFolder* folder_;
  int fd_;
  std::string temp_;
  bool placed_ = false;
};

// The longest name a host folder takes, in bytes.
inline constexpr std::size_t kMaxHostName = 255;

}  // namespace platform
