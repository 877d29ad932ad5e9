#include "exfat/FatTable.h"

#include "format/LittleEndian.h"
#include "exfat/VolumeAccess.h"

namespace exfat {

bool FatEntry(ExfatVolume* volume, std::uint32_t cluster, std::uint32_t* entry) {
  if (!IsHeapCluster(volume, cluster)) return false;
  const std::uint64_t entriesPerBlock = kFatBlockBytes / kFatEntryBytes;
  const std::uint64_t first = cluster / entriesPerBlock * entriesPerBlock;
  if (first != volume->FatBlockFirst) {
    // The open has checked that the FAT holds an entry for every heap
    // cluster; the last block is cut to the FAT's own sectors.
    const std::uint64_t fatBytes = std::uint64_t{volume->FatLength} << volume->SectorShift;
    const std::uint64_t start = first * kFatEntryBytes;
    const std::uint64_t bytes = fatBytes - start < kFatBlockBytes ? fatBytes - start : kFatBlockBytes;
    volume->FatBlockFirst = ~std::uint64_t{0};
    volume->FatBlock.resize(static_cast<std::size_t>(bytes));
    if (!ReadBytes(volume, (volume->FatStart << volume->SectorShift) + start, volume->FatBlock.data(), bytes))
      return false;
    volume->FatBlockFirst = first;
  }
  *entry = le::U32(volume->FatBlock, static_cast<std::size_t>((cluster - first) * kFatEntryBytes));
  return true;
}

}  // namespace exfat
