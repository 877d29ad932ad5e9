// The FAT of an exFAT volume: 32-bit entries, read a block at a time.
//
// Unlike a FAT12/16/32 volume, an exFAT volume may hold billions of clusters
// and most files need no FAT at all (their clusters are contiguous), so the
// FAT is not copied whole: the block that holds an asked-for entry is read
// and kept until an entry outside it is asked for.
#pragma once

#include <cstdint>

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

// The FAT entry of a heap cluster into *entry. False when the cluster is not
// a heap cluster or the FAT block cannot be read (after its box).
bool FatEntry(ExfatVolume* volume, std::uint32_t cluster, std::uint32_t* entry);

}  // namespace exfat
