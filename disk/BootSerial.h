// The volume serial number in a partition's boot sector.
#pragma once

#include <cstdint>
#include <span>

#include "disk/DriveTable.h"

// Where the serial number lies in the boot sector comes from the partition
// type and what the boot sector holds (PartitionKindOf: NTFS at 72, 8 bytes;
// exFAT, type 7 too, at 100, FAT32 at 67 and FAT12/16 at 39, 4 bytes each;
// other types none). Reads the boot sector at sector and copies those bytes
// into the start of buffer; stores the file-system name of that kind through
// fsName when it is not null and the sector was read. Returns 1 when bytes
// were copied; 0 when the type has no serial or the sector could not be
// positioned or read (the device layer has shown its box then). The rest of
// buffer is left as it was.
std::int32_t ReadBootSerial(DiskInfo* disk, std::uint64_t sector, std::span<std::uint8_t, 8> buffer, std::uint8_t type,
                            const char** fsName = nullptr);
