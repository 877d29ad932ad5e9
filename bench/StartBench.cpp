// The start of the program over hostile partition tables: the image backend
// opening the image as the program opens it (with the drive table's reading
// of its table) and the refresh of the drive table. The images are made here, in
// a temporary file, by the tests' generator:
// - chain65536: 65,536 EBRs of three data partitions each (34 MB);
// - storm1400: 1,400 EBRs whose 4,200 data partitions lie past the disk's
//   end, so that every boot sector read fails with an error box.
// The goal is a start within 2 s whatever the table holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "disk/DriveTable.h"
#include "disk/ImageLayout.h"
#include "panels/Refresh.h"
#include "containers/ImagePlatform.h"
#include "tests/support/HostileTables.h"

namespace {

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override { ++entries; }
  void SetPanelPartition(int, PartInfo*) override {}
  std::size_t entries = 0;
};

// The image in a temporary file for the life of the case.
class TempImage {
 public:
  TempImage(std::uint32_t links, hostile::DataEntries data) {
    char name[] = "/tmp/qm-bench-start-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return;
    ::close(fd);
    path_ = name;
    if (!hostile::WriteDiskFile(path_, hostile::EbrChainDisk(links, data))) path_.clear();
  }
  ~TempImage() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_Start(benchmark::State& state, std::uint32_t links, hostile::DataEntries data) {
  TempImage image(links, data);
  if (image.Path().empty()) {
    state.SkipWithError("cannot write the image");
    return;
  }
  std::size_t boxes = 0;
  platform::SetMessageSink([&boxes](const std::string&, const std::string&) { ++boxes; });
  std::size_t partitions = 0;
  for (auto _ : state) {
    boxes = 0;
    std::string error;
    std::unique_ptr<platform::ImagePlatform> images =
        platform::ImagePlatform::Open({{image.Path(), 512}}, &error, DriveTableReader());
    if (!images) {
      state.SkipWithError(error.c_str());
      break;
    }
    platform::Install(images.get());
    NoSelectors selectors;
    RefreshDriveTable(selectors);
    partitions = 0;
    for (PartInfo* p = DiskTable[0] != nullptr ? DiskTable[0]->Partitions : nullptr; p != nullptr; p = p->Next)
      ++partitions;
    ResetDriveTable();
    platform::Install(nullptr);
  }
  platform::SetMessageSink(nullptr);
  state.counters["partitions"] = static_cast<double>(partitions);
  state.counters["boxes"] = static_cast<double>(boxes);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Start, chain65536, 65536, hostile::DataEntries::kInsideTheChain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start, storm1400, 1400, hostile::DataEntries::kPastTheEnd)->Unit(benchmark::kMillisecond);
