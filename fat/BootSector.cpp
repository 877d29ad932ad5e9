// Volume open: the boot sector, its geometry, the FAT made ready and the root.
#include "fat/BootSector.h"

#include <string>
#include <vector>

#include "format/LittleEndian.h"
#include "disk/PartitionTable.h"
#include "disk/RawAccess.h"
#include "fat/BootFields.h"
#include "fat/Chain.h"
#include "fat/FatTable.h"
#include "fat/VolumeAccess.h"
#include "platform/SectorSize.h"

namespace {

using namespace fatboot;

// What the reader takes from a boot sector, in CPU order.
struct BootSector {
  bool fat32 = false;
  std::uint8_t sectorsPerCluster = 0;
  std::uint16_t reservedSectors = 0;
  std::uint8_t fatCount = 0;
  std::uint16_t rootEntries = 0;  // 16-bit variant
  std::uint32_t sectorsPerFat = 0;
  std::uint32_t rootCluster = 0;  // FAT32
  std::uint32_t totalSectors = 0;
};

// False when the sector is not a FAT boot sector: no 0xAA55, or 0x29 at
// neither 38 nor 66. 0x29 at both offsets is FAT32.
bool DecodeBootSector(le::Bytes b, BootSector* out) {
  if (!HasBootSignature(b)) return false;  // 0xAA55 at 510, as on MBR and EBR sectors
  if (le::U8(b, kBsBootSig32) == kExtendedBootSignature) {
    out->fat32 = true;
    out->sectorsPerFat = le::U32(b, kBpbFatSz32);
    out->rootCluster = le::U32(b, kBpbRootClus);
  } else if (le::U8(b, kBsBootSig16) == kExtendedBootSignature) {
    out->fat32 = false;
    out->sectorsPerFat = le::U16(b, kBpbFatSz16);
    out->rootEntries = le::U16(b, kBpbRootEntCnt);
  } else {
    return false;
  }
  out->sectorsPerCluster = le::U8(b, kBpbSecPerClus);
  out->reservedSectors = le::U16(b, kBpbRsvdSecCnt);
  out->fatCount = le::U8(b, kBpbNumFats);
  std::uint16_t total16 = le::U16(b, kBpbTotSec16);
  out->totalSectors = total16 != 0 ? total16 : le::U32(b, kBpbTotSec32);
  return true;
}

// What the boot sector's values give, computed once.
struct Geometry {
  std::uint32_t dataStart = 0;  // first sector of cluster 2
  std::uint32_t rootSectors = 0;  // whole sectors of a fixed root region
  std::uint32_t clusterCount = 0;
  FatType type = FatType::Fat16;
};

// False when the values make no sense as a volume: nothing to divide by, no
// FAT, a FAT beyond what can be read, or regions that do not fit inside the
// volume's own sector count with at least one data cluster after them.
bool CheckGeometry(const BootSector& boot, std::uint32_t bytesPerSector, Geometry* out) {
  if (boot.sectorsPerCluster == 0) return false;
  if (boot.reservedSectors == 0) return false;  // the FAT would lie over the boot sector
  if (boot.fatCount == 0 || boot.sectorsPerFat == 0) return false;
  if (static_cast<std::uint64_t>(boot.sectorsPerFat) * bytesPerSector > kMaxFatBytes) return false;
  // At most 65,535 + 255 * 2^21 + 4,096 sectors after the FAT size check:
  // taken in 64 bits all the same, then held below the 32-bit total.
  const std::uint64_t rootSectors =
      boot.fat32 ? 0 : (std::uint64_t{boot.rootEntries} * 32 + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataStart =
      boot.reservedSectors + std::uint64_t{boot.fatCount} * boot.sectorsPerFat + rootSectors;
  if (dataStart >= boot.totalSectors) return false;
  const std::uint64_t clusters = (boot.totalSectors - dataStart) / boot.sectorsPerCluster;
  if (clusters == 0) return false;
  out->dataStart = static_cast<std::uint32_t>(dataStart);
  out->rootSectors = static_cast<std::uint32_t>(rootSectors);
  out->clusterCount = static_cast<std::uint32_t>(clusters);
  out->type = boot.fat32 ? FatType::Fat32 : clusters < kFat12ClusterLimit ? FatType::Fat12 : FatType::Fat16;
  return true;
}

}  // namespace

FatVolume* OpenFatVolume(const ByteRange& range, std::string* why) {
  auto fail = [why](const char* text) -> FatVolume* {
    if (why != nullptr) *why = text;
    return nullptr;
  };
  auto volume = std::make_unique<FatVolume>();
  volume->Letter = range.letter;
  volume->Handle = range.Open().release();
  if (volume->Handle == nullptr) {
    const std::uint32_t code = platform::LastError();
    ShowSystemError("# Error at CreateFile: ", code);
    if (why != nullptr) *why = "the volume does not open: " + platform::ErrorText(code);
    return nullptr;
  }
  // From here every failure releases the record, which closes the handle.
  volume->BytesPerSector = range.sectorSize;
  // The sector size is the disk's, not the boot sector's; the boot sector is
  // read into a buffer of one sector, which must reach the signature at 510.
  if (!platform::IsSectorSize(volume->BytesPerSector)) return fail("the device tells no usable sector size");

  // The fresh handle stands at sector 0.
  std::vector<std::uint8_t> sector(volume->BytesPerSector);
  if (ReadVolume(volume.get(), sector.data(), static_cast<std::int32_t>(sector.size())) == 0)
    return fail("the boot sector cannot be read");
  BootSector boot;
  if (!DecodeBootSector(sector, &boot)) return fail("not a FAT boot sector");
  Geometry geometry;
  if (!CheckGeometry(boot, volume->BytesPerSector, &geometry))
    return fail("the FAT boot sector's geometry makes no sense");

  volume->Type = geometry.type;
  volume->SectorsPerFat = boot.sectorsPerFat;  // at most 2^21 after the check
  volume->RootEntries = boot.rootEntries;      // 0 on FAT32
  volume->FatCount = boot.fatCount;
  volume->ReservedSectors = boot.reservedSectors;
  volume->SectorsPerCluster = boot.sectorsPerCluster;
  volume->ClusterBytes = static_cast<std::uint32_t>(boot.sectorsPerCluster) * volume->BytesPerSector;
  volume->FatStart = boot.reservedSectors;
  volume->TotalSectors = boot.totalSectors;
  volume->ClusterCount = geometry.clusterCount;
  volume->DataStart = geometry.dataStart;
  volume->SectorShift = platform::SectorShiftOf(volume->BytesPerSector);

  if (LoadFat(volume.get()) == 0) return fail("the FAT does not fit the volume");

  if (boot.fat32) {
    volume->RootCluster = boot.rootCluster;
    volume->RootSector = 0;
  } else {
    // The fixed root region lies right before the data region.
    volume->RootSector = geometry.dataStart - geometry.rootSectors;
    volume->RootCluster = 0;
  }
  // A root that cannot be read leaves Root null, and one read in part
  // keeps what was read; either way the volume opens, on its boot sector alone.
  DirectoryRead root = ReadDirectory(volume.get(), volume->RootCluster);
  volume->Root = std::move(root.buffer);
  volume->RootClusters = volume->Root != nullptr ? root.blocks : 0;
  volume->RootDamage = std::move(root.damage);
  if (volume->Root == nullptr) volume->RootError = std::move(root.error);
  return volume.release();
}
