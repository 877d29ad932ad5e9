// The allocation bitmap: one bit per heap cluster, set when it is in use.
//
// The free count reads the bitmap (up to 512 MiB on the largest volumes) only
// where the figure is shown, and in steps, so that a window stays responsive
// meanwhile: the open only checks that the bitmap can be followed.
#pragma once

#include <cstdint>
#include <span>

#include "exfat/ExfatVolume.h"

namespace exfat {

// The bitmap bytes one step of the free count reads: 2,097,152 clusters.
inline constexpr std::uint32_t kFreeStepBytes = 256 * 1024;

// Clear bits among the first bits bits of bytes (bit 0 of byte 0 is cluster 2).
std::uint64_t CountClearBits(std::span<const std::uint8_t> bytes, std::uint64_t bits);

// Maps the clusters that hold the bitmap's first ClusterCount bits for the
// count. False when the bitmap (volume->Bitmap) is shorter than that or its
// clusters cannot be followed; a FAT entry of it that cannot be read ends
// the runs there, and the bits after them count as used. Nothing is read
// but FAT blocks.
bool PrepareFreeCount(ExfatVolume* volume);

// One step of the free count: up to kFreeStepBytes of the bitmap. True when
// the count is complete and FreeClusters and FreeMb hold it. The bits of a
// sector of the bitmap that cannot be read (after its box) count as used.
bool CountFreeStep(ExfatVolume* volume);
// Completes the count (the steps made stand) and returns FreeMb.
double CountFreeMb(ExfatVolume* volume);
inline bool FreeCounted(const ExfatVolume& volume) { return volume.FreeCount.Done; }

}  // namespace exfat
