// qm-failing-disk: a FUSE file system that serves one image file, read-only,
// as MOUNT/disk.img, with byte ranges that fail as a dying disk's do (EIO) and
// ranges that answer only after a pause. For the tests: a real device read
// error, through the kernel, where the fake platform only scripts one.
//
//   qm-failing-disk IMAGE MOUNT [--fail START:LENGTH]... [--stall START:LENGTH:MS]...
//                   [--ranges FILE] [--log FILE]
//
// --ranges names a file of more ranges, a line each ("fail START LENGTH",
// "stall START LENGTH MS"), read again whenever it is replaced, so that one
// mount serves a test's every row. --log appends every read to FILE as
// "START LENGTH", so that a test learns which bytes a program reads.
//
// Runs in the foreground until it is unmounted (fusermount3 -u MOUNT) or
// sent SIGTERM. A read that meets a failing range gives the bytes before it,
// and a read that starts inside one fails with EIO; the file is served with
// direct I/O, so that no page cache pads or hides a failure. A paused read
// ends at once with EINTR when the kernel interrupts it because its reader
// was killed, as a network file system's read does: the process that read it
// can then end (a real disk's read holds even a killed process until the
// disk answers or the kernel's own timeout gives it up).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  unsigned ms = 0;  // stalls: the pause
};

struct Disk {
  int fd = -1;
  std::uint64_t size = 0;
  std::vector<Range> failing;
  std::vector<Range> stalling;
  // The ranges file's, as last read, and what it was then.
  std::string rangesFile;
  std::vector<Range> moreFailing;
  std::vector<Range> moreStalling;
  ino_t rangesIno = 0;
  struct timespec rangesTime {};
  std::FILE* log = nullptr;
  std::mutex lock;  // the ranges file's ranges and the log: reads come on several threads
};
Disk g_disk;

// Reads the ranges file again when it was replaced or changed; a missing
// file has no ranges.
void ReloadRanges() {
  struct stat st {};
  if (::stat(g_disk.rangesFile.c_str(), &st) != 0) {
    g_disk.moreFailing.clear();
    g_disk.moreStalling.clear();
    g_disk.rangesIno = 0;
    return;
  }
  if (st.st_ino == g_disk.rangesIno && st.st_mtim.tv_sec == g_disk.rangesTime.tv_sec &&
      st.st_mtim.tv_nsec == g_disk.rangesTime.tv_nsec)
    return;
  g_disk.rangesIno = st.st_ino;
  g_disk.rangesTime = st.st_mtim;
  g_disk.moreFailing.clear();
  g_disk.moreStalling.clear();
  std::ifstream in(g_disk.rangesFile);
  std::string line;
  while (std::getline(in, line)) {  // bound: the file's lines
    std::istringstream fields(line);
    std::string kind;
    Range r;
    fields >> kind >> r.start >> r.length;
    if (kind == "fail") g_disk.moreFailing.push_back(r);
    if (kind == "stall" && (fields >> r.ms)) g_disk.moreStalling.push_back(r);
  }
}

constexpr char kName[] = "disk.img";

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path + 1, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(g_disk.size);
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path + 1, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = 1;
  return 0;
}

int Read(const char*, char* buf, std::size_t size, off_t offset, struct fuse_file_info*) {
  const auto at = static_cast<std::uint64_t>(offset);
  std::vector<Range> failing = g_disk.failing;
  std::vector<Range> stalling = g_disk.stalling;
  {
    std::lock_guard<std::mutex> hold(g_disk.lock);
    if (g_disk.log != nullptr) {
      std::fprintf(g_disk.log, "%llu %zu\n", static_cast<unsigned long long>(at), size);
      std::fflush(g_disk.log);
    }
    if (!g_disk.rangesFile.empty()) {
      ReloadRanges();
      failing.insert(failing.end(), g_disk.moreFailing.begin(), g_disk.moreFailing.end());
      stalling.insert(stalling.end(), g_disk.moreStalling.begin(), g_disk.moreStalling.end());
    }
  }
  if (at >= g_disk.size) return 0;
  std::uint64_t end = std::min<std::uint64_t>(at + size, g_disk.size);
  for (const Range& r : stalling) {  // bound: the ranges given
    if (at >= r.start + r.length || r.start >= end) continue;
    // Bound: the pause in steps of 10 ms, cut short when the kernel
    // interrupts the read (its reader was killed).
    for (unsigned waited = 0; waited < r.ms; waited += 10) {
      if (fuse_interrupted()) return -EINTR;
      ::usleep(std::min(10u, r.ms - waited) * 1000u);
    }
  }
  for (const Range& r : failing) {  // bound: the ranges given
    if (at < r.start + r.length && r.start < end) {
      if (at >= r.start) return -EIO;
      end = r.start;  // the good bytes before the range
    }
  }
  std::size_t done = 0;
  const std::size_t want = static_cast<std::size_t>(end - at);
  while (done < want) {  // bound: every pass reads at least one byte or stops
    const ssize_t got = ::pread(g_disk.fd, buf + done, want - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<int>(done);
}

bool ParseRange(const char* text, bool withMs, Range* r) {
  unsigned long long start = 0, length = 0;
  unsigned ms = 0;
  const int n = withMs ? std::sscanf(text, "%llu:%llu:%u", &start, &length, &ms)
                       : std::sscanf(text, "%llu:%llu", &start, &length);
  if (n != (withMs ? 3 : 2)) return false;
  r->start = start;
  r->length = length;
  r->ms = ms;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s IMAGE MOUNT [--fail START:LENGTH]... [--stall START:LENGTH:MS]... [--ranges FILE] "
                 "[--log FILE]\n",
                 argv[0]);
    return 2;
  }
  g_disk.fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (g_disk.fd < 0 || ::fstat(g_disk.fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  g_disk.size = static_cast<std::uint64_t>(st.st_size);
  for (int i = 3; i + 1 < argc; i += 2) {  // bound: the arguments
    if (std::strcmp(argv[i], "--ranges") == 0) {
      g_disk.rangesFile = argv[i + 1];
      continue;
    }
    if (std::strcmp(argv[i], "--log") == 0) {
      g_disk.log = std::fopen(argv[i + 1], "a");
      if (g_disk.log == nullptr) {
        std::perror(argv[i + 1]);
        return 1;
      }
      continue;
    }
    Range r;
    const bool stall = std::strcmp(argv[i], "--stall") == 0;
    if ((!stall && std::strcmp(argv[i], "--fail") != 0) || !ParseRange(argv[i + 1], stall, &r)) {
      std::fprintf(stderr, "%s: bad argument '%s %s'\n", argv[0], argv[i], argv[i + 1]);
      return 2;
    }
    (stall ? g_disk.stalling : g_disk.failing).push_back(r);
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "%s: '%s' wants a value\n", argv[0], argv[argc - 1]);
    return 2;
  }
  struct fuse_operations ops {};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  char self[] = "qm-failing-disk";
  char foreground[] = "-f";
  char options[] = "-o";
  char values[] = "ro,default_permissions,fsname=qm-failing-disk";
  char* fuseArgv[] = {self, foreground, options, values, argv[2], nullptr};
  return fuse_main(5, fuseArgv, &ops, nullptr);
}
