/*
 * Decides from sector 0 alone whether a file system fills the disk: the content test settles every
 * case but FAT, which also needs the four table slots.
 */
#include "disk/WholeDisk.h"

#include "disk/BootContent.h"
#include "format/MbrLayout.h"

namespace {

constexpr std::uint8_t kBootIndicatorActive = 0x80;
constexpr std::uint8_t kTypeEmpty = 0;

}  // namespace

bool HoldsWholeDiskVolume(std::span<const std::uint8_t> sector) {
  const BootContent content = BootContentOf(sector);
  if (content == BootContent::kOther) return false;
  if (content != BootContent::kFat12Or16 && content != BootContent::kFat32) return true;
  bool partitionAfterSector0 = false;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const mbr::Entry entry = mbr::EntryAt(sector, i);
    // In a FAT boot sector these slots overlay boot code, so a single impossible indicator already
    // rules a table out.
    if (entry.bootIndicator != 0 && entry.bootIndicator != kBootIndicatorActive) return true;
    if (entry.type != kTypeEmpty && entry.firstSector != 0 && entry.sectorCount != 0) partitionAfterSector0 = true;
  }
  return !partitionAfterSector0;
}
