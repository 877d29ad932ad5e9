// The bytes of a file: its clusters as runs, and reads at any offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exfat/Chain.h"
#include "exfat/ExfatVolume.h"
#include "volume/FileContent.h"

namespace exfat {

// The most bytes one device read of a file asks for.
inline constexpr std::size_t kMaxFileReadBytes = kMaxRunBytes;

struct FileRun {
  std::uint64_t fileCluster = 0;  // the run's first cluster, counted in the file from 0
  Run clusters;
};

struct FileMap {
  std::vector<FileRun> runs;     // in file order
  std::uint64_t size = 0;        // DataLength
  std::uint64_t valid = 0;       // ValidDataLength, at most size: bytes after it read as zeros
  std::uint64_t readable = 0;    // bytes from 0 that the good clusters hold, at most size
  ChainEnd end = ChainEnd::kWhole;
  std::string why;  // kUnreadable: the FAT entry and the sector (ChainMap::why)
  // DataLength is more than the whole heap holds (HeapBytes): no cluster is
  // mapped, end is kBroken.
  bool sizeBeyondVolume = false;
};

// The clusters of a file's DataLength. An empty file maps nothing and is
// whole; a chain that ends early, breaks or runs into a loop keeps what came
// before (for a loop: the clusters before the first one met twice); a
// DataLength that no chain of the volume can hold maps nothing
// (sizeBeyondVolume).
FileMap MapFile(ExfatVolume* volume, const Stream& data);

// Reads up to n bytes of the file at offset into out, stopping at
// map.readable: the count stored (0 at or past it). A read of the volume
// that fails, or one that runs past the device's end (a truncated image;
// LastError kErrorHandleEof), stops the read there, with no box and the
// device's code in LastError: the bytes stored before that point, or -1
// when there are none. A failed piece is read again in halves down to one
// sector, so that the point is the first sector that fails (not for a read
// that stalled: kErrorTimeout stops at once). A piece that does not start or end on a sector goes
// through scratch.
std::int64_t ReadMapped(ExfatVolume* volume, const FileMap& map, std::uint64_t offset, void* out, std::size_t n,
                        std::vector<std::uint8_t>& scratch);

// Moves up to n bytes of the file at offset, below map.valid, straight into
// the descriptor out inside the kernel (Device::SendTo), run by run: the
// count moved. Bytes past ValidDataLength are zeros kept nowhere (a hole to
// the caller) and are never moved; a device that cannot move bytes, a failed
// read or the device's end stops the move (the caller reads the rest, which
// tells why).
std::uint64_t SendMapped(ExfatVolume* volume, const FileMap& map, std::uint64_t offset, std::uint64_t n, int out);

}  // namespace exfat
