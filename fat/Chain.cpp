// Cluster arithmetic, chain walks and chain reads over the FAT copy.
#include "fat/Chain.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "platform/Platform.h"

#include "disk/RawAccess.h"
#include "fat/DirEntry.h"
#include "fat/FatTable.h"
#include "fat/VolumeAccess.h"
#include "volume/HeldFile.h"
#include "volume/ReadAround.h"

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
    Break(ChainStop::kStart, start, 0);
  }
}

void ChainRuns::Break(ChainStop stop, std::uint32_t cluster, std::uint32_t entry) {
  broken_ = true;
  stop_ = stop;
  stopCluster_ = cluster;
  stopEntry_ = entry;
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
      Break(ChainStop::kTooLong, current, 0);
      return true;
    }
    const std::uint32_t entry = fat::EntryAt(volume_, current);
    if (fat::IsEndOfChain(volume_, entry)) {
      stop_ = ChainStop::kEnd;
      stopCluster_ = current;
      stopEntry_ = entry;
      return true;
    }
    if (entry == 0) {
      Break(fat::EntryUnknown(volume_, current) ? ChainStop::kUnknown : ChainStop::kFree, current, 0);
      return true;
    }
    if (entry < fat::kFirstDataCluster || entry >= end_) {  // outside the volume or the FAT
      Break(ChainStop::kOutside, current, entry);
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

namespace {

// Why a folder's chain stopped short, for its damage; empty at an end mark.
std::string StopText(const FatVolume* volume, const ChainRuns& walk) {
  const std::string after = "the folder's cluster chain is broken after cluster " + std::to_string(walk.StopCluster());
  switch (walk.Stop()) {
    case ChainStop::kNone:
    case ChainStop::kEnd: return {};
    case ChainStop::kStart: return "the folder's first cluster " + std::to_string(walk.StopCluster()) +
                                   " is no cluster of the volume";
    case ChainStop::kFree: return after + " (its FAT entry is 0, a free cluster)";
    case ChainStop::kUnknown: return "the folder's cluster chain ends at cluster " +
                                     std::to_string(walk.StopCluster()) + ": " +
                                     fat::UnknownEntryText(volume, walk.StopCluster());
    case ChainStop::kOutside:
      if (walk.StopEntry() == fat::BadMark(volume)) return after + " (its FAT entry marks a bad cluster)";
      return after + " (its FAT entry " + std::to_string(walk.StopEntry()) + " is no cluster of the volume)";
    case ChainStop::kTooLong: return "the folder's cluster chain is longer than the volume has clusters (a loop)";
  }
  return {};
}

// The first cluster of run that an earlier run of taken holds, or 0.
std::uint32_t FirstTaken(const std::map<std::uint32_t, std::uint32_t>& taken, const ClusterRun& run) {
  const std::uint64_t end = std::uint64_t{run.First} + run.Count;
  auto it = taken.upper_bound(run.First);
  if (it != taken.begin()) {
    auto before = std::prev(it);
    if (std::uint64_t{before->first} + before->second > run.First) return run.First;
  }
  if (it != taken.end() && it->first < end) return it->first;
  return 0;
}

// The unreadable ranges of one read, added to all (neighbours merged); the
// buffer that holds them filled so that no walk ends at them.
void KeepUnreadable(const AroundResult& piece, std::uint64_t pieceOffset, std::uint8_t* pieceBuffer,
                    AroundResult* all) {
  for (const UnreadableRange& r : piece.bad) {  // bound: the ranges of the piece
    fat::FillUnreadable(pieceBuffer + (r.offset - pieceOffset), static_cast<std::size_t>(r.length));
    if (!all->bad.empty() && all->bad.back().offset + all->bad.back().length == r.offset)
      all->bad.back().length += r.length;
    else
      all->bad.push_back(r);
  }
  if (all->code == 0) all->code = piece.code;
}

// A directory none of whose sectors could be read: the box of the read, as
// for any read of the volume that fails, so that the window tells why the
// folder does not open.
void ShowUnreadable(const AroundResult& result) {
  ShowSystemError("# Error at ReadFile: ", result.code != 0 ? result.code : platform::kErrorIoDevice);
}

// Reads bytes at device offset into buffer around bad sectors; true when any
// of it read.
bool ReadPieceAround(FatVolume* volume, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t bytes,
                     AroundResult* all) {
  if (volume->Handle == nullptr || bytes == 0 || bytes > UINT32_MAX) return false;
  AroundResult piece;
  const bool any = ReadAround(*volume->Handle, offset, buffer, static_cast<std::uint32_t>(bytes),
                              volume->BytesPerSector, &piece);
  KeepUnreadable(piece, offset, buffer, all);
  if (!any && all->code == 0) all->code = piece.code;
  return any;
}

// What failed: the ranges and the cause, or the cause alone where no range
// was named (a read past the device's end).
std::string UnreadableText(const AroundResult& result) {
  return result.bad.empty() ? ErrorCodeText(result.code) : DescribeUnreadable(result);
}

// The damage of what was read: its unreadable ranges, then the chain's end.
std::string DamageText(const AroundResult& unreadable, const std::string& chain) {
  std::string text;
  if (!unreadable.bad.empty()) text = DescribeUnreadable(unreadable) + "; the folder's entries there are not listed";
  if (!chain.empty()) text += (text.empty() ? "" : "; ") + chain;
  return text;
}

}  // namespace

DirectoryRead ReadDirectory(FatVolume* volume, std::uint32_t cluster) {
  DirectoryRead out;
  // A block is read in one read, whose count is a signed 32-bit value.
  if (volume == nullptr || volume->ClusterBytes == 0 || volume->ClusterBytes > INT32_MAX) {
    out.error = "the volume has no clusters to read";  // a record not made by the open
    return out;
  }
  const std::uint32_t maxRun = MaxRunClusters(volume);
  const std::uint64_t clusterBytes = volume->ClusterBytes;
  AroundResult unreadable;
  bool any = false;

  if (HasFixedRoot(*volume) && cluster == 0) {
    // The fixed root region, and always one block more: the last block runs
    // past the region into the first cluster of the data region.
    const std::uint32_t n = static_cast<std::uint32_t>(std::uint64_t{volume->RootEntries} * 32 / clusterBytes) + 1;
    out.buffer.reset(new (std::nothrow) std::uint8_t[n * clusterBytes]());
    if (out.buffer == nullptr) {
      out.error = "no memory for the root folder";
      return out;
    }
    const std::uint64_t region = std::uint64_t{volume->RootSector} << volume->SectorShift;
    const std::uint64_t regionEnd = region + std::uint64_t{volume->RootEntries} * 32;
    AroundResult all;
    // The blocks follow one another from RootSector. Bound: n blocks, at
    // least one more at every read.
    for (std::uint32_t done = 0; done < n;) {
      const std::uint32_t count = n - done < maxRun ? n - done : maxRun;
      const std::uint64_t at = region + done * clusterBytes;
      any |= ReadPieceAround(volume, at, out.buffer.get() + done * clusterBytes, count * clusterBytes, &all);
      done += count;
    }
    // Only what fails inside the region is the root's loss.
    for (const UnreadableRange& r : all.bad)  // bound: the ranges
      if (r.offset < regionEnd) unreadable.bad.push_back({r.offset, std::min(r.length, regionEnd - r.offset)});
    unreadable.code = all.code;
    if (!any) {
      ShowUnreadable(all);
      out.buffer.reset();
      out.error = UnreadableText(unreadable.bad.empty() ? all : unreadable);
      return out;
    }
    out.blocks = n;
    out.damage = DamageText(unreadable, {});
    return out;
  }

  // The chain, as far as it leads: runs up to the end mark, a broken link,
  // the first cluster met again (a loop) or the cut. Bound: the walk's own
  // bound (the volume's clusters) and the cut.
  const std::uint32_t cap = MaxDirectoryBlocks(volume->ClusterBytes);
  std::vector<ClusterRun> runs;
  std::map<std::uint32_t, std::uint32_t> taken;  // the runs so far, by first cluster
  std::uint32_t n = 0;
  std::uint32_t lastTaken = 0;
  std::string chain;
  ChainRuns walk(volume, cluster, maxRun);
  ClusterRun run;
  bool stopped = false;
  while (!stopped && walk.Next(&run)) {
    if (const std::uint32_t again = FirstTaken(taken, run)) {
      const std::uint32_t before = again == run.First ? lastTaken : again - 1;
      chain = "the folder's cluster chain runs into a loop after cluster " + std::to_string(before) +
              " (it leads back to cluster " + std::to_string(again) + ")";
      run.Count = again - run.First;
      stopped = true;
    }
    if (stopped && n + std::uint64_t{run.Count} > cap) {
      run.Count = cap - n;  // a loop past the cut: nothing more to count
    } else if (n + std::uint64_t{run.Count} > cap) {
      // The rest of the chain is counted for the message, not read.
      std::uint64_t total = std::uint64_t{n} + run.Count;
      ClusterRun more;
      while (walk.Next(&more)) total += more.Count;  // bound: the walk's own
      const std::uint64_t perCluster = clusterBytes / 32;
      platform::ShowMessageBox("#Quillmoor#", DirectoryCutMessage(cluster, cap * perCluster, total * perCluster));
      run.Count = cap - n;
      stopped = true;
    }
    if (run.Count == 0) break;
    runs.push_back(run);
    taken.emplace(run.First, run.Count);
    n += run.Count;
    lastTaken = run.First + run.Count - 1;
  }
  if (chain.empty() && walk.Broken()) chain = StopText(volume, walk);
  if (n == 0) {
    out.error = chain.empty() ? "the folder has no clusters" : chain;
    return out;
  }

  out.buffer.reset(new (std::nothrow) std::uint8_t[n * clusterBytes]());
  if (out.buffer == nullptr) {
    out.error = "no memory for the folder";
    return out;
  }
  // Read-ahead: every run after the first is hinted before the first is
  // read. From a cold device a fragmented chain then comes in about 1.6
  // times sooner (bench/RESULTS.md).
  for (std::size_t i = 1; i < runs.size(); ++i) AdviseClusters(volume, runs[i]);  // bound: the runs
  std::uint64_t done = 0;
  for (const ClusterRun& r : runs) {  // bound: the runs, n clusters in all
    const std::uint64_t bytes = std::uint64_t{r.Count} * clusterBytes;
    if (std::uint64_t{r.First} + r.Count <= std::uint64_t{volume->ClusterCount} + fat::kFirstDataCluster)
      any |= ReadPieceAround(volume, DataSector(volume, r.First) << volume->SectorShift,
                             out.buffer.get() + done * clusterBytes, bytes, &unreadable);
    done += r.Count;
  }
  if (!any) {
    ShowUnreadable(unreadable);
    out.buffer.reset();
    out.error = UnreadableText(unreadable);
    if (!chain.empty()) out.error += "; " + chain;
    return out;
  }
  out.blocks = n;
  out.damage = DamageText(unreadable, chain);
  return out;
}

std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks) {
  DirectoryRead read = ReadDirectory(volume, cluster);
  if (read.buffer != nullptr && blocks != nullptr) *blocks = read.blocks;
  return std::move(read.buffer);
}

std::string DirectoryCutMessage(std::uint32_t cluster, std::uint64_t entries, std::uint64_t total) {
  return "# Каталог в кластере " + std::to_string(cluster) + " прочитан не весь: показаны первые " +
         std::to_string(entries) + " записей из " + std::to_string(total);
}
