// The FAT copy of an open volume: entry widths, the range of valid cluster
// numbers and the end marks, shared by the chain walk and the free count.
#pragma once

#include <cstdint>

#include "fat/FatVolume.h"

namespace fat {

inline constexpr std::uint32_t kFirstDataCluster = 2;
inline constexpr std::uint32_t kEnd16 = 0xFFF8;      // 0xFFF8..0xFFFF end a 16-bit chain
inline constexpr std::uint32_t kEnd32 = 0x0FFFFFF8;  // and this or more any chain; no bits masked
inline constexpr std::uint32_t kBad12 = 0xFF7;       // FAT12 bad mark; 0xFF8..0xFFF end a chain
inline constexpr std::uint32_t kWiden12 = 0xF000;    // lifts the FAT12 marks to their 16-bit values

// Entries the FAT copy holds: 1.5, 2 or 4 bytes each.
std::uint64_t FatEntryCount(const FatVolume* volume);

// One past the largest cluster number a chain may hold: the volume's last
// data cluster + 1, or the FAT copy's entry count when that is smaller.
std::uint64_t ClusterEnd(const FatVolume* volume);

inline bool IsEndOfChain(const FatVolume* volume, std::uint32_t entry) {
  return entry >= kEnd32 || (volume->Fat16 != 0 && entry >= kEnd16);
}

// FatEntry for an index already known to lie inside the copy.
std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index);

}  // namespace fat
