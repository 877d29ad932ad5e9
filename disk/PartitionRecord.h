// The record of one data partition, made from its table entry and its first
// sector; the MBR/EBR scan and the GPT scan both make theirs here.
#pragma once

#include <cstdint>
#include <span>

#include "disk/DriveTable.h"
#include "disk/RawAccess.h"

// A new record for a data partition: what its first sector boot holds
// (Content), the serial number in it as the type and that content tell, the
// letter from that, the size in MB from count and sectorSize, the size the
// table was read with (the boot sector read may grow the disk's SectorSize).
// Next is null; the caller links it. An empty boot is a first sector that
// could not be read (its box has been shown): Content kOther, Serial 0,
// Letter '?'.
PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> boot);

// Reads the first sector of the partition that starts at sector; null after
// the device layer's box when it cannot be positioned or read.
SectorBuffer ReadPartitionBoot(DiskInfo* disk, std::uint64_t sector);
