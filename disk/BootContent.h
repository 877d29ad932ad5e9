// What a partition's boot sector says it holds, for partitions whose table
// entry carries no type byte (GPT).
#pragma once

#include <cstdint>
#include <span>

enum class BootContent : std::uint8_t {
  kOther,     // none of those below, or a sector that could not be read
  kFat12Or16, // FAT boot sector of the 16-bit layout (0x29 at 38)
  kFat32,     // FAT boot sector of the FAT32 layout (0x29 at 66)
  kNtfs,      // "NTFS    " at 3
  kExfat,     // "EXFAT   " at 3
};

// The content of boot (the partition's first sector). FAT is recognised as
// the FAT reader opens it: the 0xAA55 signature, the extended boot signature
// of one of the two layouts, and non-zero cluster size, reserved sectors and
// FAT count.
BootContent BootContentOf(std::span<const std::uint8_t> boot);
