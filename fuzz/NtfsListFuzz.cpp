// The NTFS lister over an arbitrary volume (the input, fuzz/NtfsVolumeInput.h),
// read from memory through the lister's own device-operations table: the
// root is listed, then the directories found in it and below them (at most
// eight listings), then the free space, and everything once more, as a panel
// that is refreshed asks again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/NtfsVolumeInput.h"
#include "platform/NtfsLister.h"
#include "platform/Platform.h"

namespace {

// Entries gathered per listing: enough for every directory of a seed, and a
// damaged index cannot make a listing take long.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxListings = 8;

struct Walk {
  std::vector<std::string> listed;  // "path: name attributes size" lines
  bool freeSpace = false;
  platform::FreeSpace space;
};

Walk WalkVolume(platform::NtfsLister& lister) {
  Walk w;
  std::vector<std::string> queue = {""};
  // Bound: kMaxListings directories, each at most kMaxEntries entries.
  for (std::size_t i = 0; i < queue.size() && i < kMaxListings; ++i) {
    platform::FindData d;
    std::unique_ptr<platform::DirEnum> e = lister.FindFirst("X:\\" + queue[i] + "*", &d);
    if (!e) {
      w.listed.push_back(queue[i] + ": error " + std::to_string(platform::LastError()));
      continue;
    }
    do {
      if (d.Name.empty()) std::abort();  // every listed entry has a name
      w.listed.push_back(queue[i] + ": " + d.Name + " " + std::to_string(d.Attributes) + " " +
                         std::to_string(d.SizeLow) + " " + std::to_string(d.SizeHigh));
      const bool dir = (d.Attributes & attr::kDirectory) != 0;
      if (dir && d.Name != "." && d.Name != ".." && queue.size() < kMaxListings) queue.push_back(queue[i] + d.Name + "\\");
    } while (e->Next(&d));
  }
  w.freeSpace = lister.DiskFreeSpace(&w.space);
  if (w.freeSpace && (w.space.TotalFree > w.space.TotalBytes || w.space.FreeToCaller != w.space.TotalFree)) std::abort();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto volume = std::make_shared<fuzz::SparseVolume>(data, size);
  platform::NtfsLister lister(volume, 0, volume->Size(), kMaxEntries);
  const Walk first = WalkVolume(lister);
  // The volume only ever gets read: asked again, it answers alike.
  const Walk again = WalkVolume(lister);
  if (first.listed != again.listed || first.freeSpace != again.freeSpace) std::abort();
  return 0;
}
