// Path lookup from the root buffer, and the root listing.
#include "fat/PathLookup.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "fat/Chain.h"
#include "fat/DirEntry.h"

namespace fat {

// The root's entries in its buffer. A fixed root holds RootEntries entries;
// its buffer runs on into the first data cluster, whose bytes (file data,
// usually) are no entries of the root even when every root entry is in use.
std::span<const std::uint8_t> RootDirectoryEntries(const FatVolume* volume) {
  if (volume->Root == nullptr) return {};
  std::uint64_t bytes = std::uint64_t{volume->RootClusters} * volume->ClusterBytes;
  if (HasFixedRoot(*volume)) bytes = std::min<std::uint64_t>(bytes, std::uint64_t{volume->RootEntries} * fat::kEntryBytes);
  return {volume->Root.get(), static_cast<std::size_t>(bytes)};
}

}  // namespace fat

std::uint32_t FindPath(FatVolume* volume, const char* path) {
  if (volume == nullptr || path == nullptr) return 0;
  const std::string_view p(path);
  // A final "\" may stand or not: without one, the end of the path ends the
  // last component. The empty path is one empty component, which no entry has.
  const std::size_t end = !p.empty() && p.back() == '\\' ? p.size() - 1 : p.size();

  // The root buffer stays with the volume; every other directory on the way
  // is read here and released once searched.
  std::span<const std::uint8_t> current = fat::RootDirectoryEntries(volume);
  std::uint32_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> owned;
  std::size_t start = 0;
  for (;;) {  // bound: one component per "\" of the path, start moves forward each time
    std::size_t stop = p.find('\\', start);
    if (stop == std::string_view::npos || stop > end) stop = end;
    std::uint32_t cluster = fat::SearchEntries(current, p.substr(start, stop - start));
    owned.reset();
    current = {};
    if (cluster == 0) return 0;
    if (stop == end) return cluster;  // the last directory is read by the caller
    // A chain that cannot be read gives no buffer, in which the next search
    // finds nothing.
    owned = ReadChain(volume, cluster, &blocks);
    if (owned) current = {owned.get(), static_cast<std::size_t>(std::uint64_t{blocks} * volume->ClusterBytes)};
    start = stop + 1;
  }
}

std::string RootLabel(const FatVolume* volume) {
  if (volume == nullptr) return {};
  return fat::VolumeLabelOf(fat::RootDirectoryEntries(volume));
}

FileItem* ListRoot(FatVolume* volume) {
  if (volume == nullptr) return nullptr;
  return fat::ListEntries(fat::RootDirectoryEntries(volume));
}
