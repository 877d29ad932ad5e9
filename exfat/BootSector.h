// Volume open: the main boot region, checked once, and the system entries of
// the root directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "exfat/ExfatVolume.h"
#include "volume/ByteRange.h"

namespace exfat {

// The boot sector and the ten sectors after it are covered by the checksum
// that fills sector 11.
inline constexpr std::uint32_t kChecksumSector = 11;

// True when the sector names an exFAT volume ("EXFAT   " at offset 3).
bool IsExfatBootSector(std::span<const std::uint8_t> sector);

// The boot region checksum over sectors 0..10 (11 * bytesPerSector bytes),
// VolumeFlags and PercentInUse left out, since they change while the volume
// is in use.
std::uint32_t BootChecksum(std::span<const std::uint8_t> region, std::uint32_t bytesPerSector);

}  // namespace exfat

// Opens the range's device, checks its main boot region (or, when the
// main region's checksum fails, its backup in sectors 12 to 23) against the
// device's size, reads the root directory and the up-case table, and maps the
// allocation bitmap for the free count, which is made later
// (exfat/Bitmap.h). Null on failure: an open that fails shows "# Error at
// CreateFile: ", failed seeks and reads show their own boxes, and a boot
// region that is not exFAT or makes no sense, a wrong boot checksum, a root
// that cannot be read, or a missing or damaged bitmap or up-case table fail
// without a message. why (may be null) gets the check that failed ("exFAT
// boot region checksum does not match", ...).
ExfatVolume* OpenExfatVolume(const ByteRange& range, std::string* why = nullptr);
