// Which deleted entries claim which clusters, as the listings have met them.
//
// A deleted file's clusters are taken by rule from the free ones (fat/
// Deleted.h); two deleted entries whose rules take one cluster cannot both
// be right, and the FAT cannot say which is. The reader keeps, per volume,
// the clusters each deleted entry it has listed takes, so that such a pair
// is told: both are a guess, and each names the other.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fat/FileRuns.h"

namespace fat {

// A deleted entry by where it stands: the first cluster of its directory
// (0 for the root) and its index there, which no listing changes.
struct ClaimKey {
  std::uint32_t folder = 0;
  std::uint32_t index = 0;
  friend bool operator==(const ClaimKey&, const ClaimKey&) = default;
};

// Another entry's share of one entry's clusters.
struct SharedClusters {
  ClaimKey key;           // the other entry
  std::string path;       // the other entry, as it was listed ("\OLD\B.TXT")
  bool folder = false;    // the other entry is a deleted folder
  std::uint32_t first = 0;  // the lowest and highest cluster both take
  std::uint32_t last = 0;
};

// The words of a StateNote for what others share: "its clusters from 120 to
// 127 are claimed by the deleted entry \\OLD\\B.TXT too" ("cluster 120 is"
// for one), one clause per entry, at most kMaxTold of them and then "and by
// more entries", joined by "; ".
inline constexpr std::size_t kMaxTold = 4;
std::string SharedText(const std::vector<SharedClusters>& shared);

// Cluster ranges and the entries that claim them. Bound: once the record
// holds capacity ranges (or owners), it records no more owners (Add is
// false); a volume's record is made with kMaxClaims, about two megabytes.
// A query meets at most kMaxTold + 1 other owners per range and costs a few
// steps of a tree over the ranges for each, so that ranges laid over each
// other in any number (a hostile directory) cost no more than apart ones.
inline constexpr std::size_t kMaxClaims = 65536;

class ClaimRecord {
 public:
  explicit ClaimRecord(std::size_t capacity = kMaxClaims) : capacity_(capacity) {}

  // Records that the entry key (listed as path) takes the clusters of runs.
  // False, and nothing recorded, when the record is full or holds key.
  bool Add(const ClaimKey& key, const std::string& path, bool folder, const std::vector<Run>& runs);

  // The recorded owners other than self that take clusters of runs, in the
  // order recorded: at most kMaxTold + 1 of them (more is not told).
  std::vector<SharedClusters> Shared(const ClaimKey& self, const std::vector<Run>& runs) const;

  // Whether the entries of folder were recorded (a folder listed again is
  // not recorded twice).
  bool HasFolder(std::uint32_t folder) const { return folders_.count(folder) != 0; }
  void MarkFolder(std::uint32_t folder) { folders_.insert(folder); }

  // A clash met with an owner of an earlier listing, kept with that owner so
  // that it is told when the owner is listed again, even where the entry it
  // clashed with could not be recorded. False when key is not recorded.
  bool Remember(const ClaimKey& key, const SharedClusters& other);
  // What Remember kept for key.
  std::vector<SharedClusters> Remembered(const ClaimKey& key) const;

 private:
  struct Owner {
    ClaimKey key;
    std::string path;
    bool folder = false;
    std::vector<SharedClusters> remembered;  // at most kMaxTold
  };
  struct Claim {
    std::uint64_t first = 0;
    std::uint64_t end = 0;  // one past the last cluster
    std::uint32_t owner = 0;
  };
  int OwnerOf(const ClaimKey& key) const;
  void Index() const;  // sorts the claims and builds the tree when new ones came

  std::size_t capacity_;
  std::vector<Owner> owners_;
  std::map<std::uint64_t, std::uint32_t> ownerByKey_;  // folder << 32 | index
  std::set<std::uint32_t> folders_;
  // The claims by first cluster, and over them a tree of the largest end in
  // each span (leaves from tree_[width_]); rebuilt when claims were added.
  mutable std::vector<Claim> claims_;
  mutable std::vector<std::uint64_t> tree_;
  mutable std::size_t width_ = 0;
  mutable bool indexed_ = true;
};

}  // namespace fat
