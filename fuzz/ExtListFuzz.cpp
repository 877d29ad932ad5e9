// The ext lister over an arbitrary volume, read by libext2fs through the
// reader's device channel: the root is listed, then the directories found in
// it and below them (at most eight listings), each entry with its mode and
// time and each listing with its detail (the damage met), every file and link met is
// opened and read (at most eight, 64 KiB each) and its hole and data regions
// walked (fuzz/FileRegions.h), then the free space; and all of it once
// more, as a panel that is refreshed asks again. The volume comes
// as runs of sectors, in the format of the NTFS target (fuzz/NtfsVolumeInput.h),
// so that an image made by mkfs.ext4 (megabytes of zeros) is a seed of a few
// KiB; its upcase runs are of no use here.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ext/ExtLister.h"
#include "fuzz/FileRegions.h"
#include "fuzz/NtfsVolumeInput.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace {

constexpr std::size_t kMaxListings = 8;
constexpr std::size_t kMaxFiles = 8;
constexpr std::size_t kReadBytes = 64 * 1024;
// Every attribute bit the lister gives (ext/ExtLister.h); any other is no
// entry of a directory.
constexpr std::uint32_t kListedAttributes = attr::kReadOnly | attr::kDirectory | attr::kArchive | attr::kNormal |
                                            attr::kReparsePoint | ext::kDeviceAttribute | ext::kUnreadableAttribute;

struct Walk {
  std::vector<std::string> seen;  // "path: name attributes size" lines, file reads
  bool freeSpace = false;
  platform::FreeSpace space;
};

Walk WalkVolume(ext::ExtLister& lister) {
  Walk w;
  w.seen.push_back(lister.FileSystemName() + "|" + lister.Notice());
  std::vector<std::string> queue = {""};
  std::vector<std::pair<std::string, std::string>> files;
  // Bound: kMaxListings directories, each at most the reader's limit of entries.
  for (std::size_t i = 0; i < queue.size() && i < kMaxListings; ++i) {
    platform::FindData d;
    std::unique_ptr<platform::DirEnum> e = lister.FindFirst("X:\\" + queue[i] + "*", &d);
    if (!e) {
      w.seen.push_back(queue[i] + ": error " + std::to_string(platform::LastError()) + " " + lister.Detail());
      continue;
    }
    w.seen.push_back(queue[i] + ": detail " + lister.Detail());
    do {
      if (d.Name.empty()) std::abort();  // every listed entry has a name
      if ((d.Attributes & ~kListedAttributes) != 0) std::abort();
      // Permission bits only, and a time the inode can hold.
      if (d.Mode > 07777 || d.Nanoseconds > 999999999 || (!d.Timed && (d.Seconds != 0 || d.Nanoseconds != 0)))
        std::abort();
      w.seen.push_back(queue[i] + ": " + d.Name + " " + std::to_string(d.Attributes) + " " +
                       std::to_string(d.SizeLow) + " " + std::to_string(d.SizeHigh) + " " + std::to_string(d.Node) +
                       " " + std::to_string(d.Mode) + " " + std::to_string(d.Seconds) + "." +
                       std::to_string(d.Nanoseconds));
      if (d.Name == "." || d.Name == "..") continue;
      if (d.Name.find('\\') != std::string::npos) continue;  // a name no path can hold
      if ((d.Attributes & attr::kDirectory) != 0) {
        if (queue.size() < kMaxListings) queue.push_back(queue[i] + d.Name + "\\");
      } else if (files.size() < kMaxFiles) {
        files.emplace_back("X:\\" + queue[i], d.Name);
      }
    } while (e->Next(&d));
  }
  std::vector<std::uint8_t> buffer(kReadBytes + 1);
  // Bound: kMaxFiles files, one read each.
  for (const auto& [directory, name] : files) {
    std::unique_ptr<platform::File> f = lister.OpenFile(directory, name);
    if (!f) {
      w.seen.push_back(name + ": open error " + std::to_string(platform::LastError()) + " " + lister.Detail());
      continue;
    }
    const std::int64_t got = f->ReadAt(0, buffer.data(), kReadBytes);
    if (got > static_cast<std::int64_t>(kReadBytes) || (got >= 0 && static_cast<std::uint64_t>(got) > f->Size()))
      std::abort();  // never more than asked, never past the size
    w.seen.push_back(name + ": read " + std::to_string(got) + " of " + std::to_string(f->Size()));
    if (got > 0) w.seen.push_back(std::string(buffer.begin(), buffer.begin() + got));
    w.seen.push_back(name + ": regions " + fuzz::WalkRegions(*f));
  }
  w.freeSpace = lister.DiskFreeSpace(&w.space);
  if (w.freeSpace && (w.space.TotalFree > w.space.TotalBytes || w.space.FreeToCaller > w.space.TotalFree))
    std::abort();
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto volume = std::make_shared<fuzz::SparseVolume>(data, size);
  const std::uint64_t length = volume->Size();
  ext::ExtLister lister(std::make_unique<platform::SectorDevice>(volume, 0, length, 512), 512, length);
  const Walk first = WalkVolume(lister);
  // The volume only ever gets read: asked again, it answers alike.
  const Walk again = WalkVolume(lister);
  if (first.seen != again.seen || first.freeSpace != again.freeSpace) std::abort();
  return 0;
}
