#include "exfat/Chain.h"

#include <algorithm>
#include <new>

#include "exfat/FatTable.h"
#include "exfat/VolumeAccess.h"

namespace exfat {
namespace {

// True when two runs share a cluster: the chain came back to itself.
bool Overlaps(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < runs.size(); ++i)  // bound: the runs
    if (std::uint64_t{runs[i - 1].first} + runs[i - 1].count > runs[i].first) return true;
  return false;
}

}  // namespace

ChainMap MapClusters(ExfatVolume* volume, std::uint32_t first, bool noFatChain, std::uint64_t clusters) {
  ChainMap map;
  if (!IsHeapCluster(volume, first)) {
    map.end = ChainEnd::kBroken;
    return map;
  }
  if (noFatChain) {
    if (clusters == 0 || first - kFirstCluster + clusters > volume->ClusterCount) {
      map.end = ChainEnd::kBroken;  // runs past the heap
      return map;
    }
    map.runs.push_back({first, static_cast<std::uint32_t>(clusters)});
    map.clusters = clusters;
    return map;
  }
  const bool toEnd = clusters == 0;
  if (!toEnd && clusters > volume->ClusterCount) {
    map.end = ChainEnd::kBroken;  // more clusters than the heap holds
    return map;
  }
  // Bound: at most ClusterCount steps (or the clusters asked for); a chain
  // that goes on after ClusterCount has met some cluster twice.
  std::uint32_t current = first;
  for (;;) {
    if (!map.runs.empty() && map.runs.back().first + map.runs.back().count == current) {
      ++map.runs.back().count;
    } else {
      map.runs.push_back({current, 1});
    }
    ++map.clusters;
    if (!toEnd && map.clusters == clusters) break;
    std::uint32_t next = 0;
    if (!FatEntry(volume, current, &next)) {
      map.end = ChainEnd::kBroken;
      break;
    }
    if (next == kEndOfChain) {
      if (!toEnd) map.end = ChainEnd::kShort;
      break;
    }
    if (next == kBadCluster || !IsHeapCluster(volume, next)) {
      map.end = ChainEnd::kBroken;
      break;
    }
    if (map.clusters >= volume->ClusterCount) {  // one cluster more than the heap holds
      map.end = ChainEnd::kLoop;
      break;
    }
    current = next;
  }
  if (map.end == ChainEnd::kWhole && Overlaps(map.runs)) map.end = ChainEnd::kLoop;
  return map;
}

std::unique_ptr<std::uint8_t[]> ReadDirectory(ExfatVolume* volume, const Stream* stream, std::uint64_t* bytes) {
  ChainMap map;
  if (stream == nullptr) {
    map = MapClusters(volume, volume->RootCluster, false, 0);
  } else {
    if (stream->DataLength == 0 || stream->DataLength > kMaxDirectoryBytes) return nullptr;
    map = MapClusters(volume, stream->FirstCluster, stream->NoFatChain, ClustersFor(volume, stream->DataLength));
  }
  if (map.end != ChainEnd::kWhole) return nullptr;
  const std::uint64_t total = map.clusters << volume->ClusterShift;
  if (total > kMaxDirectoryBytes) return nullptr;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[total]);
  if (buffer == nullptr) return nullptr;
  std::uint64_t at = 0;
  for (const Run& run : map.runs) {  // bound: the runs, together at most 256 MiB
    const std::uint64_t runBytes = std::uint64_t{run.count} << volume->ClusterShift;
    if (!ReadBytes(volume, ClusterOffset(volume, run.first), buffer.get() + at, runBytes)) return nullptr;
    at += runBytes;
  }
  *bytes = total;
  return buffer;
}

}  // namespace exfat
