/*
 * Opens disk images and compares the speed of a piece of code with preads of the same bytes.
 * Cluster chains become byte ranges in the image, and groups of these form a plan. The plan is
 * timed into new buffers and into resident ones, then the code itself runs in the benchmark loop
 * and its mean time is divided by both medians. An open session also sets the process-wide
 * platform and message sink, so sessions must not overlap.
 */
#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>

#include "disk/ImageLayout.h"
#include "fat/FatReader.h"

namespace bench {

std::string ImagesDir() {
  // An empty variable counts as unset; otherwise image paths would start at the root folder.
  const char* dir = std::getenv("QM_BENCH_IMAGES");
  return dir != nullptr && *dir != '\0' ? dir : QM_BENCH_IMAGES_DIR;
}

std::string RunFolder(const std::string& prefix) {
  // Removed when the program ends, in the order they were made.
  struct Folder {
    std::string path;
    ~Folder() { std::filesystem::remove_all(path); }
  };
  static std::list<Folder> folders;
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X in place, so from here on pattern holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) return std::string();
  folders.push_back({pattern});
  return pattern;
}

// Repeated or overlapping ranges count each time, because Read stores them one after another; the
// sum is therefore the buffer size a group needs.
std::uint64_t TotalBytes(const std::vector<Range>& ranges) {
  std::uint64_t total = 0;
  for (const Range& r : ranges) total += r.length;
  return total;
}

std::uint64_t TotalBytes(const ReadPlan& plan) {
  std::uint64_t total = 0;
  for (const std::vector<Range>& group : plan) total += TotalBytes(group);
  return total;
}

std::unique_ptr<ImageSession> ImageSession::Open(benchmark::State& state, const std::string& name) {
  std::unique_ptr<ImageSession> session(new ImageSession);
  session->path_ = ImagesDir() + "/" + name;
  if (::access(session->path_.c_str(), R_OK) != 0) {
    std::string text = session->path_ + " is missing: scripts/bench-peers --images-only makes it";
    state.SkipWithError(text.c_str());
    return nullptr;
  }
  std::string error;
  session->platform_ = platform::ImagePlatform::Open({{session->path_, 512}}, &error);
  if (!session->platform_) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  session->disk_ = session->platform_->OpenDevice("\\\\.\\PHYSICALDRIVE0");
  // A disk that does not open yields an empty list, so it ends in the same skip as a disk without
  // partitions.
  const std::vector<platform::PartitionPlace> places =
      session->disk_ ? ScanPartitionPlaces(*session->disk_) : std::vector<platform::PartitionPlace>{};
  if (places.empty()) {
    state.SkipWithError((session->path_ + " holds no partition").c_str());
    return nullptr;
  }
  // volume_ is built on the raw disk_ pointer, so disk_ must stay open as long as the range is
  // used.
  session->volume_ = RangeOfDisk(session->disk_.get(), places[0].offset, places[0].length, 512, 'C');
  platform::Install(session->platform_.get());
  platform::SetMessageSink([](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
  return session;
}

// The body runs before the members are destroyed, so the platform is uninstalled while it still
// exists. It also runs when Open gives up early, and it sets null rather than any earlier platform
// or sink.
ImageSession::~ImageSession() {
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
}

PlainReader::PlainReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

PlainReader::~PlainReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Packs the ranges back to back, so into needs room for TotalBytes(ranges). False leaves the
// buffer partly filled.
bool PlainReader::Read(const std::vector<Range>& ranges, std::uint8_t* into) const {
  for (const Range& r : ranges) {
    std::uint64_t done = 0;
    while (done < r.length) {  // bound: the range's length, at least one byte a turn
      // pread may return less than asked, so the loop goes on from done. Zero means the image ends
      // inside the range and counts as failure.
      ssize_t got = ::pread(fd_, into + done, r.length - done, static_cast<off_t>(r.offset + done));
      if (got <= 0) return false;
      done += static_cast<std::uint64_t>(got);
    }
    into += r.length;
  }
  return true;
}

// reps must be at least 1, as an empty vector has no middle. Nine timings give index 4, the true
// middle; an even count gives the upper of the two middle ones.
double MedianSeconds(int reps, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

namespace {

// Enough repetitions for a stable median, and at most about a second.
int Repetitions(std::uint64_t bytes) {
  // A 20 MiB plan runs 21 times. The counts are odd, so MedianSeconds has a single middle value.
  if (bytes >= (64u << 20)) return 9;
  if (bytes >= (8u << 20)) return 21;
  return 101;
}

}  // namespace

// A new buffer as a process that has just started gets it: from 128 KiB on
// (glibc's mmap threshold) a fresh mapping whose pages are touched for the
// first time, below that a piece of the heap. (Given the chance, the
// allocator hands back big heap pieces freed by an earlier case, which a
// program's first read of a volume never gets.)
class FreshBuffer {
 public:
  explicit FreshBuffer(std::uint64_t bytes) : bytes_(bytes) {
    // Zero bytes also takes this branch; mmap refuses a zero length. The array is left
    // uninitialized, so the constructor does not write to it.
    if (bytes < kMapped) {
      heap_.reset(new std::uint8_t[bytes]);
      data_ = heap_.get();
      return;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED is not a null pointer, so it is turned into one for Data() and the destructor to
    // test.
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~FreshBuffer() {
    // An empty heap_ beside a non-null data_ marks a mapping; heap memory is freed by heap_
    // itself.
    if (data_ != nullptr && !heap_) ::munmap(data_, bytes_);
  }
  FreshBuffer(const FreshBuffer&) = delete;
  FreshBuffer& operator=(const FreshBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }

 private:
  // Equal to the threshold that main fixes with mallopt; change both together.
  static constexpr std::uint64_t kMapped = 128 * 1024;
  std::uint64_t bytes_;
  std::unique_ptr<std::uint8_t[]> heap_;
  std::uint8_t* data_ = nullptr;
};

double PlainReader::FreshSeconds(const ReadPlan& plan) const {
  return MedianSeconds(Repetitions(TotalBytes(plan)), [&] {
    for (const std::vector<Range>& group : plan) {
      // Built and dropped inside the timed function, so mapping, page faults and unmapping are
      // part of the result.
      FreshBuffer buffer(TotalBytes(group));
      bool ok = buffer.Data() != nullptr && Read(group, buffer.Data());
      benchmark::DoNotOptimize(ok);
    }
  });
}

double PlainReader::CopySeconds(const ReadPlan& plan) const {
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  for (const std::vector<Range>& group : plan) {
    // All groups' buffers are held at once outside the timing, so this takes memory for the whole
    // plan.
    buffers.emplace_back(new std::uint8_t[TotalBytes(group)]);
    Read(group, buffers.back().get());  // first touch, not timed
  }
  return MedianSeconds(Repetitions(TotalBytes(plan)), [&] {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      bool ok = Read(plan[i], buffers[i].get());
      benchmark::DoNotOptimize(ok);
    }
    benchmark::ClobberMemory();
  });
}

std::vector<Range> ChainRanges(const FatVolume* volume, std::uint32_t cluster, std::uint64_t base) {
  std::vector<Range> ranges;
  const std::uint32_t shift = static_cast<std::uint32_t>(volume->SectorShift);
  // Consecutive clusters join into one range of at most kMaxRunBytes, as the
  // reader reads them.
  auto add = [&](std::uint64_t sector) {
    const std::uint64_t at = base + (sector << shift);
    // With 4096-byte clusters, a range at 8192 and a cluster at 12288 become one range of 8192
    // bytes if the limit allows; a cluster at 20480 then starts a new one.
    if (!ranges.empty() && ranges.back().offset + ranges.back().length == at &&
        ranges.back().length + volume->ClusterBytes <= std::max<std::uint64_t>(kMaxRunBytes, volume->ClusterBytes)) {
      ranges.back().length += volume->ClusterBytes;
    } else {
      ranges.push_back({at, volume->ClusterBytes});
    }
  };
  if (HasFixedRoot(*volume) && cluster == 0) {
    // The added block covers a remainder and is there even without one: 512 entries of 32 bytes in
    // 2048-byte clusters give 16384 / 2048 + 1 = 9.
    std::uint32_t blocks = volume->RootEntries * 32 / volume->ClusterBytes + 1;
    for (std::uint32_t i = 0; i < blocks; ++i)
      add(std::uint64_t{volume->RootSector} + std::uint64_t{i} * volume->SectorsPerCluster);
    return ranges;
  }
  std::uint32_t count = 0;
  if (WalkChain(volume, cluster, nullptr, &count) == 0) return ranges;
  // At least one cluster stays, even if a single cluster exceeds kMaxDirectoryBytes.
  const std::uint32_t cap = std::max<std::uint32_t>(1, kMaxDirectoryBytes / volume->ClusterBytes);
  count = std::min(count, cap);
  std::uint32_t current = cluster;
  // Bounded by the count, not by an end mark; the entry fetched after the last cluster is not
  // used.
  for (std::uint32_t i = 0; i < count; ++i) {
    add(ClusterToSector(volume, static_cast<std::int32_t>(current)));
    current = FatEntry(volume, static_cast<std::int32_t>(current));
  }
  return ranges;
}

void RunAgainstPlain(benchmark::State& state, const PlainReader& plain, const ReadPlan& plan,
                     const std::function<void()>& body) {
  // Both plain timings come before the loop, so they stay out of the benchmark's own time.
  const double fresh = plain.FreshSeconds(plan);
  const double copy = plain.CopySeconds(plan);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto t1 = std::chrono::steady_clock::now();
  // A mean over all iterations, whereas fresh and copy are medians: 3 ms each against 2 ms fresh
  // gives an x_read of 1.5.
  const double each = std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(TotalBytes(plan) * state.iterations()));
  state.counters["plain_ms"] = fresh * 1e3;
  state.counters["copy_ms"] = copy * 1e3;
  state.counters["x_read"] = each / fresh;
  state.counters["x_copy"] = each / copy;
}

}  // namespace bench
