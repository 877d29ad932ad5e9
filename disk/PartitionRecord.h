// The record of one data partition, made from its table entry and its first
// sector; the MBR/EBR scan and the GPT scan both make theirs here.
#pragma once

#include <cstdint>
#include <span>

#include "disk/DriveTable.h"
#include "disk/RawAccess.h"
#include "volume/VolumeProbe.h"

// A new record for a data partition: its place and size from the table
// entry (the size in MB from count and sectorSize, the size the table was
// read with), what the readers say of its first bytes (start: the first
// sector, and the bytes after it that were read with it), its name and serial
// from that, else those of its type, and where the system has it mounted.
// Next is null; the caller links it, and the scan gives the letters at its
// end. An empty start is a first sector that could not be read (its box has
// been shown): no reader, the type's name, Serial 0.
PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> bytes);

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
  // Every byte read; empty when the first sector was not read.
  std::span<const std::uint8_t> Bytes() const;
};
// The bytes the readers' probes are given, read from partition sector on in
// one read, so that the scan reads each partition once: kProbeBytes (the
// first sector where sectors are that large). Where that read fails it is
// read again around the sectors that fail (volume/ReadAround.h), which read
// as zeros: the probes take the rest (an ext superblock past a bad first
// sector), and a first sector that fails shows the box. Where nothing of it
// reads, the first sector is read alone, whose failure shows the box.
PartitionStart ReadPartitionStart(DiskInfo* disk, std::uint64_t sector);
