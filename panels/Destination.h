// The host folder a copy writes into: the only place where quillmoor writes.
//
// A destination folder is held open by descriptor and every name is made
// relative to it, one name at a time (no path is ever joined from names taken
// off a disk), so that a copy can create nothing outside the folder the user
// chose. No link below it is followed. A file is written under a temporary
// name in its folder and only put in place, under its own name, once it is
// whole; a file that is abandoned (a failure, a cancel) is removed.
//
// Putting in place never replaces what it was not asked to: a rename that
// refuses an existing name (renameat2 RENAME_NOREPLACE), else a hard link
// (which fails on an existing name just the same). Where the folder's file
// system has neither (exfat-fuse, and others through FUSE), the final name is
// created exclusively (O_EXCL) and the data goes into it: the first such file
// is copied over from its temporary file, and every later file of that folder
// tree is written into its final name at once. Such a file is removed as well
// when it is abandoned.
//
// The files being written are also listed where a signal handler can remove
// them (RemoveFilesBeingWritten); a file is created and listed, and put in
// place and struck off, with SIGINT, SIGTERM and SIGHUP held back on the
// calling thread, so that a handler on that thread never misses one nor
// removes one that is in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace destination {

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

  // A new file, to be put in place as name by Place: under a temporary name
  // of this folder (one that exists already is passed over for another),
  // or, where this folder tree was found to need it, under name itself
  // created exclusively (an existing name gives a temporary file, so that
  // Place decides). Null with the reason.
  std::unique_ptr<DestFile> NewFile(const std::string& name, std::string* error);

  // A symbolic link name to target (as the disk holds it: never followed,
  // never resolved), made under a temporary name and put in place as a file
  // is (DestFile::Place), with the given modification time of its own when
  // timed.
  enum class Commit { kDone, kExists, kFailed };
  Commit PlaceLink(const std::string& name, const std::string& target, bool timed, std::int64_t seconds,
                   std::uint32_t nanoseconds, bool replace, std::string* error);

  // Sets the folder's modification time (seconds, nanoseconds since 1970 UTC).
  bool SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds);

  // The folder's path as messages show it.
  const std::string& Path() const { return path_; }

 private:
  DestFolder(int fd, std::string path, std::shared_ptr<std::atomic<bool>> direct)
      : fd_(fd), path_(std::move(path)), direct_(std::move(direct)) {}
  friend class DestFile;
  int fd_;
  std::string path_;
  // Shared by the folders of one tree: set once a file had to be put in
  // place by creating its final name (no no-replace rename, no hard link).
  std::shared_ptr<std::atomic<bool>> direct_;
};

class DestFile {
 public:
  ~DestFile();  // removes the temporary file unless it was put in place
  DestFile(const DestFile&) = delete;
  DestFile& operator=(const DestFile&) = delete;

  bool Write(const void* data, std::size_t n, std::string* error);
  // Leaves n bytes from the file's position as a hole (they read as zeros;
  // the folder's file system keeps no data for them where it can): the
  // position moves on, and the file's length reaches it at Place.
  bool Skip(std::uint64_t n, std::string* error);
  // The descriptor written to, for bytes moved into it inside the kernel
  // (FileContent::SendAt) at its position; Moved tells the file how many.
  int Descriptor() const { return fd_; }
  void Moved(std::uint64_t n) {
    if (n > 0) hole_ = false;
  }
  bool SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds, std::string* error);

  // Puts the file in place as name. Without replace an existing name is left
  // alone and kExists is the result; with replace an existing file is
  // replaced (never a folder). After a failure nothing of the file is left.
  using Commit = DestFolder::Commit;
  Commit Place(const std::string& name, bool replace, std::string* error);

  // The name the file is written under now, in its folder.
  const std::string& WrittenAs() const { return temp_; }

 private:
  friend class DestFolder;
  DestFile(DestFolder* folder, int fd, std::string temp, int slot, bool direct)
      : folder_(folder), fd_(fd), temp_(std::move(temp)), slot_(slot), direct_(direct) {}
  Commit CopyInto(const std::string& name, std::string* error);
  void TimeAgain(const std::string& name) const;
  DestFolder* folder_;
  int fd_;
  std::string temp_;  // the temporary name, or the final one when direct_
  int slot_;          // in the list of files being written; -1: not listed
  bool direct_;
  bool placed_ = false;
  bool hole_ = false;     // the last bytes are a Skip: the length is set at Place
  bool timeSet_ = false;  // SetWriteTime's time, put on again after the close
  std::int64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
};

// Removes every file being written (a temporary file, or a final name still
// being written) in this process. Async-signal-safe: for a handler of SIGINT,
// SIGTERM or SIGHUP that then ends the process.
void RemoveFilesBeingWritten() noexcept;

// The longest name a host folder takes, in bytes.
inline constexpr std::size_t kMaxHostName = 255;

}  // namespace destination
