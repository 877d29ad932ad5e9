// The layout of an MBR or EBR sector: the four partition entries and the
// boot signature. Only the first 512 bytes of a sector hold them, whatever
// the disk's sector size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/LittleEndian.h"

namespace mbr {

inline constexpr std::size_t kTableBytes = 512;
inline constexpr std::size_t kEntries = 446;  // four entries of 16 bytes
inline constexpr std::size_t kEntryBytes = 16;
inline constexpr std::size_t kEntryCount = 4;
inline constexpr std::size_t kSignatureAt = 510;
inline constexpr std::uint16_t kSignature = 0xAA55;  // bytes 0x55, 0xAA

// Fields of one partition entry, from the entry's start.
inline constexpr std::size_t kBootIndicator = 0;
inline constexpr std::size_t kType = 4;
inline constexpr std::size_t kFirstSector = 8;
inline constexpr std::size_t kSectorCount = 12;

// One entry of a table sector, as stored.
struct Entry {
  std::uint8_t bootIndicator = 0;
  std::uint8_t type = 0;
  std::uint32_t firstSector = 0;
  std::uint32_t sectorCount = 0;
};

// True when bytes 510 and 511 of sector hold 0x55 and 0xAA (false for a view
// shorter than 512 bytes).
inline bool HasSignature(std::span<const std::uint8_t> sector) { return le::U16(sector, kSignatureAt) == kSignature; }

// Entry i (0..3) of the table in sector; a view too short reads as zeros.
inline Entry EntryAt(std::span<const std::uint8_t> sector, std::size_t i) {
  const std::size_t e = kEntries + kEntryBytes * i;
  return {le::U8(sector, e + kBootIndicator), le::U8(sector, e + kType), le::U32(sector, e + kFirstSector),
          le::U32(sector, e + kSectorCount)};
}

}  // namespace mbr
