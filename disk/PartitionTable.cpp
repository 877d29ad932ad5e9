#include "disk/PartitionTable.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>

#include "disk/Gpt.h"
#include "disk/PartitionRecord.h"
#include "format/MbrLayout.h"
#include "disk/PartitionTypes.h"
#include "disk/RawAccess.h"
#include "disk/WholeDisk.h"

namespace {

// A sector buffer as ReadDiskSector returned it: SectorSize bytes.
std::span<const std::uint8_t> SectorView(const DiskInfo* disk, const SectorBuffer& sector) {
  return {sector.get(), disk->SectorSize};
}

constexpr std::uint8_t kBootIndicatorActive = 0x80;

// The disk's length in sectors of sectorSize bytes; 0 when the device cannot
// tell it, and no entry is then held to it.
std::uint64_t DiskSectors(const DiskInfo* disk, std::uint32_t sectorSize) {
  const std::uint64_t size = disk->Handle->Size();
  if (size == platform::Device::kUnknownSize || sectorSize == 0) return 0;
  return size / sectorSize;
}

}  // namespace

bool HasGptEntry(std::span<const std::uint8_t> sector) {
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i)
    if (mbr::EntryAt(sector, i).type == kTypeGptProtective) return true;
  return false;
}

bool HasTableBootIndicators(std::span<const std::uint8_t> sector) {
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const std::uint8_t indicator = mbr::EntryAt(sector, i).bootIndicator;
    if (indicator != 0 && indicator != kBootIndicatorActive) return false;
  }
  return true;
}

std::int32_t HasBootSignature(std::span<const std::uint8_t> sector) { return mbr::HasSignature(sector) ? 1 : 0; }

PartInfo* ParsePartitionTable(DiskInfo* disk, std::span<const std::uint8_t> sector, std::uint32_t base,
                              std::uint32_t* link, PartInfo** last) {
  *link = 0;
  // The size of the sector the table was read with, taken before any boot
  // sector read of its entries, which may grow the disk's probed size.
  const std::uint32_t sectorSize = disk->SectorSize;
  const std::uint64_t diskSectors = DiskSectors(disk, sectorSize);
  PartInfo* first = nullptr;
  PartInfo* tail = nullptr;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const mbr::Entry entry = mbr::EntryAt(sector, i);
    const std::uint8_t type = entry.type;
    if (type == kTypeEmpty) continue;
    const std::uint32_t start = entry.firstSector;
    if (IsExtendedType(type)) {
      // A link to the next EBR, kept as stored: the caller adds the start of
      // the extended partition. Of several extended entries the last counts.
      *link = start;
      continue;
    }
    // A data entry counts from the table's own sector (32-bit sum, as the
    // format's sector numbers are).
    const std::uint32_t absolute = base + start;
    // Nothing of a partition that starts at or past the disk's end is on the
    // disk: the entry is left out, and the table's other entries stay, as the
    // kernel keeps them. One that only runs past the end is kept as stored,
    // as the kernel keeps it too: a disk image cut short, or a card whose
    // camera wrote its last partition a little long, still holds the
    // partition's start and most of its files.
    if (diskSectors != 0 && absolute >= diskSectors) continue;
    const PartitionStart read = ReadPartitionStart(disk, absolute);
    PartInfo* p = NewPartition(disk, sectorSize, type, entry.bootIndicator, absolute, entry.sectorCount, read.Bytes());
    if (tail == nullptr) {
      first = p;
    } else {
      tail->Next = p;
    }
    tail = p;
  }
  *last = tail;
  return first;
}

namespace {

// A disk without a partition table: a file system the readers know made on
// the whole disk. Its first bytes past sector 0 are read only when sector 0
// alone tells nothing and carries no table's signature (ext keeps no boot
// sector, and its superblock 1,024 bytes in).
bool ScanWholeDisk(DiskInfo* disk, std::span<const std::uint8_t> sector0, PartInfo** head) {
  VolumeIdentity identity = ProbeVolume(sector0, 0);
  PartitionStart read;
  std::span<const std::uint8_t> bytes = sector0;
  if (!identity.Known() && sector0.size() < kProbeBytes && !HasBootSignature(sector0)) {
    read = ReadPartitionStart(disk, 0);
    if (read.Bytes().empty()) return false;
    bytes = read.Bytes();
    identity = ProbeVolume(bytes, 0);
  }
  const std::uint64_t count = DiskSectors(disk, disk->SectorSize);
  if (identity.Known()) {
    if (!HoldsWholeDiskVolume(sector0, identity, count)) return false;
    *head = NewPartition(disk, disk->SectorSize, identity.mbrType, 0, 0, count, bytes);
    return true;
  }
  // A file system no reader knows that the system has mounted from the whole
  // disk (a Btrfs made on the whole device, say) is still a drive, listed
  // from its mount.
  platform::MountedDrive mount;
  if (count == 0 || HasBootSignature(sector0) || !platform::Installed() ||
      !platform::Current().MountedFrom(disk->Number, 0, count * disk->SectorSize, &mount))
    return false;
  *head = NewPartition(disk, disk->SectorSize, kTypeGptProtective, 0, 0, count, bytes);
  return true;
}

// ScanPartitions without the letters.
std::int32_t ScanTables(DiskInfo* disk, PartInfo** head) {
  *head = nullptr;
  // No seek before the MBR: the open leaves the handle at byte 0, and no seek
  // can be computed before this first read has probed the sector size.
  SectorBuffer sector = ReadDiskSector(disk);
  if (sector == nullptr) {
    // Sector 0 holds nothing a GPT needs (its protective MBR): a disk whose
    // GPT holds is read from it all the same.
    PartInfo* last = nullptr;
    if (HoldsGptHeader(disk) && ScanGpt(disk, head, &last)) return 1;
    return 0;
  }
  std::span<const std::uint8_t> bytes = SectorView(disk, sector);
  if (ScanWholeDisk(disk, bytes, head)) return 1;
  if (!HasBootSignature(bytes)) return 0;
  // A protective or hybrid MBR: a GPT that holds wins over the MBR's entries;
  // one that does not leaves the MBR to be read as it stands.
  if (HasGptEntry(bytes)) {
    PartInfo* last = nullptr;
    if (ScanGpt(disk, head, &last)) return 1;
  }

  // Boot code that happens to end in 0xAA55 (the first sector of a file
  // system made on the whole disk that the program does not know) holds no
  // table: its bytes where the entries would be are code.
  if (!HasTableBootIndicators(bytes)) return 0;

  std::uint32_t link = 0;
  PartInfo* last = nullptr;
  *head = ParsePartitionTable(disk, bytes, 0, &link, &last);
  // The EBR chain is followed whenever the MBR has an extended entry, also
  // when that is its only entry: the logical partitions are then the disk's
  // only ones.
  if (link == 0) return 1;
  disk->ExtendedBase = link;
  link = 0;

  // EBR addressing: a data entry of an EBR counts from that EBR's own sector;
  // its link (the extended entry) counts from ExtendedBase, the start of the
  // primary extended partition, never from the current EBR.
  // Bound: at most kMaxExtendedBootRecords EBRs, and never one sector twice
  // (the MBR included), so a chain that loops ends with its records kept.
  std::unordered_set<std::uint32_t> visited = {0};
  for (std::uint32_t ebrs = 0;; ++ebrs) {
    sector.reset();
    const std::uint32_t at = disk->ExtendedBase + link;  // 32-bit sum
    if (ebrs == kMaxExtendedBootRecords || !visited.insert(at).second) return 0;
    if (SeekDiskSector(disk, at) == -1) return 0;
    sector = ReadDiskSector(disk);
    if (sector == nullptr) return 0;
    bytes = SectorView(disk, sector);
    if (!HasBootSignature(bytes)) return 0;
    PartInfo* addedLast = nullptr;
    PartInfo* added = ParsePartitionTable(disk, bytes, at, &link, &addedLast);
    if (added != nullptr) {
      if (last == nullptr) {
        *head = added;
      } else {
        last->Next = added;
      }
      last = addedLast;
    }
    // An EBR without an extended entry ends the chain.
    if (link == 0) return 1;
  }
}

}  // namespace

std::int32_t ScanPartitions(DiskInfo* disk, PartInfo** head) {
  const std::int32_t done = ScanTables(disk, head);
  AssignDriveLetters(disk);
  return done;
}
