// The clusters of a stream as runs of consecutive clusters: contiguous for a
// stream with NoFatChain, else along the FAT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exfat/ExfatVolume.h"

namespace exfat {

// A directory holds at most 256 MiB (the format's own limit).
inline constexpr std::uint64_t kMaxDirectoryBytes = std::uint64_t{256} << 20;

// How a mapping ended.
enum class ChainEnd : std::uint8_t {
  kWhole,   // every cluster asked for was found
  kShort,   // the end mark came first
  kBroken,  // a free or bad entry, or a cluster outside the heap
  kLoop,    // a cluster came twice
  kUnreadable,  // the FAT entry that tells the next cluster cannot be read (why says which)
};

struct ChainMap {
  std::vector<Run> runs;
  std::uint64_t clusters = 0;  // clusters the runs hold
  ChainEnd end = ChainEnd::kWhole;
  std::string why;  // kUnreadable: the entry and the sector, as LookUpFat names them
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

// What ends a chain short of its length, for the messages ("the cluster
// chain runs into a loop", or LookUpFat's why); empty for kWhole.
std::string ChainEndText(const ChainMap& map);

// "1 cluster (4096 bytes)", "3 clusters (12288 bytes)".
std::string ClustersText(const ExfatVolume* volume, std::uint64_t clusters);

// The clusters, counted in chain order, before the first cluster that the
// runs hold a second time; all of them when none comes back.
std::uint64_t ClustersBeforeRepeat(const std::vector<Run>& runs);

// The type byte that stands in a directory buffer for each entry of a
// sector that could not be read: an unused entry to every walk (bit 7
// clear, neither the end mark nor a deleted file's 0x05 or secondary), so
// that the entries after it are still walked and a set that reaches into it
// fails its checks.
inline constexpr std::uint8_t kUnreadableEntry = 0x20;

// A directory read into a new buffer of *bytes bytes: the root (its FAT
// chain, to the end mark) when stream is null, else the clusters of the
// stream's DataLength. Whatever can be read is kept: a chain that breaks,
// loops (up to the first cluster met twice), ends early or meets a FAT entry
// that cannot be read gives the clusters before that point, and a sector
// that cannot be read gives entries of kUnreadableEntry; *damage (may be
// null) then tells what is lost ("bytes 1052672 to 1053183 (512 bytes)
// cannot be read: Input/output error; the entry set of "a.txt" ..."), and is
// emptied for a directory read whole. Null, with *damage saying why when
// there is a why to tell, when nothing can be read: the directory is empty
// or larger than kMaxDirectoryBytes, its first cluster lies outside the
// heap, no sector of it reads, or memory is short. Each run is read in reads
// of at most kMaxReadBytes.
std::unique_ptr<std::uint8_t[]> ReadDirectory(ExfatVolume* volume, const Stream* stream, std::uint64_t* bytes,
                                              std::string* damage = nullptr);

}  // namespace exfat
