// Raw sector access to disks and volumes, and the system's one error report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk/DriveTable.h"

// A sector buffer: SectorSize bytes, owned by the caller.
using SectorBuffer = std::unique_ptr<std::uint8_t[]>;

// Moves to sector (counted from the start of the disk). Returns the low 32 bits
// of the new byte position, or -1 on failure. Needs SectorShift, which the
// first successful ReadDiskSector sets.
std::int32_t SeekDiskSector(DiskInfo* disk, std::uint64_t sector);
// Reads one sector at the current position, probing the sector size on the
// way. Null on failure (after the error box), the cause in LastError; a read
// that the device took but the disk failed still sets the sector size.
SectorBuffer ReadDiskSector(DiskInfo* disk);

// Moves any device to a sector of sectors of 2^shift bytes. Returns the low 32
// bits of the new byte position, or -1 on failure, after the error box with
// prefix (may be null) when the system gives a code. A sector whose byte
// offset does not fit 64 bits fails without a box.
std::int32_t SeekDeviceSector(platform::Handle h, std::uint64_t sector, std::int32_t shift, const char* prefix);

// The error box: prefix (may be null), the code in parentheses and the
// system's text for it, titled "#Quillmoor#". During a disk's scan only the
// first boxes are shown (disk/BoxLimit.h).
void ShowSystemError(const char* prefix, std::uint32_t code);

// The error box of a device that does not open ("# Error at CreateFile: "
// and the code), followed by the program's explanation of the failure when
// the backend gave one (platform::ExplainOpenFailure): one box.
void ShowOpenError(const std::string& device, std::uint32_t code);

// Composes the error box text without showing it.
std::string SystemErrorMessage(const char* prefix, std::uint32_t code);
