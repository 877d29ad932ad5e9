// An open FAT volume: the record the raw FAT reader works on.
//
// The reader opens a volume raw, decodes its boot sector, reads the first FAT
// in large blocks as chains need them, reads directories run by run and
// decodes their 32-byte entries itself, long names included. It never writes
// to a volume.
//
// Damage on the volume is a result, never a crash: a boot sector that makes
// no sense fails the open (nothing else does), a directory entry that makes
// no sense is passed over, and on a failing disk what can still be read is
// kept: a FAT sector FAT #1 cannot give is taken from another copy, a
// directory keeps the entries of its readable sectors and of its clusters
// before a loop or a break, a file its bytes before a bad sector; what was
// lost is named beside it.
//
// Everything here is decided once, at open (fat/BootSector.h), and only read
// afterwards. The operations are declared beside the code that implements
// them: BootSector.h, FatTable.h, Chain.h, DirEntry.h, PathLookup.h and
// VolumeAccess.h; FatReader.h includes them all.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"

// The entry width of the FAT. FAT12 and FAT16 keep the root directory in a
// fixed region after the FATs; FAT32 keeps it in a cluster chain.
enum class FatType : std::uint8_t { Fat12, Fat16, Fat32 };

// The free count of a volume, made in steps when something shows it
// (fat/FatTable.h): the entries counted so far.
struct FreeCountState {
  std::uint64_t Next = 0;  // the next entry to count
  std::uint64_t Zero = 0;  // zero entries among those counted
  bool Done = false;       // FreeMb holds the count
};

// Where the kept FAT blocks lie in FatVolume::Fat. A FAT that fits the cache
// keeps block b in slot b and never gives one up; a larger one fills its
// slots in turn and then gives up the block kept longest (first in, first
// out), and the free count reads the blocks it finds not kept into Stream
// without keeping them.
struct FatBlockCache {
  bool bounded = false;                 // the FAT is larger than the cache
  std::vector<std::uint16_t> slotOf;    // bounded: per block, its slot while it is kept
  std::vector<std::uint32_t> blockIn;   // bounded: per slot, the block it holds
  std::uint32_t capacity = 0;           // blocks the room holds
  std::uint32_t used = 0;               // bounded: slots taken so far
  std::uint32_t next = 0;               // bounded, all slots taken: the slot given up next
  std::unique_ptr<std::uint8_t[]> stream;  // bounded: one block for the free count
};

// What a failing disk took from the FAT, learnt as its blocks are read
// (fat/FatTable.h). A sector of FAT #1 that cannot be read is taken from the
// next copy that gives it; what no copy gives is unknown. Only the record's
// cache and this change after the open.
struct FatDamage {
  // FAT sectors (counted from the FAT's first) that no copy gives, with the
  // code of FAT #1's failure: the entries in them are unknown.
  std::map<std::uint32_t, std::uint32_t> unknown;
  // Sectors of the other copies read for one entry each (an entry of FAT #1
  // that names no cluster), by copy << 32 | FAT sector; empty when the
  // sector could not be read.
  std::map<std::uint64_t, std::vector<std::uint8_t>> others;
  // What was met, in order, each told once (FAT #1 sectors taken from
  // another copy, sectors no copy gives, entries mended from another copy).
  std::vector<std::string> notes;
  std::size_t told = 0;                // notes handed out so far (TakeFatNotes)
  std::set<std::uint64_t> named;       // FAT #1 sectors and mended entries already told of
};

struct FatVolume {
  char Letter = 0;
  std::uint32_t FatStart = 0;          // first sector of the first FAT (= ReservedSectors)
  std::uint32_t BytesPerSector = 0;    // as the system reports it for the drive
  platform::Handle Handle = nullptr;   // the raw volume, owned
  std::uint8_t SectorsPerCluster = 0;
  std::uint32_t ClusterBytes = 0;      // SectorsPerCluster * BytesPerSector
  std::uint32_t SectorsPerFat = 0;
  // The first FAT, read on demand (fat/FatTable.h) in blocks (what FAT #1
  // cannot give taken from the other copies), kept in a
  // bounded cache: room for the whole FAT, or for kMaxFatCacheBytes of it when
  // it is larger; FatBlocks holds each block's state and FatCache where a
  // kept block lies. Only the cache changes, so the record stays read-only to
  // its users.
  std::unique_ptr<std::uint8_t[]> Fat;
  std::uint32_t FatBytes = 0;          // SectorsPerFat * BytesPerSector
  mutable std::vector<std::uint8_t> FatBlocks;
  mutable FatBlockCache FatCache;
  mutable FatDamage Damage;
  std::uint16_t FatCount = 0;
  std::uint16_t ReservedSectors = 0;
  std::int32_t SectorShift = 0;        // log2(BytesPerSector)
  std::uint32_t RootCluster = 0;       // FAT32; 0 with a fixed root
  std::uint32_t RootClusters = 0;      // ClusterBytes-sized blocks in Root
  std::unique_ptr<std::uint8_t[]> Root;  // the root directory; null when none of it could be read
  // What of the root could not be read (bad sectors, a chain that breaks or
  // loops), beside the entries Root holds; when Root is null, why (as
  // fat::DirectoryRead gives them).
  std::string RootDamage;
  std::string RootError;
  double FreeMb = 0;                   // when FreeCount.Done; 0 before
  FreeCountState FreeCount;
  FatType Type = FatType::Fat16;
  std::uint32_t RootSector = 0;        // fixed root: first sector of the root region; 0 on FAT32
  std::uint32_t RootEntries = 0;       // fixed root: entries of the root region; 0 on FAT32
  // First sector of the data region (cluster 2): after the FATs, and with a
  // fixed root after its whole sectors as well.
  std::uint32_t DataStart = 0;
  // From the boot sector's total sector count (16-bit field at offset 19, or
  // the 32-bit one at 32 when that is 0). Chains never leave the volume: a
  // cluster is valid when 2 <= cluster < ClusterCount + 2 and it has an entry
  // in the FAT copy. A record not made by OpenFatVolume must set ClusterCount
  // (and DataStart) for chains to be followed and read.
  std::uint32_t TotalSectors = 0;
  std::uint32_t ClusterCount = 0;      // data clusters of the volume

  FatVolume() = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  ~FatVolume() { platform::CloseHandle(Handle); }
};

// FAT12 and FAT16: 12- or 16-bit entries and a fixed root region.
inline bool HasFixedRoot(const FatVolume& volume) { return volume.Type != FatType::Fat32; }
