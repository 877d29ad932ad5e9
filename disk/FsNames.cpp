/*
 * Turns partition type bytes into shared display names.
 */
#include "disk/FsNames.h"

#include <algorithm>
#include <iterator>

#include "disk/PartitionTypes.h"

// Filled by position, so the order must follow the members of FsNames.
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

// The kind's name is a pointer to member that selects the table's field.
const char* FsNameOf(std::uint8_t type) { return FsNameTable.*(PartitionKindOf(type).name); }
