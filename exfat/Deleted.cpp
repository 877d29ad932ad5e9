// Deleted entry sets and the clusters of deleted files.
#include "exfat/Deleted.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "exfat/Bitmap.h"
#include "exfat/Chain.h"
#include "exfat/FatTable.h"
#include "exfat/Name.h"
#include "exfat/VolumeAccess.h"
#include "volume/DeletedListing.h"

namespace exfat {
namespace {

// A secondary entry of a deleted set: in-use bit clear, secondary bit set.
bool IsDeletedSecondary(std::uint8_t type) { return (type & kSecondaryInUse) == 0x40; }

// Walks dir's deleted sets in order; visit(set, k), k the index of its file
// entry, returns false to stop.
template <typename Visit>
void ForEachDeletedSet(std::span<const std::uint8_t> dir, Visit visit) {
  const std::size_t count = dir.size() / kEntryBytes;
  EntrySet set;
  // Bound: the entries of the buffer; each turn moves on by one entry or a set.
  for (std::size_t k = 0; k < count;) {
    const std::uint8_t type = dir[k * kEntryBytes];
    if (type == kEndOfDirectory) break;
    const std::size_t taken = type == kDeletedFileEntry ? DecodeDeletedSet(dir, k, &set) : 0;
    if (taken == 0) {
      ++k;
      continue;
    }
    if (!visit(set, k)) return;
    k += taken;
  }
}

}  // namespace

std::size_t DecodeDeletedSet(std::span<const std::uint8_t> dir, std::size_t k, EntrySet* out) {
  const std::size_t count = dir.size() / kEntryBytes;
  if (k >= count || dir[k * kEntryBytes] != kDeletedFileEntry) return 0;
  const std::size_t secondaries = dir[k * kEntryBytes + kSecondaryCount];
  if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries || count - k - 1 < secondaries) return 0;
  // The set as it stood before its deletion: at most 19 entries.
  std::uint8_t copy[(kMaxSecondaries + 1) * kEntryBytes];
  const std::size_t bytes = (secondaries + 1) * kEntryBytes;
  std::memcpy(copy, dir.data() + k * kEntryBytes, bytes);
  copy[0] = kFileEntry;
  for (std::size_t i = 1; i <= secondaries; ++i) {  // bound: the set's secondaries
    std::uint8_t& type = copy[i * kEntryBytes];
    if (!IsDeletedSecondary(type)) return 0;
    type |= kInUse;
  }
  return DecodeSet({copy, bytes}, 0, out);
}

namespace {

// Bits of the allocation bitmap, one sector of it read at a time.
class BitmapBits {
 public:
  explicit BitmapBits(ExfatVolume* volume) : volume_(volume) {
    const Stream& bitmap = volume->Bitmap;
    const std::uint64_t needed = (std::uint64_t{volume->ClusterCount} + 7) / 8;
    if (bitmap.DataLength < needed) return;
    where_ = MapClusters(volume, bitmap.FirstCluster, bitmap.NoFatChain, ClustersFor(volume, needed));
    ok_ = where_.end == ChainEnd::kWhole;
    piece_.resize(volume->BytesPerSector);
  }
  bool Ok() const { return ok_; }

  // Whether the bitmap marks cluster c in use; a cluster outside the heap
  // counts as in use. Sets Ok() false when the bitmap cannot be read there.
  bool Used(std::uint64_t c) {
    if (!ok_ || c < kFirstCluster || c - kFirstCluster >= volume_->ClusterCount) return true;
    const std::uint64_t bit = c - kFirstCluster;
    const std::uint64_t byte = bit / 8;
    const std::uint64_t sector = volume_->BytesPerSector;
    const std::uint64_t sectorIndex = byte / sector;
    if (sectorIndex != loaded_) {
      // The bitmap cluster that holds the byte, found along the runs.
      const std::uint64_t clusterInBitmap = (sectorIndex * sector) >> volume_->ClusterShift;
      std::uint64_t at = 0;
      const Run* holder = nullptr;
      for (const Run& r : where_.runs) {  // bound: the bitmap's runs
        if (clusterInBitmap < at + r.count) {
          holder = &r;
          break;
        }
        at += r.count;
      }
      const std::uint64_t offset =
          holder == nullptr ? 0
                            : ClusterOffset(volume_, static_cast<std::uint32_t>(holder->first + (clusterInBitmap - at))) +
                                  (sectorIndex * sector) % volume_->ClusterBytes;
      if (holder == nullptr || !ReadBytes(volume_, offset, piece_.data(), sector)) {
        ok_ = false;
        return true;
      }
      loaded_ = sectorIndex;
    }
    return ((piece_[static_cast<std::size_t>(byte % sector)] >> (bit % 8)) & 1) != 0;
  }

 private:
  ExfatVolume* volume_;
  ChainMap where_;
  bool ok_ = false;
  std::vector<std::uint8_t> piece_;
  std::uint64_t loaded_ = ~std::uint64_t{0};  // the bitmap sector in piece_
};

}  // namespace

bool CountUsedClusters(ExfatVolume* volume, const std::vector<Run>& runs, std::uint64_t* used) {
  *used = 0;
  BitmapBits bits(volume);
  for (const Run& run : runs)  // bound: the runs, each cluster once
    for (std::uint64_t c = run.first; c < std::uint64_t{run.first} + run.count; ++c)
      if (bits.Used(c)) ++*used;
  return bits.Ok();
}

namespace {

// MapDeletedFile over bits the caller keeps, so that the files of one
// directory share the bitmap sectors they read.
RecoveredFile MapDeletedFileWith(ExfatVolume* volume, const Stream& data, BitmapBits& bits) {
  RecoveredFile r;
  r.map.size = data.DataLength;
  r.map.valid = std::min(data.ValidDataLength, data.DataLength);
  if (data.DataLength == 0) {
    r.state = Recovery::kExact;
    return r;
  }
  r.map.end = ChainEnd::kBroken;
  const std::uint64_t clusters = ClustersFor(volume, data.DataLength);
  if (!bits.Ok() || !IsHeapCluster(volume, data.FirstCluster)) return r;
  auto anyUsed = [&](const std::vector<Run>& runs) {
    for (const Run& run : runs)  // bound: the runs, each cluster once
      for (std::uint64_t c = run.first; c < std::uint64_t{run.first} + run.count; ++c)
        if (bits.Used(c)) return true;
    return false;
  };
  std::vector<Run> runs;
  Recovery state = Recovery::kGuess;
  bool whole = false;
  if (data.NoFatChain) {
    ChainMap chain = MapClusters(volume, data.FirstCluster, true, clusters);
    whole = chain.end == ChainEnd::kWhole;
    runs = std::move(chain.runs);
    state = !whole || anyUsed(runs) ? Recovery::kOverwritten : Recovery::kExact;
  } else {
    // Along the FAT where it still holds the chain whole through free
    // clusters (a driver may leave the entries of freed clusters).
    ChainMap chain = MapClusters(volume, data.FirstCluster, false, clusters);
    if (chain.end == ChainEnd::kWhole && !anyUsed(chain.runs)) {
      whole = true;
      runs = std::move(chain.runs);
    } else if (!bits.Used(data.FirstCluster)) {
      // Else from the first cluster on, the free ones only: those in use
      // between them are another file's.
      std::uint64_t taken = 0;
      std::uint64_t passed = 0;
      const std::uint64_t end = std::uint64_t{kFirstCluster} + volume->ClusterCount;
      // Bound: the heap's clusters, and at most kMaxPassedOver of them in use.
      for (std::uint64_t c = data.FirstCluster; c < end && taken < clusters && passed <= kMaxPassedOver; ++c) {
        if (bits.Used(c)) {
          ++passed;
          continue;
        }
        if (!runs.empty() && std::uint64_t{runs.back().first} + runs.back().count == c) {
          ++runs.back().count;
        } else {
          runs.push_back({static_cast<std::uint32_t>(c), 1});
        }
        ++taken;
      }
      whole = taken == clusters;
      if (!whole) state = Recovery::kOverwritten;  // the free clusters end first
    } else {
      state = Recovery::kOverwritten;
    }
  }
  if (!bits.Ok()) return r;
  std::uint64_t at = 0;
  for (const Run& run : runs) {  // bound: the runs
    r.map.runs.push_back({at, run});
    at += run.count;
  }
  const std::uint64_t held = at << volume->ClusterShift;
  r.map.readable = std::min(held, r.map.size);
  r.map.end = whole ? ChainEnd::kWhole : ChainEnd::kShort;
  r.state = state;
  return r;
}

}  // namespace

RecoveredFile MapDeletedFile(ExfatVolume* volume, const Stream& data) {
  BitmapBits bits(volume);
  return MapDeletedFileWith(volume, data, bits);
}

std::vector<DeletedSet> ListDeletedSets(ExfatVolume* volume, std::span<const std::uint8_t> dir) {
  std::vector<DeletedSet> out;
  BitmapBits bits(volume);
  ForEachDeletedSet(dir, [&](const EntrySet& set, std::size_t k) {
    DeletedSet d;
    d.Set = set;
    d.Entry = k;
    // A bitmap sector that failed for one file is tried again for the next.
    if (!bits.Ok()) bits = BitmapBits(volume);
    RecoveredFile r = MapDeletedFileWith(volume, set.Data, bits);
    d.State = r.state;
    if (r.state != Recovery::kOverwritten)
      for (const FileRun& run : r.map.runs) d.Runs.push_back(run.clusters);  // bound: the file's runs
    out.push_back(std::move(d));
    return true;
  });
  return out;
}

namespace {

// Whom an entry's note names at most; more clashes are counted, not named.
constexpr unsigned kNamedClashes = 3;

std::string ClustersText(std::uint64_t first, std::uint64_t last) {
  return first == last ? "cluster " + std::to_string(first) + " is"
                       : "clusters " + std::to_string(first) + " to " + std::to_string(last) + " are";
}

void AddClash(ClaimOwner* owner, std::uint64_t first, std::uint64_t last, const std::string& other) {
  ++owner->Clashes;
  if (owner->Clashes > kNamedClashes) return;
  if (!owner->Note.empty()) owner->Note += "; ";
  owner->Note += ClustersText(first, last) + " claimed by the deleted entry " + other + " too";
}

const char kNotChecked[] =
    "its clusters were checked only against some of the other deleted entries (too many are recorded)";

// Records runs for the new owner index, and a clash with every recorded
// piece they meet. Bound: each run walks the pieces it meets once; at most
// kMaxClaimedPieces pieces are kept.
void Claim(Claims* c, std::uint32_t index, const std::vector<Run>& runs) {
  struct Met {
    std::uint64_t first, last;
  };
  std::map<std::uint32_t, Met> met;  // other owner -> the clusters shared with it
  bool full = false;
  auto keep = [&](std::uint64_t a, std::uint64_t b) {
    if (c->Pieces.size() >= kMaxClaimedPieces) {
      full = true;
      return;
    }
    c->Pieces.emplace(static_cast<std::uint32_t>(a), ClaimedPiece{static_cast<std::uint32_t>(b), index});
  };
  for (const Run& run : runs) {  // bound: the entry's runs
    const std::uint64_t a = run.first, b = std::uint64_t{run.first} + run.count;
    auto it = c->Pieces.upper_bound(run.first);
    if (it != c->Pieces.begin() && std::prev(it)->second.End > a) --it;
    std::uint64_t cursor = a;
    for (; it != c->Pieces.end() && it->first < b; ++it) {  // bound: the pieces the run meets
      const std::uint64_t pa = it->first, pb = it->second.End;
      if (pa > cursor) keep(cursor, pa);
      const std::uint32_t other = it->second.Owner;
      if (other != index) {
        const std::uint64_t first = std::max(pa, a), last = std::min(pb, b) - 1;
        auto [m, fresh] = met.emplace(other, Met{first, last});
        if (!fresh) {
          m->second.first = std::min(m->second.first, first);
          m->second.last = std::max(m->second.last, last);
        }
      }
      cursor = std::max(cursor, pb);
    }
    if (cursor < b) keep(cursor, b);
  }
  for (const auto& [other, m] : met) {  // bound: the owners met
    AddClash(&c->Owners[other], m.first, m.last, c->Owners[index].Path);
    AddClash(&c->Owners[index], m.first, m.last, c->Owners[other].Path);
  }
  if (full) c->Owners[index].Recorded = false;
}

}  // namespace

void SettleClaims(ExfatVolume* volume, std::uint32_t dirCluster, const std::string& folder,
                  std::vector<DeletedSet>* sets, const std::vector<std::string>& names) {
  Claims& c = volume->Claims;
  // Every set of the folder is recorded before any is settled, so that two
  // of one folder find each other whichever comes first.
  for (std::size_t i = 0; i < sets->size(); ++i) {  // bound: the folder's deleted sets
    const DeletedSet& d = (*sets)[i];
    if (d.State == Recovery::kOverwritten || d.Runs.empty()) continue;
    const std::uint64_t key = ClaimKey(dirCluster, d.Entry);
    if (c.ByEntry.count(key) != 0 || c.Owners.size() >= kMaxClaimOwners) continue;
    const auto index = static_cast<std::uint32_t>(c.Owners.size());
    ClaimOwner owner;
    owner.Path = folder + (i < names.size() ? names[i] : NameText(d.Set.Name));
    c.Owners.push_back(std::move(owner));
    c.ByEntry.emplace(key, index);
    Claim(&c, index, d.Runs);
  }
  for (DeletedSet& d : *sets) {  // bound: the folder's deleted sets
    if (d.State == Recovery::kOverwritten || d.Runs.empty()) continue;
    auto it = c.ByEntry.find(ClaimKey(dirCluster, d.Entry));
    const ClaimOwner* owner = it == c.ByEntry.end() ? nullptr : &c.Owners[it->second];
    if (owner == nullptr || !owner->Recorded) {
      d.Note = kNotChecked;
    } else {
      d.Note = owner->Note;
      if (owner->Clashes > kNamedClashes)
        d.Note += "; and by " + std::to_string(owner->Clashes - kNamedClashes) + " more deleted entries";
    }
    if (!d.Note.empty() && d.State == Recovery::kExact) d.State = Recovery::kGuess;
  }
}

std::vector<FolderEntry> ListFolder(ExfatVolume* volume, std::span<const std::uint8_t> dir, std::uint32_t dirCluster,
                                    const std::string& folder) {
  std::vector<FolderEntry> out;
  for (EntrySet& set : LiveSets(dir)) {  // bound: the directory's live sets
    FolderEntry e;
    e.Item = ItemOf(set);
    e.Set = std::move(set);
    out.push_back(std::move(e));
  }
  const std::size_t live = out.size();
  std::vector<DeletedSet> gone = ListDeletedSets(volume, dir);
  for (const DeletedSet& d : gone) {  // bound: the directory's deleted sets
    FolderEntry e;
    e.Set = d.Set;
    e.Deleted = true;
    e.Item = ItemOf(d.Set);
    e.Item.State = d.State;
    out.push_back(std::move(e));
  }
  // Linked for the naming only; the vector owns the items.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].Item.Next = &out[i + 1].Item;  // bound: the entries
  if (!out.empty()) SuffixClashingDeleted(&out[0].Item, NameMatch::kExact);
  for (FolderEntry& e : out) e.Item.Next = nullptr;  // bound: the entries
  std::vector<std::string> names;
  for (std::size_t i = live; i < out.size(); ++i) names.push_back(out[i].Item.Name);  // bound: the deleted sets
  SettleClaims(volume, dirCluster, folder, &gone, names);
  for (std::size_t i = 0; i < gone.size(); ++i) {  // bound: the deleted sets
    out[live + i].Item.State = gone[i].State;
    out[live + i].Item.StateNote = gone[i].Note;
  }
  return out;
}

const FolderEntry* MatchEntry(const ExfatVolume* volume, const std::vector<FolderEntry>& entries,
                              std::string_view name) {
  for (const FolderEntry& e : entries)  // bound: the entries
    if (e.Item.Name == name || RealNameOf(e.Item) == name) return &e;
  std::u16string wanted, units;
  if (!Utf8ToUnits(name, &wanted)) return nullptr;
  for (const FolderEntry& e : entries)  // bound: the entries
    if (Utf8ToUnits(e.Item.Name, &units) && SameName(volume, units, wanted)) return &e;
  return nullptr;
}

std::unique_ptr<std::uint8_t[]> ReadDeletedDirectory(ExfatVolume* volume, const Stream& data, std::uint64_t* bytes) {
  if (data.DataLength == 0 || data.DataLength > kMaxDirectoryBytes) return nullptr;
  RecoveredFile r = MapDeletedFile(volume, data);
  if (r.state == Recovery::kOverwritten || r.map.readable != r.map.size) return nullptr;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(r.map.size)]);
  if (!buffer) return nullptr;
  std::vector<std::uint8_t> scratch;
  if (ReadMapped(volume, r.map, 0, buffer.get(), static_cast<std::size_t>(r.map.size), scratch) !=
      static_cast<std::int64_t>(r.map.size))
    return nullptr;
  *bytes = r.map.size;
  return buffer;
}

std::unique_ptr<std::uint8_t[]> ReadAnyDirectory(ExfatVolume* volume, const Stream& data, bool deleted,
                                                 std::uint64_t* bytes, std::string* damage) {
  if (damage != nullptr) damage->clear();
  return deleted ? ReadDeletedDirectory(volume, data, bytes) : ReadDirectory(volume, &data, bytes, damage);
}

bool FindPathWithDeleted(ExfatVolume* volume, std::string_view path, Target* target, bool* deleted,
                         std::string* listed, std::uint32_t* dirCluster) {
  struct Step {
    EntrySet set;
    bool deleted;
    std::string name;  // as listed
  };
  std::vector<Step> way;
  auto folderText = [&way] {
    std::string text = "\\";
    for (const Step& s : way) text += s.name + "\\";  // bound: the steps
    return text;
  };
  std::size_t start = 0;
  // Bound: one component per "\" of the path; start moves forward each time.
  while (start <= path.size()) {
    std::size_t stop = path.find('\\', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    start = stop + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!way.empty()) way.pop_back();
      continue;
    }
    if (!way.empty() && (way.back().set.Attributes & kAttrDirectory) == 0) return false;
    std::unique_ptr<std::uint8_t[]> owned;
    std::span<const std::uint8_t> dir;
    std::uint32_t cluster = volume->RootCluster;
    if (way.empty()) {
      dir = {volume->Root.get(), static_cast<std::size_t>(volume->RootBytes)};
    } else {
      std::uint64_t bytes = 0;
      owned = ReadAnyDirectory(volume, way.back().set.Data, way.back().deleted, &bytes);
      if (owned == nullptr) return false;
      dir = {owned.get(), static_cast<std::size_t>(bytes)};
      cluster = way.back().set.Data.FirstCluster;
    }
    // A live name equal byte for byte is what the listing's lookup finds
    // first whatever else the folder holds (a live entry keeps its name):
    // the deleted sets are read only when there is none.
    bool live = false;
    for (EntrySet& set : LiveSets(dir)) {  // bound: the directory's live sets
      if (NameText(set.Name) != name) continue;
      way.push_back({std::move(set), false, std::string(name)});
      live = true;
      break;
    }
    if (live) continue;
    const std::vector<FolderEntry> entries = ListFolder(volume, dir, cluster, folderText());
    const FolderEntry* hit = MatchEntry(volume, entries, name);
    if (hit == nullptr) return false;
    way.push_back({hit->Set, hit->Deleted, hit->Item.Name});
  }
  *deleted = false;
  for (const Step& s : way) *deleted = *deleted || s.deleted;
  target->Root = way.empty();
  if (!way.empty()) target->Set = std::move(way.back().set);
  if (listed != nullptr) {
    *listed = folderText();
    if (listed->size() > 1) listed->pop_back();
  }
  if (dirCluster != nullptr) *dirCluster = way.empty() ? volume->RootCluster : target->Set.Data.FirstCluster;
  return true;
}

}  // namespace exfat
