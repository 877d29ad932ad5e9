#include "panels/Destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

namespace destination {
namespace {

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

// The access time stays: given as it is rather than as UTIME_OMIT, which
// exfat-fuse takes for "now" on both times.
void Times(const struct stat& st, std::int64_t seconds, std::uint32_t nanoseconds, struct timespec* times) {
  times[0] = st.st_atim;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
}

bool SetTimes(int fd, std::int64_t seconds, std::uint32_t nanoseconds) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  struct timespec times[2];
  Times(st, seconds, nanoseconds, times);
  return ::futimens(fd, times) == 0;
}

// Temporary names: never a name a disk entry can give (the "." at the start
// and the process number keep them apart from others'); a disk may still hold
// one, and another run may have left one, so a name that exists is passed
// over.
std::string TempName() {
  static std::atomic<unsigned> counter{0};
  return ".quillmoor-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}
constexpr int kTempTries = 100;

// The files being written, for RemoveFilesBeingWritten. A slot goes from free
// to claimed (its fields being filled) to armed (the file exists and is
// ours); the handler reads armed slots only.
constexpr int kSlots = 64;
enum : int { kFree = 0, kClaimed = 1, kArmed = 2 };
struct Slot {
  std::atomic<int> state{kFree};
  int dir = -1;
  char name[kMaxHostName + 1] = {};
};
Slot g_slots[kSlots];

// A claimed slot with dir and name filled, or -1 when every slot is taken
// (the file is then removed on the ordinary paths only).
int Claim(int dir, const std::string& name) {
  if (name.size() > kMaxHostName) return -1;
  for (int i = 0; i < kSlots; ++i) {  // bound: the slots
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) {
      g_slots[i].dir = dir;
      std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
      return i;
    }
  }
  return -1;
}
void Arm(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kArmed, std::memory_order_release);
}
void Release(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

// SIGINT, SIGTERM and SIGHUP held back on this thread while it lives.
class HoldSignals {
 public:
  HoldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~HoldSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
};

// A new file name in dir, created exclusively and listed as being written;
// -1 with errno set (EEXIST when the name exists).
int CreateListed(int dir, const std::string& name, int* slot) {
  HoldSignals hold;
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  *slot = Claim(dir, name);
  Arm(*slot);
  return fd;
}

// Removes name of dir (ours) and strikes it off the list.
void RemoveListed(int dir, const std::string& name, int slot) {
  HoldSignals hold;
  const int saved = errno;
  ::unlinkat(dir, name.c_str(), 0);
  Release(slot);
  errno = saved;
}

// The file systems on which a temporary name cannot be put in place without
// replacing: no no-replace rename (EINVAL, ENOSYS), no hard link (EPERM,
// ENOSYS, EOPNOTSUPP, EMLINK).
bool NoLinkHere(int code) { return code == EPERM || code == ENOSYS || code == EOPNOTSUPP || code == EMLINK; }

// Renames temp to name in the folder dir: replacing what is there, or only
// where nothing is; 0, or -1 with errno (EEXIST: the name is taken).
int Rename(int dir, const std::string& temp, const std::string& name, bool replace) {
  if (replace) return ::renameat(dir, temp.c_str(), dir, name.c_str());
  int rc = ::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  rc = ::linkat(dir, temp.c_str(), dir, name.c_str(), 0);
  if (rc == 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return 0;
  }
  if (!NoLinkHere(errno)) return rc;
  // Neither (exfat-fuse): the name is looked up, and the plain rename made
  // only where it is free. Another program that makes the name between the
  // two would lose its file; nothing of this copy's own can, as the copy
  // names each file once.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir, temp.c_str(), dir, name.c_str());
}

// A process that may still be writing its temporary files: this one, and a
// running quillmoor. A number that names no process, or another program
// (the number used again), is an earlier copy that was stopped.
bool WritingStill(long pid) {
  if (pid == static_cast<long>(::getpid())) return true;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  // Without /proc the process cannot be told: it may be a copy.
  if (!comm) return true;
  std::getline(comm, name);
  return name.rfind("quillmoor", 0) == 0;
}

}  // namespace

namespace {

// Whether the folder dir lists an entry named exactly name.
bool HasEntry(int dir, const std::string& name) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool found = false;
  // Bound: the folder's entries, read once.
  while (const dirent* e = ::readdir(d))
    if (name == e->d_name) found = true;
  ::closedir(d);
  return found;
}

}  // namespace

bool IsTemporaryName(const std::string& name, long* pid) {
  static const std::string kHead = ".quillmoor-", kTail = ".part";
  if (name.size() < kHead.size() + kTail.size() + 3 || name.rfind(kHead, 0) != 0 ||
      name.compare(name.size() - kTail.size(), kTail.size(), kTail) != 0)
    return false;
  const std::string middle = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  const std::size_t dash = middle.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == middle.size() || dash > 10) return false;
  for (std::size_t i = 0; i < middle.size(); ++i)  // bound: the name
    if (i != dash && !std::isdigit(static_cast<unsigned char>(middle[i]))) return false;
  *pid = std::stol(middle.substr(0, dash));
  return true;
}

void RemoveFilesBeingWritten() noexcept {
  for (Slot& s : g_slots) {  // bound: the slots
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlinkat(s.dir, s.name, 0);
  }
}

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
  if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    *error = Why(path);
    ::close(fd);
    return nullptr;
  }
  std::string shown = path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  std::unique_ptr<DestFolder> folder(new DestFolder(fd, shown));
  folder->RemoveLeftovers();
  return folder;
}

void DestFolder::RemoveLeftovers() {
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> found;
  // Bound: the folder's entries, read once.
  while (const dirent* e = ::readdir(dir)) {
    long pid = 0;
    if (IsTemporaryName(e->d_name, &pid) && !WritingStill(pid)) found.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : found) {  // bound: the names found
    // A file or a link of ours; a folder of that name is none.
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      continue;
    if (::unlinkat(fd_, name.c_str(), 0) == 0) leftovers_.push_back(name);
  }
}

bool DestFolder::IdentityOf(const std::string& name, Identity* id) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  id->device = static_cast<std::uint64_t>(st.st_dev);
  id->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool DestFolder::FoldsCase() {
  if (folds_ >= 0) return folds_ == 1;
  folds_ = 0;
  int slot = -1;
  std::string temp;
  int fd = -1;
  // Bound: kTempTries names, each new.
  for (int tries = 0; tries < kTempTries && fd < 0; ++tries) {
    temp = TempName();
    fd = CreateListed(fd_, temp, &slot);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  ::close(fd);
  std::string upper = temp;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case name is found, and the folder holds no entry of that
  // name of its own: one name. (Through FUSE the two lookups may give two
  // inode numbers, and a removed name may still be found for a while, so
  // neither can tell.)
  struct stat st {};
  if (::fstatat(fd_, upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) folds_ = HasEntry(fd_, upper) ? 0 : 1;
  RemoveListed(fd_, temp, slot);
  return folds_ == 1;
}

std::uint64_t DestFolder::MaxFileBytes(std::string* fsName) const {
  struct statfs st {};
  if (::fstatfs(fd_, &st) != 0) return 0;
  // FAT keeps a file's size in 32 bits (the kernel's msdos and vfat).
  constexpr long kMsdosMagic = 0x4d44;
  if (static_cast<long>(st.f_type) == kMsdosMagic) {
    *fsName = "vfat";
    return 0xFFFFFFFFu;
  }
  return 0;
}

DestFolder::Kind DestFolder::KindOf(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Kind::kNone : Kind::kOther;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  return Kind::kOther;
}

std::unique_ptr<DestFolder> DestFolder::Folder(const std::string& name, bool* created, std::string* error) {
  const std::string shown = path_ + "/" + name;
  *created = ::mkdirat(fd_, name.c_str(), 0777) == 0;
  if (!*created && errno != EEXIST) {
    *error = Why(shown);
    return nullptr;
  }
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno == ELOOP || errno == ENOTDIR ? shown + ": exists and is not a folder" : Why(shown);
    return nullptr;
  }
  std::unique_ptr<DestFolder> folder(new DestFolder(fd, shown));
  if (!*created) folder->RemoveLeftovers();
  return folder;
}

std::unique_ptr<DestFile> DestFolder::NewFile(const std::string& /*name*/, std::string* error) {
  int slot = -1;
  std::string temp;
  // Bound: kTempTries names, each new.
  for (int tries = 0; tries < kTempTries; ++tries) {
    temp = TempName();
    const int fd = CreateListed(fd_, temp, &slot);
    if (fd >= 0) return std::unique_ptr<DestFile>(new DestFile(this, fd, std::move(temp), slot));
    if (errno != EEXIST) break;
  }
  *error = Why(path_ + "/" + temp);
  return nullptr;
}

bool DestFolder::SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds) {
  return SetTimes(fd_, seconds, nanoseconds);
}

bool DestFolder::SetMode(std::uint32_t mode) { return ::fchmod(fd_, PermissionBits(mode)) == 0; }

DestFolder::Commit DestFolder::PlaceLink(const std::string& name, const std::string& target, bool timed,
                                         std::int64_t seconds, std::uint32_t nanoseconds, bool replace,
                                         std::string* error) {
  const std::string shown = path_ + "/" + name;
  const std::string temp = TempName();
  if (::symlinkat(target.c_str(), fd_, temp.c_str()) != 0) {
    *error = Why(shown);
    return Commit::kFailed;
  }
  // The link's own time, never its target's.
  const timespec times[2] = {{seconds, static_cast<long>(nanoseconds)}, {seconds, static_cast<long>(nanoseconds)}};
  if (timed) ::utimensat(fd_, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (Rename(fd_, temp, name, replace) != 0) {
    const int err = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    if (err == EEXIST) return Commit::kExists;
    errno = err;
    *error = Why(shown);
    return Commit::kFailed;
  }
  return Commit::kDone;
}

DestFile::~DestFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) {
    RemoveListed(folder_->fd_, temp_, slot_);
  } else {
    Release(slot_);
  }
}

bool DestFile::Write(const void* data, std::size_t n, std::string* error) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (n > 0) hole_ = false;
  while (n > 0) {  // bound: every pass writes at least one byte or returns
    ssize_t put = ::write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      *error = Why(folder_->path_);
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool DestFile::Skip(std::uint64_t n, std::string* error) {
  if (n == 0) return true;
  errno = 0;
  if (n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) errno = EFBIG;
  if (errno == EFBIG || ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
    *error = Why(folder_->path_);
    return false;
  }
  hole_ = true;
  return true;
}

bool DestFile::SetMode(std::uint32_t mode, std::string* error) {
  if (::fchmod(fd_, PermissionBits(mode)) == 0) return true;
  *error = Why(folder_->path_);
  return false;
}

bool DestFile::SetWriteTime(std::int64_t seconds, std::uint32_t nanoseconds, std::string* error) {
  if (SetTimes(fd_, seconds, nanoseconds)) {
    timeSet_ = true;
    seconds_ = seconds;
    nanoseconds_ = nanoseconds;
    return true;
  }
  *error = Why(folder_->path_);
  return false;
}

void DestFile::TimeAgain(const std::string& name) const {
  // A file system through FUSE may write the data back at the close and
  // stamp the file then: the time goes on again by name after it.
  if (!timeSet_) return;
  struct stat st {};
  if (::fstatat(folder_->fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  struct timespec times[2];
  Times(st, seconds_, nanoseconds_, times);
  ::utimensat(folder_->fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

DestFile::Commit DestFile::Place(const std::string& name, bool replace, std::string* error) {
  const std::string shown = folder_->path_ + "/" + name;
  // A file that ends in a hole gets its length: a seek alone writes none.
  if (hole_) {
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0) {
      *error = Why(shown);
      return Commit::kFailed;
    }
    hole_ = false;
  }
  // The data reaches the file before its name does.
  if (::close(fd_) != 0) {
    fd_ = -1;
    *error = Why(shown);
    return Commit::kFailed;
  }
  fd_ = -1;
  TimeAgain(temp_);
  const int dir = folder_->fd_;
  {
    HoldSignals hold;
    if (Rename(dir, temp_, name, replace) == 0) {
      placed_ = true;
      Release(slot_);
      slot_ = -1;
      return Commit::kDone;
    }
  }
  if (errno == EEXIST) return Commit::kExists;
  *error = Why(shown);
  return Commit::kFailed;
}

}  // namespace destination
