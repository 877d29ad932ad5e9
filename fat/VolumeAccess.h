// Sector access to an open FAT volume, with the error boxes of the reader.
#pragma once

#include <cstdint>

#include "fat/FatVolume.h"

// Moves to a sector of the volume (byte offset sector << SectorShift, 64-bit).
// Returns the low 32 bits of the new byte position, or -1 on failure, after
// the box "# Error at SetFilePointer: " when the system gives a code.
std::int32_t SeekVolumeSector(const FatVolume* volume, std::uint32_t sector);
// Reads count bytes at the current position into buffer; nonzero on success,
// 0 after the box "# Error at ReadFile: ".
std::int32_t ReadVolume(const FatVolume* volume, void* buffer, std::int32_t count);
