// Deleted entries of an NTFS volume of many records, made by mkntfs and
// filled through the ntfs-3g driver (FUSE) at the first case: 60 folders of
// 1,000 files each (an MFT of about 60,000 records), every other file of
// every third folder deleted. A listing of the deleted entries of one
// folder with a new lister (the MFT read whole, the index built), and with
// one that has listed before (the index kept). Skipped where the tools or
// the FUSE mount are missing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "ntfs/NtfsLister.h"
#include "platform/SectorDevice.h"
#include "tests/support/Child.h"

namespace {

// The image, made once per run; empty when it could not be made.
const std::string& Image() {
  static const std::string image = [] {
    const std::string dir = bench::RunFolder("qm-ntfs-bench");
    if (dir.empty()) return std::string();
    const std::string img = dir + "/volume.img", mnt = dir + "/mnt";
    std::filesystem::create_directories(mnt);
    const std::string script =
        "set -e\ntruncate -s 512M '" + img + "'\nmkntfs -q -F -f '" + img + "' >/dev/null 2>&1\nntfs-3g '" + img +
        "' '" + mnt +
        "'\npython3 - '" + mnt +
        "' <<'PY'\n"
        "import os, sys\n"
        "m = sys.argv[1]\n"
        "for d in range(60):\n"
        "    os.mkdir(f'{m}/d{d:02}')\n"
        "    for i in range(1000):\n"
        "        with open(f'{m}/d{d:02}/f{i:04}.txt', 'wb') as f:\n"
        "            f.write(b'x' * (5000 if i % 10 == 0 else 100))\n"
        "for d in range(0, 60, 3):\n"
        "    for i in range(0, 1000, 2):\n"
        "        os.remove(f'{m}/d{d:02}/f{i:04}.txt')\n"
        "PY\numount '" + mnt + "'\n";
    const testsupport::ChildResult r = testsupport::RunShell(script);
    return r.Ok() ? img : std::string();
  }();
  return image;
}

std::unique_ptr<ntfs::NtfsLister> Lister(benchmark::State& state) {
  if (Image().empty()) {
    state.SkipWithError("the volume could not be made (mkntfs, ntfs-3g, FUSE)");
    return nullptr;
  }
  auto source = platform::OpenReadOnlySource(Image().c_str());
  const std::uint64_t size = source->Size();
  return std::make_unique<ntfs::NtfsLister>(std::move(source), 0, size);
}

std::size_t ListDeleted(ntfs::NtfsLister& lister, const std::string& folder) {
  std::vector<platform::DeletedFind> found;
  bool inside = false;
  lister.ListDeleted(folder, &found, &inside);
  return found.size();
}

// The first deleted listing of a volume: the MFT read, the index built.
void BM_NtfsFirstDeletedListing(benchmark::State& state) {
  if (!Lister(state)) return;
  std::size_t n = 0;
  for (auto _ : state) {
    auto lister = Lister(state);
    benchmark::DoNotOptimize(n = ListDeleted(*lister, "X:\\d03\\"));
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_NtfsFirstDeletedListing)->Unit(benchmark::kMillisecond);

// Every later one: the folder's entries from the index.
void BM_NtfsDeletedListingAfterTheFirst(benchmark::State& state) {
  auto lister = Lister(state);
  if (!lister) return;
  ListDeleted(*lister, "X:\\");
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = ListDeleted(*lister, "X:\\d03\\"));
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_NtfsDeletedListingAfterTheFirst)->Unit(benchmark::kMillisecond);

}  // namespace
