#include "disk/PartitionRecord.h"

#include "disk/BootSerial.h"
#include "disk/DriveLetters.h"
#include "disk/FsNames.h"
#include "disk/PartitionTypes.h"

namespace {

// Size in MB of 1,048,576 bytes: whole units of 2,048 sectors, scaled by the
// sector size over 512 (exact for 512-byte sectors, truncated for larger ones).
// Sector sizes are powers of two from 512, so multiplying by size / 512 gives
// what (units * size) >> 9 gives, and a 64-bit GPT count (below 2^53 units,
// times at most 64) cannot overflow.
std::uint64_t SizeInMb(std::uint64_t count, std::uint32_t sectorSize) {
  return (count >> 11) * (sectorSize >> 9);
}

}  // namespace

SectorBuffer ReadPartitionBoot(DiskInfo* disk, std::uint64_t sector) {
  if (SeekDiskSector(disk, sector) == -1) return nullptr;
  return ReadDiskSector(disk);
}

PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> boot) {
  const BootContent content = BootContentOf(boot);  // kOther for a sector not read
  const PartitionKind& kind = PartitionKindOf(type, content);
  // A boot sector that was not read leaves the serial 0 and the name of the type.
  const char* fsName = boot.empty() ? FsNameOf(type) : FsNameTable.*(kind.name);
  const std::uint32_t serial = BootSerialOf(boot, kind);

  auto* p = new PartInfo{};
  p->DiskNumber = disk->Number;
  p->Letter = serial == 0 ? '?' : LetterBySerial(serial);
  p->ActiveMark = bootIndicator != 0 ? '+' : '-';
  p->StartSector = start;
  p->SectorCount = count;
  p->Type = type;
  p->FsName = fsName;
  p->Serial = serial;
  p->Content = content;
  p->SizeMb = SizeInMb(count, sectorSize);
  p->SizeGb = p->SizeMb >> 10;
  return p;
}

