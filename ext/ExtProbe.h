// Whether a byte range holds an ext2/3/4 volume, told from its superblock
// 1,024 bytes in (ext keeps no boot sector), and what the drive table shows
// of it.
#pragma once

#include <cstdint>
#include <span>

#include "volume/VolumeProbe.h"

// True when bytes (the range's first bytes, at least 1,024 + 120 of them)
// hold an ext superblock; *out then gets the name by its features ("ext2  ",
// "ext3  " with a journal, "ext4  " with extents, 64-bit block numbers or
// flexible block groups), the serial from the first 32 bits of its UUID, no
// sector size (ext's fields count in blocks) and MBR type 0x83.
bool ProbeExt(std::span<const std::uint8_t> bytes, std::uint8_t type, VolumeIdentity* out);
