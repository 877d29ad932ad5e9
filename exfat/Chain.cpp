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
  // A chain without a length of its own (the root) is a directory: mapped
  // no further than a directory may reach, and one cluster more to tell that
  // it goes on.
  const std::uint64_t reach = toEnd ? (kMaxDirectoryBytes >> volume->ClusterShift) + 1 : clusters;
  // Loops are found as they close, with no record of the clusters met:
  // the chain is compared with one of its own clusters (mark), which moves on
  // to the cluster reached after 1, 2, 4, 8, ... further steps (Brent's
  // method), so a chain that comes back to itself meets the mark within
  // three times the clusters up to where it closes.
  std::uint32_t mark = first;
  std::uint64_t sinceMark = 0;
  std::uint64_t power = 1;
  // Bound: at most reach steps (the clusters asked for, or a directory's
  // bound for the root), and at most ClusterCount: a chain that goes on
  // after ClusterCount has met some cluster twice.
  std::uint32_t current = first;
  for (;;) {
    if (!map.runs.empty() && map.runs.back().first + map.runs.back().count == current) {
      ++map.runs.back().count;
    } else {
      map.runs.push_back({current, 1});
    }
    ++map.clusters;
    if (!toEnd && map.clusters == clusters) break;
    if (toEnd && map.clusters == reach) {
      map.end = ChainEnd::kBroken;  // longer than a directory may be
      break;
    }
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
    if (next == mark || map.clusters >= volume->ClusterCount) {  // back at the mark, or past the heap
      map.end = ChainEnd::kLoop;
      break;
    }
    if (++sinceMark == power) {
      mark = next;
      power *= 2;
      sinceMark = 0;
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
