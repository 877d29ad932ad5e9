// The 32-byte directory entry: short entries and long-name entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fat/FatVolume.h"

namespace fat {

inline constexpr std::size_t kEntryBytes = 32;

// Short entry.
inline constexpr std::size_t kDirName = 0;  // 8 + 3 bytes, blank-filled
inline constexpr std::size_t kDirNameBytes = 11;
inline constexpr std::size_t kDirAttr = 11;
inline constexpr std::size_t kDirFstClusHi = 20;
inline constexpr std::size_t kDirFstClusLo = 26;
inline constexpr std::size_t kDirFileSize = 28;

// Long-name entry: a piece of 13 UTF-16 units in three runs.
inline constexpr std::size_t kLdirOrd = 0;
inline constexpr std::size_t kLdirName1 = 1;   // units 1 to 5
inline constexpr std::size_t kLdirChksum = 13;
inline constexpr std::size_t kLdirName2 = 14;  // units 6 to 11
inline constexpr std::size_t kLdirName3 = 28;  // units 12 and 13
inline constexpr std::size_t kPieceUnits = 13;

// First bytes.
inline constexpr std::uint8_t kEndOfDirectory = 0x00;
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kPassedOver = 0x8F;
// Sequence byte: the piece stored first, which holds the end of the name.
inline constexpr std::uint8_t kLastPiece = 0x40;

// Attribute bytes.
inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;  // exactly; 0x28 is listed
inline constexpr std::uint8_t kAttrLongName = 0x0F;     // exactly
inline constexpr std::uint8_t kAttrDirectory = 0x10;

// The name buffer of one entry: 1,023 bytes of text and the terminator.
inline constexpr std::size_t kNameBytes = 1023;

// Search mode over a name that need not be NUL-terminated.
std::uint32_t SearchDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              std::string_view name);

}  // namespace fat
