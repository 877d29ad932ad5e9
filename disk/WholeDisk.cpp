/*
 * Settles whether sector 0 starts a file system or a partition table by tests in order, cheapest
 * evidence first, the entries being read last.
 */
#include "disk/WholeDisk.h"

#include "disk/PartitionTable.h"
#include "disk/PartitionTypes.h"
#include "format/MbrLayout.h"

bool HoldsWholeDiskVolume(std::span<const std::uint8_t> sector, const VolumeIdentity& identity,
                          std::uint64_t diskSectors) {
  if (!identity.Known()) return false;
  // Without the signature, a volume that names itself in the boot sector is refused; one
  // recognised otherwise is accepted.
  if (!mbr::HasSignature(sector)) return !identity.namedAtBoot;
  if (identity.namedAtBoot) return true;
  if (!HasTableBootIndicators(sector)) return true;
  bool partitionAfterSector0 = false;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const mbr::Entry entry = mbr::EntryAt(sector, i);
    // An entry that starts past the disk's end describes nothing on it.
    const bool onDisk = diskSectors == 0 || entry.firstSector < diskSectors;
    // With diskSectors 1000, a used entry of 100 sectors at 2048 is ignored; with diskSectors 0 it
    // counts.
    if (entry.type != kTypeEmpty && entry.firstSector != 0 && entry.sectorCount != 0 && onDisk)
      partitionAfterSector0 = true;
  }
  return !partitionAfterSector0;
}
