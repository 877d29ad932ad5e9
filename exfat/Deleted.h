// Deleted entry sets of an exFAT directory, and the bytes of a deleted file.
//
// Deleting a file clears the in-use bit (bit 7) of every entry of its set,
// so the file entry reads 0x05, the stream extension 0x40 and the names
// 0x41; the rest of the set stays, whole name, first cluster, lengths and
// NoFatChain flag included, and so does the set checksum, which was made with
// the bits set. Its clusters are marked free in the allocation bitmap, and
// its FAT entries are cleared by some drivers and left by others. A file
// kept without the FAT (NoFatChain) comes back exactly from its first
// cluster and length. A file along the FAT is a guess: its chain is taken
// where the FAT still holds it whole through free clusters, else from the
// first cluster on, the clusters the bitmap marks free, passing over those in
// use (another file's). Clusters the bitmap marks in use again mean the file
// is (partly) another's now.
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
};

// Decodes the deleted set whose file entry (0x05) is entry k of dir: with
// the in-use bits put back, it must pass every check of DecodeSet, set
// checksum included. Returns the entries it takes, or 0.
std::size_t DecodeDeletedSet(std::span<const std::uint8_t> dir, std::size_t k, EntrySet* out);

// The deleted sets of dir in directory order, up to the end mark; the states
// from the bitmap (and the FAT for chained files).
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

// FindPath with deleted directories on the way: a component not found among
// the live sets is looked up among the deleted ones (through the up-case
// table; directories that can be read, and in the last place files too).
// *deleted says whether a deleted set was passed or is the target.
bool FindPathWithDeleted(ExfatVolume* volume, std::string_view path, Target* target, bool* deleted);

// A directory's entries by its set, live or deleted; a live one as far as it
// can be read, with *damage (may be null) as ReadDirectory gives it.
std::unique_ptr<std::uint8_t[]> ReadAnyDirectory(ExfatVolume* volume, const Stream& data, bool deleted,
                                                 std::uint64_t* bytes, std::string* damage = nullptr);

}  // namespace exfat
