// Deleted entries of a FAT directory, and the bytes of a deleted file.
//
// Deleting a file marks its short entry and its long-name pieces with 0xE5 in
// their first byte and frees its chain in the FAT (every entry set to 0).
// What is left: the short name without its first byte, the pieces of the long
// name without their sequence numbers but with their checksum, the attribute
// byte, the first cluster and the size. The chain is gone, so the clusters
// are taken by rule: from the first cluster, as many clusters as the size
// needs, passing over those the FAT marks in use (they belong to other files).
// A file written in one piece comes back whole when none of its clusters was
// reused; one that was fragmented comes back wrong without a way to tell.
//
// What each state promises on FAT:
// - exact: the file needs at most one cluster (or none), that cluster is free
//   in the FAT, and no other deleted entry the reader has listed (the same
//   folder, and the folders listed before) claims it. Its bytes are the
//   cluster's: what the file held unless a later file, itself deleted and
//   never listed, was written there.
// - guess: the clusters were taken by rule from the free ones. Every file of
//   two clusters or more is one (the chain that said which clusters were the
//   file's is gone, whatever their order), and so is a file that another
//   deleted entry shares a cluster with (its StateNote names that entry).
// - overwritten: the first cluster is in use again, or the free clusters end
//   before the size: what is read is another file's, or there is nothing.
// A deleted folder is exact when its first cluster is free and its "." entry
// still names that cluster: the cluster tells by itself that it is the
// folder's.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/Claims.h"
#include "fat/FatVolume.h"
#include "fat/FileRuns.h"
#include "volume/RecoveryWord.h"

namespace fat {

// The character that stands for the lost first byte of a deleted short name.
inline constexpr char kLostFirstByte = '_';

struct DeletedEntry {
  // Its long name when the deleted pieces right before it carry a checksum
  // that one first byte of the short name fits (a byte a short name may
  // begin with); else its short name, ShortName.
  std::string Name;
  std::string RealName;  // empty, as for every FAT entry, until a listing gives it another Name
  // The short name in its 8.3 form ("README.TXT"), its first byte as the
  // long name's checksum gives it, or '_' where it is lost ("_EADME.TXT").
  std::string ShortName;
  std::uint32_t Index = 0;  // the entry's index in its directory
  std::uint8_t Attributes = 0;
  std::uint32_t FirstCluster = 0;
  std::uint32_t Size = 0;
  std::uint16_t WriteTime = 0;
  std::uint16_t WriteDate = 0;
  // Files: as MapDeletedFile tells it, until SettleClaims weighs the
  // entries that share its clusters. Directories: exact when the first
  // cluster is free and still holds the directory (its "." entry names it),
  // overwritten otherwise.
  Recovery State = Recovery::kOverwritten;
  // The clusters the entry claims, as one run: a file's from the first
  // cluster MapDeletedFile takes to the last, an exact folder's first
  // cluster. A file's rule takes every free cluster of that range, and two
  // rules meet only on free clusters, so two such ranges overlap exactly
  // when the rules take a cluster in common; one run per entry keeps a
  // listing of any volume small. Empty when the entry takes none.
  std::vector<Run> Runs;
  std::string StateNote;  // SettleClaims: the entries it shares clusters with
};

// The deleted entries of the directory entries dir (whole 32-byte entries),
// in directory order, up to the end mark (an entry whose first byte is 0).
// Volume labels, long-name pieces and deleted "." and ".." entries are not
// listed. The volume's FAT tells the states, before SettleClaims weighs
// the entries against each other; a deleted directory's first cluster is
// read to check it.
std::vector<DeletedEntry> ListDeletedEntries(FatVolume* volume, std::span<const std::uint8_t> dir);

// Weighs the deleted entries of one folder (entries, as ListDeletedEntries
// gave them, each Name as the listing shows it) against each other and
// against the entries of the folders listed before (record, may be null):
// an entry that shares a cluster with another becomes a guess (when it was
// exact; a folder keeps its state, which its own cluster proves) and its
// StateNote names the other by its path (folderPath, "\" or "\DOCS\",
// and the other's listed name). The folder's entries are then recorded
// (once per folder; folder is its first cluster, 0 for the root), and an
// entry of an earlier listing met here keeps the clash, so that it is a
// guess when it is listed again.
void SettleClaims(ClaimRecord* record, std::uint32_t folder, std::string_view folderPath,
                  std::vector<DeletedEntry>& entries);

// The first deleted directory of dir whose name (as ListDeletedEntries gives
// it, ASCII letters in either case) equals name and whose state is exact: its
// first cluster, or 0.
std::uint32_t SearchDeletedDirectory(FatVolume* volume, std::span<const std::uint8_t> dir, std::string_view name);

struct RecoveredFile {
  FileMap map;
  Recovery state = Recovery::kOverwritten;
};

// The clusters of a deleted file of size bytes from firstCluster: the first
// cluster and then the next clusters the FAT marks free, passing over those
// in use, until the size is covered or the volume ends. Exact when the size
// needs one cluster (free); a guess when it needs more, whether any was
// passed over or not; overwritten when the first cluster is in use (nothing
// is readable then) or the free clusters end before the size (the clusters
// found are readable). A size of 0 is exact. Other deleted entries are not
// looked at here (SettleClaims).
RecoveredFile MapDeletedFile(const FatVolume* volume, std::uint32_t firstCluster, std::uint64_t size);

// The clusters in use that MapDeletedFile passes over at most: a walk that
// meets more stops there as if the volume ended (overwritten), so that a
// listing of many deleted files on a full volume of millions of clusters
// stays quick.
inline constexpr std::uint64_t kMaxPassedOver = 65536;

// The entries of a deleted directory into a new buffer of *blocks clusters:
// its first cluster, and while no end mark has come, the next free clusters
// as MapDeletedFile takes them, up to kMaxDirectoryBytes. Null when the first
// cluster is in use, does not hold the directory (no "." entry naming it) or
// cannot be read.
std::unique_ptr<std::uint8_t[]> ReadDeletedDirectory(FatVolume* volume, std::uint32_t firstCluster,
                                                     std::uint32_t* blocks);

// A directory by its first cluster, live or deleted: a cluster the FAT marks
// free is a deleted directory (ReadDeletedDirectory), every other is read
// along its chain (ReadChain; cluster 0 is the fixed root).
std::unique_ptr<std::uint8_t[]> ReadAnyDirectory(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);

// Where a path relative to the root leads when deleted directories may be on
// the way, each component matched against the entries' own names (the
// reader's lookup goes by the names its listings show instead, "~2" names
// included: FatVolumeReader.cpp) ("DOCS\OLD\", "\DOCS\OLD" alike; "." and ".." taken by the text,
// never above the root): the root, or the first cluster of the directory it
// names, and whether a deleted one was passed. Every component is looked up
// among the live directories first, then among the deleted ones. False when
// a component is found in neither or a directory on the way cannot be read.
struct DeletedPath {
  bool Root = true;
  std::uint32_t Cluster = 0;
  bool Deleted = false;
};
bool FindPathWithDeleted(FatVolume* volume, std::string_view path, DeletedPath* out);

}  // namespace fat
