// Whether a byte range holds an exFAT volume, told from the name its boot
// sector keeps at byte 3 (whatever the partition's type: NTFS's 7, FAT32's
// 0x0C, Linux's 0x83, a GPT entry), and what the drive table shows of it.
#pragma once

#include <cstdint>
#include <span>

#include "volume/VolumeProbe.h"

// True when boot names itself "EXFAT   " at 3; *out then gets the name
// "exFAT ", the VolumeSerialNumber at 100, the sector size 2 to the power of
// BytesPerSectorShift at 108 (0 when that is no sector size) and MBR type 7.
bool ProbeExfat(std::span<const std::uint8_t> boot, std::uint8_t type, VolumeIdentity* out);
