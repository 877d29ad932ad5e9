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
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/FatVolume.h"
#include "fat/FileRuns.h"
#include "volume/RecoveryWord.h"

namespace fat {

// The character that stands for the lost first byte of a deleted short name.
inline constexpr char kLostFirstByte = '_';

struct DeletedEntry {
  // Its long name when the deleted pieces before it still carry the checksum
  // of the short entry (with the first byte the long name gives it); else
  // its short name in its 8.3 form with '_' for the first byte ("_EADME.TXT").
  std::string Name;
  std::string RealName;  // empty, as for every FAT entry
  std::uint8_t Attributes = 0;
  std::uint32_t FirstCluster = 0;
  std::uint32_t Size = 0;
  std::uint16_t WriteTime = 0;
  std::uint16_t WriteDate = 0;
  // Files: as MapDeletedFile tells it. Directories: exact when the first
  // cluster is free and still holds the directory (its "." entry names it),
  // overwritten otherwise.
  Recovery State = Recovery::kOverwritten;
};

// The deleted entries of the directory entries dir (whole 32-byte entries),
// in directory order, up to the end mark (an entry whose first byte is 0).
// Volume labels, long-name pieces and deleted "." and ".." entries are not
// listed. The volume's FAT tells the states; a deleted directory's first
// cluster is read to check it.
std::vector<DeletedEntry> ListDeletedEntries(FatVolume* volume, std::span<const std::uint8_t> dir);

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
// in use, until the size is covered or the volume ends. Exact when no cluster
// was passed over; a guess when some were; overwritten when the first cluster
// is in use (nothing is readable then) or the free clusters end before the
// size (the clusters found are readable). A size of 0 is exact.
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
// the way ("DOCS\OLD\", "\DOCS\OLD" alike; "." and ".." taken by the text,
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
