// Volume open: the boot sector, its geometry, the FAT copy and the root.
#include <string>
#include <vector>

#include "disk/LittleEndian.h"
#include "disk/PartitionTable.h"
#include "disk/RawAccess.h"
#include "fat/FatTable.h"

namespace {

// Boot sector fields, by their offsets in sector 0.
constexpr std::size_t kBpbSecPerClus = 13;
constexpr std::size_t kBpbRsvdSecCnt = 14;
constexpr std::size_t kBpbNumFats = 16;
constexpr std::size_t kBpbRootEntCnt = 17;
constexpr std::size_t kBpbTotSec16 = 19;
constexpr std::size_t kBpbFatSz16 = 22;
constexpr std::size_t kBpbTotSec32 = 32;
constexpr std::size_t kBpbFatSz32 = 36;
constexpr std::size_t kBsBootSig16 = 38;  // extended boot signature of the 16-bit layout
constexpr std::size_t kBpbRootClus = 44;
constexpr std::size_t kBsBootSig32 = 66;  // extended boot signature of the FAT32 layout

constexpr std::uint8_t kExtendedBootSignature = 0x29;

// The sector size comes from the system, not from the boot sector. The boot
// sector is read into a buffer of one sector, which must reach the signature
// at 510; sectors larger than 32,768 bytes do not exist.
constexpr std::uint32_t kMinSectorBytes = 512;
constexpr std::uint32_t kMaxSectorBytes = 32768;

// FAT12 is told from FAT16 by the count of data clusters, as FAT drivers do.
constexpr std::uint32_t kFat12ClusterLimit = 4085;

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

struct Geometry {
  std::uint32_t clusterCount = 0;
  bool fat12 = false;
};

// False when the values make no sense as a volume: nothing to divide by, no
// FAT, a FAT beyond what can be read, or regions that do not fit inside the
// volume's own sector count with at least one data cluster after them.
bool CheckGeometry(const BootSector& boot, std::uint32_t bytesPerSector, Geometry* out) {
  if (boot.sectorsPerCluster == 0) return false;
  if (boot.reservedSectors == 0) return false;  // the FAT would lie over the boot sector
  if (boot.fatCount == 0 || boot.sectorsPerFat == 0) return false;
  if (static_cast<std::uint64_t>(boot.sectorsPerFat) * bytesPerSector > kMaxFatBytes) return false;
  std::uint64_t dataStart =
      boot.reservedSectors + static_cast<std::uint64_t>(boot.fatCount) * boot.sectorsPerFat;
  if (!boot.fat32) dataStart += (static_cast<std::uint64_t>(boot.rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
  if (dataStart >= boot.totalSectors) return false;
  std::uint64_t clusters = (boot.totalSectors - dataStart) / boot.sectorsPerCluster;
  if (clusters == 0) return false;
  out->clusterCount = static_cast<std::uint32_t>(clusters);
  out->fat12 = !boot.fat32 && clusters < kFat12ClusterLimit;
  return true;
}

bool IsSectorSize(std::uint32_t bytes) {
  return bytes >= kMinSectorBytes && bytes <= kMaxSectorBytes && (bytes & (bytes - 1)) == 0;
}

std::int32_t Log2(std::uint32_t v) {
  std::int32_t n = 0;
  while (v > 1) {  // bound: 31 halvings
    v >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

FatVolume* OpenFatVolume(char letter) {
  auto volume = std::make_unique<FatVolume>();
  volume->Letter = letter;
  std::string device = "\\\\.\\X:";
  device[4] = letter;
  std::string root = "X:";
  root[0] = letter;

  volume->Handle = platform::CreateFileA(device);
  if (volume->Handle == nullptr) {
    ShowSystemError("# Error at CreateFile: ", platform::LastError());
    return nullptr;
  }
  // From here every failure releases the record, which closes the handle.
  volume->BytesPerSector = platform::Current().BytesPerSector(root);
  if (!IsSectorSize(volume->BytesPerSector)) return nullptr;

  // The fresh handle stands at sector 0.
  std::vector<std::uint8_t> sector(volume->BytesPerSector);
  if (ReadVolume(volume.get(), sector.data(), static_cast<std::int32_t>(sector.size())) == 0) return nullptr;
  BootSector boot;
  if (!DecodeBootSector(sector, &boot)) return nullptr;
  Geometry geometry;
  if (!CheckGeometry(boot, volume->BytesPerSector, &geometry)) return nullptr;

  volume->Fat16 = boot.fat32 ? 0 : 1;
  volume->Fat12 = geometry.fat12 ? 1 : 0;
  volume->SectorsPerFat = static_cast<std::int32_t>(boot.sectorsPerFat);  // at most 2^21 after the check
  if (!boot.fat32) volume->RootEntries = boot.rootEntries;
  volume->FatCount = boot.fatCount;
  volume->ReservedSectors = boot.reservedSectors;
  volume->SectorsPerCluster = boot.sectorsPerCluster;
  volume->ClusterBytes = static_cast<std::uint32_t>(boot.sectorsPerCluster) * volume->BytesPerSector;
  volume->FatStart = boot.reservedSectors;
  volume->TotalSectors = boot.totalSectors;
  volume->ClusterCount = geometry.clusterCount;
  volume->SectorShift = Log2(volume->BytesPerSector);

  if (LoadFat(volume.get()) == 0) return nullptr;

  if (boot.fat32) {
    volume->RootCluster = boot.rootCluster;
    volume->RootSector = 0;
  } else {
    // At most 65,535 + 255 * 65,535 sectors: fits.
    volume->RootSector = volume->FatStart + volume->FatCount * volume->SectorsPerFat;
    volume->RootCluster = 0;
  }
  // A root that cannot be read leaves Root null; the volume still opens.
  volume->Root = ReadChain(volume.get(), volume->RootCluster, &volume->RootClusters);
  if (volume->Root == nullptr) volume->RootClusters = 0;
  volume->FreeMb = CountFreeMb(volume.get());
  return volume.release();
}
