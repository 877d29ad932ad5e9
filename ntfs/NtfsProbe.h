// What an NTFS boot sector tells before the volume is mounted: that it is
// one, its serial number and its sector size. Pure functions over the first
// sector's bytes (at least its first 512), read through the bounded loads of
// format/LittleEndian.h: a short view reads as zeros, never past its end.
#pragma once

#include <cstdint>
#include <span>

namespace ntfs {

// True when the OEM id at 3 is "NTFS    ". Nothing else is checked (no
// 0xAA55 signature, no geometry); the mount judges the rest.
bool IsNtfsBoot(std::span<const std::uint8_t> boot);

// The low 32 bits of the 64-bit volume serial number at 72, the number the
// system shows for the volume; 0 when the view does not hold all 8 bytes.
// The OEM id is not checked.
std::uint32_t NtfsSerial(std::span<const std::uint8_t> boot);

// The bytes per sector at 11 when they are a power of two from 512 to
// 32,768; 0 for any other value or a view too short. The OEM id is not
// checked.
std::uint32_t NtfsSectorSize(std::span<const std::uint8_t> boot);

// Where the master file table lies, as the boot sector tells: the byte
// offset of its record 0 in the volume, and the bytes of one record. Its
// first records ($MFT, $MFTMirr, $LogFile, $Volume) always lie there one
// after the other, whatever runs the rest of the table takes.
struct MftPlace {
  std::uint64_t offset = 0;
  std::uint32_t recordBytes = 0;
};

// False, *out untouched, when a field is out of its range: the bytes per
// sector (as NtfsSectorSize), the sectors per cluster at 13 (a power of two
// up to 128, or 2 to the power of 256 - n above 128; at most 2 MiB a
// cluster), the clusters per record at 64 (a count, or when negative 2 to
// the power of -n bytes; a power of two from 512 bytes to 64 KiB), or an MFT
// cluster at 48 whose offset would not fit 64 bits.
bool MftPlaceOf(std::span<const std::uint8_t> boot, MftPlace* out);

}  // namespace ntfs
