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

// Why a walk of a chain stopped.
enum class ChainStop : std::uint8_t {
  kNone,     // not yet
  kEnd,      // an end mark
  kStart,    // the first cluster is no cluster of the volume
  kFree,     // a free entry (0)
  kUnknown,  // an entry no FAT copy gives (fat::EntryUnknown)
  kOutside,  // an entry outside the volume's clusters or the FAT (a bad mark among them)
  kTooLong,  // more clusters than the volume has: a loop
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
  // Why the walk stopped, the cluster whose entry stopped it and that entry
  // (for kStart: the start and 0).
  ChainStop Stop() const { return stop_; }
  std::uint32_t StopCluster() const { return stopCluster_; }
  std::uint32_t StopEntry() const { return stopEntry_; }

 private:
  void Break(ChainStop stop, std::uint32_t cluster, std::uint32_t entry);
  const FatVolume* volume_;
  std::uint64_t end_;       // one past the largest valid cluster
  std::uint64_t maxSteps_;  // the data clusters: a longer walk has looped
  std::uint64_t steps_ = 0;
  std::uint32_t maxRun_;
  std::uint32_t next_;      // first cluster of the next run; 0 when none
  bool broken_ = false;
  ChainStop stop_ = ChainStop::kNone;
  std::uint32_t stopCluster_ = 0;
  std::uint32_t stopEntry_ = 0;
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
// A directory as ReadDirectory gives it.
struct DirectoryRead {
  std::unique_ptr<std::uint8_t[]> buffer;  // blocks * ClusterBytes bytes; null when none of it could be read
  std::uint32_t blocks = 0;
  // What could not be read while buffer holds the rest: sectors that failed
  // (filled with entries every walk passes over, fat::FillUnreadable), a
  // chain that breaks, loops or meets an unknown FAT entry after the
  // clusters read. Empty when whole.
  std::string damage;
  // When buffer is null, why: "bytes 4096 to 4607 (512 bytes) cannot be
  // read: Input/output error", "the folder's first cluster 9 is no cluster
  // of the volume", ...
  std::string error;
};

// Reads a directory into a new buffer of whole clusters: with a fixed root
// cluster 0 reads the root region and the block after it, otherwise the
// chain of cluster as far as it leads, cut to kMaxDirectoryBytes with a box
// that says so (DirectoryCutMessage). A chain that breaks or comes back to a
// cluster it holds (a loop, found at the first cluster met again) keeps the
// clusters before that point. Each run of consecutive clusters (and the
// fixed root region) is read with as few reads as kMaxRunBytes allows, and a
// read that fails is read again around its bad sectors (ReadAround), so that
// only their entries are lost; a chain of several runs hints all but its
// first to the system before the first is read. No box for a read that fails
// in part (the damage tells it); one when none of it could be read, as the
// window has no other way to say why the folder does not open.
DirectoryRead ReadDirectory(FatVolume* volume, std::uint32_t cluster);
// ReadDirectory's buffer and blocks alone: null when none of it could be read.
std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);

// The box's text when the directory at cluster is cut after entries of its
// clusters: "# Каталог в кластере 10 прочитан не весь: показаны первые 1048576 записей из 1054720".
std::string DirectoryCutMessage(std::uint32_t cluster, std::uint64_t entries, std::uint64_t total);
