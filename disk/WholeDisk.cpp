#include "disk/WholeDisk.h"

#include "format/MbrLayout.h"

namespace {

constexpr std::uint8_t kBootIndicatorActive = 0x80;
constexpr std::uint8_t kTypeEmpty = 0;

}  // namespace

bool HoldsWholeDiskVolume(std::span<const std::uint8_t> sector, const VolumeIdentity& identity) {
  if (!identity.Known()) return false;
  if (!mbr::HasSignature(sector)) return !identity.namedAtBoot;
  if (identity.namedAtBoot) return true;
  bool partitionAfterSector0 = false;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const mbr::Entry entry = mbr::EntryAt(sector, i);
    if (entry.bootIndicator != 0 && entry.bootIndicator != kBootIndicatorActive) return true;
    if (entry.type != kTypeEmpty && entry.firstSector != 0 && entry.sectorCount != 0) partitionAfterSector0 = true;
  }
  return !partitionAfterSector0;
}
