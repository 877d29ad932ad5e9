// The NTFS lister over an arbitrary volume (the input, fuzz/NtfsVolumeInput.h),
// read from memory through the lister's own device-operations table: the
// root is listed, then the directories found in it and below them (at most
// eight listings), the first eight files met opened and their hole and data
// regions walked (fuzz/FileRegions.h), the deleted records of the root and
// of its deleted folders with their files read in part, then the free
// space, and everything once more, as a panel that is refreshed asks again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FileRegions.h"
#include "fuzz/NtfsVolumeInput.h"
#include "ntfs/NtfsLister.h"
#include "platform/Platform.h"

namespace {

// Entries gathered per listing: enough for every directory of a seed, and a
// damaged index cannot make a listing take long.
constexpr std::size_t kMaxEntries = 4096;
constexpr std::size_t kMaxListings = 8;
constexpr std::size_t kMaxFiles = 8;

struct Walk {
  std::vector<std::string> listed;  // "path: name attributes size" lines
  bool freeSpace = false;
  platform::FreeSpace space;
};

Walk WalkVolume(ntfs::NtfsLister& lister) {
  Walk w;
  std::vector<std::string> queue = {""};
  std::vector<std::pair<std::string, std::string>> files;  // directory, name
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
      if (!dir && files.size() < kMaxFiles) files.emplace_back("X:\\" + queue[i], d.Name);
    } while (e->Next(&d));
  }
  // Bound: kMaxFiles files, each walked for at most 64 regions.
  for (const auto& [directory, name] : files) {
    std::unique_ptr<platform::File> file = lister.OpenFile(directory, name);
    if (!file) continue;
    w.listed.push_back(name + ": regions " + fuzz::WalkRegions(*file));
  }
  // The deleted records of the root and of the deleted folders in it, each
  // file's recovered bytes read in part.
  std::vector<std::string> deletedQueue = {"X:\\"};
  for (std::size_t i = 0; i < deletedQueue.size() && i < kMaxListings; ++i) {  // bound: kMaxListings folders
    std::vector<platform::DeletedFind> found;
    bool inside = false;
    if (!lister.ListDeleted(deletedQueue[i], &found, &inside)) continue;
    for (const platform::DeletedFind& d : found) {
      if (d.Percent > 100 || d.State < platform::kDeletedExact || d.State > platform::kDeletedOverwritten) std::abort();
      w.listed.push_back(deletedQueue[i] + " deleted: " + d.Name + " " + std::to_string(d.Percent));
      if ((d.Attributes & attr::kDirectory) != 0) {
        if (deletedQueue.size() < kMaxListings && !d.Name.empty()) deletedQueue.push_back(deletedQueue[i] + d.Name + "\\");
        continue;
      }
      std::unique_ptr<platform::File> file = lister.OpenDeleted(deletedQueue[i], d.Name);
      if (!file) continue;
      std::uint8_t piece[4096];
      if (file->ReadAt(0, piece, sizeof piece) > static_cast<std::int64_t>(sizeof piece)) std::abort();
    }
  }
  w.freeSpace = lister.DiskFreeSpace(&w.space);
  if (w.freeSpace && (w.space.TotalFree > w.space.TotalBytes || w.space.FreeToCaller != w.space.TotalFree)) std::abort();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto volume = std::make_shared<fuzz::SparseVolume>(data, size);
  ntfs::NtfsLister lister(volume, 0, volume->Size(), kMaxEntries);
  const Walk first = WalkVolume(lister);
  // The volume only ever gets read: asked again, it answers alike.
  const Walk again = WalkVolume(lister);
  if (first.listed != again.listed || first.freeSpace != again.freeSpace) std::abort();
  return 0;
}
