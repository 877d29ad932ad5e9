// What the benchmark cases share: the images made by scripts/bench-peers, a
// platform over one of them, and the plain read of the same byte ranges that
// every case is compared with.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/ImagePlatform.h"
#include "volume/ByteRange.h"

struct FatVolume;

namespace bench {

// The folder of the images: $QM_BENCH_IMAGES, else out/bench/<version>/ of
// the source tree, where scripts/bench-peers makes them.
std::string ImagesDir();

// A new folder of its own, /tmp/PREFIX-XXXXXX, removed with all it holds when
// the run ends; empty when it cannot be made.
std::string RunFolder(const std::string& prefix);

// Byte ranges of an image file.
struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
std::uint64_t TotalBytes(const std::vector<Range>& ranges);

// The reads of one operation: each group goes into a buffer of its own, as
// the code under test allocates one buffer per sector, FAT copy or chain.
using ReadPlan = std::vector<std::vector<Range>>;
std::uint64_t TotalBytes(const ReadPlan& plan);

// An image opened as disk 0 through the image backend and installed as the
// platform for the life of the object, with the range of its first
// partition. Error boxes go to stderr.
class ImageSession {
 public:
  // Null, after SkipWithError on state, when the image is missing or unusable.
  static std::unique_ptr<ImageSession> Open(benchmark::State& state, const std::string& name);
  ~ImageSession();
  ImageSession(const ImageSession&) = delete;
  ImageSession& operator=(const ImageSession&) = delete;

  platform::ImagePlatform& Platform() { return *platform_; }
  const std::string& Path() const { return path_; }
  // The byte range of drive C:, the first partition of disk 0 as the drive
  // table's scan places it, labelled C.
  const ByteRange& Volume() const { return volume_; }
  // Byte offset in the image of that volume.
  std::uint64_t VolumeOffset() const { return volume_.offset; }

 private:
  ImageSession() = default;
  std::string path_;
  std::unique_ptr<platform::ImagePlatform> platform_;
  std::unique_ptr<platform::Device> disk_;  // disk 0, which volume_ reads through
  ByteRange volume_;
};

// The plain read: one pread per range, straight into a buffer.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path);
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Read(const std::vector<Range>& ranges, std::uint8_t* into) const;
  // Median time in seconds of reading every group of the plan into a new
  // buffer of its own each time, whose pages are touched for the first time
  // (as in a program's first read), and into buffers kept resident (the pure
  // copy from the page cache).
  double FreshSeconds(const ReadPlan& plan) const;
  double CopySeconds(const ReadPlan& plan) const;

 private:
  int fd_ = -1;
};

// The ranges ReadChain reads for cluster (one per block): the fixed root
// region on the 16-bit variant for cluster 0, else the chain, cut where
// ReadChain cuts it. base is the volume's offset in the image.
std::vector<Range> ChainRanges(const FatVolume* volume, std::uint32_t cluster, std::uint64_t base);

// Times the body over the benchmark loop itself and sets the counters
// plain_ms and x_read (time / plain read of the same ranges into new
// buffers), copy_ms and x_copy (time / pure copy of them), and the bytes
// processed per iteration.
void RunAgainstPlain(benchmark::State& state, const PlainReader& plain, const ReadPlan& plan,
                     const std::function<void()>& body);

// Median of reps timings of fn, in seconds.
double MedianSeconds(int reps, const std::function<void()>& fn);

}  // namespace bench
