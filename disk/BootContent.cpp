#include "disk/BootContent.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "format/LittleEndian.h"
#include "format/MbrLayout.h"

namespace {

// Boot sector fields, by their offsets in the partition's first sector.
constexpr std::size_t kOemName = 3;  // 8 bytes; the file system's own name on NTFS and exFAT
constexpr std::size_t kBpbSecPerClus = 13;
constexpr std::size_t kBpbRsvdSecCnt = 14;
constexpr std::size_t kBpbNumFats = 16;
constexpr std::size_t kBsBootSig16 = 38;
constexpr std::size_t kBsBootSig32 = 66;

constexpr std::uint8_t kExtendedBootSignature = 0x29;
constexpr std::string_view kNtfsOem = "NTFS    ";
constexpr std::string_view kExfatOem = "EXFAT   ";

bool OemNameIs(le::Bytes boot, std::string_view name) {
  if (!le::Fits(boot, kOemName, name.size())) return false;
  return std::equal(name.begin(), name.end(), boot.begin() + kOemName);
}

}  // namespace

BootContent BootContentOf(std::span<const std::uint8_t> boot) {
  if (OemNameIs(boot, kNtfsOem)) return BootContent::kNtfs;
  if (OemNameIs(boot, kExfatOem)) return BootContent::kExfat;
  if (!mbr::HasSignature(boot)) return BootContent::kOther;
  if (le::U8(boot, kBpbSecPerClus) == 0 || le::U16(boot, kBpbRsvdSecCnt) == 0 || le::U8(boot, kBpbNumFats) == 0)
    return BootContent::kOther;
  // 0x29 at both offsets is FAT32, as the FAT reader decides.
  if (le::U8(boot, kBsBootSig32) == kExtendedBootSignature) return BootContent::kFat32;
  if (le::U8(boot, kBsBootSig16) == kExtendedBootSignature) return BootContent::kFat12Or16;
  return BootContent::kOther;
}
