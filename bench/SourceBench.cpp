// The cost of the read bound on the sound path: reads of an image file
// straight through its descriptor (FdSource) against the same reads through
// the bounded source (a worker per source, handed each read by a condition
// variable; bytes in the page cache read at once). A 1 GiB image read in
// 1 MiB reads, cold (its pages dropped before each pass) and warm, and
// moved into a file inside the kernel; and 100,000 reads of one 512-byte
// sector each, the shape of a scan's or a FAT walk's metadata reads, warm and
// cold. The image is made once in the benchmarks' folder (1 GiB of
// pseudo-random bytes).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/BoundedSource.h"
#include "platform/SectorDevice.h"

namespace {

constexpr std::uint64_t kImageBytes = std::uint64_t{1} << 30;
constexpr std::size_t kBigRead = 1 << 20;
constexpr std::size_t kSmallReads = 100'000;

std::string ImagePath() { return bench::ImagesDir() + "/source-1g.img"; }

bool MakeImage(const std::string& path) {
  if (::access(path.c_str(), R_OK) == 0) return true;
  const std::string part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint64_t> block(kBigRead / 8);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t done = 0; done < kImageBytes; done += kBigRead) {  // bound: the image's 1,024 MiB
    for (std::uint64_t& v : block) {  // xorshift: bytes that no file system can squeeze
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    if (::write(fd, block.data(), kBigRead) != static_cast<ssize_t>(kBigRead)) {
      ::close(fd);
      return false;
    }
  }
  ::fsync(fd);
  ::close(fd);
  return ::rename(part.c_str(), path.c_str()) == 0;
}

// The image's source, plain or bounded; null (after SkipWithError) when it
// cannot be made.
std::shared_ptr<platform::ByteSource> Source(benchmark::State& state, bool bounded) {
  if (!MakeImage(ImagePath())) {
    state.SkipWithError("the image cannot be made in the benchmarks' folder");
    return nullptr;
  }
  std::shared_ptr<platform::ByteSource> s = platform::OpenReadOnlySource(ImagePath().c_str());
  if (!s) {
    state.SkipWithError("the image does not open");
    return nullptr;
  }
  return bounded ? platform::Bounded(std::move(s)) : s;
}

void DropPages() {
  const int fd = ::open(ImagePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void ReadWhole(benchmark::State& state, bool bounded, bool cold) {
  std::shared_ptr<platform::ByteSource> source = Source(state, bounded);
  if (!source) return;
  std::vector<std::uint8_t> buf(kBigRead);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropPages();
      state.ResumeTiming();
    }
    for (std::uint64_t at = 0; at < kImageBytes; at += kBigRead) {  // bound: 1,024 reads
      std::uint32_t code = 0;
      if (source->ReadAt(at, buf.data(), buf.size(), &code) != static_cast<std::int64_t>(kBigRead)) {
        state.SkipWithError("a read failed");
        return;
      }
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void MoveWhole(benchmark::State& state, bool bounded) {
  std::shared_ptr<platform::ByteSource> source = Source(state, bounded);
  if (!source) return;
  const std::string out = bench::ImagesDir() + "/source-1g.out";
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    state.ResumeTiming();
    std::uint64_t moved = 0;
    for (std::uint64_t at = 0; at < kImageBytes; at += 16 * kBigRead)  // bound: 64 moves
      moved += source->SendTo(fd, at, 16 * kBigRead);
    state.PauseTiming();
    ::close(fd);
    if (moved != kImageBytes) state.SkipWithError("the kernel refused the move");
    state.ResumeTiming();
  }
  ::unlink(out.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}

void ReadSectors(benchmark::State& state, bool bounded, bool cold) {
  std::shared_ptr<platform::ByteSource> source = Source(state, bounded);
  if (!source) return;
  std::uint8_t sector[512];
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      DropPages();
      state.ResumeTiming();
    }
    std::uint64_t x = 1;
    for (std::size_t i = 0; i < kSmallReads; ++i) {  // bound: kSmallReads reads
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      // Sectors of the first 64 MiB: a FAT's or a table's reach.
      const std::uint64_t at = ((x >> 20) % (std::uint64_t{64} << 11)) * 512;
      std::uint32_t code = 0;
      if (source->ReadAt(at, sector, sizeof sector, &code) != 512) {
        state.SkipWithError("a read failed");
        return;
      }
    }
    benchmark::DoNotOptimize(sector);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallReads));
}

void BM_Source_Read1GiB_Warm_Plain(benchmark::State& s) { ReadWhole(s, false, false); }
void BM_Source_Read1GiB_Warm_Bounded(benchmark::State& s) { ReadWhole(s, true, false); }
void BM_Source_Read1GiB_Cold_Plain(benchmark::State& s) { ReadWhole(s, false, true); }
void BM_Source_Read1GiB_Cold_Bounded(benchmark::State& s) { ReadWhole(s, true, true); }
void BM_Source_Move1GiB_Plain(benchmark::State& s) { MoveWhole(s, false); }
void BM_Source_Move1GiB_Bounded(benchmark::State& s) { MoveWhole(s, true); }
void BM_Source_Sectors_Warm_Plain(benchmark::State& s) { ReadSectors(s, false, false); }
void BM_Source_Sectors_Warm_Bounded(benchmark::State& s) { ReadSectors(s, true, false); }
void BM_Source_Sectors_Cold_Plain(benchmark::State& s) { ReadSectors(s, false, true); }
void BM_Source_Sectors_Cold_Bounded(benchmark::State& s) { ReadSectors(s, true, true); }

BENCHMARK(BM_Source_Read1GiB_Warm_Plain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Source_Read1GiB_Warm_Bounded)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Source_Read1GiB_Cold_Plain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Source_Read1GiB_Cold_Bounded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Source_Move1GiB_Plain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Source_Move1GiB_Bounded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Source_Sectors_Warm_Plain)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Source_Sectors_Warm_Bounded)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Source_Sectors_Cold_Plain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Source_Sectors_Cold_Bounded)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
