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
// looked up first and the temporary file renamed only where it is free: the
// file is still never seen under its own name before it is whole, so that a
// copy killed mid-file (SIGKILL, a power cut) leaves only a temporary file.
//
// Temporary names are ".quillmoor-PID-N.part". A folder the copy writes into
// that already holds such names of a process that is no running quillmoor
// (an earlier copy that was killed) gets them removed when it is opened
// (Leftovers() names them); nothing else is ever removed.
//
// A folder tells whether its file system folds case (FoldsCase: vfat, exFAT,
// an ext4 casefold folder), so that the copy keeps apart names that would be
// one there.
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
#include <vector>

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

  // Which file or folder of the host a name of the folder is, links not
  // followed: false when there is none. Through FUSE two names of one file
  // (in two cases) may be given two numbers.
  struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const Identity&) const = default;
  };
  bool IdentityOf(const std::string& name, Identity* id) const;

  // Whether names that differ only in case are one name in this folder
  // (found once by a temporary file of our own, made in lower case and
  // looked up in upper case; false where none can be made).
  bool FoldsCase();

  // The largest file the folder's file system holds, where it has a limit
  // far below the 64-bit sizes (FAT: 4294967295 bytes), with the file
  // system's name in *fsName; 0 when it has none worth telling.
  std::uint64_t MaxFileBytes(std::string* fsName) const;

  // The temporary files of earlier copies removed when the folder was opened
  // (names in the folder); taken once.
  std::vector<std::string> TakeLeftovers() { return std::move(leftovers_); }

  // The subfolder name, made when it does not exist (*created says so), or an
  // existing one (not a link). Null with the reason in *error.
  std::unique_ptr<DestFolder> Folder(const std::string& name, bool* created, std::string* error);

  // A new file, to be put in place as name by Place: under a temporary name
  // of this folder (one that exists already is passed over for another).
  // Null with the reason.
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
  // Sets the folder's permission bits (set-id bits are never set: see
  // PermissionBits); false with errno where the file system refuses.
  bool SetMode(std::uint32_t mode);

  // The folder's path as messages show it.
  const std::string& Path() const { return path_; }

 private:
  DestFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Removes the temporary files an earlier copy left in the folder.
  void RemoveLeftovers();
  friend class DestFile;
  int fd_;
  std::string path_;
  int folds_ = -1;  // FoldsCase: -1 not yet probed
  std::vector<std::string> leftovers_;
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
  // Sets the file's permission bits (set-id bits never: see PermissionBits);
  // false with the reason where the file system refuses.
  bool SetMode(std::uint32_t mode, std::string* error);

  // Puts the file in place as name. Without replace an existing name is left
  // alone and kExists is the result; with replace an existing file is
  // replaced (never a folder). After a failure nothing of the file is left.
  using Commit = DestFolder::Commit;
  Commit Place(const std::string& name, bool replace, std::string* error);

  // The name the file is written under now, in its folder.
  const std::string& WrittenAs() const { return temp_; }

 private:
  friend class DestFolder;
  DestFile(DestFolder* folder, int fd, std::string temp, int slot)
      : folder_(folder), fd_(fd), temp_(std::move(temp)), slot_(slot) {}
  void TimeAgain(const std::string& name) const;
  DestFolder* folder_;
  int fd_;
  std::string temp_;  // the temporary name
  int slot_;          // in the list of files being written; -1: not listed
  bool placed_ = false;
  bool hole_ = false;     // the last bytes are a Skip: the length is set at Place
  bool timeSet_ = false;  // SetWriteTime's time, put on again after the close
  std::int64_t seconds_ = 0;
  std::uint32_t nanoseconds_ = 0;
};

// Removes every file being written (a temporary file) in this process. Async-signal-safe: for a handler of SIGINT,
// SIGTERM or SIGHUP that then ends the process.
void RemoveFilesBeingWritten() noexcept;

// The longest name a host folder takes, in bytes.
inline constexpr std::size_t kMaxHostName = 255;

// The permission bits a copy gives a file or folder of mode (a disk's
// st_mode bits): 0777 and the sticky bit. Never the set-user-ID and
// set-group-ID bits: a program taken off a disk must not run with its
// owner's rights on this host (and the owner here is the one who copied).
inline constexpr std::uint32_t PermissionBits(std::uint32_t mode) { return mode & 01777; }

// Whether name is a temporary name of this program (".quillmoor-PID-N.part"),
// with its process number in *pid.
bool IsTemporaryName(const std::string& name, long* pid);

}  // namespace destination
