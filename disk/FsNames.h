// File system names by partition type byte.
#pragma once

#include <cstdint>

// The names shown for a partition by its type byte, trailing blanks
// included, where no reader names its content (readers/Readers.h). Every PartInfo's
// FsName points into this table; the texts are shared and never released.
// Which type bytes carry which name is told in disk/PartitionTypes.h.
struct FsNames {
  const char* Ntfs;
  const char* Ext2;
  const char* Ext3;
  const char* Fat32;
  const char* Fat;      // the types of FatTypeList
  const char* Unknown;  // any type without a name of its own
};
extern const FsNames FsNameTable;

// FAT12/FAT16 partition types, closed by a 0 that is compared like the others
// (harmless: type 0 is an empty entry and never reaches a lookup).
inline constexpr std::uint8_t FatTypeList[6] = {1, 4, 6, 13, 14, 0};

// True when type is one of the six bytes of FatTypeList.
bool IsFatType(std::uint8_t type);

// The FsNameTable name for a partition type.
const char* FsNameOf(std::uint8_t type);
