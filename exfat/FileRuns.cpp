#include "exfat/FileRuns.h"

#include <algorithm>
#include <cstring>

#include "exfat/VolumeAccess.h"

namespace exfat {
namespace {

// Tells the device of the file's bytes from file byte from up to
// kReadAheadBytes further (or the valid end) that lie in the runs after
// the run at index at: the kernel reads them while the caller still reads
// this run, across the jumps between fragments that its own read-ahead does
// not follow. The rest of the current run is left to the kernel's read-ahead,
// which reads a contiguous run faster without the hint.
void HintAhead(ExfatVolume* volume, const FileMap& map, std::size_t at, std::uint64_t from) {
  if (volume->Handle == nullptr || from >= map.valid) return;
  std::uint64_t left = std::min<std::uint64_t>(kReadAheadBytes, map.valid - from);
  const std::uint64_t until = from + left;
  for (++at; at < map.runs.size() && left > 0; ++at) {  // bound: the runs, until kReadAheadBytes are hinted
    const FileRun& run = map.runs[at];
    const std::uint64_t runStart = run.fileCluster << volume->ClusterShift;
    const std::uint64_t runEnd = runStart + (std::uint64_t{run.clusters.count} << volume->ClusterShift);
    if (from >= runEnd) continue;
    if (runStart >= until) break;
    const std::uint64_t start = std::max(from, runStart);
    const std::uint64_t take = std::min(until, runEnd) - start;
    volume->Handle->WillNeed(ClusterOffset(volume, run.clusters.first) + (start - runStart), take);
    left -= take;
    from = start + take;
  }
}

// Where file byte at lies: the run that holds it (its index in the map), the
// bytes of that run from at on, and the byte of the volume that holds at.
struct Spot {
  std::size_t run = 0;
  std::uint64_t runLeft = 0;
  std::uint64_t device = 0;
};

// False when no run holds at.
bool SpotOf(ExfatVolume* volume, const FileMap& map, std::uint64_t at, Spot* spot) {
  const std::uint64_t cluster = at >> volume->ClusterShift;
  // The run that holds the cluster: the last one starting at or before it.
  auto it = std::upper_bound(map.runs.begin(), map.runs.end(), cluster,
                             [](std::uint64_t c, const FileRun& r) { return c < r.fileCluster; });
  if (it == map.runs.begin()) return false;
  --it;
  const std::uint64_t runStart = it->fileCluster << volume->ClusterShift;
  const std::uint64_t runBytes = std::uint64_t{it->clusters.count} << volume->ClusterShift;
  const std::uint64_t inRun = at - runStart;
  if (inRun >= runBytes) return false;
  spot->run = static_cast<std::size_t>(it - map.runs.begin());
  spot->runLeft = runBytes - inRun;
  spot->device = ClusterOffset(volume, it->clusters.first) + inRun;
  return true;
}

// Once per kReadAheadBytes of the file: the piece [at, at + n) that reaches a
// multiple of it tells of the next kReadAheadBytes (a hint per piece would
// cost more than the reads when the file is in the page cache).
void HintWhenDue(ExfatVolume* volume, const FileMap& map, const Spot& spot, std::uint64_t at, std::uint64_t n) {
  if (at / kReadAheadBytes != (at + n) / kReadAheadBytes || at == 0) HintAhead(volume, map, spot.run, at + n);
}

}  // namespace

FileMap MapFile(ExfatVolume* volume, const Stream& data) {
  FileMap map;
  map.size = data.DataLength;
  map.valid = data.ValidDataLength < data.DataLength ? data.ValidDataLength : data.DataLength;
  if (data.DataLength == 0) return map;
  if (data.DataLength > HeapBytes(volume)) {
    map.end = ChainEnd::kBroken;
    map.sizeBeyondVolume = true;
    return map;
  }
  ChainMap chain = MapClusters(volume, data.FirstCluster, data.NoFatChain, ClustersFor(volume, data.DataLength));
  map.end = chain.end;
  map.why = chain.why;
  // A cluster met a second time cuts the file where it comes back: the
  // clusters before it are the file's good bytes, as on FAT.
  const std::uint64_t good = chain.end == ChainEnd::kLoop ? ClustersBeforeRepeat(chain.runs) : ~std::uint64_t{0};
  std::uint64_t at = 0;
  for (const Run& run : chain.runs) {  // bound: the runs of the chain
    if (at >= good) break;
    const std::uint64_t take = std::min<std::uint64_t>(run.count, good - at);
    map.runs.push_back({at, Run{run.first, static_cast<std::uint32_t>(take)}});
    at += take;
  }
  const std::uint64_t held = at << volume->ClusterShift;
  map.readable = held < map.size ? held : map.size;
  return map;
}

std::int64_t ReadMapped(ExfatVolume* volume, const FileMap& map, std::uint64_t offset, void* out, std::size_t n,
                        std::vector<std::uint8_t>& scratch) {
  if (offset >= map.readable || n == 0) return 0;
  if (n > map.readable - offset) n = static_cast<std::size_t>(map.readable - offset);
  auto* dest = static_cast<std::uint8_t*>(out);
  const std::uint64_t sector = volume->BytesPerSector;
  std::size_t done = 0;
  // A piece that fails is asked for again in halves, down to one sector, so
  // that the bytes before a bad sector are given exactly; a read that
  // stalled is not (each piece would stall again), nor one past the end.
  std::size_t limit = kMaxFileReadBytes;
  auto smaller = [&](std::size_t want) {
    const std::uint32_t code = platform::LastError();
    if (code == platform::kErrorTimeout || code == platform::kErrorHandleEof || want <= sector) return false;
    limit = std::max<std::size_t>(want / 2 / sector * sector, static_cast<std::size_t>(sector));
    return true;
  };
  // Bound: each turn stores at least one byte, or halves limit (at most
  // log2(kMaxFileReadBytes / sector) times before a turn stores or stops).
  while (done < n) {
    const std::uint64_t at = offset + done;
    std::size_t want = n - done;
    if (at >= map.valid) {  // written past ValidDataLength: zeros, as the format says
      std::memset(dest + done, 0, want);
      break;
    }
    if (want > map.valid - at) want = static_cast<std::size_t>(map.valid - at);
    Spot spot;
    // The runs hold every cluster below readable: the first starts at
    // cluster 0, and they follow each other without a gap.
    if (!SpotOf(volume, map, at, &spot)) {
      platform::SetLastError(platform::kErrorInvalidParameter);
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    if (want > spot.runLeft) want = static_cast<std::size_t>(spot.runLeft);
    if (want > limit) want = limit;
    const std::uint64_t device = spot.device;
    HintWhenDue(volume, map, spot, at, want);
    std::uint64_t held = 0;
    std::size_t got = 0;
    if (device % sector == 0 && want % sector == 0) {
      if (!ReadBytes(volume, device, dest + done, want, &held)) {
        if (smaller(want)) continue;
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      }
      got = static_cast<std::size_t>(std::min<std::uint64_t>(held, want));
    } else {
      const std::uint64_t from = device / sector * sector;
      const std::uint64_t to = (device + want + sector - 1) / sector * sector;
      // At most kMaxFileReadBytes and a sector on either side.
      const std::size_t scratchBytes = static_cast<std::size_t>(to - from);
      if (scratch.size() < scratchBytes) scratch.resize(scratchBytes);
      if (!ReadBytes(volume, from, scratch.data(), to - from, &held)) {
        if (smaller(want)) continue;
        return done > 0 ? static_cast<std::int64_t>(done) : -1;
      }
      const std::uint64_t skip = device - from;
      got = held > skip ? static_cast<std::size_t>(std::min<std::uint64_t>(held - skip, want)) : 0;
      std::memcpy(dest + done, scratch.data() + skip, got);
    }
    done += got;
    // Past the device's end (a truncated image) there is no data of the file.
    if (got < want) {
      platform::SetLastError(platform::kErrorHandleEof);
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
  }
  return static_cast<std::int64_t>(n);
}

std::uint64_t SendMapped(ExfatVolume* volume, const FileMap& map, std::uint64_t offset, std::uint64_t n, int out) {
  const std::uint64_t end = std::min(map.readable, map.valid);
  if (volume->Handle == nullptr || offset >= end || n == 0) return 0;
  const std::uint64_t total = std::min<std::uint64_t>(n, end - offset);
  std::uint64_t done = 0;
  while (done < total) {  // bound: every pass moves the rest of a run, or ends the move
    const std::uint64_t at = offset + done;
    Spot spot;
    if (!SpotOf(volume, map, at, &spot)) break;
    const std::uint64_t want = std::min(total - done, spot.runLeft);
    // The runs ahead are told of as the reads tell of them.
    HintWhenDue(volume, map, spot, at, want);
    const std::uint64_t moved = volume->Handle->SendTo(out, spot.device, want);
    done += std::min(moved, want);
    if (moved < want) break;
  }
  return done;
}

}  // namespace exfat
