// Path lookup from the root buffer, and the root listing.
#include "fat/PathLookup.h"

#include <string_view>

#include "fat/Chain.h"
#include "fat/DirEntry.h"

std::uint32_t FindPath(FatVolume* volume, const char* path) {
  if (volume == nullptr || path == nullptr) return 0;
  const std::string_view p(path);
  // A final "\" may stand or not: without one, the end of the path ends the
  // last component. The empty path is one empty component, which no entry has.
  const std::size_t end = !p.empty() && p.back() == '\\' ? p.size() - 1 : p.size();

  // The root buffer stays with the volume; every other directory on the way
  // is read here and released once searched.
  const std::uint8_t* current = volume->Root.get();
  std::uint32_t blocks = volume->RootClusters;
  std::unique_ptr<std::uint8_t[]> owned;
  std::size_t start = 0;
  for (;;) {  // bound: one component per "\" of the path, start moves forward each time
    std::size_t stop = p.find('\\', start);
    if (stop == std::string_view::npos || stop > end) stop = end;
    std::uint32_t cluster = fat::SearchDirectory(volume, current, blocks, p.substr(start, stop - start));
    owned.reset();
    current = nullptr;
    if (cluster == 0) return 0;
    if (stop == end) return cluster;  // the last directory is read by the caller
    // A chain that cannot be read gives no buffer, in which the next search
    // finds nothing.
    owned = ReadChain(volume, cluster, &blocks);
    current = owned.get();
    start = stop + 1;
  }
}

FileItem* ListRoot(FatVolume* volume) {
  if (volume == nullptr) return nullptr;
  return fat::ListDirectory(volume, volume->Root.get(), volume->RootClusters);
}
