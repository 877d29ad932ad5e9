// The record of the clusters deleted entries claim.
#include "fat/Claims.h"

#include <algorithm>

namespace fat {

namespace {

// At most this many clashes are kept with one owner, and told in one note.
constexpr std::size_t kMaxTold = 4;

void Merge(std::vector<SharedClusters>& into, const SharedClusters& s) {
  for (SharedClusters& have : into) {  // bound: the entries met, a few
    if (have.path != s.path) continue;
    have.first = std::min(have.first, s.first);
    have.last = std::max(have.last, s.last);
    return;
  }
  into.push_back(s);
}

}  // namespace

std::string SharedText(const std::vector<SharedClusters>& shared) {
  std::string text;
  for (std::size_t i = 0; i < shared.size() && i < kMaxTold; ++i) {  // bound: kMaxTold clauses
    const SharedClusters& s = shared[i];
    if (!text.empty()) text += "; ";
    // "Its clusters": those of the range the entry takes, the free ones.
    if (s.first == s.last) {
      text += "cluster " + std::to_string(s.first) + " is";
    } else {
      text += "its clusters from " + std::to_string(s.first) + " to " + std::to_string(s.last) + " are";
    }
    text += std::string(" claimed by the deleted ") + (s.folder ? "folder " : "entry ") + s.path + " too";
  }
  if (shared.size() > kMaxTold) text += "; and by " + std::to_string(shared.size() - kMaxTold) + " more entries";
  return text;
}

int ClaimRecord::OwnerOf(const ClaimKey& key) const {
  auto it = ownerByKey_.find(std::uint64_t{key.folder} << 32 | key.index);
  return it == ownerByKey_.end() ? -1 : static_cast<int>(it->second);
}

void ClaimRecord::SplitAt(std::uint32_t at) {
  auto it = pieces_.upper_bound(at);
  if (it == pieces_.begin()) return;
  --it;
  if (it->first == at || it->second.end <= at) return;
  Piece tail{it->second.end, it->second.owners};
  it->second.end = at;
  pieces_.emplace(at, std::move(tail));
}

bool ClaimRecord::Add(const ClaimKey& key, const std::string& path, bool folder, const std::vector<Run>& runs) {
  if (pieces_.size() >= capacity_ || owners_.size() >= capacity_ || OwnerOf(key) >= 0) return false;
  const auto owner = static_cast<std::uint32_t>(owners_.size());
  owners_.push_back({key, path, folder, {}});
  ownerByKey_[std::uint64_t{key.folder} << 32 | key.index] = owner;
  for (const Run& r : runs) {  // bound: the runs
    if (r.count == 0) continue;
    const std::uint32_t a = r.first;
    const std::uint32_t b = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.first} + r.count, 0xFFFFFFFFu));
    SplitAt(a);
    SplitAt(b);
    std::uint32_t c = a;
    auto it = pieces_.lower_bound(a);
    // Bound: every pass moves c past a piece or a gap, up to b.
    while (c < b) {
      if (it == pieces_.end() || it->first > c) {
        const std::uint32_t gapEnd = it == pieces_.end() ? b : std::min(b, it->first);
        it = std::next(pieces_.emplace_hint(it, c, Piece{gapEnd, {owner}}));
        c = gapEnd;
      } else {
        if (it->second.owners.empty() || it->second.owners.back() != owner) it->second.owners.push_back(owner);
        c = it->second.end;
        ++it;
      }
    }
  }
  return true;
}

std::vector<SharedClusters> ClaimRecord::Shared(const ClaimKey& self, const std::vector<Run>& runs, bool skip,
                                                std::uint32_t skipFolder) const {
  std::map<std::uint32_t, SharedClusters> byOwner;
  for (const Run& r : runs) {  // bound: the runs
    if (r.count == 0) continue;
    const std::uint64_t a = r.first;
    const std::uint64_t b = a + r.count;
    auto it = pieces_.upper_bound(r.first);
    if (it != pieces_.begin() && std::prev(it)->second.end > a) --it;
    for (; it != pieces_.end() && it->first < b; ++it) {  // bound: the pieces within the run
      const std::uint64_t from = std::max<std::uint64_t>(a, it->first);
      const std::uint64_t to = std::min<std::uint64_t>(b, it->second.end);
      if (from >= to) continue;
      for (std::uint32_t o : it->second.owners) {  // bound: the owners of the piece
        const Owner& owner = owners_[o];
        if (owner.key == self || (skip && owner.key.folder == skipFolder)) continue;
        auto [at, fresh] = byOwner.try_emplace(o);
        SharedClusters& s = at->second;
        if (fresh) {
          s.key = owner.key;
          s.path = owner.path;
          s.folder = owner.folder;
          s.first = static_cast<std::uint32_t>(from);
          s.last = static_cast<std::uint32_t>(to - 1);
        }
        s.first = std::min<std::uint32_t>(s.first, static_cast<std::uint32_t>(from));
        s.last = std::max<std::uint32_t>(s.last, static_cast<std::uint32_t>(to - 1));
      }
    }
  }
  std::vector<SharedClusters> out;
  for (auto& [o, s] : byOwner) out.push_back(std::move(s));  // bound: the owners met
  return out;
}

bool ClaimRecord::HasFolder(std::uint32_t folder) const {
  return folders_.count(folder) != 0;
}

bool ClaimRecord::Remember(const ClaimKey& key, const SharedClusters& other) {
  const int o = OwnerOf(key);
  if (o < 0) return false;
  std::vector<SharedClusters>& kept = owners_[static_cast<std::size_t>(o)].remembered;
  if (kept.size() < kMaxTold || std::any_of(kept.begin(), kept.end(), [&](const auto& s) { return s.path == other.path; }))
    Merge(kept, other);
  return true;
}

std::vector<SharedClusters> ClaimRecord::Remembered(const ClaimKey& key) const {
  const int o = OwnerOf(key);
  return o < 0 ? std::vector<SharedClusters>{} : owners_[static_cast<std::size_t>(o)].remembered;
}

}  // namespace fat
