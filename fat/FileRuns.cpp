// A file's chain as runs, and reads through them.
#include "fat/FileRuns.h"

#include <algorithm>
#include <cstring>

#include "fat/Chain.h"
#include "fat/FatTable.h"
#include "platform/Platform.h"

namespace fat {
namespace {

// The file cluster at which a cluster is met a second time, or kNone when no
// cluster is. Sorting a copy of the runs finds whether any two overlap; only
// then are the runs walked again in file order with a mark per cluster, to
// find where the loop starts.
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// Pieces from this size on are read into the caller's buffer, their last
// partial sector apart.
constexpr std::uint64_t kDirectFrom = 64 * 1024;

// Tells the device of the file's bytes from file byte from up to
// kReadAheadBytes further (or the readable end) that lie in the runs after
// the run at index at: the kernel reads them while the caller still reads
// this run, across the jumps between fragments that its own read-ahead does
// not follow. The rest of the current run is left to the kernel's read-ahead,
// which reads a contiguous run faster without the hint.
void HintAhead(const FatVolume* volume, const FileMap& map, std::size_t at, std::uint64_t from) {
  if (volume->Handle == nullptr || from >= map.readable) return;
  const std::uint64_t clusterBytes = volume->ClusterBytes;
  const std::uint64_t dataByte = std::uint64_t{volume->DataStart} << volume->SectorShift;
  std::uint64_t left = std::min<std::uint64_t>(kReadAheadBytes, map.readable - from);
  const std::uint64_t until = from + left;
  for (++at; at < map.runs.size() && left > 0; ++at) {  // bound: the runs, until kReadAheadBytes are hinted
    const Run& run = map.runs[at];
    const std::uint64_t runStart = std::uint64_t{run.fileCluster} * clusterBytes;
    const std::uint64_t runEnd = runStart + std::uint64_t{run.count} * clusterBytes;
    if (from >= runEnd) continue;
    if (runStart >= until) break;
    const std::uint64_t start = std::max(from, runStart);
    const std::uint64_t take = std::min(until, runEnd) - start;
    volume->Handle->WillNeed(dataByte + (std::uint64_t{run.first} - kFirstDataCluster) * clusterBytes + (start - runStart),
                             take);
    left -= take;
    from = start + take;
  }
}

// Where file byte pos lies: the run that holds it (its index in the map),
// the file byte where that run ends, and the byte of the volume that holds pos.
struct Spot {
  std::size_t run = 0;
  std::uint64_t runEnd = 0;
  std::uint64_t device = 0;
};

// False when no run holds pos.
bool SpotOf(const FatVolume* volume, const FileMap& map, std::uint64_t pos, Spot* spot) {
  const std::uint64_t clusterBytes = volume->ClusterBytes;
  const std::uint64_t cluster = pos / clusterBytes;
  // The run that holds the cluster: the last one that starts at or before it.
  auto it = std::upper_bound(map.runs.begin(), map.runs.end(), cluster,
                             [](std::uint64_t c, const Run& r) { return c < r.fileCluster; });
  if (it == map.runs.begin()) return false;
  const Run& run = *(it - 1);
  spot->run = static_cast<std::size_t>(it - 1 - map.runs.begin());
  spot->runEnd = (std::uint64_t{run.fileCluster} + run.count) * clusterBytes;
  spot->device = (std::uint64_t{volume->DataStart} << volume->SectorShift) +
                 (std::uint64_t{run.first} - kFirstDataCluster + (cluster - run.fileCluster)) * clusterBytes +
                 pos % clusterBytes;
  return true;
}

// Once per kReadAheadBytes of the file: the piece [pos, pos + n) that
// reaches a multiple of it tells of the next kReadAheadBytes (a hint per
// piece would cost more than the reads when the file is in the page cache).
void HintWhenDue(const FatVolume* volume, const FileMap& map, const Spot& spot, std::uint64_t pos, std::uint64_t n) {
  if (pos / kReadAheadBytes != (pos + n) / kReadAheadBytes || pos == 0) HintAhead(volume, map, spot.run, pos + n);
}

std::uint64_t FirstRepeat(const std::vector<Run>& runs, std::uint64_t clusterEnd) {
  std::vector<Run> sorted(runs);
  std::sort(sorted.begin(), sorted.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  bool overlap = false;
  for (std::size_t i = 1; i < sorted.size() && !overlap; ++i)  // bound: the runs
    overlap = std::uint64_t{sorted[i - 1].first} + sorted[i - 1].count > sorted[i].first;
  if (!overlap) return kNone;
  std::vector<bool> seen(static_cast<std::size_t>(clusterEnd), false);
  for (const Run& r : runs) {  // bound: the runs, each of its clusters once
    for (std::uint32_t k = 0; k < r.count; ++k) {
      const std::uint32_t c = r.first + k;
      if (seen[c]) return std::uint64_t{r.fileCluster} + k;
      seen[c] = true;
    }
  }
  return kNone;
}

// Cuts the runs to their first clusters file clusters.
void CutRuns(std::vector<Run>& runs, std::uint64_t clusters) {
  while (!runs.empty() && runs.back().fileCluster >= clusters) runs.pop_back();  // bound: the runs
  if (!runs.empty()) {
    Run& last = runs.back();
    last.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(last.count, clusters - last.fileCluster));
  }
}

}  // namespace

FileMap MapFile(const FatVolume* volume, std::uint32_t firstCluster, std::uint64_t size) {
  FileMap map;
  map.size = size;
  if (size == 0) return map;
  map.end = ChainEnd::kBroken;
  if (volume == nullptr || volume->ClusterBytes == 0) return map;
  const std::uint64_t clusterBytes = volume->ClusterBytes;
  const std::uint64_t end = ClusterEnd(volume);
  if (end <= kFirstDataCluster) return map;
  const std::uint64_t needed = (size + clusterBytes - 1) / clusterBytes;
  // Bound: a chain holds each data cluster at most once, so a walk that has
  // taken every cluster of the volume and goes on has met one twice.
  const std::uint64_t clusters = end - kFirstDataCluster;

  std::uint64_t taken = 0;
  std::uint32_t current = firstCluster;
  ChainEnd stop = ChainEnd::kWhole;
  for (;;) {  // bound: min(needed, clusters) steps
    if (current < kFirstDataCluster || current >= end) {
      stop = ChainEnd::kBroken;
      break;
    }
    if (!map.runs.empty() && std::uint64_t{map.runs.back().first} + map.runs.back().count == current) {
      ++map.runs.back().count;
    } else {
      map.runs.push_back({static_cast<std::uint32_t>(taken), current, 1});
    }
    if (++taken == needed) break;
    const std::uint32_t next = FatEntry(volume, static_cast<std::int32_t>(current));
    if (next == 0) {
      stop = EntryUnknown(volume, current) ? ChainEnd::kUnknown : ChainEnd::kBroken;
      map.stopCluster = current;
      break;
    }
    if (IsEndOfChain(volume, next)) {
      stop = ChainEnd::kShort;
      break;
    }
    if (taken == clusters) {
      stop = next >= end ? ChainEnd::kBroken : ChainEnd::kLoop;
      break;
    }
    current = next;
  }

  // A cluster met twice among those taken cuts the file where it comes back.
  const std::uint64_t repeat = FirstRepeat(map.runs, end);
  if (repeat != kNone) {
    stop = ChainEnd::kLoop;
    taken = repeat;
    CutRuns(map.runs, taken);
  }
  map.end = stop;
  map.readable = std::min<std::uint64_t>(size, taken * clusterBytes);
  return map;
}

std::int64_t ReadMapped(FatVolume* volume, const FileMap& map, std::uint64_t offset, void* out, std::size_t n,
                        std::vector<std::uint8_t>& scratch) {
  if (offset >= map.readable || n == 0) return 0;
  const std::uint64_t total = std::min<std::uint64_t>(n, map.readable - offset);
  const std::uint64_t sectorMask = (std::uint64_t{1} << volume->SectorShift) - 1;
  auto* dest = static_cast<std::uint8_t*>(out);
  std::uint64_t done = 0;
  while (done < total) {  // bound: every pass stores at least one byte or returns
    const std::uint64_t pos = offset + done;
    Spot spot;
    if (!SpotOf(volume, map, pos, &spot)) {
      platform::SetLastError(platform::kErrorInvalidParameter);
      return -1;
    }
    std::uint64_t want = std::min<std::uint64_t>({total - done, spot.runEnd - pos, kMaxRunBytes});
    const std::uint64_t device = spot.device;
    const std::uint64_t lead = device & sectorMask;
    HintWhenDue(volume, map, spot, pos, want);
    // Whole sectors go straight into the caller's buffer; a small piece that
    // ends inside a sector goes whole through scratch, in one read.
    if (lead == 0 && (want & sectorMask) != 0 && want >= kDirectFrom) want &= ~sectorMask;
    // The device fills a sector past its end (a truncated image) with
    // zeros; for a file those are no data, so a read short of the piece
    // fails where the device ends.
    std::uint32_t delivered = 0;
    std::uint64_t got = 0;
    if (lead == 0 && (want & sectorMask) == 0) {
      want &= ~sectorMask;
      if (!platform::SetFilePointer(volume->Handle, device) ||
          !platform::ReadFile(volume->Handle, dest + done, static_cast<std::uint32_t>(want), &delivered))
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      got = std::min<std::uint64_t>(delivered, want);
    } else {
      // The sectors around a piece that starts or ends inside one; lead + want
      // stays within kMaxRunBytes, a whole number of sectors.
      want = std::min<std::uint64_t>(want, kMaxRunBytes - lead);
      const std::uint64_t span = (lead + want + sectorMask) & ~sectorMask;
      if (scratch.size() < span) scratch.resize(static_cast<std::size_t>(span));
      if (!platform::SetFilePointer(volume->Handle, device - lead) ||
          !platform::ReadFile(volume->Handle, scratch.data(), static_cast<std::uint32_t>(span), &delivered))
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      got = delivered > lead ? std::min<std::uint64_t>(delivered - lead, want) : 0;
      std::memcpy(dest + done, scratch.data() + lead, static_cast<std::size_t>(got));
    }
    done += got;
    if (got < want) {
      platform::SetLastError(platform::kErrorHandleEof);
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
  }
  return static_cast<std::int64_t>(done);
}

std::uint64_t SendMapped(FatVolume* volume, const FileMap& map, std::uint64_t offset, std::uint64_t n, int out) {
  if (volume->Handle == nullptr || offset >= map.readable || n == 0) return 0;
  const std::uint64_t total = std::min<std::uint64_t>(n, map.readable - offset);
  std::uint64_t done = 0;
  while (done < total) {  // bound: every pass moves the rest of a run, or ends the move
    const std::uint64_t pos = offset + done;
    Spot spot;
    if (!SpotOf(volume, map, pos, &spot)) break;
    const std::uint64_t want = std::min(total - done, spot.runEnd - pos);
    // The runs ahead are told of as the reads tell of them.
    HintWhenDue(volume, map, spot, pos, want);
    const std::uint64_t moved = volume->Handle->SendTo(out, spot.device, want);
    done += std::min(moved, want);
    if (moved < want) break;
  }
  return done;
}

}  // namespace fat
