// Volume open: the boot sector and its geometry, decided once.
#pragma once

#include <cstdint>
#include <string>

#include "fat/FatVolume.h"
#include "volume/ByteRange.h"

// The largest FAT copy that is read: 2^28 entries of 32 bits, as many as FAT32
// cluster numbers (28 bits) can address.
inline constexpr std::uint32_t kMaxFatBytes = (1u << 28) * 4;

// Opens the range's device, decodes its boot sector, makes the FAT
// ready for reading on demand and reads the root directory. The free space is
// counted later, by whoever shows it (CountFreeMb). Null on failure: an open
// that fails shows "# Error at CreateFile: ", failed seeks and reads show their
// own boxes, and a boot sector that is not a FAT boot sector or whose geometry
// makes no sense fails without a message. A root that cannot be read still
// gives a volume, with Root null. why (may be null) gets the check that
// failed ("not a FAT boot sector", ...).
FatVolume* OpenFatVolume(const ByteRange& range, std::string* why = nullptr);
