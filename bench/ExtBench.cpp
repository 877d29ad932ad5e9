// The ext reader over a volume made by mkfs.ext4 at the first case (50,000
// files in one hashed directory, a file of 256 MiB): a listing of that
// directory in the process and through the child process, and the file read
// through the child in the pieces the copy reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "ext/ExtLister.h"
#include "platform/SectorDevice.h"
#include "tests/support/Child.h"

namespace {

constexpr int kFiles = 50000;
constexpr std::uint64_t kBigBytes = 256ull << 20;

// The image, made once per run in a folder of its own; empty when mkfs.ext4
// is missing or failed.
const std::string& Image() {
  static const std::string image = [] {
    const std::string dir = bench::RunFolder("qm-ext-bench");
    if (dir.empty()) return std::string();
    std::filesystem::create_directories(dir + "/tree/many");
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir + "/tree/many/entry-" + std::to_string(i));
    {
      std::ofstream big(dir + "/tree/big.bin", std::ios::binary);
      std::vector<char> piece(1 << 20);
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + 3);
      for (std::uint64_t done = 0; done < kBigBytes; done += piece.size()) big.write(piece.data(), piece.size());
    }
    const std::string img = dir + "/volume.img";
    std::ofstream(img).close();
    if (::truncate(img.c_str(), 1ll << 30) != 0) return std::string();
    const testsupport::ChildResult r =
        testsupport::RunProgram({"mkfs.ext4", "-q", "-F", "-d", dir + "/tree", img});
    std::filesystem::remove_all(dir + "/tree");
    return r.Ok() ? img : std::string();
  }();
  return image;
}

std::unique_ptr<platform::SectorDevice> Device(benchmark::State& state) {
  if (Image().empty()) {
    state.SkipWithError("mkfs.ext4 could not make the volume");
    return nullptr;
  }
  auto source = platform::OpenReadOnlySource(Image().c_str());
  const std::uint64_t size = source->Size();
  return std::make_unique<platform::SectorDevice>(std::move(source), 0, size, 512);
}

std::size_t ListAll(child::VolumeLister& lister) {
  platform::FindData d;
  std::unique_ptr<platform::DirEnum> e = lister.FindFirst("X:\\many\\*", &d);
  std::size_t n = 0;
  if (e) {
    do ++n;
    while (e->Next(&d));
  }
  return n;
}

void BM_ExtListHugeDirectory(benchmark::State& state) {
  auto device = Device(state);
  if (!device) return;
  const std::uint64_t size = device->Size();
  ext::ExtLister lister(std::move(device), 512, size);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = ListAll(lister));
  state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}
BENCHMARK(BM_ExtListHugeDirectory)->Unit(benchmark::kMillisecond);

void BM_ExtListHugeDirectoryThroughTheChild(benchmark::State& state) {
  auto device = Device(state);
  if (!device) return;
  const std::uint64_t size = device->Size();
  auto lister = ext::MakeExtChild(std::move(device), 512, size);
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = ListAll(*lister));
  state.SetItemsProcessed(static_cast<std::int64_t>(n * state.iterations()));
}
BENCHMARK(BM_ExtListHugeDirectoryThroughTheChild)->Unit(benchmark::kMillisecond);

// The copy's pieces of 1 MiB, each a request to the child.
void BM_ExtReadFileThroughTheChild(benchmark::State& state) {
  auto device = Device(state);
  if (!device) return;
  const std::uint64_t size = device->Size();
  auto lister = ext::MakeExtChild(std::move(device), 512, size);
  std::unique_ptr<platform::File> f = lister->OpenFile("X:\\", "big.bin");
  if (!f) {
    state.SkipWithError("big.bin does not open");
    return;
  }
  std::vector<std::uint8_t> piece(1 << 20);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < f->Size(); at += piece.size())
      benchmark::DoNotOptimize(f->ReadAt(at, piece.data(), piece.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(f->Size() * state.iterations()));
}
BENCHMARK(BM_ExtReadFileThroughTheChild)->Unit(benchmark::kMillisecond);

}  // namespace
