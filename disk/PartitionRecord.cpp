#include "disk/PartitionRecord.h"

#include "disk/BootSerial.h"
#include "disk/DriveLetters.h"
#include "disk/FsNames.h"
#include "disk/PartitionTypes.h"

namespace {

// Size in MB of 1,048,576 bytes: count * sectorSize >> 20, exact. The
// product is taken in two parts so that no 64-bit count can overflow it:
// (count >> 20) * sectorSize stays below 2^59, and the low 20 bits times a
// sector size of at most 2^15 below 2^35.
std::uint64_t SizeInMb(std::uint64_t count, std::uint32_t sectorSize) {
  constexpr std::uint64_t kLow = (std::uint64_t{1} << 20) - 1;
  return (count >> 20) * sectorSize + (((count & kLow) * sectorSize) >> 20);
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

