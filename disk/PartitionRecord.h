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
// A first sector of no boot sector kind whose partition's ext superblock was
// read with it (superblock, disk/ExtSuperblock.h) gets Content kExt, the ext
// name and the UUID's serial when that holds one. Next is null; the caller links it. An empty boot
// is a first sector that could not be read (its box has been shown): Content
// kOther, Serial 0, Letter '?'.
PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> boot,
                       std::span<const std::uint8_t> superblock = {});

// Reads the first sector of the partition that starts at sector; null after
// the device layer's box when it cannot be positioned or read.
SectorBuffer ReadPartitionBoot(DiskInfo* disk, std::uint64_t sector);

// The first bytes of a partition as the scan reads them.
struct PartitionStart {
  SectorBuffer bytes;            // null when the first sector could not be read
  std::size_t size = 0;          // bytes held
  std::uint32_t sectorBytes = 0; // the disk's sector size they were read with
  // The first sector; empty when it was not read.
  std::span<const std::uint8_t> Boot() const;
  // The bytes from the ext superblock's place on, when they were read.
  std::span<const std::uint8_t> Superblock() const;
};
// The bytes read from partition sector on (in one read, so that the scan
// reads each partition once, where it always did): the first sector, and
// with superblock set (a Linux partition: 0x83, a GPT Linux data entry, a GPT
// type that tells no MBR type) everything up to the end of the ext
// superblock's first KiB (2,048 bytes; the first sector where sectors are
// that large). A read that fails is the first sector's alone, as for every
// other partition, whose failure shows the box.
inline constexpr std::uint32_t kExtReadBytes = 2048;
PartitionStart ReadPartitionStart(DiskInfo* disk, std::uint64_t sector, bool superblock);
