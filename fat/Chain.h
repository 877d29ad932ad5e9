// Cluster arithmetic, chain walks and chain reads.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/FatVolume.h"

// A directory holds at most 65,536 entries of 32 bytes, as FAT drivers limit
// it. A directory chain longer than that (only damage makes one) is read up to
// the whole clusters that hold these 2 MiB, and never less than one cluster.
inline constexpr std::uint32_t kMaxDirectoryEntries = 65536;
inline constexpr std::uint32_t kMaxDirectoryBytes = kMaxDirectoryEntries * 32;

// First sector of a cluster of the data region; a cluster below 2 gives the
// sector of cluster 2.
std::uint32_t ClusterToSector(const FatVolume* volume, std::int32_t cluster);
// Follows the chain from start. Returns its fragment count (1 or more) and,
// when given, its last cluster and its cluster count; 0 when the chain is
// broken (it starts or goes outside 2..ClusterCount+1 or the FAT copy, reaches
// a free entry, or runs longer than the volume has clusters, which only a
// loop does), writing nothing then.
std::int32_t WalkChain(const FatVolume* volume, std::uint32_t start, std::uint32_t* last, std::uint32_t* count);
// Reads a directory into a new buffer of blocks * ClusterBytes bytes, owned by
// the caller: with a fixed root cluster 0 reads the root region and the block
// after it, otherwise the chain of cluster, cut to kMaxDirectoryBytes. Null
// when the chain is broken (no message) or a seek or read fails (after its
// box).
std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);
