// The partition scan of a disk whose extended partition holds 30 logical
// partitions: the MBR, 30 EBRs and 31 boot sectors.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "disk/DriveTable.h"
#include "disk/PartitionTable.h"

namespace {

using bench::Range;

// A platform that passes everything on to another and notes where each read
// of a device falls, to give the plain read exactly the same ranges.
class RecordingPlatform final : public platform::Platform {
 public:
  // Keeps only a reference, so inner must outlive this object. This object must in turn outlive
  // each device it opens, because those devices append to reads through a pointer.
  explicit RecordingPlatform(platform::Platform& inner) : inner_(inner) {}
  std::vector<Range> reads;  // device-relative; disk devices start at byte 0

  std::unique_ptr<platform::Device> OpenDevice(const std::string& path) override {
    std::unique_ptr<platform::Device> d = inner_.OpenDevice(path);
    // A failed open is handed on as null, so the scan sees the same result as without the
    // recorder.
    if (!d) return d;
    return std::make_unique<Recorder>(std::move(d), &reads);
  }
  std::uint32_t LogicalDrives() override { return inner_.LogicalDrives(); }
  std::uint32_t DriveType(const std::string& root) override { return inner_.DriveType(root); }
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override { return inner_.VolumeSerial(root, serial); }
  std::uint32_t BytesPerSector(const std::string& root) override { return inner_.BytesPerSector(root); }
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override {
    return inner_.FindFirst(pattern, first);
  }
  bool DiskFreeSpace(const std::string& dir, platform::FreeSpace* out) override { return inner_.DiskFreeSpace(dir, out); }

 private:
  class Recorder final : public platform::Device {
   public:
    Recorder(std::unique_ptr<platform::Device> d, std::vector<Range>* reads) : d_(std::move(d)), reads_(reads) {}
    bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
      // Taken before the read, since reading moves the position on.
      const std::uint64_t at = d_->Position();
      bool ok = d_->Read(buffer, count, delivered);
      // Notes the count asked for, not the count delivered, and leaves failed reads out of the
      // plan.
      if (ok) reads_->push_back({at, count});
      return ok;
    }
    bool Seek(std::uint64_t offset) override { return d_->Seek(offset); }
    std::uint64_t Position() const override { return d_->Position(); }

   private:
    std::unique_ptr<platform::Device> d_;
    std::vector<Range>* reads_;
  };
  platform::Platform& inner_;
};

// Runs one whole scan through the installed platform and returns the number of partitions. It
// frees the list and closes the handle itself, so it can be repeated in the timed loop without
// piling up memory or handles.
std::size_t ScanOnce() {
  DiskInfo disk{};
  // Disk 0 is the image that the session opened.
  disk.Handle = platform::CreateFileA("\\\\.\\PHYSICALDRIVE0");
  PartInfo* head = nullptr;
  ScanPartitions(&disk, &head);
  std::size_t n = 0;
  for (PartInfo* p = head; p != nullptr;) {
    // Next is fetched first because p is gone after the delete.
    PartInfo* next = p->Next;
    delete p;
    p = next;
    ++n;
  }
  platform::CloseHandle(disk.Handle);
  return n;
}

// One untimed scan through the recorder finds the ranges, then the timed scans run on the
// session's own platform.
void BM_ScanPartitions(benchmark::State& state, const char* image) {
  auto session = bench::ImageSession::Open(state, image);
  if (!session) return;
  RecordingPlatform recorder(session->Platform());
  platform::Install(&recorder);
  const std::size_t partitions = ScanOnce();
  // Put back before any timing: otherwise each timed scan would pay for the recording and lengthen
  // reads, and the installed pointer would outlast the local recorder.
  platform::Install(&session->Platform());
  if (partitions == 0) {
    state.SkipWithError("no partitions found");
    return;
  }
  // Every sector is read into a buffer of its own.
  bench::ReadPlan plan;
  // One group per read makes the plain read allocate as often as the scan: three reads of 512
  // bytes become three buffers, not one of 1536.
  for (const Range& r : recorder.reads) plan.push_back({r});
  bench::PlainReader plain(session->Path());
  bench::RunAgainstPlain(state, plain, plan, [] { benchmark::DoNotOptimize(ScanOnce()); });
  // The total over all iterations, from which the library works out partitions per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(partitions * state.iterations()));
  state.counters["partitions"] = static_cast<double>(partitions);
  state.counters["reads"] = static_cast<double>(recorder.reads.size());
}

}  // namespace

BENCHMARK_CAPTURE(BM_ScanPartitions, logical30, "logical30.img")->Unit(benchmark::kMicrosecond);
