#include "disk/PartitionRecord.h"

#include "disk/BootSerial.h"
#include "disk/DriveLetters.h"
#include "disk/ExtSuperblock.h"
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

const char* ExtName(ExtKind kind) {
  switch (kind) {
    case ExtKind::kExt4: return FsNameTable.Ext4;
    case ExtKind::kExt3: return FsNameTable.Ext3;
    default: return FsNameTable.Ext2;
  }
}

}  // namespace

SectorBuffer ReadPartitionBoot(DiskInfo* disk, std::uint64_t sector) {
  if (SeekDiskSector(disk, sector) == -1) return nullptr;
  return ReadDiskSector(disk);
}

std::span<const std::uint8_t> PartitionStart::Boot() const {
  return bytes != nullptr ? std::span<const std::uint8_t>(bytes.get(), sectorBytes) : std::span<const std::uint8_t>();
}

std::span<const std::uint8_t> PartitionStart::Superblock() const {
  if (bytes == nullptr || size < kExtSuperblockOffset + kExtSuperblockFieldBytes) return {};
  return std::span<const std::uint8_t>(bytes.get(), size).subspan(kExtSuperblockOffset);
}

PartitionStart ReadPartitionStart(DiskInfo* disk, std::uint64_t sector, bool superblock) {
  PartitionStart start;
  const std::uint32_t sectorBytes = disk->SectorSize;
  if (superblock && sectorBytes != 0 && sectorBytes < kExtReadBytes) {
    // One read from the first sector to the end of the superblock's first
    // KiB (whole sectors: sizes below 2,048 divide it).
    if (SeekDiskSector(disk, sector) == -1) return start;
    SectorBuffer bytes(new std::uint8_t[kExtReadBytes]);
    if (platform::ReadFile(disk->Handle, bytes.get(), kExtReadBytes, nullptr)) {
      start.bytes = std::move(bytes);
      start.size = kExtReadBytes;
      start.sectorBytes = sectorBytes;
      return start;
    }
    // The first sector alone, as every other partition's (the disk's end
    // may lie within those bytes); its failure shows the box.
  }
  start.bytes = ReadPartitionBoot(disk, sector);
  if (start.bytes != nullptr) start.size = start.sectorBytes = disk->SectorSize;
  return start;
}

PartInfo* NewPartition(DiskInfo* disk, std::uint32_t sectorSize, std::uint8_t type, std::uint8_t bootIndicator,
                       std::uint64_t start, std::uint64_t count, std::span<const std::uint8_t> boot,
                       std::span<const std::uint8_t> superblock) {
  BootContent content = BootContentOf(boot);  // kOther for a sector not read
  const PartitionKind& kind = PartitionKindOf(type, content);
  // A boot sector that was not read leaves the serial 0 and the name of the type.
  const char* fsName = boot.empty() ? FsNameOf(type) : FsNameTable.*(kind.name);
  std::uint32_t serial = BootSerialOf(boot, kind);
  // ext2/3/4 have no boot sector: their superblock, 1,024 bytes in, names
  // them by their features and gives the serial from their UUID.
  if (content == BootContent::kOther && !boot.empty() && !superblock.empty()) {
    const ExtSuperblock ext = ExtSuperblockOf(superblock);
    if (ext.kind != ExtKind::kNone) {
      content = BootContent::kExt;
      fsName = ExtName(ext.kind);
      serial = ext.serial;
    }
  }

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

