// The raw exFAT reader behind the one face of every volume (VolumeReader):
// the operations of ExfatReader.h over a volume it opens from its byte range on
// first use and owns.
#pragma once

#include <memory>

#include "exfat/ExfatVolume.h"
#include "volume/ByteRange.h"
#include "volume/VolumeReader.h"

// The reader of the exFAT volume in range, opened on first use.
std::unique_ptr<VolumeReader> MakeExfatReader(const ByteRange& range);

// The volume behind a reader made here, for tests and tools that look inside
// it; null for any other reader and while the volume is not open.
ExfatVolume* ExfatVolumeOf(VolumeReader* reader);
