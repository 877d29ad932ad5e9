#include "exfat/FatTable.h"

#include <algorithm>
#include <vector>

#include "format/LittleEndian.h"
#include "exfat/VolumeAccess.h"

namespace exfat {
namespace {

// True when byte at of the volume lies in one of ranges.
const UnreadableRange* RangeHolding(const std::vector<UnreadableRange>& ranges, std::uint64_t at) {
  for (const UnreadableRange& r : ranges)  // bound: the ranges of one block
    if (at >= r.offset && at - r.offset < r.length) return &r;
  return nullptr;
}

}  // namespace

FatLookup LookUpFat(ExfatVolume* volume, std::uint32_t cluster, std::uint32_t* entry, std::string* why) {
  if (!IsHeapCluster(volume, cluster)) return FatLookup::kNotHeap;
  const std::uint64_t entriesPerBlock = kFatBlockBytes / kFatEntryBytes;
  const std::uint64_t first = cluster / entriesPerBlock * entriesPerBlock;
  const std::uint64_t fatAt = volume->FatStart << volume->SectorShift;
  if (first != volume->FatBlockFirst) {
    // The open checked that the FAT holds an entry for every heap
    // cluster; the last block is cut to the FAT's own sectors.
    const std::uint64_t fatBytes = std::uint64_t{volume->FatLength} << volume->SectorShift;
    const std::uint64_t start = first * kFatEntryBytes;
    const std::uint64_t bytes = fatBytes - start < kFatBlockBytes ? fatBytes - start : kFatBlockBytes;
    volume->FatBlockFirst = ~std::uint64_t{0};
    volume->FatBlock.resize(static_cast<std::size_t>(bytes));
    ReadAroundBytes(volume, fatAt + start, volume->FatBlock.data(), bytes, &volume->FatBlockRead);
    volume->FatBlockFirst = first;
  }
  const std::uint64_t at = fatAt + std::uint64_t{cluster} * kFatEntryBytes;
  const UnreadableRange* bad = RangeHolding(volume->FatBlockRead.bad, at);
  if (bad == nullptr) {
    *entry = le::U32(volume->FatBlock, static_cast<std::size_t>((cluster - first) * kFatEntryBytes));
    return FatLookup::kRead;
  }
  // The device's sector that holds the entry, as the failure names it.
  const std::uint64_t unit = volume->DeviceSectorBytes != 0 ? volume->DeviceSectorBytes : volume->BytesPerSector;
  AroundResult lost;
  lost.code = volume->FatBlockRead.code;
  lost.bad.push_back({std::max(bad->offset, at / unit * unit), unit});
  if (volume->OtherFatStart != 0) {
    // TexFAT keeps a second FAT of the same length: the entry read there.
    const std::uint64_t other = (volume->OtherFatStart << volume->SectorShift) + std::uint64_t{cluster} * kFatEntryBytes;
    const std::uint64_t sector = std::uint64_t{1} << volume->SectorShift;
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(sector));
    AroundResult read;
    if (ReadAroundBytes(volume, other / sector * sector, piece.data(), sector, &read, true) &&
        RangeHolding(read.bad, other) == nullptr) {
      *entry = le::U32(piece, static_cast<std::size_t>(other % sector));
      return FatLookup::kRead;
    }
  }
  if (why != nullptr)
    *why = "the FAT entry of cluster " + std::to_string(cluster) + " cannot be read (" + DescribeUnreadable(lost) + ")";
  return FatLookup::kUnreadable;
}

}  // namespace exfat
