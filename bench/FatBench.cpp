// The FAT reader over the big images: the volume open with its FAT copy and
// free count, a directory's chain read and decode, and a five-level lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "fat/FatReader.h"

namespace {

using bench::ImageSession;
using bench::PlainReader;


// The five-level path of every image with listings (scripts/bench-peers).
constexpr const char* kDeepPath = "Deep level 1\\Deep level 2\\Deep level 3\\Deep level 4\\Deep level 5\\";

// The FAT volume of drive C:, the first partition of disk 0.
std::unique_ptr<FatVolume> OpenVolume(benchmark::State& state, const ImageSession& session) {
  std::unique_ptr<FatVolume> v(OpenFatVolume(session.Volume()));
  if (!v) state.SkipWithError("the volume of drive C: does not open");
  return v;
}

std::uint64_t FatEntries(const FatVolume& v) { return fat::FatEntryCount(&v); }

// OpenFatVolume: the boot sector, the FAT blocks the root chain needs and the
// root directory. Compared with the plain read of the same bytes.
void BM_OpenFatVolume(benchmark::State& state, const char* image) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto probe = OpenVolume(state, *session);
  if (!probe) return;
  const std::uint64_t base = session->VolumeOffset();
  // The boot sector, the FAT blocks read at open and the root buffer.
  const std::uint64_t fatBase = base + (std::uint64_t{probe->FatStart} << probe->SectorShift);
  std::vector<bench::Range> fatBlocks;
  for (std::size_t b = 0; b < probe->FatBlocks.size(); ++b) {
    if (probe->FatBlocks[b] != fat::kBlockRead) continue;
    const std::uint64_t at = std::uint64_t{b} * kFatBlockBytes;
    fatBlocks.push_back({fatBase + at, std::min<std::uint64_t>(kFatBlockBytes, probe->FatBytes - at)});
  }
  bench::ReadPlan plan{{{base, probe->BytesPerSector}}, bench::ChainRanges(probe.get(), probe->RootCluster, base)};
  if (!fatBlocks.empty()) plan.push_back(fatBlocks);
  PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [&] {
    std::unique_ptr<FatVolume> v(OpenFatVolume(session->Volume()));
    benchmark::DoNotOptimize(v->Root.get());
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(FatEntries(*probe) * state.iterations()));
  state.counters["fat_MiB"] = probe->FatBytes / 1048576.0;
}

// LoadFat + CountFreeMb alone: the whole FAT read block by block and counted,
// as for the left panel's characteristics.
void BM_LoadFatCountFree(benchmark::State& state, const char* image) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  const std::uint64_t base = session->VolumeOffset();
  bench::ReadPlan plan{
      {{base + (std::uint64_t{static_cast<std::uint32_t>(v->FatStart)} << v->SectorShift), v->FatBytes}}};
  PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [&] {
    v->Fat.reset();  // fresh room for the FAT each time, as at open
    LoadFat(v.get());
    benchmark::DoNotOptimize(CountFreeMb(v.get()));
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(FatEntries(*v) * state.iterations()));
  state.counters["fat_MiB"] = v->FatBytes / 1048576.0;
}

// CountFreeMb over the FAT once all its blocks are read.
void BM_CountFreeMb(benchmark::State& state, const char* image) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  CountFreeMb(v.get());  // every block read
  for (auto _ : state) {
    v->FreeCount = FreeCountState{};
    benchmark::DoNotOptimize(CountFreeMb(v.get()));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(FatEntries(*v) * state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(std::uint64_t{v->FatBytes} * state.iterations()));
}

std::size_t ListLength(const FileItem* list) {
  std::size_t n = 0;
  for (; list != nullptr; list = list->Next) ++n;
  return n;
}

// The first cluster of a directory of the root, skipping the case when the
// lookup fails.
std::uint32_t DirectoryCluster(benchmark::State& state, FatVolume* v, const char* path) {
  std::uint32_t cluster = FindPath(v, path);
  if (cluster == 0) state.SkipWithError((std::string("no directory ") + path).c_str());
  return cluster;
}

// A subdirectory's listing as LoadPanel makes it: ReadChain, then
// DecodeDirectory in listing mode; the list is freed again in the loop.
void BM_ReadChainDecode(benchmark::State& state, const char* image, const char* dir) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  const std::uint32_t cluster = DirectoryCluster(state, v.get(), dir);
  if (cluster == 0) return;
  bench::ReadPlan plan{bench::ChainRanges(v.get(), cluster, session->VolumeOffset())};
  std::size_t items = 0;
  PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [&] {
    std::uint32_t blocks = 0;
    std::unique_ptr<std::uint8_t[]> buffer = ReadChain(v.get(), cluster, &blocks);
    FileItem* list = nullptr;
    DecodeDirectory(v.get(), buffer.get(), blocks, nullptr, &list);
    items = ListLength(list);
    FreeFileList(list);
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(items * state.iterations()));
  state.counters["entries"] = static_cast<double>(bench::TotalBytes(plan) / 32);
  state.counters["items"] = static_cast<double>(items);
}

// ReadChain alone.
void BM_ReadChain(benchmark::State& state, const char* image, const char* dir) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  const std::uint32_t cluster = DirectoryCluster(state, v.get(), dir);
  if (cluster == 0) return;
  bench::ReadPlan plan{bench::ChainRanges(v.get(), cluster, session->VolumeOffset())};
  PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [&] {
    std::uint32_t blocks = 0;
    std::unique_ptr<std::uint8_t[]> buffer = ReadChain(v.get(), cluster, &blocks);
    benchmark::DoNotOptimize(buffer.get());
  });
}

// DecodeDirectory in listing mode over a resident buffer, and the list freed.
void BM_DecodeDirectory(benchmark::State& state, const char* image, const char* dir) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  const std::uint32_t cluster = DirectoryCluster(state, v.get(), dir);
  if (cluster == 0) return;
  std::uint32_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> buffer = ReadChain(v.get(), cluster, &blocks);
  std::size_t items = 0;
  for (auto _ : state) {
    FileItem* list = nullptr;
    DecodeDirectory(v.get(), buffer.get(), blocks, nullptr, &list);
    items = ListLength(list);
    FreeFileList(list);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items * state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(std::uint64_t{blocks} * v->ClusterBytes * state.iterations()));
}

// FindPath five levels deep: the root searched in memory, then four
// directories of 1,000 files each read and searched; compared with the plain
// read of those four chains.
void BM_FindPath(benchmark::State& state, const char* image) {
  auto session = ImageSession::Open(state, image);
  if (!session) return;
  auto v = OpenVolume(state, *session);
  if (!v) return;
  if (DirectoryCluster(state, v.get(), kDeepPath) == 0) return;
  // The chains of levels 1 to 4, each into a buffer of its own.
  bench::ReadPlan plan;
  std::string path = kDeepPath;
  for (std::size_t at = path.find('\\'); at + 1 < path.size(); at = path.find('\\', at + 1)) {
    std::uint32_t cluster = FindPath(v.get(), path.substr(0, at + 1).c_str());
    plan.push_back(bench::ChainRanges(v.get(), cluster, session->VolumeOffset()));
  }
  PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [&] { benchmark::DoNotOptimize(FindPath(v.get(), kDeepPath)); });
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_OpenFatVolume, FAT32_8GiB, "fat32-8g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenFatVolume, FAT32_32GiB, "fat32-32g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenFatVolume, FAT32_128GiB, "fat32-128g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenFatVolume, FAT16_1GiB, "fat16-1g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFatCountFree, FAT32_8GiB, "fat32-8g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFatCountFree, FAT32_32GiB, "fat32-32g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadFatCountFree, FAT32_128GiB, "fat32-128g.img")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CountFreeMb, FAT32_32GiB, "fat32-32g.img")->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT16_E2000, "fat16-1g.img", "E2000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT16_E20000, "fat16-1g.img", "E20000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT16_BIG, "fat16-1g.img", "BIG")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT32_E2000, "fat32-32g.img", "E2000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT32_E20000, "fat32-32g.img", "E20000")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChainDecode, FAT32_BIG, "fat32-32g.img", "BIG")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChain, FAT16_BIG, "fat16-1g.img", "BIG")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReadChain, FAT32_BIG, "fat32-32g.img", "BIG")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecodeDirectory, FAT16_BIG, "fat16-1g.img", "BIG")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindPath, FAT16_deep5, "fat16-1g.img")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FindPath, FAT32_deep5, "fat32-32g.img")->Unit(benchmark::kMicrosecond);
