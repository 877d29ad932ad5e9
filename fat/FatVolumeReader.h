// The raw FAT reader behind the one face of every volume (VolumeReader): the
// operations of FatReader.h over a volume it opens from its byte range on first
// use and owns.
#pragma once

#include <memory>

#include "fat/FatVolume.h"
#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

// The reader of the FAT volume in range, opened on first use.
std::unique_ptr<VolumeReader> MakeFatReader(const ByteRange& range);
// The reader over a volume already open (tests, tools); it owns the volume.
std::unique_ptr<VolumeReader> MakeFatReader(std::unique_ptr<FatVolume> volume);

// The volume behind a reader made here, for tests and tools that look inside
// it; null for any other reader and while the volume is not open.
FatVolume* FatVolumeOf(VolumeReader* reader);
