// Deleted entry sets of an exFAT directory, and the bytes of a deleted file.
//
// Deleting a file clears the in-use bit (bit 7) of every entry of its set,
// so the file entry reads 0x05, the stream extension 0x40 and the names
// 0x41; the rest of the set stays, whole name, first cluster, lengths and
// NoFatChain flag included, and so does the set checksum, which was made with
// the bits set. Its clusters are marked free in the allocation bitmap, and
// its FAT entries are cleared by some drivers and left by others, so a FAT
// chain of a deleted file tells nothing for sure: a later file may have
// taken and freed those clusters, leaving its own links there.
//
// What each state promises on exFAT:
//  - exact: the file was kept without the FAT (NoFatChain), so its clusters
//    are known, contiguous from its first cluster for its length; the
//    allocation bitmap marks every one of them free; and no other deleted
//    entry the reader has seen (those of the folders listed so far, the same
//    folder's among them) claims any of them. Live files need no record of
//    their own: the bitmap marks their clusters in use. An empty file is
//    exact.
//  - guess: the bytes are read from clusters that may not be the file's: a
//    file along the FAT (its chain is taken where the FAT still holds it
//    whole through free clusters, else from the first cluster on through the
//    free ones, passing over those in use, and is a guess either way), or
//    clusters another deleted entry claims too (FileItem::StateNote names
//    it; both are a guess, and one found exact before the other was listed
//    is a guess from then on).
//  - overwritten: clusters the bitmap marks in use again (a contiguous file
//    with any of them in use, a chained one whose first cluster is), or
//    fewer free clusters than the length needs: the file is (partly)
//    another's now.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exfat/EntrySet.h"
#include "exfat/ExfatVolume.h"
#include "exfat/FileRuns.h"
#include "exfat/PathLookup.h"
#include "volume/FileItem.h"
#include "volume/RecoveryWord.h"

namespace exfat {

// The file entry, stream extension and name entry of a deleted set.
inline constexpr std::uint8_t kDeletedFileEntry = kFileEntry & ~kInUse;          // 0x05
inline constexpr std::uint8_t kDeletedStreamExtension = kStreamExtension & ~kInUse;  // 0x40
inline constexpr std::uint8_t kDeletedFileName = kFileName & ~kInUse;            // 0x41

struct DeletedSet {
  EntrySet Set;
  // Files: as MapDeletedFile tells it. Directories: the same for their
  // entries' clusters, where exact or guess means the directory can be read.
  Recovery State = Recovery::kOverwritten;
  std::size_t Entry = 0;   // the index of its file entry in the directory
  std::vector<Run> Runs;   // the clusters its bytes are read from; none when overwritten
  std::string Note;        // FileItem::StateNote, once SettleClaims has seen it
};

// Decodes the deleted set whose file entry (0x05) is entry k of dir: with
// the in-use bits put back, it must pass every check of DecodeSet, set
// checksum included. Returns the entries it takes, or 0.
std::size_t DecodeDeletedSet(std::span<const std::uint8_t> dir, std::size_t k, EntrySet* out);

// The deleted sets of dir in directory order, up to the end mark; the states
// from the bitmap (and the FAT for chained files), the other deleted entries
// not yet looked at (SettleClaims, ListFolder).
std::vector<DeletedSet> ListDeletedSets(ExfatVolume* volume, std::span<const std::uint8_t> dir);

struct RecoveredFile {
  FileMap map;
  Recovery state = Recovery::kOverwritten;
};

// The clusters of a deleted file's DataLength, as told above: exact for
// NoFatChain, a guess for a chained file; overwritten when a contiguous
// file's clusters are in use now (the map still reads them), when a chained
// file's first cluster is in use (nothing is readable) or its free clusters
// end before the length (those found are readable). Nothing is readable
// when the clusters do not lie in the heap or the bitmap cannot be read. An
// empty file is exact.
RecoveredFile MapDeletedFile(ExfatVolume* volume, const Stream& data);

// The clusters in use a chained file's walk passes over at most; one that
// meets more stops there, overwritten.
inline constexpr std::uint64_t kMaxPassedOver = 65536;

// Clusters among runs that the allocation bitmap marks in use; false when
// the bitmap cannot be read there (after the box of a failed read).
bool CountUsedClusters(ExfatVolume* volume, const std::vector<Run>& runs, std::uint64_t* used);

// A deleted directory read whole into a new buffer of *bytes bytes through
// MapDeletedFile; null when it is overwritten, empty, larger than
// kMaxDirectoryBytes or cannot be read.
std::unique_ptr<std::uint8_t[]> ReadDeletedDirectory(ExfatVolume* volume, const Stream& data, std::uint64_t* bytes);

// The record of claims (ExfatVolume::Claims) holds at most this many pieces
// of clusters and this many entries; an entry that finds it full is a guess,
// its clusters checked only against those recorded.
inline constexpr std::size_t kMaxClaimedPieces = std::size_t{1} << 18;
inline constexpr std::size_t kMaxClaimOwners = std::size_t{1} << 18;

// An entry's place on the volume: its directory's first cluster and the index
// of its file entry there. The same entry reached by any path is one claim.
inline std::uint64_t ClaimKey(std::uint32_t dirCluster, std::size_t entry) {
  return (std::uint64_t{dirCluster} << 32) | (entry & 0xFFFFFFFFu);
}

// Records the clusters of the deleted sets of the directory whose first
// cluster is dirCluster (names[i]: the name sets[i] is listed with; folder:
// the folder as listed, "\" or "\OLD\") in the volume's claims, and settles
// each set's state against every claim recorded so far: one whose clusters
// another deleted entry claims too is a guess, its Note naming the other
// entry ("clusters 120 to 127 are claimed by the deleted entry \OLD\B.TXT
// too"), and so is that other one from then on. An entry seen before keeps
// its first record. Overwritten sets claim nothing.
void SettleClaims(ExfatVolume* volume, std::uint32_t dirCluster, const std::string& folder,
                  std::vector<DeletedSet>* sets, const std::vector<std::string>& names);

// One entry of a folder as the listing with deleted entries gives it.
struct FolderEntry {
  EntrySet Set;
  bool Deleted = false;
  FileItem Item;  // ItemOf(Set) under the name it is listed with, its state and note
};

// The live sets of dir, then its deleted ones, each deleted one under a name
// of its own (SuffixClashingDeleted, names matched exactly: the lookup's
// first match is exact) and settled against the claims (SettleClaims).
std::vector<FolderEntry> ListFolder(ExfatVolume* volume, std::span<const std::uint8_t> dir, std::uint32_t dirCluster,
                                    const std::string& folder);

// The entry of entries a path component names: the first whose listed name
// (or own name) equals it byte for byte, else the first whose listed name
// equals it through the up-case table; null for none.
const FolderEntry* MatchEntry(const ExfatVolume* volume, const std::vector<FolderEntry>& entries,
                              std::string_view name);

// FindPath with deleted directories on the way: each component is looked up
// among the folder's entries as the listing with deleted entries gives them
// (ListFolder, MatchEntry; the deleted sets read only where no live name
// equals the component), so a deleted entry is found by the name it is
// listed with ("report~2.txt") and a live one wins for its own name. A
// deleted directory that cannot be read ends the walk. *deleted says whether
// a deleted set was passed or is the target; *listed (may be null) gets the
// target's path as listed: "\" for the root, "\Old folder\deeper" below it;
// *dirCluster (may be null) the first cluster of the target's entries when it
// is a folder.
bool FindPathWithDeleted(ExfatVolume* volume, std::string_view path, Target* target, bool* deleted,
                         std::string* listed = nullptr, std::uint32_t* dirCluster = nullptr);

// A directory's entries by its set, live or deleted; a live one as far as it
// can be read, with *damage (may be null) as ReadDirectory gives it.
std::unique_ptr<std::uint8_t[]> ReadAnyDirectory(ExfatVolume* volume, const Stream& data, bool deleted,
                                                 std::uint64_t* bytes, std::string* damage = nullptr);

}  // namespace exfat
