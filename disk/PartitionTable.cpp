#include "disk/PartitionTable.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>

#include "disk/BootSerial.h"
#include "disk/DriveLetters.h"
#include "disk/FsNames.h"
#include "disk/Gpt.h"
#include "disk/LittleEndian.h"
#include "disk/PartitionTypes.h"
#include "disk/RawAccess.h"

namespace {

// MBR / EBR sector layout. Only the first 512 bytes of a sector are examined,
// whatever the disk's sector size.
constexpr std::size_t kTableSectorBytes = 512;
constexpr std::size_t kPartitionEntries = 446;  // four entries of 16 bytes
constexpr std::size_t kPartitionEntryBytes = 16;
constexpr std::size_t kPartitionEntryCount = 4;
constexpr std::size_t kBootSignatureAt = 510;
constexpr std::uint16_t kBootSignature = 0xAA55;  // bytes 0x55, 0xAA

// Fields of one partition entry, from the entry's start.
constexpr std::size_t kBootIndicator = 0;
constexpr std::size_t kPartitionType = 4;
constexpr std::size_t kFirstSector = 8;
constexpr std::size_t kSectorCount = 12;

// A sector buffer as ReadDiskSector returned it: SectorSize bytes.
std::span<const std::uint8_t> SectorView(const DiskInfo* disk, const SectorBuffer& sector) {
  return {sector.get(), disk->SectorSize};
}

// Size in MB of 1,048,576 bytes: whole units of 2,048 sectors, scaled by the
// sector size over 512 (exact for 512-byte sectors, truncated for larger ones).
// Sector sizes are powers of two from 512, so multiplying by size / 512 gives
// what (units * size) >> 9 gives, and a 64-bit GPT count (below 2^53 units,
// times at most 64) cannot overflow.
std::uint64_t SizeInMb(std::uint64_t count, std::uint32_t sectorSize) {
  return (count >> 11) * (sectorSize >> 9);
}

}  // namespace

PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, bool readSerial) {
  std::array<std::uint8_t, 8> serialBytes{};
  // Its result is not needed: a boot sector that was not read leaves the
  // serial 0 and the name of the type.
  const char* fsName = FsNameOf(type);
  if (readSerial) ReadBootSerial(disk, start, serialBytes, type, &fsName);
  const std::uint32_t serial = le::U32(serialBytes, 0);

  auto* p = new PartInfo{};
  p->DiskNumber = disk->Number;
  p->Letter = serial == 0 ? '?' : LetterBySerial(serial);
  p->ActiveMark = bootIndicator != 0 ? '+' : '-';
  p->StartSector = start;
  p->SectorCount = count;
  p->Type = type;
  p->FsName = fsName;
  p->Serial = serial;
  p->SizeMb = SizeInMb(count, sectorSize);
  p->SizeGb = p->SizeMb >> 10;
  return p;
}

bool HasGptEntry(std::span<const std::uint8_t> sector) {
  const std::span<const std::uint8_t> table = sector.first(std::min(sector.size(), kTableSectorBytes));
  for (std::size_t i = 0; i < kPartitionEntryCount; ++i)
    if (le::U8(table, kPartitionEntries + kPartitionEntryBytes * i + kPartitionType) == kTypeGptProtective)
      return true;
  return false;
}

std::int32_t HasBootSignature(std::span<const std::uint8_t> sector) {
  // A view too short to hold the signature reads it as 0.
  return le::U16(sector, kBootSignatureAt) == kBootSignature ? 1 : 0;
}

PartInfo* ParsePartitionTable(DiskInfo* disk, std::span<const std::uint8_t> sector, std::uint32_t base,
                              std::uint32_t* link, PartInfo** last) {
  *link = 0;
  // The size of the sector the table was read with, taken before any boot
  // sector read of its entries, which may grow the disk's probed size.
  const std::uint32_t sectorSize = disk->SectorSize;
  PartInfo* first = nullptr;
  PartInfo* tail = nullptr;
  const std::span<const std::uint8_t> table = sector.first(std::min(sector.size(), kTableSectorBytes));
  for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
    const std::size_t entry = kPartitionEntries + kPartitionEntryBytes * i;
    const std::uint8_t type = le::U8(table, entry + kPartitionType);
    if (type == kTypeEmpty) continue;
    const std::uint32_t start = le::U32(table, entry + kFirstSector);
    if (IsExtendedType(type)) {
      // A link to the next EBR, kept as stored: the caller adds the start of
      // the extended partition. Of several extended entries the last counts.
      *link = start;
      continue;
    }
    // A data entry counts from the table's own sector (32-bit sum, as the
    // format's sector numbers are).
    const std::uint32_t absolute = base + start;
    PartInfo* p = NewPartition(disk, sectorSize, type, le::U8(table, entry + kBootIndicator), absolute,
                               le::U32(table, entry + kSectorCount));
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

std::int32_t ScanPartitions(DiskInfo* disk, PartInfo** head) {
  *head = nullptr;
  // No seek before the MBR: the open leaves the handle at byte 0, and no seek
  // can be computed before this first read has probed the sector size.
  SectorBuffer sector = ReadDiskSector(disk);
  if (sector == nullptr) return 0;
  std::span<const std::uint8_t> bytes = SectorView(disk, sector);
  if (!HasBootSignature(bytes)) return 0;
  // A protective or hybrid MBR: a GPT that holds wins over the MBR's entries;
  // one that does not leaves the MBR to be read as it stands.
  if (HasGptEntry(bytes)) {
    PartInfo* last = nullptr;
    if (ScanGpt(disk, head, &last)) return 1;
  }

  std::uint32_t link = 0;
  PartInfo* last = nullptr;
  *head = ParsePartitionTable(disk, bytes, 0, &link, &last);
  // The EBR chain is followed only when the MBR itself holds a data partition.
  if (*head == nullptr || link == 0) return 1;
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
      last->Next = added;
      last = addedLast;
    }
    // An EBR without an extended entry ends the chain.
    if (link == 0) return 1;
  }
}
