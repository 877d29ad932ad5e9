// Cluster arithmetic, chain walks and chain reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fat/FatVolume.h"
#include "volume/FileContent.h"

// A directory is read to the end of its chain, which the walk bounds by the
// volume's clusters (a longer one has looped). What is read is held in memory
// at once, so a chain beyond 1,048,576 entries of 32 bytes (32 MiB; Windows
// stops at 65,536 entries, other systems go on, and only damage makes one
// this long) is read up to the whole clusters that hold them, never less than
// one cluster, and a box says that the directory was cut.
inline constexpr std::uint32_t kMaxDirectoryEntries = 1u << 20;
inline constexpr std::uint32_t kMaxDirectoryBytes = kMaxDirectoryEntries * 32;

// Consecutive clusters are read with one read of at most kMaxRunBytes
// (volume/FileContent.h; and at least one cluster): a cold device answers one
// large read far sooner than many small ones, and a bounded read keeps every
// count well inside 32 bits.

// Clusters of one read: kMaxRunBytes / ClusterBytes, at least 1.
std::uint32_t MaxRunClusters(const FatVolume* volume);

// Clusters First, First + 1, ..., First + Count - 1 of a chain.
struct ClusterRun {
  std::uint32_t First = 0;
  std::uint32_t Count = 0;
};

// A chain taken run by run: the clusters from start, consecutive ones joined
// into runs of at most maxRunClusters (0 counts as 1). The links are checked as
// WalkChain checks them; a walk that meets a broken link gives the run up to
// and including the cluster whose entry is broken, and then ends with Broken().
class ChainRuns {
 public:
  ChainRuns(const FatVolume* volume, std::uint32_t start, std::uint32_t maxRunClusters);
  // The next run: true with run set, false at the chain's end or after a
  // broken link (Broken() tells which).
  bool Next(ClusterRun* run);
  bool Broken() const { return broken_; }

 private:
  const FatVolume* volume_;
  std::uint64_t end_;       // one past the largest valid cluster
  std::uint64_t maxSteps_;  // the data clusters: a longer walk has looped
  std::uint64_t steps_ = 0;
  std::uint32_t maxRun_;
  std::uint32_t next_;      // first cluster of the next run; 0 when none
  bool broken_ = false;
};

// Tells the system that the clusters of run will be read soon (a read-ahead
// hint: a cold device then reads them while earlier runs are read and
// decoded). Reads nothing; clusters outside the volume are not hinted.
void AdviseClusters(const FatVolume* volume, const ClusterRun& run);

// Reads count consecutive clusters from first into buffer with one seek and
// one read (count * ClusterBytes bytes, which must fit 31 bits). Nonzero on
// success; 0 after the box of the failed seek or read, or without a message
// when the clusters do not lie on the volume or the count is too large.
std::int32_t ReadClusters(FatVolume* volume, std::uint32_t first, std::uint32_t count, std::uint8_t* buffer);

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
// after it, otherwise the chain of cluster to its end, cut to
// kMaxDirectoryBytes with a box that says so (DirectoryCutMessage). Null
// when the chain is broken (no message) or a seek or read fails (after its
// box). Each run of consecutive clusters (and the fixed root region) is read
// with as few reads as kMaxRunBytes allows; a chain of several runs hints
// all but its first to the system before the first is read.
std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);

// The box's text when the directory at cluster is cut after entries of its
// clusters: "# Каталог в кластере 10 прочитан не весь: показаны первые 1048576 записей из 1054720".
std::string DirectoryCutMessage(std::uint32_t cluster, std::uint64_t entries, std::uint64_t total);
