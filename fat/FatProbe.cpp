#include "fat/FatProbe.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "fat/BootFields.h"
#include "format/LittleEndian.h"
#include "format/MbrLayout.h"
#include "platform/SectorSize.h"

namespace {

using namespace fatboot;

constexpr std::uint8_t kTypeFat12 = 0x01;
constexpr std::uint8_t kTypeFat16 = 0x06;
constexpr std::uint8_t kTypeFat32 = 0x0C;

// The names other file systems keep at byte 3; some of them (BitLocker)
// carry a FAT-like parameter block too.
constexpr std::string_view kOtherOems[] = {"NTFS    ", "EXFAT   ", "-FVE-FS-"};

bool OemNameIs(le::Bytes boot, std::string_view name) {
  if (!le::Fits(boot, kOemName, name.size())) return false;
  return std::equal(name.begin(), name.end(), boot.begin() + kOemName);
}

// The type of the 16-bit layout, from the boot sector's own geometry (all
// of it 16-bit fields but the total, so 64-bit sums cannot overflow). A
// geometry without room for data counts as FAT16.
std::uint8_t Fat12Or16(le::Bytes boot) {
  const std::uint64_t bytesPerSector = le::U16(boot, kBpbBytsPerSec);
  if (bytesPerSector == 0) return kTypeFat16;
  const std::uint16_t total16 = le::U16(boot, kBpbTotSec16);
  const std::uint64_t total = total16 != 0 ? total16 : le::U32(boot, kBpbTotSec32);
  const std::uint64_t rootSectors = (std::uint64_t{le::U16(boot, kBpbRootEntCnt)} * 32 + bytesPerSector - 1) / bytesPerSector;
  const std::uint64_t dataStart = le::U16(boot, kBpbRsvdSecCnt) +
                                  std::uint64_t{le::U8(boot, kBpbNumFats)} * le::U16(boot, kBpbFatSz16) + rootSectors;
  if (dataStart >= total) return kTypeFat16;
  const std::uint64_t clusters = (total - dataStart) / le::U8(boot, kBpbSecPerClus);  // not 0: checked by the caller
  return clusters < kFat12ClusterLimit ? kTypeFat12 : kTypeFat16;
}

}  // namespace

bool ProbeFat(std::span<const std::uint8_t> boot, std::uint8_t /*type*/, VolumeIdentity* out) {
  for (std::string_view oem : kOtherOems)  // bound: three names
    if (OemNameIs(boot, oem)) return false;
  if (!mbr::HasSignature(boot)) return false;
  if (le::U8(boot, kBpbSecPerClus) == 0 || le::U16(boot, kBpbRsvdSecCnt) == 0 || le::U8(boot, kBpbNumFats) == 0)
    return false;
  // 0x29 at both offsets is FAT32, as the reader decides.
  const bool fat32 = le::U8(boot, kBsBootSig32) == kExtendedBootSignature;
  if (!fat32 && le::U8(boot, kBsBootSig16) != kExtendedBootSignature) return false;
  out->fsName = nullptr;
  out->serial = le::U32(boot, fat32 ? kBsVolId32 : kBsVolId16);
  const std::uint32_t bytes = le::U16(boot, kBpbBytsPerSec);
  out->sectorSize = platform::IsSectorSize(bytes) ? bytes : 0;
  out->mbrType = fat32 ? kTypeFat32 : Fat12Or16(boot);
  out->namedAtBoot = false;
  return true;
}
