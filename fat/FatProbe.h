// Whether a byte range holds a FAT12/16/32 volume, told from its boot sector
// as the FAT reader opens it, and what the drive table shows of it.
#pragma once

#include <cstdint>
#include <span>

#include "volume/VolumeProbe.h"

// True when boot (the range's first bytes) is a FAT boot sector: the 0xAA55
// signature, the extended boot signature 0x29 of one of the two layouts
// (both: FAT32), non-zero cluster size, reserved sectors and FAT count, and
// none of the names NTFS, exFAT and BitLocker keep at byte 3. Then *out gets
// the serial (BS_VolID at 67 of FAT32, at 39 of FAT12/16), the bytes per
// sector at 11 when it is a sector size, the MBR type of the volume
// formatted whole (FAT12 1 or FAT16 6, told by its count of data clusters as
// the reader tells them; FAT32 12), and no name (the partition type's is
// shown).
bool ProbeFat(std::span<const std::uint8_t> boot, std::uint8_t type, VolumeIdentity* out);
