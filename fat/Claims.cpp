// The record of the clusters deleted entries claim.
#include "fat/Claims.h"

#include <algorithm>

namespace fat {

namespace {

void Merge(std::vector<SharedClusters>& into, const SharedClusters& s) {
  for (SharedClusters& have : into) {  // bound: the entries met, a few
    if (!(have.key == s.key)) continue;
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
  if (shared.size() > kMaxTold) text += "; and by more entries";
  return text;
}

int ClaimRecord::OwnerOf(const ClaimKey& key) const {
  auto it = ownerByKey_.find(std::uint64_t{key.folder} << 32 | key.index);
  return it == ownerByKey_.end() ? -1 : static_cast<int>(it->second);
}

bool ClaimRecord::Add(const ClaimKey& key, const std::string& path, bool folder, const std::vector<Run>& runs) {
  if (claims_.size() + runs.size() > capacity_ || owners_.size() >= capacity_ || OwnerOf(key) >= 0) return false;
  const auto owner = static_cast<std::uint32_t>(owners_.size());
  owners_.push_back({key, path, folder, {}});
  ownerByKey_[std::uint64_t{key.folder} << 32 | key.index] = owner;
  for (const Run& r : runs) {  // bound: the runs
    if (r.count == 0) continue;
    claims_.push_back({r.first, std::uint64_t{r.first} + r.count, owner});
    indexed_ = false;
  }
  return true;
}

void ClaimRecord::Index() const {
  if (indexed_) return;
  std::sort(claims_.begin(), claims_.end(), [](const Claim& a, const Claim& b) { return a.first < b.first; });
  width_ = 1;
  while (width_ < claims_.size()) width_ *= 2;  // bound: doubles up to the claims
  tree_.assign(2 * width_, 0);
  for (std::size_t i = 0; i < claims_.size(); ++i) tree_[width_ + i] = claims_[i].end;  // bound: the claims
  for (std::size_t i = width_ - 1; i > 0; --i) tree_[i] = std::max(tree_[2 * i], tree_[2 * i + 1]);  // bound: the tree
  indexed_ = true;
}

std::vector<SharedClusters> ClaimRecord::Shared(const ClaimKey& self, const std::vector<Run>& runs) const {
  std::vector<SharedClusters> out;
  if (claims_.empty()) return out;
  Index();
  for (const Run& r : runs) {  // bound: the runs
    if (r.count == 0) continue;
    const std::uint64_t a = r.first;
    const std::uint64_t b = a + r.count;
    // The claims that begin before b are those before `below`; of them, the
    // ones that end after a overlap. Each is found from the right by the
    // tree in log steps. Bound: kMaxTold + 1 others, and self once.
    std::size_t below = static_cast<std::size_t>(
        std::lower_bound(claims_.begin(), claims_.end(), b, [](const Claim& c, std::uint64_t v) { return c.first < v; }) -
        claims_.begin());
    while (below > 0 && out.size() <= kMaxTold) {
      // The rightmost leaf before `below` whose end passes a: climb from the
      // leaf below-1 to a left part that holds one, then down its right side.
      std::size_t node = width_ + below - 1;
      if (tree_[node] <= a) {
        // Bound: the tree's height up, then its height down.
        while (true) {
          if (node == 1) {
            node = 0;
            break;
          }
          if ((node & 1) == 1 && tree_[node - 1] > a) {
            node -= 1;
            break;
          }
          node /= 2;
        }
        if (node == 0) break;
        while (node < width_) node = tree_[2 * node + 1] > a ? 2 * node + 1 : 2 * node;  // bound: the height
      }
      const std::size_t at = node - width_;
      below = at;
      const Claim& c = claims_[at];
      const Owner& owner = owners_[c.owner];
      if (owner.key == self) continue;
      SharedClusters s;
      s.key = owner.key;
      s.path = owner.path;
      s.folder = owner.folder;
      s.first = static_cast<std::uint32_t>(std::max(a, c.first));
      s.last = static_cast<std::uint32_t>(std::min(b, c.end) - 1);
      Merge(out, s);
    }
  }
  // In the order recorded.
  std::sort(out.begin(), out.end(),
            [this](const SharedClusters& x, const SharedClusters& y) { return OwnerOf(x.key) < OwnerOf(y.key); });
  return out;
}

bool ClaimRecord::Remember(const ClaimKey& key, const SharedClusters& other) {
  const int o = OwnerOf(key);
  if (o < 0) return false;
  std::vector<SharedClusters>& kept = owners_[static_cast<std::size_t>(o)].remembered;
  const bool known = std::any_of(kept.begin(), kept.end(), [&](const SharedClusters& s) { return s.key == other.key; });
  if (known || kept.size() < kMaxTold) Merge(kept, other);
  return true;
}

std::vector<SharedClusters> ClaimRecord::Remembered(const ClaimKey& key) const {
  const int o = OwnerOf(key);
  return o < 0 ? std::vector<SharedClusters>{} : owners_[static_cast<std::size_t>(o)].remembered;
}

}  // namespace fat
