// The volume serial number in a partition's boot sector.
#pragma once

#include <cstdint>
#include <span>

#include "disk/PartitionTypes.h"

// The serial number kept in boot (the partition's first sector) where kind
// says it lies (PartitionKindOf: NTFS at 72, 8 bytes of which the low 4 are
// taken; exFAT at 100, FAT32 at 67 and FAT12/16 at 39, 4 bytes each; other
// kinds none). 0 when the kind keeps none or boot is too short to hold it.
std::uint32_t BootSerialOf(std::span<const std::uint8_t> boot, const PartitionKind& kind);
