#include "child/ChildLister.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ReadBound.h"

namespace child {

using namespace platform;

namespace {

// Requests: 'L' and the pattern, or 'F'. Answers: a listing is a flag (1: it
// started), a code (LastError when it did not start, else the code that
// ended it), the entries (name, attributes, size, node, write time, mode)
// and the lister's Detail as a text; the free space is a flag, a code and
// the three byte counts. Every request and answer goes as a frame: its length in 4
// bytes, then its bytes.
constexpr char kList = 'L';
constexpr char kFree = 'F';
// Files: 'O', the directory and the name as texts, answered by a flag, a code,
// the file's number, its size and its write time (a flag, seconds,
// nanoseconds), and the lister's Detail as a text (a failed open: the flag,
// the code and the text);
// 'R', the number, the offset and a count, answered by a flag, a code and the
// bytes; 'C' and the number, answered by nothing. The child keeps the files
// open between requests.
constexpr char kOpen = 'O';
// Deleted entries: 'X' and the directory, answered by a flag, a code, whether
// the directory is a deleted one, the count and the entries (each with its
// note as a text after the write time); 'U', the
// directory and the name, answered as 'O' is (the file then read with 'R').
constexpr char kListDeleted = 'X';
constexpr char kOpenDeleted = 'U';
constexpr char kRead = 'R';
constexpr char kClose = 'C';
// Holes: 'H', the number and the offset, answered by a flag, a code, whether
// the bytes from the offset lie in a hole and the end of that region.
constexpr char kHole = 'H';
// The volume: 'I', answered by the file system's name and the notice as texts.
constexpr char kInfo = 'I';
// The most bytes one read asks the child for.
constexpr std::uint32_t kMaxReadBytes = 4u << 20;
// No answer is larger: a million entries of names of at most 1,020 bytes.
constexpr std::uint32_t kMaxFrameBytes = 1u << 30;

bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#endif
#endif
  return false;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutText(std::string& out, const std::string& text) {
  Put32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

// Reads the fields of an answer in order; a field past the end makes it bad.
class Fields {
 public:
  explicit Fields(const std::string& bytes) : bytes_(bytes) {}
  std::uint32_t U32() {
    if (bytes_.size() - at_ < 4 || at_ > bytes_.size()) {
      bad_ = true;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(i)]);
    at_ += 4;
    return v;
  }
  std::string Text() {
    const std::uint32_t n = U32();
    if (bad_ || bytes_.size() - at_ < n) {
      bad_ = true;
      return std::string();
    }
    std::string t = bytes_.substr(at_, n);
    at_ += n;
    return t;
  }
  std::uint64_t U64() {
    const std::uint64_t low = U32();
    return low | (std::uint64_t{U32()} << 32);
  }
  bool Bad() const { return bad_; }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
  bool bad_ = false;
};

// Writes all of bytes, or false.
bool WriteAll(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool WriteFrame(int fd, const std::string& frame) {
  std::string head;
  Put32(head, static_cast<std::uint32_t>(frame.size()));
  return WriteAll(fd, head.data(), head.size()) && WriteAll(fd, frame.data(), frame.size());
}

// Reads n bytes before the deadline (none: no deadline), or false; *late
// tells that the deadline passed (else the other side closed or failed).
bool ReadAll(int fd, char* into, std::size_t n, const std::chrono::steady_clock::time_point* deadline,
             bool* late = nullptr) {
  while (n > 0) {
    if (deadline != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int ready = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && late != nullptr) *late = true;
      if (ready <= 0) return false;
    }
    const ssize_t r = ::read(fd, into, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    into += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool ReadFrame(int fd, std::string* frame, const std::chrono::steady_clock::time_point* deadline,
               bool* late = nullptr) {
  char head[4];
  if (!ReadAll(fd, head, sizeof head, deadline, late)) return false;
  const std::string h(head, sizeof head);
  const std::uint32_t n = Fields(h).U32();
  if (n > kMaxFrameBytes) return false;
  frame->assign(n, '\0');
  return ReadAll(fd, frame->data(), n, deadline, late);
}

void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The files the child holds open, by number.
struct OpenFiles {
  std::map<std::uint32_t, std::unique_ptr<File>> files;
  std::uint32_t next = 1;
};

std::string FileAnswer(VolumeLister& lister, OpenFiles& open, const std::string& request) {
  std::string out;
  const std::string body = request.substr(1);
  Fields f(body);
  if (request[0] == kOpen || request[0] == kOpenDeleted) {
    const std::string directory = f.Text();
    const std::string name = f.Text();
    SetLastError(0);
    std::unique_ptr<File> file = f.Bad()                      ? nullptr
                                 : request[0] == kOpenDeleted ? lister.OpenDeleted(directory, name)
                                                              : lister.OpenFile(directory, name);
    if (!file) {
      const std::uint32_t code = f.Bad() ? kErrorInvalidParameter : LastError();
      Put32(out, 0);
      Put32(out, code);
      PutText(out, f.Bad() ? std::string() : lister.Detail());
      return out;
    }
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    const bool timed = file->WriteTime(&seconds, &nanoseconds);
    const std::uint32_t number = open.next++;
    Put32(out, 1);
    Put32(out, 0);
    Put32(out, number);
    Put64(out, file->Size());
    Put32(out, timed ? 1 : 0);
    Put64(out, static_cast<std::uint64_t>(seconds));
    Put32(out, nanoseconds);
    PutText(out, lister.Detail());
    open.files[number] = std::move(file);
    return out;
  }
  const std::uint32_t number = f.U32();
  auto it = open.files.find(number);
  if (request[0] == kClose) {
    if (it != open.files.end()) open.files.erase(it);
    return out;
  }
  const std::uint64_t low = f.U32();
  const std::uint64_t offset = low | (std::uint64_t{f.U32()} << 32);
  if (request[0] == kHole) {
    if (f.Bad() || it == open.files.end()) {
      Put32(out, 0);
      Put32(out, kErrorInvalidHandle);
      return out;
    }
    std::uint64_t end = 0;
    SetLastError(0);
    const bool hole = it->second->HoleAt(offset, &end);
    Put32(out, 1);
    Put32(out, LastError());
    Put32(out, hole ? 1 : 0);
    Put64(out, end);
    return out;
  }
  const std::uint32_t n = std::min(f.U32(), kMaxReadBytes);
  if (f.Bad() || it == open.files.end()) {
    Put32(out, 0);
    Put32(out, kErrorInvalidHandle);
    return out;
  }
  std::string bytes(n, '\0');
  SetLastError(0);
  const std::int64_t got = it->second->ReadAt(offset, bytes.data(), n);
  if (got < 0) {
    Put32(out, 0);
    Put32(out, LastError());
    return out;
  }
  bytes.resize(static_cast<std::size_t>(got));
  Put32(out, 1);
  Put32(out, 0);
  PutText(out, bytes);
  return out;
}

// The child's answer to one request.
std::string Answer(VolumeLister& lister, OpenFiles& open, const std::string& request) {
  std::string out;
  if (!request.empty() &&
      (request[0] == kOpen || request[0] == kOpenDeleted || request[0] == kRead || request[0] == kClose ||
       request[0] == kHole))
    return FileAnswer(lister, open, request);
  if (!request.empty() && request[0] == kInfo) {
    PutText(out, lister.FileSystemName());
    PutText(out, lister.Notice());
    return out;
  }
  if (!request.empty() && request[0] == kListDeleted) {
    std::vector<DeletedFind> found;
    bool inside = false;
    SetLastError(0);
    if (!lister.ListDeleted(request.substr(1), &found, &inside)) {
      Put32(out, 0);
      Put32(out, LastError());
      return out;
    }
    Put32(out, 1);
    Put32(out, 0);
    Put32(out, inside ? 1 : 0);
    Put32(out, static_cast<std::uint32_t>(found.size()));
    for (const DeletedFind& d : found) {  // bound: the entries the lister found
      PutText(out, d.Name);
      Put32(out, d.Attributes);
      Put64(out, d.Size);
      Put64(out, d.Record);
      Put32(out, d.State);
      Put32(out, d.Percent);
      Put64(out, static_cast<std::uint64_t>(d.WriteSeconds));
      PutText(out, d.Note);
    }
    return out;
  }
  if (!request.empty() && request[0] == kList) {
    FindData d;
    SetLastError(0);
    std::unique_ptr<DirEnum> e = lister.FindFirst(request.substr(1), &d);
    if (!e) {
      const std::uint32_t code = LastError();
      Put32(out, 0);
      Put32(out, code);
      PutText(out, lister.Detail());
      return out;
    }
    std::string entries;
    std::uint32_t count = 0;
    // Bound: the inner lister's own limit of entries per listing.
    do {
      PutText(entries, d.Name);
      Put32(entries, d.Attributes);
      Put32(entries, d.SizeLow);
      Put32(entries, d.SizeHigh);
      Put64(entries, d.Node);
      Put32(entries, d.Timed ? 1 : 0);
      Put64(entries, static_cast<std::uint64_t>(d.Seconds));
      Put32(entries, d.Nanoseconds);
      Put32(entries, d.Mode);
      ++count;
    } while (e->Next(&d));
    const std::uint32_t code = LastError();
    Put32(out, 1);
    Put32(out, code);
    Put32(out, count);
    out += entries;
    PutText(out, lister.Detail());
    return out;
  }
  FreeSpace space;
  SetLastError(0);
  const bool ok = lister.DiskFreeSpace(&space);
  Put32(out, ok ? 1 : 0);
  Put32(out, ok ? 0 : LastError());
  for (std::uint64_t v : {space.FreeToCaller, space.TotalBytes, space.TotalFree}) {
    Put32(out, static_cast<std::uint32_t>(v));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
  }
  return out;
}

// The child: answers requests until the parent goes away. It leaves through
// _exit, so that nothing of the parent's at-exit work runs in it.
[[noreturn]] void Serve(VolumeLister& lister, int fd) {
  std::string request;
  OpenFiles open;
  while (ReadFrame(fd, &request, nullptr))
    if (!WriteFrame(fd, Answer(lister, open, request))) break;
  ::_exit(0);
}

// The descriptors open in this process, from /proc/self/fd; where that
// cannot be read, every number below the descriptor limit (at most 2^20)
// that is open.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    // Bound: the process's open descriptors.
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd >= 0 && fd != own) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
  }
  rlimit files{};
  const rlim_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? std::min<rlim_t>(files.rlim_cur, 1u << 20) : 1024;
  for (rlim_t fd = 0; fd < limit; ++fd)  // bound: the descriptor limit
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) fds.push_back(static_cast<int>(fd));
  return fds;
}

// A descriptor open for reading only on a regular file or a block device:
// the bytes of a volume, whoever opened them.
bool ReadsBytesOnly(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY && ::fstat(fd, &st) == 0 &&
         (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

// In the child, right after the fork: it keeps nothing of the program's but
// its own work. Standard input and output are /dev/null opened for reading
// (the program opens nothing for writing): a library's chatter on stdout
// fails instead of mixing into a listing there. Standard error stays, for
// what a library or a sanitizer reports. Every other descriptor
// is closed but those in keep (sorted), and, when the lister did not tell
// what it reads through (exact false), those that read bytes only
// (ReadsBytesOnly): the system bus, the display, pipes and event
// descriptors, and every file open for writing (a copy's destination) go.
void KeepOnly(const std::vector<int>& keep, bool exact) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  for (int fd : OpenDescriptors()) {  // bound: the descriptors open at the fork
    if (fd <= STDERR_FILENO || std::binary_search(keep.begin(), keep.end(), fd)) continue;
    if (!exact && ReadsBytesOnly(fd)) continue;
    ::close(fd);
  }
}

// Bytes of address space the process maps now.
std::uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

namespace {

// Children in a row that stall before their first answer before the volume
// is given up: a mount that reads a stalling sector stalls every child.
constexpr unsigned kMaxSilentStalls = 2;
// How long Stop waits for a killed child to be gone: one that crashed or
// was killed while it computed is gone at once. A child inside a read the
// kernel does not break for a kill (a dying disk's, a FUSE read its server
// is answering) ends only when that read does: it is reaped later, at the
// next start, never waited for.
constexpr std::chrono::milliseconds kStopWait{50};

}  // namespace

ChildLister::ChildLister(std::unique_ptr<VolumeLister> inner, ChildBounds bounds)
    : inner_(std::move(inner)), bounds_(bounds) {}

ChildLister::~ChildLister() {
  *alive_ = false;
  Stop();
}

std::chrono::milliseconds ChildLister::Bound() const {
  if (bounds_.seconds != 0) return std::chrono::seconds(bounds_.seconds);
  const std::chrono::milliseconds read = ReadBound().count() > 0 ? ReadBound() : kDefaultReadBound;
  // A quarter more than one read's bound: where the child's own reads are
  // bounded, the one that stalled fails there first and the child answers
  // (and lives on); the parent's bound catches what nothing else does.
  return read + read / 4;
}

bool ChildLister::Start() {
  if (pid_ > 0) return true;
  Reap(std::chrono::milliseconds(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  const std::uint64_t limit = MappedBytes() + bounds_.memoryBytes;
  // What the child keeps, known before the fork: its socket and what the
  // lister reads its volume through.
  const std::optional<std::vector<int>> told = inner_->Descriptors();
  std::vector<int> keep = told.value_or(std::vector<int>{});
  keep.push_back(fds[1]);
  std::sort(keep.begin(), keep.end());
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the program
    KeepOnly(keep, told.has_value());
    // A handler of the program's (a copy's, which removes the file it is
    // writing) is not the child's: the child ends as the signal says.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {  // bound: three signals
      struct sigaction old {};
      if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::signal(s, SIG_DFL);
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!Sanitized()) {
      const rlimit space{limit, limit};
      ::setrlimit(RLIMIT_AS, &space);
    }
    // The inner lister here is the parent's as it was before any call: the
    // parent never asks it, so every child mounts the volume afresh.
    Serve(*inner_, fds[1]);
  }
  ::close(fds[1]);
  pid_ = pid;
  socket_ = fds[0];
  ++children_;
  answered_ = false;
  return true;
}

void ChildLister::Stop() {
  if (pid_ <= 0) return;
  ::close(socket_);
  ::kill(pid_, SIGKILL);
  unreaped_.push_back(pid_);
  pid_ = -1;
  socket_ = -1;
  Reap(kStopWait);
}

void ChildLister::Reap(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // Bound: the killed children, each looked at once a pass; passes until
  // they are all gone or the wait is over.
  for (;;) {
    std::erase_if(unreaped_, [](pid_t pid) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      return r == pid || (r < 0 && errno != EINTR);
    });
    if (unreaped_.empty() || std::chrono::steady_clock::now() >= until) return;
    ::usleep(2000);
  }
}

bool ChildLister::Ask(const std::string& request, std::string* answer) {
  if (failure_ != 0) {
    SetLastError(failure_);
    return false;
  }
  if (!Start()) {  // no child could be made: tried again next time
    SetLastError(kErrorIoDevice);
    return false;
  }
  // A new child is first asked for the volume's name, which mounts it: a
  // child that fails there (silent) fails at the mount, which every new
  // child would repeat; one that fails later failed on what the call read.
  if (!answered_ && request != std::string(1, kInfo)) {
    std::string info;
    if (!Exchange(std::string(1, kInfo), &info)) return false;
    if (!info_) {
      Fields f(info);
      std::string name = f.Text();
      std::string notice = f.Text();
      if (!f.Bad()) {
        name_ = std::move(name);
        notice_ = std::move(notice);
        info_ = true;
      }
    }
  }
  return Exchange(request, answer);
}

bool ChildLister::Exchange(const std::string& request, std::string* answer) {
  const auto deadline = std::chrono::steady_clock::now() + Bound();
  bool late = false;
  if (WriteFrame(socket_, request) && ReadFrame(socket_, answer, &deadline, &late)) {
    answered_ = true;
    silentStalls_ = 0;
    return true;
  }
  // The child died (a crash, the memory bound) or did not answer in time
  // (a read that stalled): it goes, and the next call starts another,
  // unless a new child would only do the same again.
  const bool silent = !answered_;
  Stop();
  detail_.clear();
  const std::uint32_t code = late ? kErrorTimeout : kErrorIoDevice;
  if (late) {
    silentStalls_ = silent ? silentStalls_ + 1 : 0;
    if (silentStalls_ >= kMaxSilentStalls) failure_ = code;
  } else {
    ++crashes_;
    if (silent || crashes_ > kMaxChildCrashes) failure_ = code;
  }
  SetLastError(code);
  return false;
}

std::unique_ptr<DirEnum> ChildLister::FindFirst(const std::string& pattern, FindData* first) {
  std::string answer;
  if (!Ask(std::string(1, kList) + pattern, &answer)) return nullptr;
  Fields f(answer);
  const bool started = f.U32() != 0;
  const std::uint32_t code = f.U32();
  if (!started) {
    std::string detail = f.Text();
    detail_ = f.Bad() ? std::string() : std::move(detail);
    SetLastError(code);
    return nullptr;
  }
  const std::uint32_t count = f.U32();
  std::vector<FindData> entries;
  // Bound: count entries, each at least 44 bytes of the answer.
  for (std::uint32_t i = 0; i < count && !f.Bad(); ++i) {
    FindData d;
    d.Name = f.Text();
    d.Attributes = f.U32();
    d.SizeLow = f.U32();
    d.SizeHigh = f.U32();
    d.Node = f.U64();
    d.Timed = f.U32() != 0;
    d.Seconds = static_cast<std::int64_t>(f.U64());
    d.Nanoseconds = f.U32();
    d.Mode = f.U32();
    entries.push_back(std::move(d));
  }
  std::string detail = f.Text();
  if (f.Bad() || entries.empty()) {
    detail_.clear();
    SetLastError(kErrorIoDevice);
    return nullptr;
  }
  detail_ = std::move(detail);
  *first = entries.front();
  return std::make_unique<EntryListEnum>(std::move(entries), code);
}

bool ChildLister::DiskFreeSpace(FreeSpace* out) {
  std::string answer;
  if (!Ask(std::string(1, kFree), &answer)) return false;
  Fields f(answer);
  const bool ok = f.U32() != 0;
  const std::uint32_t code = f.U32();
  std::uint64_t v[3];
  for (std::uint64_t& x : v) x = f.U64();
  if (f.Bad()) {
    SetLastError(kErrorIoDevice);
    return false;
  }
  if (!ok) {
    SetLastError(code);
    return false;
  }
  out->FreeToCaller = v[0];
  out->TotalBytes = v[1];
  out->TotalFree = v[2];
  return true;
}

bool ChildLister::Info() {
  if (info_) return true;
  std::string answer;
  if (!Ask(std::string(1, kInfo), &answer)) return false;
  Fields f(answer);
  std::string name = f.Text();
  std::string notice = f.Text();
  if (f.Bad()) return false;
  name_ = std::move(name);
  notice_ = std::move(notice);
  info_ = true;
  return true;
}

std::string ChildLister::FileSystemName() { return Info() ? name_ : std::string(); }

std::string ChildLister::Notice() { return Info() ? notice_ : std::string(); }

namespace {

// A file a child holds open: its size and time as the open gave them, its
// bytes asked for read by read, opened again in a later child where the one
// that opened it is gone. The lister may go before the file (the drive
// table built again): the file then fails its reads.
class ChildFile final : public File {
 public:
  ChildFile(ChildLister* lister, std::shared_ptr<bool> alive, ChildLister::Opened opened, bool timed,
            std::int64_t seconds, std::uint32_t nanoseconds)
      : lister_(lister), alive_(std::move(alive)), opened_(std::move(opened)), timed_(timed), seconds_(seconds),
        nanoseconds_(nanoseconds) {}
  ~ChildFile() override {
    if (*alive_) lister_->CloseOpened(opened_);
  }
  std::uint64_t Size() const override { return opened_.size; }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    if (!*alive_) {
      SetLastError(kErrorNotReady);
      return -1;
    }
    return lister_->ReadOpened(opened_, offset, buffer, n);
  }
  bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
    *end = opened_.size;
    SetLastError(0);
    if (offset >= opened_.size || !*alive_) return false;
    return lister_->HoleOpened(opened_, offset, end);
  }
  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    if (!timed_) return false;
    *seconds = seconds_;
    *nanoseconds = nanoseconds_;
    return true;
  }

 private:
  ChildLister* lister_;
  std::shared_ptr<bool> alive_;
  ChildLister::Opened opened_;
  bool timed_;
  std::int64_t seconds_;
  std::uint32_t nanoseconds_;
};

}  // namespace

bool ChildLister::ListDeleted(const std::string& directory, std::vector<DeletedFind>* out, bool* insideDeleted) {
  out->clear();
  *insideDeleted = false;
  std::string answer;
  if (!Ask(std::string(1, kListDeleted) + directory, &answer)) return false;
  Fields f(answer);
  const bool ok = f.U32() != 0;
  const std::uint32_t code = f.U32();
  if (!ok) {
    SetLastError(f.Bad() ? kErrorIoDevice : code);
    return false;
  }
  *insideDeleted = f.U32() != 0;
  const std::uint32_t count = f.U32();
  // Bound: count entries, each at least 44 bytes of the answer.
  for (std::uint32_t i = 0; i < count && !f.Bad(); ++i) {
    DeletedFind d;
    d.Name = f.Text();
    d.Attributes = f.U32();
    d.Size = f.U64();
    d.Record = f.U64();
    d.State = static_cast<std::uint8_t>(f.U32());
    d.Percent = f.U32();
    d.WriteSeconds = static_cast<std::int64_t>(f.U64());
    d.Note = f.Text();
    out->push_back(std::move(d));
  }
  if (f.Bad()) {
    out->clear();
    SetLastError(kErrorIoDevice);
    return false;
  }
  return true;
}

std::unique_ptr<File> ChildLister::OpenDeleted(const std::string& directory, const std::string& name) {
  return OpenRemote(kOpenDeleted, directory, name);
}

std::unique_ptr<File> ChildLister::OpenFile(const std::string& directory, const std::string& name) {
  return OpenRemote(kOpen, directory, name);
}

bool ChildLister::OpenAnswer(char kind, const std::string& directory, const std::string& name, Opened* out,
                             bool* timed, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  std::string request(1, kind);
  PutText(request, directory);
  PutText(request, name);
  std::string answer;
  if (!Ask(request, &answer)) return false;
  Fields f(answer);
  const bool ok = f.U32() != 0;
  const std::uint32_t code = f.U32();
  if (!ok) {
    std::string detail = f.Text();
    detail_ = f.Bad() ? std::string() : std::move(detail);
    SetLastError(f.Bad() ? kErrorIoDevice : code);
    return false;
  }
  out->kind = kind;
  out->directory = directory;
  out->name = name;
  out->number = f.U32();
  out->size = f.U64();
  out->generation = children_;
  *timed = f.U32() != 0;
  *seconds = static_cast<std::int64_t>(f.U64());
  *nanoseconds = f.U32();
  std::string detail = f.Text();
  if (f.Bad()) {
    detail_.clear();
    SetLastError(kErrorIoDevice);
    return false;
  }
  detail_ = std::move(detail);
  return true;
}

std::unique_ptr<File> ChildLister::OpenRemote(char kind, const std::string& directory, const std::string& name) {
  Opened opened;
  bool timed = false;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (!OpenAnswer(kind, directory, name, &opened, &timed, &seconds, &nanoseconds)) return nullptr;
  return std::make_unique<ChildFile>(this, alive_, std::move(opened), timed, seconds, nanoseconds);
}

bool ChildLister::Current(Opened& file) {
  if (file.generation == children_ && pid_ > 0) return true;
  // The child that opened the file is gone: the file is opened again, and
  // must be the file it was (a volume only ever read does not change).
  Opened again;
  bool timed = false;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  if (!OpenAnswer(file.kind, file.directory, file.name, &again, &timed, &seconds, &nanoseconds)) return false;
  if (again.size != file.size) {
    CloseOpened(again);
    SetLastError(kErrorIoDevice);
    return false;
  }
  file.number = again.number;
  file.generation = again.generation;
  return true;
}

std::int64_t ChildLister::ReadOpened(Opened& file, std::uint64_t offset, void* buffer, std::size_t n) {
  if (!Current(file)) return -1;
  return ReadFile(file.number, offset, buffer, n);
}

bool ChildLister::HoleOpened(Opened& file, std::uint64_t offset, std::uint64_t* end) {
  *end = file.size;
  if (!Current(file)) {
    SetLastError(0);  // what cannot be told is data
    return false;
  }
  return FileHole(file.number, offset, file.size, end);
}

void ChildLister::CloseOpened(const Opened& file) {
  if (file.generation == children_) CloseFile(file.number);
}

std::int64_t ChildLister::ReadFile(std::uint32_t number, std::uint64_t offset, void* buffer, std::size_t n) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // Bound: n bytes in reads of at most kMaxReadBytes; a short answer ends it.
  while (done < n) {
    const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::size_t>(n - done, kMaxReadBytes));
    std::string request(1, kRead);
    Put32(request, number);
    Put64(request, offset + done);
    Put32(request, want);
    std::string answer;
    if (!Ask(request, &answer)) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    Fields f(answer);
    const bool ok = f.U32() != 0;
    const std::uint32_t code = f.U32();
    if (!ok || f.Bad()) {
      SetLastError(f.Bad() ? kErrorIoDevice : code);
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    const std::string bytes = f.Text();
    if (f.Bad() || bytes.size() > want) {
      SetLastError(kErrorIoDevice);
      return -1;
    }
    std::memcpy(out + done, bytes.data(), bytes.size());
    done += bytes.size();
    if (bytes.size() < want) break;  // the end of the file, or the bytes before a failing one
  }
  return static_cast<std::int64_t>(done);
}

bool ChildLister::FileHole(std::uint32_t number, std::uint64_t offset, std::uint64_t size, std::uint64_t* end) {
  *end = size;
  std::string request(1, kHole);
  Put32(request, number);
  Put64(request, offset);
  std::string answer;
  if (!Ask(request, &answer)) {
    SetLastError(0);
    return false;
  }
  Fields f(answer);
  const bool ok = f.U32() != 0;
  f.U32();  // the child's code: what it could not tell is data all the same
  const bool hole = f.U32() != 0;
  const std::uint64_t until = f.U64();
  SetLastError(0);
  // The child's numbers are not trusted: a bad answer, or an end that does
  // not move past offset, is data to the end; an end past the file is cut.
  if (!ok || f.Bad() || until <= offset) return false;
  *end = std::min(until, size);
  return hole;
}

void ChildLister::CloseFile(std::uint32_t number) {
  if (failure_ != 0 || pid_ <= 0) return;
  std::string request(1, kClose);
  Put32(request, number);
  std::string answer;
  Ask(request, &answer);
}

}  // namespace child
