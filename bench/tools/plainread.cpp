// qm_plainread: the floor for whole-process comparisons. Reads byte ranges of
// an image into one freshly allocated buffer, one pread per range, and
// optionally counts the zero (free) entries of a FAT held in those bytes.
//
//   qm_plainread [--count16 | --count32] [--report] IMAGE OFFSET:LENGTH[,OFFSET:LENGTH...]
//   qm_plainread --stream [--piece BYTES] IMAGE OFFSET:LENGTH[,OFFSET:LENGTH...]
//
// --stream reads the ranges in order through one page-aligned buffer of
// --piece bytes (1 MiB unless given), at most that per pread: the floor of
// reading a file out.
//
// Prints the number of bytes read and, with a count option, the number of
// zero entries. --report adds timings taken inside the process (ms):
//   fresh   the reads into the new buffer (first touch of its pages included)
//   copy    the same reads again into the same, now resident buffer: the
//           pure copy from the page cache
//   memcpy  a memcpy of the buffer into another resident buffer
//   count   the zero-entry count over the buffer
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

bool ParseRanges(const char* text, std::vector<Range>* out) {
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    Range r;
    r.offset = std::strtoull(p, &end, 0);
    if (end == p || *end != ':') return false;
    p = end + 1;
    r.length = std::strtoull(p, &end, 0);
    if (end == p || (*end != ',' && *end != '\0')) return false;
    out->push_back(r);
    p = *end == ',' ? end + 1 : end;
  }
  return !out->empty();
}

bool ReadRanges(int fd, const std::vector<Range>& ranges, std::uint8_t* buffer) {
  std::uint8_t* at = buffer;
  for (const Range& r : ranges) {
    std::uint64_t done = 0;
    while (done < r.length) {
      ssize_t got = ::pread(fd, at + done, r.length - done, static_cast<off_t>(r.offset + done));
      if (got < 0) {
        std::perror("qm_plainread: pread");
        return false;
      }
      if (got == 0) {
        std::fprintf(stderr, "qm_plainread: range past the end of the image\n");
        return false;
      }
      done += static_cast<std::uint64_t>(got);
    }
    at += r.length;
  }
  return true;
}

template <typename Entry>
std::uint64_t CountZero(const std::uint8_t* bytes, std::uint64_t size) {
  std::uint64_t n = size / sizeof(Entry);
  std::uint64_t zero = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Entry e;
    std::memcpy(&e, bytes + i * sizeof(Entry), sizeof e);
    zero += e == 0;
  }
  return zero;
}

double Ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  bool report = false;
  bool stream = false;
  std::uint64_t piece = 1 << 20;  // --stream: the bytes of one pread
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (a == "--count16") {
      width = 16;
    } else if (a == "--count32") {
      width = 32;
    } else if (a == "--report") {
      report = true;
    } else if (a == "--stream") {
      stream = true;
    } else if (a == "--piece" && i + 1 < argc) {
      piece = std::strtoull(argv[++i], nullptr, 10);
      if (piece == 0 || piece > (std::uint64_t{1} << 30)) i = argc;
    } else {
      i = argc;
    }
  }
  std::vector<Range> ranges;
  if (argc - i != 2 || !ParseRanges(argv[i + 1], &ranges)) {
    std::fprintf(stderr, "usage: qm_plainread [--count16 | --count32] [--report] [--stream [--piece BYTES]] IMAGE OFFSET:LENGTH[,...]\n");
    return 2;
  }
  int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[i]);
    return 1;
  }
  std::uint64_t total = 0;
  for (const Range& r : ranges) total += r.length;
  if (stream) {
    // One page-aligned buffer, as dd and the reader use.
    void* room = std::aligned_alloc(4096, (piece + 4095) / 4096 * 4096);
    if (room == nullptr) return 1;
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer(static_cast<std::uint8_t*>(room), &std::free);
    for (const Range& r : ranges) {
      for (std::uint64_t done = 0; done < r.length;) {
        const std::uint64_t want = r.length - done < piece ? r.length - done : piece;
        ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(r.offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          std::perror("qm_plainread: pread");
          return 1;
        }
        done += static_cast<std::uint64_t>(got);
      }
    }
    std::printf("bytes %" PRIu64 "\n", total);
    return 0;
  }

  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[total]);
  if (!ReadRanges(fd, ranges, buffer.get())) return 1;
  auto t1 = std::chrono::steady_clock::now();
  std::uint64_t zero = 0;
  if (width == 16) zero = CountZero<std::uint16_t>(buffer.get(), total);
  if (width == 32) zero = CountZero<std::uint32_t>(buffer.get(), total);
  auto t2 = std::chrono::steady_clock::now();

  std::printf("bytes %" PRIu64, total);
  if (width != 0) std::printf(" free %" PRIu64, zero);
  if (report) {
    auto t3 = std::chrono::steady_clock::now();
    if (!ReadRanges(fd, ranges, buffer.get())) return 1;
    auto t4 = std::chrono::steady_clock::now();
    std::unique_ptr<std::uint8_t[]> other(new std::uint8_t[total]);
    std::memset(other.get(), 1, total);
    auto t5 = std::chrono::steady_clock::now();
    std::memcpy(other.get(), buffer.get(), total);
    auto t6 = std::chrono::steady_clock::now();
    std::printf(" fresh %.3f copy %.3f memcpy %.3f count %.3f check %u", Ms(t0, t1), Ms(t3, t4), Ms(t5, t6),
                Ms(t1, t2), static_cast<unsigned>(other[total / 2]));
  }
  std::printf("\n");
  ::close(fd);
  return 0;
}
