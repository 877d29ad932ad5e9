// A disk without a partition table: its file system made on the whole disk
// (a stick or card formatted whole, a partition copied out on its own).
#pragma once

#include <cstdint>
#include <span>

#include "volume/VolumeProbe.h"

// True when sector 0, whose first bytes a reader knows (identity), is the
// start of a file system made on the whole disk rather than a partition
// table. NTFS, exFAT and BitLocker name themselves at offset 3, where an MBR
// holds code: their sector 0 is theirs when it carries the 0xAA55 signature.
// A sector 0 without the signature (ext keeps no boot sector) is no table.
// Else (a FAT boot sector) it is read as a partition table only when its four
// boot indicators are 0 or 0x80, as the kernel's test for a DOS table has it,
// and one of its entries describes a partition after sector 0 that starts on
// the disk (before diskSectors, the disk's length in sectors; 0 when unknown,
// and any start then counts): the entry that some formatters write into a
// whole-disk FAT boot sector starts at sector 0 and covers the disk itself.
// Only the sector's first 512 bytes are examined.
bool HoldsWholeDiskVolume(std::span<const std::uint8_t> sector, const VolumeIdentity& identity,
                          std::uint64_t diskSectors = 0);
