// The clusters of a stream as runs of consecutive clusters: contiguous for a
// stream with NoFatChain, else along the FAT.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "exfat/ExfatVolume.h"

namespace exfat {

// A directory holds at most 256 MiB (the format's own limit).
inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{256} << 20;

// How a mapping ended.
enum class ChainEnd : std::uint8_t {
  kWhole,   // every cluster asked for was found
  kShort,   // the end mark came first
  kBroken,  // a free or bad entry, a cluster outside the heap, or a FAT read that failed
  kLoop,    // a cluster came twice
};

struct ChainMap {
  std::vector<Run> runs;
  std::uint64_t clusters = 0;  // clusters the runs hold
  ChainEnd end = ChainEnd::kWhole;
};

// The runs of the first `clusters` clusters of a stream, or with clusters 0
// of the whole FAT chain up to its end mark (the root directory, which has no
// length of its own: followed no further than kMaxDirectoryBytes, kBroken
// past it). A contiguous stream must lie inside the heap; a chain is never
// followed further than the heap has clusters, and a loop is found without a
// record of the clusters met, within three times the clusters up to where
// the chain closes.
ChainMap MapClusters(ExfatVolume* volume, std::uint32_t first, bool noFatChain, std::uint64_t clusters);

// Clusters that hold bytes bytes (any 64-bit count, without overflow).
inline std::uint64_t ClustersFor(const ExfatVolume* volume, std::uint64_t bytes) {
  return (bytes >> volume->ClusterShift) + ((bytes & (std::uint64_t{volume->ClusterBytes} - 1)) != 0 ? 1 : 0);
}

// The bytes the heap holds: ClusterCount clusters.
inline std::uint64_t HeapBytes(const ExfatVolume* volume) {
  return std::uint64_t{volume->ClusterCount} << volume->ClusterShift;
}

// A directory read whole into a new buffer of *bytes bytes: the root (its FAT
// chain, to the end mark) when stream is null, else the clusters of the
// stream's DataLength. Null when the chain is broken, loops or ends early,
// when the directory is empty or larger than kMaxDirectoryBytes, or when a
// read fails (after its box). Each run is read in one read of at most
// kMaxReadBytes.
std::unique_ptr<std::uint8_t[]> ReadDirectory(ExfatVolume* volume, const Stream* stream, std::uint64_t* bytes);

}  // namespace exfat
