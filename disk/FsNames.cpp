#include "disk/FsNames.h"

#include <algorithm>
#include <iterator>

const FsNames FsNameTable = {
    "NTFS  ",    // Ntfs
    "ext2  ",    // Ext2
    "ext3  ",    // Ext3
    "FAT32 ",    // Fat32
    "FAT  ",     // Fat
    "?       ",  // Unknown
};

bool IsFatType(std::uint8_t type) {
  return std::find(std::begin(FatTypeList), std::end(FatTypeList), type) != std::end(FatTypeList);
}

const char* FsNameOf(std::uint8_t type) {
  if (type == 7 || type == 23) return FsNameTable.Ntfs;
  if (type == 130) return FsNameTable.Ext2;
  if (type == 131) return FsNameTable.Ext3;
  if (type == 11 || type == 12) return FsNameTable.Fat32;
  if (IsFatType(type)) return FsNameTable.Fat;
  return FsNameTable.Unknown;
}
