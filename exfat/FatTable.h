// The FAT of an exFAT volume: 32-bit entries, read a block at a time.
//
// Unlike a FAT12/16/32 volume, an exFAT volume may hold billions of clusters
// and most files need no FAT at all (their clusters are contiguous), so the
// FAT is not copied whole: the block that holds an asked-for entry is read
// and kept until an entry outside it is asked for. A block is read around
// the sectors a failing disk cannot give, so that a bad sector of the FAT
// leaves only its own entries unknown; on a volume with two FATs (TexFAT)
// such an entry is read from the other one.
#pragma once

#include <cstdint>
#include <string>

#include "exfat/ExfatVolume.h"

namespace exfat {

inline constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;
inline constexpr std::uint32_t kBadCluster = 0xFFFFFFF7;
inline constexpr std::uint32_t kFatEntryBytes = 4;
// The block of the FAT kept in memory: 16,384 entries.
inline constexpr std::uint32_t kFatBlockBytes = 65536;

// True for a cluster number of the heap: 2 .. ClusterCount + 1.
inline bool IsHeapCluster(const ExfatVolume* volume, std::uint64_t cluster) {
  return cluster >= kFirstCluster && cluster - kFirstCluster < volume->ClusterCount;
}

enum class FatLookup : std::uint8_t {
  kRead,        // *entry holds the entry
  kNotHeap,     // the cluster is not a heap cluster
  kUnreadable,  // the FAT's sector that holds the entry cannot be read (nor the other FAT's)
};

// The FAT entry of a heap cluster into *entry. kUnreadable with why (may be
// null) naming the entry and the sector: "the FAT entry of cluster 37 cannot
// be read (bytes 1048576 to 1049087 (512 bytes) cannot be read: Input/output
// error)". A failing sector of the FAT shows one box, the first time it is
// met (ReadAroundBytes).
FatLookup LookUpFat(ExfatVolume* volume, std::uint32_t cluster, std::uint32_t* entry, std::string* why = nullptr);

// LookUpFat for callers that only need to know whether the entry is there.
inline bool FatEntry(ExfatVolume* volume, std::uint32_t cluster, std::uint32_t* entry) {
  return LookUpFat(volume, cluster, entry) == FatLookup::kRead;
}

}  // namespace exfat
