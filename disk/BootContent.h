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
  kBitLocker, // "-FVE-FS-" at 3: a volume encrypted with BitLocker
  kExt,       // no boot sector, but an ext2/3/4 superblock 1,024 bytes in
              // (disk/ExtSuperblock.h): told by the scan, never by BootContentOf
};

// The content of boot (the partition's first sector). FAT is recognised as
// the FAT reader opens it: the 0xAA55 signature, the extended boot signature
// of one of the two layouts, and non-zero cluster size, reserved sectors and
// FAT count.
BootContent BootContentOf(std::span<const std::uint8_t> boot);

// The sector size the boot sector itself gives: the bytes per sector at 11
// of FAT, NTFS and BitLocker, 2 to the power of byte 108 of exFAT; 0 for any
// other content or a value that is no power of two from 512 to 32,768.
std::uint32_t BootSectorSizeOf(std::span<const std::uint8_t> boot);

// The MBR type byte of the file system whose boot sector is boot, as a disk
// formatted whole (without a partition table) carries it: FAT12 1, FAT16 6
// (FAT12 told from FAT16 by the count of data clusters, as the FAT reader
// tells it), FAT32 12, NTFS, exFAT and BitLocker 7; 0 for any other content.
std::uint8_t WholeDiskTypeOf(std::span<const std::uint8_t> boot);
