#include "exfat/Chain.h"

#include <algorithm>
#include <map>
#include <new>

#include "format/LittleEndian.h"
#include "exfat/EntrySet.h"
#include "exfat/FatTable.h"
#include "exfat/Name.h"
#include "exfat/VolumeAccess.h"

namespace exfat {
namespace {

// True when two runs share a cluster: the chain came back to itself.
bool Overlaps(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < runs.size(); ++i)  // bound: the runs
    if (std::uint64_t{runs[i - 1].first} + runs[i - 1].count > runs[i].first) return true;
  return false;
}

}  // namespace

ChainMap MapClusters(ExfatVolume* volume, std::uint32_t first, bool noFatChain, std::uint64_t clusters) {
  ChainMap map;
  if (!IsHeapCluster(volume, first)) {
    map.end = ChainEnd::kBroken;
    return map;
  }
  if (noFatChain) {
    if (clusters == 0 || first - kFirstCluster + clusters > volume->ClusterCount) {
      map.end = ChainEnd::kBroken;  // runs past the heap
      return map;
    }
    map.runs.push_back({first, static_cast<std::uint32_t>(clusters)});
    map.clusters = clusters;
    return map;
  }
  const bool toEnd = clusters == 0;
  if (!toEnd && clusters > volume->ClusterCount) {
    map.end = ChainEnd::kBroken;  // more clusters than the heap holds
    return map;
  }
  // A chain without a length of its own (the root) is a directory: mapped
  // no further than a directory may reach, and one cluster more to tell that
  // it goes on.
  const std::uint64_t reach = toEnd ? (kMaxDirectoryBytes >> volume->ClusterShift) + 1 : clusters;
  // Loops are found as they close, with no record of the clusters met:
  // the chain is compared with one of its own clusters (mark), which moves on
  // to the cluster reached after 1, 2, 4, 8, ... further steps (Brent's
  // method), so a chain that comes back to itself meets the mark within
  // three times the clusters up to where it closes.
  std::uint32_t mark = first;
  std::uint64_t sinceMark = 0;
  std::uint64_t power = 1;
  // Bound: at most reach steps (the clusters asked for, or a directory's
  // bound for the root), and at most ClusterCount: a chain that goes on
  // after ClusterCount has met some cluster twice.
  std::uint32_t current = first;
  for (;;) {
    if (!map.runs.empty() && map.runs.back().first + map.runs.back().count == current) {
      ++map.runs.back().count;
    } else {
      map.runs.push_back({current, 1});
    }
    ++map.clusters;
    if (!toEnd && map.clusters == clusters) break;
    if (toEnd && map.clusters == reach) {
      map.end = ChainEnd::kBroken;  // longer than a directory may be
      break;
    }
    std::uint32_t next = 0;
    if (LookUpFat(volume, current, &next, &map.why) != FatLookup::kRead) {
      // current is a heap cluster: only a FAT sector that cannot be read fails here.
      map.end = ChainEnd::kUnreadable;
      break;
    }
    if (next == kEndOfChain) {
      if (!toEnd) map.end = ChainEnd::kShort;
      break;
    }
    if (next == kBadCluster || !IsHeapCluster(volume, next)) {
      map.end = ChainEnd::kBroken;
      break;
    }
    if (next == mark || map.clusters >= volume->ClusterCount) {  // back at the mark, or past the heap
      map.end = ChainEnd::kLoop;
      break;
    }
    if (++sinceMark == power) {
      mark = next;
      power *= 2;
      sinceMark = 0;
    }
    current = next;
  }
  if (map.end == ChainEnd::kWhole && Overlaps(map.runs)) map.end = ChainEnd::kLoop;
  return map;
}

std::uint64_t ClustersBeforeRepeat(const std::vector<Run>& runs) {
  std::map<std::uint64_t, std::uint64_t> seen;  // the clusters met so far: first -> one past the last
  std::uint64_t at = 0;
  for (const Run& r : runs) {  // bound: the runs of the chain
    const std::uint64_t lo = r.first;
    const std::uint64_t hi = lo + r.count;
    std::uint64_t cut = hi;
    auto next = seen.upper_bound(lo);
    if (next != seen.begin() && std::prev(next)->second > lo) cut = lo;  // lo itself was met
    if (cut == hi && next != seen.end() && next->first < hi) cut = next->first;
    if (cut < hi) return at + (cut - lo);
    seen[lo] = hi;
    at += r.count;
  }
  return at;
}

std::string ChainEndText(const ChainMap& map) {
  switch (map.end) {
    case ChainEnd::kWhole: return {};
    case ChainEnd::kShort: return "the cluster chain ends";
    case ChainEnd::kBroken: return "the clusters are broken";
    case ChainEnd::kLoop: return "the cluster chain runs into a loop";
    case ChainEnd::kUnreadable: return map.why;
  }
  return {};
}

std::string ClustersText(const ExfatVolume* volume, std::uint64_t clusters) {
  return std::to_string(clusters) + (clusters == 1 ? " cluster (" : " clusters (") +
         std::to_string(clusters << volume->ClusterShift) + " bytes)";
}

namespace {

bool Unreadable(std::span<const std::uint8_t> dir, std::size_t k) {
  return dir[k * kEntryBytes] == kUnreadableEntry;
}

// The name a set whose file entry is entry k of dir begins with, as far as
// its name entries before the first unreadable one give it; "…" marks a
// name cut short. Empty when not one unit of it can be read.
std::string CutName(std::span<const std::uint8_t> dir, std::size_t k, std::size_t secondaries) {
  const std::size_t count = dir.size() / kEntryBytes;
  if (k + 1 >= count || Unreadable(dir, k + 1) || dir[(k + 1) * kEntryBytes] != kStreamExtension) return {};
  const std::size_t length = dir[(k + 1) * kEntryBytes + kNameLength];
  std::u16string units;
  // Bound: the set's name entries, at most 17 of 15 units.
  for (std::size_t i = k + 2; i <= k + secondaries && i < count && units.size() < length; ++i) {
    if (Unreadable(dir, i) || dir[i * kEntryBytes] != kFileName) break;
    le::Bytes e = dir.subspan(i * kEntryBytes, kEntryBytes);
    for (std::size_t u = 0; u < kNameEntryUnits && units.size() < length; ++u)  // bound: 15 units
      units.push_back(static_cast<char16_t>(le::U16(e, kFileNameField + 2 * u)));
  }
  if (units.empty()) return {};
  return NameText(units) + (units.size() < length ? "…" : "");
}

// What a directory buffer lost to the sectors that could not be read:
// whether any of them lies before the directory's end mark (after it they
// held nothing in use), and the names of the sets that reach into them.
bool LostEntries(std::span<const std::uint8_t> dir, std::vector<std::string>* cut) {
  const std::size_t count = dir.size() / kEntryBytes;
  bool lost = false;
  // Bound: the entries of the buffer, each looked at once as a start.
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t type = dir[k * kEntryBytes];
    if (type == kEndOfDirectory) break;
    if (type == kUnreadableEntry) {
      lost = true;
      continue;
    }
    if (type != kFileEntry) continue;
    const std::size_t secondaries = dir[k * kEntryBytes + kSecondaryCount];
    if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries) continue;
    for (std::size_t i = k + 1; i <= k + secondaries && i < count; ++i) {  // bound: at most 18 entries
      if (!Unreadable(dir, i)) continue;
      const std::string name = CutName(dir, k, secondaries);
      cut->push_back(name.empty() ? "an entry set" : "the entry set of \"" + name + "\"");
      break;
    }
  }
  return lost;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> ReadDirectory(ExfatVolume* volume, const Stream* stream, std::uint64_t* bytes,
                                              std::string* damage) {
  std::string lost;
  auto say = [&lost](const std::string& text) {
    if (!lost.empty()) lost += "; ";
    lost += text;
  };
  auto none = [&](const std::string& why) -> std::unique_ptr<std::uint8_t[]> {
    if (damage != nullptr) *damage = why;
    return nullptr;
  };
  if (damage != nullptr) damage->clear();
  ChainMap map;
  if (stream == nullptr) {
    map = MapClusters(volume, volume->RootCluster, false, 0);
  } else {
    if (stream->DataLength == 0) return nullptr;
    if (stream->DataLength > kMaxDirectoryBytes)
      return none("its length of " + std::to_string(stream->DataLength) +
                  " bytes is more than a folder may hold (268435456 bytes)");
    map = MapClusters(volume, stream->FirstCluster, stream->NoFatChain, ClustersFor(volume, stream->DataLength));
  }
  // The clusters that are the directory's as far as its chain can be
  // followed: for a loop, those before the first cluster met twice.
  std::uint64_t clusters = map.end == ChainEnd::kLoop ? ClustersBeforeRepeat(map.runs) : map.clusters;
  const std::uint64_t most = kMaxDirectoryBytes >> volume->ClusterShift;
  if (clusters > most) {
    clusters = most;
    say("its cluster chain goes on past the 268435456 bytes a folder may hold");
  } else if (map.end != ChainEnd::kWhole) {
    if (clusters == 0) return none(map.end == ChainEnd::kUnreadable ? map.why : "its clusters lie outside the heap");
    say(ChainEndText(map) + " after " + ClustersText(volume, clusters));
  }
  const std::uint64_t total = clusters << volume->ClusterShift;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[total]);
  if (buffer == nullptr) return none("there is not enough memory for its " + std::to_string(total) + " bytes");
  AroundResult unread;  // every run's unreadable ranges, in volume bytes
  bool any = false;
  std::uint64_t at = 0;
  for (const Run& run : map.runs) {  // bound: the runs, together at most 256 MiB
    if (at == total) break;
    const std::uint64_t runBytes =
        std::min<std::uint64_t>(std::uint64_t{run.count} << volume->ClusterShift, total - at);
    const std::uint64_t from = ClusterOffset(volume, run.first);
    AroundResult read;
    if (ReadAroundBytes(volume, from, buffer.get() + at, runBytes, &read)) any = true;
    if (unread.code == 0) unread.code = read.code;
    for (const UnreadableRange& r : read.bad) {  // bound: the run's ranges
      unread.bad.push_back(r);
      // Every entry of a lost sector is marked, so that the walks pass over
      // it instead of taking its zeros for the end of the directory.
      for (std::uint64_t e = r.offset - from; e < r.offset - from + r.length; e += kEntryBytes)  // bound: the range
        buffer[at + e] = kUnreadableEntry;
    }
    at += runBytes;
  }
  if (!any) return none(unread.bad.empty() ? "it cannot be read" : DescribeUnreadable(unread));
  if (!unread.bad.empty()) {
    std::vector<std::string> cut;
    if (LostEntries({buffer.get(), static_cast<std::size_t>(total)}, &cut)) {
      say(DescribeUnreadable(unread) + "; the entries there are not listed");
      for (const std::string& c : cut) say(c + " reaches into them and is left out");  // bound: the cut sets
    }
  }
  if (damage != nullptr) *damage = lost;
  *bytes = total;
  return buffer;
}

}  // namespace exfat
