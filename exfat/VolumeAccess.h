// Byte access to an open exFAT volume, with the error boxes of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "exfat/ExfatVolume.h"
#include "volume/ReadAround.h"

namespace exfat {

// The most bytes one device read asks for: a longer range is read in pieces.
inline constexpr std::uint32_t kMaxReadBytes = 1u << 24;
// The failing ranges a volume remembers; past them the new ones are read
// again each time, and each shows its box.
inline constexpr std::size_t kMaxKnownUnreadable = 4096;

// Reads count bytes at byte offset of the volume into buffer. offset and
// count must be whole sectors of the volume (which are whole device sectors:
// the open checks that). True on success; false after the box "# Error at
// SetFilePointer: " or "# Error at ReadFile: " when a seek or read fails, and
// false without a box for a range that is not whole sectors.
//
// The device fills what lies past its end (a truncated image) with zeros:
// the volume's own structures are read so, and a directory cut by the end
// stops at the zeros. With held, *held gets the bytes from offset that the
// device really holds (count, or less where it ends), and the reading stops
// there; file data is read so, and a failed read then shows no box (the
// file's message tells it) and leaves the device's code in LastError.
bool ReadBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count,
               std::uint64_t* held = nullptr);

// Reads count bytes of the volume's own structures (the FAT, a directory,
// the up-case table, the bitmap) at byte offset around the sectors that
// cannot be read (ReadAround, in pieces of at most kMaxReadBytes): the
// sectors that read are kept, the others are zeros and named in *result
// (volume bytes), code the first failure's. False when nothing of it could
// be read. offset and count must be whole sectors of the volume. The
// failing ranges are remembered for as long as the volume is open and not
// read again (a stalled sector would stall every lookup through its folder);
// a read that meets one not met before shows one box "# Error at ReadFile: "
// with the first failure's code, unless quiet.
bool ReadAroundBytes(ExfatVolume* volume, std::uint64_t offset, void* buffer, std::uint64_t count,
                     AroundResult* result, bool quiet = false);

// The byte offset of a cluster of the heap (2 .. ClusterCount + 1).
inline std::uint64_t ClusterOffset(const ExfatVolume* volume, std::uint32_t cluster) {
  return (std::uint64_t{volume->HeapOffset} << volume->SectorShift) +
         (std::uint64_t{cluster - kFirstCluster} << volume->ClusterShift);
}

}  // namespace exfat
