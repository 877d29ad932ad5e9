#include "disk/BootContent.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "format/LittleEndian.h"
#include "format/MbrLayout.h"
#include "platform/SectorSize.h"

namespace {

// Boot sector fields, by their offsets in the partition's first sector.
constexpr std::size_t kOemName = 3;  // 8 bytes; the file system's own name on NTFS and exFAT
constexpr std::size_t kBpbBytsPerSec = 11;
constexpr std::size_t kBpbSecPerClus = 13;
constexpr std::size_t kBpbRsvdSecCnt = 14;
constexpr std::size_t kBpbNumFats = 16;
constexpr std::size_t kBpbRootEntCnt = 17;
constexpr std::size_t kBpbTotSec16 = 19;
constexpr std::size_t kBpbFatSz16 = 22;
constexpr std::size_t kBpbTotSec32 = 32;
constexpr std::size_t kBsBootSig16 = 38;
constexpr std::size_t kBsBootSig32 = 66;

constexpr std::size_t kExfatBytesPerSectorShift = 108;

constexpr std::uint8_t kExtendedBootSignature = 0x29;
constexpr std::string_view kNtfsOem = "NTFS    ";
constexpr std::string_view kExfatOem = "EXFAT   ";
constexpr std::string_view kBitLockerOem = "-FVE-FS-";

// Type bytes of a whole-disk file system (those of disk/PartitionTypes.h).
constexpr std::uint8_t kTypeFat12 = 0x01;
constexpr std::uint8_t kTypeFat16 = 0x06;
constexpr std::uint8_t kTypeFat32 = 0x0C;
constexpr std::uint8_t kTypeNtfsOrExfat = 0x07;

// FAT12 is told from FAT16 by the count of data clusters.
constexpr std::uint64_t kFat12ClusterLimit = 4085;

bool OemNameIs(le::Bytes boot, std::string_view name) {
  if (!le::Fits(boot, kOemName, name.size())) return false;
  return std::equal(name.begin(), name.end(), boot.begin() + kOemName);
}

}  // namespace

BootContent BootContentOf(std::span<const std::uint8_t> boot) {
  if (OemNameIs(boot, kNtfsOem)) return BootContent::kNtfs;
  if (OemNameIs(boot, kExfatOem)) return BootContent::kExfat;
  if (OemNameIs(boot, kBitLockerOem)) return BootContent::kBitLocker;
  if (!mbr::HasSignature(boot)) return BootContent::kOther;
  if (le::U8(boot, kBpbSecPerClus) == 0 || le::U16(boot, kBpbRsvdSecCnt) == 0 || le::U8(boot, kBpbNumFats) == 0)
    return BootContent::kOther;
  // 0x29 at both offsets is FAT32, as the FAT reader decides.
  if (le::U8(boot, kBsBootSig32) == kExtendedBootSignature) return BootContent::kFat32;
  if (le::U8(boot, kBsBootSig16) == kExtendedBootSignature) return BootContent::kFat12Or16;
  return BootContent::kOther;
}

std::uint8_t WholeDiskTypeOf(std::span<const std::uint8_t> boot) {
  switch (BootContentOf(boot)) {
    case BootContent::kNtfs:
    case BootContent::kExfat:
    case BootContent::kBitLocker:
      return kTypeNtfsOrExfat;
    case BootContent::kFat32:
      return kTypeFat32;
    case BootContent::kFat12Or16:
      break;
    case BootContent::kOther:
      return 0;
  }
  // The data clusters of the 16-bit layout, from the boot sector's own
  // geometry (all of it 16-bit fields but the total, so 64-bit sums cannot
  // overflow). A geometry without room for data counts as FAT16.
  const std::uint64_t bytesPerSector = le::U16(boot, kBpbBytsPerSec);
  if (bytesPerSector == 0) return kTypeFat16;
  const std::uint16_t total16 = le::U16(boot, kBpbTotSec16);
  const std::uint64_t total = total16 != 0 ? total16 : le::U32(boot, kBpbTotSec32);
  const std::uint64_t rootSectors = (std::uint64_t{le::U16(boot, kBpbRootEntCnt)} * 32 + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataStart = le::U16(boot, kBpbRsvdSecCnt) +
                                  std::uint64_t{le::U8(boot, kBpbNumFats)} * le::U16(boot, kBpbFatSz16) + rootSectors;
  if (dataStart >= total) return kTypeFat16;
  const std::uint64_t clusters = (total - dataStart) / le::U8(boot, kBpbSecPerClus);  // not 0: BootContentOf checked
  return clusters < kFat12ClusterLimit ? kTypeFat12 : kTypeFat16;
}

std::uint32_t BootSectorSizeOf(std::span<const std::uint8_t> boot) {
  std::uint32_t bytes = 0;
  switch (BootContentOf(boot)) {
    case BootContent::kOther:
      return 0;
    case BootContent::kExfat: {
      const std::uint8_t shift = le::U8(boot, kExfatBytesPerSectorShift);
      if (shift > 15) return 0;
      bytes = std::uint32_t{1} << shift;
      break;
    }
    default:
      bytes = le::U16(boot, kBpbBytsPerSec);
      break;
  }
  return platform::IsSectorSize(bytes) ? bytes : 0;
}
