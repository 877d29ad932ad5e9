// The fields of a FAT boot sector that the program reads, by their offsets
// in sector 0, for the reader's open and the readers' probe alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fatboot {

inline constexpr std::size_t kOemName = 3;  // 8 bytes; where NTFS, exFAT and BitLocker name themselves
inline constexpr std::size_t kBpbBytsPerSec = 11;
inline constexpr std::size_t kBpbSecPerClus = 13;
inline constexpr std::size_t kBpbRsvdSecCnt = 14;
inline constexpr std::size_t kBpbNumFats = 16;
inline constexpr std::size_t kBpbRootEntCnt = 17;
inline constexpr std::size_t kBpbTotSec16 = 19;
inline constexpr std::size_t kBpbFatSz16 = 22;
inline constexpr std::size_t kBpbTotSec32 = 32;
inline constexpr std::size_t kBpbFatSz32 = 36;
inline constexpr std::size_t kBsBootSig16 = 38;  // extended boot signature of the 16-bit layout
inline constexpr std::size_t kBsVolId16 = 39;
inline constexpr std::size_t kBpbRootClus = 44;
inline constexpr std::size_t kBsBootSig32 = 66;  // extended boot signature of the FAT32 layout
inline constexpr std::size_t kBsVolId32 = 67;

inline constexpr std::uint8_t kExtendedBootSignature = 0x29;

// FAT12 is told from FAT16 by the count of data clusters, as FAT drivers do.
inline constexpr std::uint32_t kFat12ClusterLimit = 4085;

}  // namespace fatboot
