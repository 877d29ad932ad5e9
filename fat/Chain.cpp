// Cluster arithmetic, chain walks and chain reads over the FAT copy.
#include "fat/Chain.h"

#include <climits>
#include <new>

#include "platform/Platform.h"

#include "fat/FatTable.h"
#include "fat/VolumeAccess.h"

namespace {

// First sector of a cluster of 2 or more, 64-bit.
std::uint64_t DataSector(const FatVolume* volume, std::uint64_t cluster) {
  return volume->DataStart + (cluster - fat::kFirstDataCluster) * volume->SectorsPerCluster;
}

// Whole clusters of a directory buffer: those that hold kMaxDirectoryBytes,
// and at least one.
std::uint32_t MaxDirectoryBlocks(std::uint32_t clusterBytes) {
  std::uint32_t blocks = kMaxDirectoryBytes / clusterBytes;
  return blocks == 0 ? 1 : blocks;
}

}  // namespace

std::uint32_t ClusterToSector(const FatVolume* volume, std::int32_t cluster) {
  if (cluster < static_cast<std::int32_t>(fat::kFirstDataCluster)) cluster = fat::kFirstDataCluster;
  return static_cast<std::uint32_t>(DataSector(volume, static_cast<std::uint64_t>(cluster)));
}

std::int32_t WalkChain(const FatVolume* volume, std::uint32_t start, std::uint32_t* last, std::uint32_t* count) {
  if (volume == nullptr) return 0;
  const std::uint64_t end = fat::ClusterEnd(volume);
  if (start < fat::kFirstDataCluster || start >= end) return 0;
  // Bound: a chain holds each of the end - 2 data clusters at most once, so a
  // walk that takes one step more has met a cluster twice: a loop.
  const std::uint64_t maxClusters = end - fat::kFirstDataCluster;
  std::int32_t fragments = 1;
  std::uint32_t n = 0;
  std::uint32_t previous = 0;
  std::uint32_t current = start;
  for (;;) {
    previous = current;
    if (++n > maxClusters) return 0;
    current = fat::EntryAt(volume, previous);
    if (current == 0) return 0;                         // a free cluster: broken
    if (fat::IsEndOfChain(volume, current)) break;
    if (current < fat::kFirstDataCluster || current >= end) return 0;  // outside the volume or the copy
    if (current != previous + 1) ++fragments;
  }
  if (last != nullptr) *last = previous;
  if (count != nullptr) *count = n;
  return fragments;
}

std::uint32_t MaxRunClusters(const FatVolume* volume) {
  if (volume->ClusterBytes == 0 || volume->ClusterBytes >= kMaxRunBytes) return 1;
  return kMaxRunBytes / volume->ClusterBytes;
}

ChainRuns::ChainRuns(const FatVolume* volume, std::uint32_t start, std::uint32_t maxRunClusters)
    : volume_(volume),
      end_(volume != nullptr ? fat::ClusterEnd(volume) : 0),
      maxSteps_(end_ > fat::kFirstDataCluster ? end_ - fat::kFirstDataCluster : 0),
      maxRun_(maxRunClusters == 0 ? 1 : maxRunClusters),
      next_(start) {
  if (volume == nullptr || start < fat::kFirstDataCluster || start >= end_) {
    next_ = 0;
    broken_ = true;
  }
}

bool ChainRuns::Next(ClusterRun* run) {
  if (next_ == 0) return false;
  run->First = next_;
  run->Count = 0;
  std::uint32_t current = next_;
  next_ = 0;
  // Bound: the run ends after maxRun_ clusters, and the whole walk, as
  // WalkChain's, after the volume's data clusters (a longer one has looped).
  for (;;) {
    ++run->Count;
    if (++steps_ > maxSteps_) {
      broken_ = true;
      return true;
    }
    const std::uint32_t entry = fat::EntryAt(volume_, current);
    if (fat::IsEndOfChain(volume_, entry)) return true;
    if (entry < fat::kFirstDataCluster || entry >= end_) {  // free, or outside the volume or the FAT
      broken_ = true;
      return true;
    }
    if (entry != current + 1 || run->Count == maxRun_) {
      next_ = entry;
      return true;
    }
    current = entry;
  }
}

void AdviseClusters(const FatVolume* volume, const ClusterRun& run) {
  if (volume->Handle == nullptr || run.Count == 0 || run.First < fat::kFirstDataCluster) return;
  if (std::uint64_t{run.First} + run.Count > std::uint64_t{volume->ClusterCount} + fat::kFirstDataCluster) return;
  volume->Handle->WillNeed(DataSector(volume, run.First) << volume->SectorShift,
                           std::uint64_t{run.Count} * volume->ClusterBytes);
}

std::int32_t ReadClusters(FatVolume* volume, std::uint32_t first, std::uint32_t count, std::uint8_t* buffer) {
  if (count == 0) return 1;
  const std::uint64_t bytes = std::uint64_t{count} * volume->ClusterBytes;
  if (first < fat::kFirstDataCluster || bytes > INT32_MAX) return 0;
  if (std::uint64_t{first} + count > std::uint64_t{volume->ClusterCount} + fat::kFirstDataCluster) return 0;
  const std::uint64_t sector = DataSector(volume, first);
  if (sector > UINT32_MAX) return 0;
  if (SeekVolumeSector(volume, static_cast<std::uint32_t>(sector)) == -1) return 0;
  return ReadVolume(volume, buffer, static_cast<std::int32_t>(bytes));
}

std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks) {
  // A block is read in one read, whose count is a signed 32-bit value.
  if (volume == nullptr || volume->ClusterBytes == 0 || volume->ClusterBytes > INT32_MAX) return nullptr;
  const bool root = HasFixedRoot(*volume) && cluster == 0;
  std::uint32_t n = 0;
  if (root) {
    // The fixed root region, and always one block more: the last block runs
    // past the region into the first cluster of the data region.
    n = static_cast<std::uint32_t>(std::uint64_t{volume->RootEntries} * 32 / volume->ClusterBytes) + 1;
  } else {
    // The walk bounds n by the volume's clusters, so n * ClusterBytes never
    // exceeds the volume; what is held in memory is bounded further.
    if (WalkChain(volume, cluster, nullptr, &n) == 0) return nullptr;
    const std::uint32_t cap = MaxDirectoryBlocks(volume->ClusterBytes);
    if (n > cap) {
      const std::uint64_t perCluster = volume->ClusterBytes / 32;
      platform::ShowMessageBox("#Quillmoor#", DirectoryCutMessage(cluster, cap * perCluster, n * perCluster));
      n = cap;
    }
  }

  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * volume->ClusterBytes;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes]());
  if (buffer == nullptr) return nullptr;

  const std::uint32_t maxRun = MaxRunClusters(volume);
  std::uint32_t done = 0;
  if (root) {
    // The blocks follow one another from RootSector.
    // Bound: n blocks, at least one more at every read.
    while (done < n) {
      const std::uint32_t count = n - done < maxRun ? n - done : maxRun;
      const std::uint64_t sector = volume->RootSector + std::uint64_t{done} * volume->SectorsPerCluster;
      if (sector > UINT32_MAX) return nullptr;
      if (SeekVolumeSector(volume, static_cast<std::uint32_t>(sector)) == -1) return nullptr;
      if (ReadVolume(volume, buffer.get() + std::uint64_t{done} * volume->ClusterBytes,
                     static_cast<std::int32_t>(std::uint64_t{count} * volume->ClusterBytes)) == 0)
        return nullptr;
      done += count;
    }
  } else {
    // The walk above has checked every link up to the end mark, so the runs
    // cover the n clusters.
    ClusterRun run;
    {
      // Read-ahead: every run after the first is hinted before the first is
      // read. From a cold device a fragmented chain then comes in about 1.6
      // times sooner (bench/RESULTS.md).
      ChainRuns ahead(volume, cluster, maxRun);
      std::uint32_t hinted = 0;
      // Bound: n clusters, at least one more in every run.
      for (bool first = true; hinted < n && ahead.Next(&run); first = false) {
        run.Count = run.Count < n - hinted ? run.Count : n - hinted;
        if (!first) AdviseClusters(volume, run);
        hinted += run.Count;
      }
    }
    ChainRuns runs(volume, cluster, maxRun);
    // Bound: n clusters, at least one more in every run.
    while (done < n && runs.Next(&run)) {
      const std::uint32_t count = run.Count < n - done ? run.Count : n - done;
      if (ReadClusters(volume, run.First, count, buffer.get() + std::uint64_t{done} * volume->ClusterBytes) == 0)
        return nullptr;
      done += count;
    }
    if (done < n) return nullptr;
  }
  if (blocks != nullptr) *blocks = n;
  return buffer;
}

std::string DirectoryCutMessage(std::uint32_t cluster, std::uint64_t entries, std::uint64_t total) {
  return "# Каталог в кластере " + std::to_string(cluster) + " прочитан не весь: показаны первые " +
         std::to_string(entries) + " записей из " + std::to_string(total);
}
