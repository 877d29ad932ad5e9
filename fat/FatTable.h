// The first FAT of an open volume, read on demand: entry widths, the range of
// valid cluster numbers and the end marks, shared by the chain walk and the
// free count.
//
// On a failing disk a block is read around its bad sectors (ReadAround): the
// sectors of FAT #1 that cannot be read are taken from the same sectors of
// FAT #2 (and of further copies, as many as the boot sector counts), and an
// entry of FAT #1 that names no cluster is replaced by another copy's entry
// that does. What no copy gives is unknown: such an entry reads as 0, and
// EntryUnknown tells it from a free one. What was met is kept as notes
// (TakeFatNotes), each told once per volume; no box is shown.
#pragma once

#include <cstdint>
#include <string>

#include "fat/FatVolume.h"

// The FAT is read in blocks of this many bytes, counted from its first byte
// (the last block may be shorter), each when an entry in it is first needed
// and at most once per volume: a listing reads the few blocks its chains
// touch, not a FAT of up to 1 GiB.
inline constexpr std::uint32_t kFatBlockBytes = 256 * 1024;
// The most FAT bytes kept in memory, whatever the volume: a FAT of up to
// this size is kept whole once read (each block read once); of a larger one
// (up to 1 GiB on FAT32) the blocks read last are kept, and the free count
// streams over the others.
inline constexpr std::uint32_t kMaxFatCacheBytes = 64u << 20;

// Prepares the FAT for reading on demand: room for all of it, or for
// kMaxFatCacheBytes of it, in Fat (not touched until a block is read),
// FatBytes, the block states and the cache. Nothing is read. 1 on success; 0
// when the FAT is empty, larger than kMaxFatBytes, does not end on the
// device, or the room cannot be had.
std::int32_t LoadFat(FatVolume* volume);
// Free space in MB: the free clusters 2 .. ClusterCount + 1 (those with an
// entry in the FAT) times ClusterBytes. Completes
// the count (the steps already made stand) and keeps it in FreeMb: the count
// is made once per volume. The entries of a block that cannot be read count
// as used.
double CountFreeMb(FatVolume* volume);
// One step of the free count: the entries of about one FAT block. True when
// the count is complete and FreeMb holds it.
bool CountFreeStep(FatVolume* volume);
inline bool FreeCounted(const FatVolume& volume) { return volume.FreeCount.Done; }
// Entry index of the FAT, zero-extended; 0 for an index outside the FAT and
// for one that no FAT copy gives (fat::EntryUnknown tells it from a free one). On FAT12 the 12-bit entry, with
// the marks 0xFF7 and up widened to 0xFFF7 and up, so that it reads as a
// 16-bit entry does (0xFFF8 and up end a chain).
std::uint32_t FatEntry(const FatVolume* volume, std::int32_t index);

namespace fat {

inline constexpr std::uint32_t kFirstDataCluster = 2;
inline constexpr std::uint32_t kEnd16 = 0xFFF8;      // 0xFFF8..0xFFFF end a 16-bit chain
inline constexpr std::uint32_t kEnd32 = 0x0FFFFFF8;  // and this or more any chain; no bits masked
inline constexpr std::uint32_t kBad12 = 0xFF7;       // FAT12 bad mark; 0xFF8..0xFFF end a chain
inline constexpr std::uint32_t kWiden12 = 0xF000;    // lifts the FAT12 marks to their 16-bit values

// States of a FAT block in FatVolume::FatBlocks.
inline constexpr std::uint8_t kBlockUnread = 0;
inline constexpr std::uint8_t kBlockRead = 1;     // read, its unknown sectors (if any) in FatDamage::unknown
inline constexpr std::uint8_t kBlockFailed = 2;   // the volume has no device to read it from; not tried again

// Entries the FAT holds: 1.5, 2 or 4 bytes each.
std::uint64_t FatEntryCount(const FatVolume* volume);

// One past the largest cluster number a chain may hold: the volume's last
// data cluster + 1, or the FAT's entry count when that is smaller.
std::uint64_t ClusterEnd(const FatVolume* volume);

// The entries the free count takes, first to end - 1: every entry of the FAT.
struct EntryRange {
  std::uint64_t first;
  std::uint64_t end;
};
EntryRange FreeCountRange(const FatVolume* volume);

inline bool IsEndOfChain(const FatVolume* volume, std::uint32_t entry) {
  return entry >= kEnd32 || (HasFixedRoot(*volume) && entry >= kEnd16);
}

// Reads FAT block block into the cache when it is not kept there, around its
// bad sectors (see above). False only when the volume has no device. Reading
// a block may give up another one: a pointer from KeptBlock holds until the
// next read.
bool ReadFatBlock(const FatVolume* volume, std::uint64_t block);
// The bytes of a block that is kept (FatBlocks[block] == kBlockRead).
const std::uint8_t* KeptBlock(const FatVolume* volume, std::uint64_t block);
inline bool FatBlockReady(const FatVolume* volume, std::uint64_t block) {
  return volume->FatBlocks[block] == kBlockRead || ReadFatBlock(volume, block);
}

// FatEntry for an index already known to lie inside the FAT.
std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index);

// The bad-cluster mark of the volume's width (widened on FAT12).
inline std::uint32_t BadMark(const FatVolume* volume) {
  return volume->Type == FatType::Fat32 ? 0x0FFFFFF7u : 0xFFF7u;
}

// Where an unknown entry lies: the FAT sector no copy gives (a sector of the
// volume) and the code of FAT #1's failure there.
struct UnknownEntry {
  std::uint64_t sector = 0;
  std::uint32_t code = 0;
};
// True when entry index lies (wholly or in part) in a FAT sector that no
// copy gives; *where (may be null) then tells which. False for an entry read
// and for one of a block not read yet.
bool EntryUnknown(const FatVolume* volume, std::uint64_t index, UnknownEntry* where = nullptr);
// "the FAT entry of cluster 700 is unknown: sector 37 of the volume cannot be
// read in any of the 2 FATs (Input/output error)", for the damage messages
// of a chain that meets it.
std::string UnknownEntryText(const FatVolume* volume, std::uint32_t cluster);
// A cluster the FAT marks free: entry 0 and known (an unknown entry is taken
// as used, so that no recovery reads a cluster that may be in use).
bool IsFreeCluster(const FatVolume* volume, std::uint32_t cluster);

// Appends the notes of FAT damage not told yet to *text ("; " between
// them) and counts them told. False when there was none.
bool TakeFatNotes(const FatVolume* volume, std::string* text);

}  // namespace fat
