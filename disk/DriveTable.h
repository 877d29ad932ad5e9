// The drive table: the machine's disks and their data partitions, from the
// MBR and its EBR chain, or from the GPT.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"
#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

struct DiskInfo;

struct PartInfo {
  PartInfo* Next = nullptr;
  std::uint8_t DiskNumber = 0;
  // The label the partition is shown and chosen under: 'C'..'Y' for every
  // partition that a reader takes or that the system has mounted, given in
  // disk order and partition order (AssignDriveLetters); for the others '?'
  // when no serial was read, else 0.
  char Letter = 0;
  char ActiveMark = 0;     // '+' or '-'
  // 64-bit for GPT; the values of MBR and EBR entries are 32-bit sums, as stored.
  std::uint64_t StartSector = 0;
  std::uint64_t SectorCount = 0;
  std::uint32_t Type = 0;
  const char* FsName = nullptr;
  std::uint32_t Serial = 0;
  std::uint64_t SizeGb = 0;
  std::uint64_t SizeMb = 0;
  // The partition's bytes on its disk: StartSector and SectorCount in the
  // sectors its table was read with (readers/Readers.h makes its reader from
  // them). Opens nothing in a record not made by a scan, unless its maker
  // sets it.
  ByteRange Range;
  // The row of the readers' table that takes the partition's bytes, as the
  // scan probed them once (volume/VolumeProbe.h); -1 when none does.
  int ReaderRow = -1;
  // Where the system has the partition mounted: the backend's drive root
  // ("X:"), read through the system when no reader takes the bytes, and the
  // directory shown beside the letter; empty when it is not mounted.
  std::string MountRoot;
  std::string MountPoint;
  // The reader that lists and reads the partition, made on first use
  // (readers/Readers.h) and owned here.
  std::unique_ptr<VolumeReader> Reader;
  std::uint32_t FreeMb = 0;
  std::string Name;  // the GPT entry's name in the system's code page; empty for MBR and EBR entries
};

struct DiskInfo {
  std::uint8_t Number = 0;
  platform::Handle Handle = nullptr;
  std::uint32_t SectorSize = 0;   // 0 until the first ReadDiskSector the device takes (that may fail at the disk)
  std::int32_t SectorShift = 0;
  std::uint32_t ExtendedBase = 0;
  PartInfo* Partitions = nullptr;
};

// Indexed by disk number; the first null ends the table.
extern DiskInfo* DiskTable[256];

// Opens physical disk n and scans its partition tables. Returns the new
// record, which then belongs to the drive table, or null when the disk does not
// open (silently when no disk has that number, else after an error box); the
// cause stays in LastError.
DiskInfo* OpenPhysicalDisk(std::uint8_t n);

// Closes every disk handle, frees every record of the table with its reader
// and nulls it (a rescan, and tests).
void FreeDriveTable();

// Gives every partition of disk that a reader takes or the system has
// mounted the next letter from C: to Y:, after the letters of the disks
// before it in the table (the others '?' or 0, see PartInfo::Letter). The
// scan does this at its end.
void AssignDriveLetters(DiskInfo* disk);

// The first partition whose Letter equals letter exactly ('?' and 0 included,
// case sensitive), in disk order and then list order; null when none.
PartInfo* FindPartitionByLetter(char letter);
