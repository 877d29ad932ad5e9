// The FAT copy of an open volume: entry widths, the range of valid cluster
// numbers and the end marks, shared by the chain walk and the free count.
#pragma once

#include <cstdint>

#include "fat/FatVolume.h"

// Reads the first FAT into Fat and sets FatBytes. 1 on success, 0 on failure.
std::int32_t LoadFat(FatVolume* volume);
// Free space in MB: every zero entry of the FAT copy times ClusterBytes.
double CountFreeMb(const FatVolume* volume);
// Entry index of the FAT copy, zero-extended; 0 for an index outside the copy.
// On FAT12 the 12-bit entry, with the marks 0xFF7 and up widened to 0xFFF7 and
// up, so that it reads as a 16-bit entry does (0xFFF8 and up end a chain).
std::uint32_t FatEntry(const FatVolume* volume, std::int32_t index);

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
  return entry >= kEnd32 || (HasFixedRoot(*volume) && entry >= kEnd16);
}

// FatEntry for an index already known to lie inside the copy.
std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index);

}  // namespace fat
