// A file's cluster chain as runs of consecutive clusters, and reads of its
// bytes through them.
//
// A file of Size bytes needs ceil(Size / ClusterBytes) clusters; its chain
// is followed that far and no further (what the chain holds after them is not
// the file's). The chain is kept once per opened file as runs, so that a byte
// offset is found by a search over the runs and a run of consecutive clusters
// is read in one device read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fat/FatVolume.h"
#include "volume/FileContent.h"

namespace fat {

// The most bytes one device read of a file asks for.
using ::kMaxRunBytes;

// Clusters first .. first + count - 1 hold the file's clusters from number
// fileCluster (counted from 0) on.
struct Run {
  std::uint32_t fileCluster = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// How the chain ended, seen from the file.
enum class ChainEnd : std::uint8_t {
  kWhole,    // it holds every cluster the size needs
  kShort,    // an end mark came first
  kBroken,   // a free entry, or a cluster outside the volume or the FAT, came first
  kLoop,     // a cluster came back before the size was reached
  kUnknown,  // an entry that no FAT copy gives came first (fat::EntryUnknown)
};

struct FileMap {
  std::vector<Run> runs;        // in file order
  std::uint64_t size = 0;       // the directory entry's size
  std::uint64_t readable = 0;   // bytes from 0 that the good clusters hold, at most size
  ChainEnd end = ChainEnd::kWhole;
  std::uint32_t stopCluster = 0;  // kUnknown: the cluster whose entry is unknown
};

// Follows the chain from firstCluster for the clusters that size needs. A
// size of 0 maps no cluster and is whole, whatever firstCluster holds.
FileMap MapFile(const FatVolume* volume, std::uint32_t firstCluster, std::uint64_t size);

// Reads up to n bytes of the file at offset into out, stopping at
// map.readable: the count stored. A seek or read of the volume that fails, or
// a read that runs past the device's end (a truncated image), stops the read
// there with LastError set (kErrorHandleEof for the end), nothing shown: the
// bytes stored before that point, or -1 when there are none. Runs are read in one read of at most
// kMaxRunBytes; a piece that does not start or end on a sector goes through
// scratch, which is grown to the largest such piece.
std::int64_t ReadMapped(FatVolume* volume, const FileMap& map, std::uint64_t offset, void* out, std::size_t n,
                        std::vector<std::uint8_t>& scratch);

// Moves up to n bytes of the file at offset straight into the descriptor out
// inside the kernel (Device::SendTo), run by run, stopping at map.readable:
// the count moved. A device that cannot move them, a failed read or the
// device's end stops the move there (the caller reads the rest, which tells
// why).
std::uint64_t SendMapped(FatVolume* volume, const FileMap& map, std::uint64_t offset, std::uint64_t n, int out);

}  // namespace fat
