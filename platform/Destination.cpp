/*
 * Writes copied files into a host folder tree through open directory descriptors. Control starts
 * at Open, goes down one name at a time through Folder, and gets a DestFile from NewFile. That
 * file takes its Write calls, then SetWriteTime, and last Place, which closes the descriptor the
 * other two need. A DestFile keeps a plain pointer to its folder and uses the folder's descriptor
 * in Place and in its destructor, so the folder must outlive it.
 */
#include "platform/Destination.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SetTimes(int fd, std::int64_t seconds, std::uint32_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds);
  // futimens rejects a nanosecond field of a full second or more, apart from its special values.
  // The remainder keeps the field in range without carrying: 1500000000 becomes 500000000 and the
  // seconds stay as given.
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
  return ::futimens(fd, times) == 0;
}

// Temporary names: never a name a disk entry can give (the "." at the start
// and the process number keep them apart from others').
std::string TempName() {
  static std::atomic<unsigned> counter{0};
  return ".quillmoor-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}

}  // namespace

DestFolder::~DestFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<DestFolder> DestFolder::Open(const std::string& path, std::string* error) {
  // The folder the user names is taken as the system resolves it; below it
  // nothing is followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Why(path);
    return nullptr;
  }
  // Creating names in a folder needs both write and search permission. The check goes through the
  // descriptor, so it tests the folder just opened, and AT_EACCESS makes it use the effective
  // user.
  if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    *error = Why(path);
    ::close(fd);
    return nullptr;
  }
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return std::unique_ptr<DestFolder>(new DestFolder(fd, shown));
}

DestFolder::Kind DestFolder::KindOf(const std::string& name) const {
  struct stat st {};
  // Only ENOENT means the name is free; another failure, such as a denied lookup, gives kOther so
  // that the name does not pass for unused.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::kNone : Kind::kOther;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

std::unique_ptr<DestFolder> DestFolder::Folder(const std::string& name, bool* created, std::string* error) {
  const std::string shown = path_ + "/" + name;
  *created = ::mkdirat(fd_, name.c_str(), 0777) == 0;
  // EEXIST is not yet a failure: the name may be a folder already, and the openat below decides,
  // refusing links and plain files.
  if (!*created && errno != EEXIST) {
    *error = Why(shown);
    return nullptr;
  }
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP || errno == ENOTDIR ? shown + ": exists and is not a folder" : Why(shown);
    return nullptr;
  }
  return std::unique_ptr<DestFolder>(new DestFolder(fd, shown));
}

std::unique_ptr<DestFile> DestFolder::NewFile(std::string* error) {
  std::string temp = TempName();
  int fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = Why(path_ + "/" + temp);
    return nullptr;
  }
  return std::unique_ptr<DestFile>(new DestFile(this, fd, std::move(temp)));
}

// Adding or renaming entries updates a folder's modification time, so this call belongs after the
// folder's contents are written.
bool DestFolder::SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds) {
  return SetTimes(fd_, seconds, nanoseconds);
}

DestFile::~DestFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlinkat(folder_->fd_, temp_.c_str(), 0);
}

bool DestFile::Write(const void* data, std::size_t n, std::string* error) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {  // bound: every pass writes at least one byte or returns
    ssize_t put = ::write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the message.
      if (put == 0) errno = EIO;
      *error = Why(folder_->path_);
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool DestFile::SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds, std::string* error) {
  if (SetTimes(fd_, seconds, nanoseconds)) return true;
  *error = Why(folder_->path_);
  return false;
}

DestFile::Commit DestFile::Place(const std::string& name, bool replace, std::string* error) {
  const std::string shown = folder_->path_ + "/" + name;
  // The data reaches the file before its name does.
  if (::close(fd_) != 0) {
    // Linux releases the descriptor even when close reports an error; -1 keeps the destructor from
    // closing a number that may have been reused.
    fd_ = -1;
    *error = Why(shown);
    return Commit::kFailed;
  }
  fd_ = -1;
  const int dir = folder_->fd_;
  int rc = 0;
  if (replace) {
    rc = ::renameat(dir, temp_.c_str(), dir, name.c_str());
  } else {
    rc = ::renameat2(dir, temp_.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link fails on an
      // existing name just the same.
      rc = ::linkat(dir, temp_.c_str(), dir, name.c_str(), 0);
      if (rc == 0) ::unlinkat(dir, temp_.c_str(), 0);
    }
  }
  if (rc != 0) {
    // placed_ is still false here, so the destructor removes the temporary file.
    if (errno == EEXIST) return Commit::kExists;
    *error = Why(shown);
    return Commit::kFailed;
  }
  placed_ = true;
  return Commit::kDone;
}

}  // namespace platform
