// An open FAT volume and the operations of the raw FAT reader.
//
// The reader opens a volume raw, decodes its boot sector, keeps a copy of the
// first FAT in memory, reads directories cluster by cluster and decodes their
// 32-byte entries itself, long names included. It never writes to a volume.
//
// Damage on the volume is a result, never a crash: a chain that cannot be
// followed gives a null buffer, a boot sector that makes no sense fails the
// open, a directory entry that makes no sense is passed over.
#pragma once

#include <cstdint>
#include <memory>

#include "fat/FileItem.h"
#include "platform/Platform.h"

struct FatVolume {
  char Letter = 0;
  std::int32_t FatStart = 0;           // first sector of the first FAT (= ReservedSectors)
  std::uint32_t BytesPerSector = 0;    // as the system reports it for the drive
  platform::Handle Handle = nullptr;   // the raw volume, owned
  std::uint8_t SectorsPerCluster = 0;
  std::uint32_t ClusterBytes = 0;      // SectorsPerCluster * BytesPerSector
  std::int32_t SectorsPerFat = 0;
  std::unique_ptr<std::uint8_t[]> Fat; // copy of the first FAT
  std::uint32_t FatBytes = 0;
  std::uint16_t FatCount = 0;
  std::uint16_t ReservedSectors = 0;
  std::int32_t SectorShift = 0;        // log2(BytesPerSector)
  std::uint32_t RootCluster = 0;       // FAT32; 0 on the 16-bit variant
  std::uint32_t RootClusters = 0;      // ClusterBytes-sized blocks in Root
  std::unique_ptr<std::uint8_t[]> Root;  // the root directory; null when it could not be read
  double FreeMb = 0;
  std::uint32_t Fat16 = 0;             // 1: 12- or 16-bit entries and a fixed root region; 0: FAT32
  std::int32_t RootSector = 0;         // 16-bit variant: first sector of the fixed root region
  std::int32_t RootEntries = 0;        // 16-bit variant: entries of the fixed root region
  std::uint32_t Fat12 = 0;             // 1 when the 16-bit variant has 12-bit entries (FAT12)
  // From the boot sector's total sector count (16-bit field at offset 19, or
  // the 32-bit one at 32 when that is 0). Chains never leave the volume: a
  // cluster is valid when 2 <= cluster < ClusterCount + 2 and it has an entry
  // in the FAT copy. A record not made by OpenFatVolume must set ClusterCount
  // for chains to be followed.
  std::uint32_t TotalSectors = 0;
  std::uint32_t ClusterCount = 0;      // data clusters of the volume

  FatVolume() = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  ~FatVolume() { platform::CloseHandle(Handle); }
};

// A directory holds at most 65,536 entries of 32 bytes, as FAT drivers limit
// it. A directory chain longer than that (only damage makes one) is read up to
// the whole clusters that hold these 2 MiB, and never less than one cluster.
inline constexpr std::uint32_t kMaxDirectoryEntries = 65536;
inline constexpr std::uint32_t kMaxDirectoryBytes = kMaxDirectoryEntries * 32;

// The largest FAT copy that is read: 2^28 entries of 32 bits, as many as FAT32
// cluster numbers (28 bits) can address.
inline constexpr std::uint32_t kMaxFatBytes = (1u << 28) * 4;

// Opens "\\.\X:" for the letter, decodes its boot sector, reads the FAT copy
// and the root directory and counts the free space. Null on failure: an open
// that fails shows "# Error at CreateFile: ", failed seeks and reads show their
// own boxes, and a boot sector that is not a FAT boot sector or whose geometry
// makes no sense fails without a message. A root that cannot be read still
// gives a volume, with Root null.
FatVolume* OpenFatVolume(char letter);
// Reads the first FAT into Fat and sets FatBytes. 1 on success, 0 on failure.
std::int32_t LoadFat(FatVolume* volume);
// Free space in MB: every zero entry of the FAT copy times ClusterBytes.
double CountFreeMb(const FatVolume* volume);

// Entry index of the FAT copy, zero-extended; 0 for an index outside the copy.
// On FAT12 the 12-bit entry, with the marks 0xFF7 and up widened to 0xFFF7 and
// up, so that it reads as a 16-bit entry does (0xFFF8 and up end a chain).
std::uint32_t FatEntry(const FatVolume* volume, std::int32_t index);
// First sector of a cluster of the data region; a cluster below 2 gives the
// sector of cluster 2.
std::uint32_t ClusterToSector(const FatVolume* volume, std::int32_t cluster);
// Follows the chain from start. Returns its fragment count (1 or more) and,
// when given, its last cluster and its cluster count; 0 when the chain is
// broken (it starts or goes outside 2..ClusterCount+1 or the FAT copy, reaches
// a free entry, or runs longer than the volume has clusters, which only a
// loop does), writing nothing then.
std::int32_t WalkChain(const FatVolume* volume, std::uint32_t start, std::uint32_t* last, std::uint32_t* count);
// Reads a directory into a new buffer of blocks * ClusterBytes bytes, owned by
// the caller: on the 16-bit variant cluster 0 reads the fixed root region and
// the block after it, otherwise the chain of cluster, cut to kMaxDirectoryBytes.
// Null when the chain is broken (no message) or a seek or read fails (after
// its box).
std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);

// Decodes the blocks * ClusterBytes bytes of a directory buffer, which it
// never writes. Listing mode (name null): stores through list (when not null)
// a new list of every entry that names a file or a directory, in directory
// order, and returns 0. Search mode: returns the first cluster of the first
// directory whose name equals name, ASCII letters in either case, or 0. A null
// buffer gives 0 and stores nothing.
std::uint32_t DecodeDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              const char* name, FileItem** list);

// First cluster of the directory named by a path relative to the root
// ("DOCS\SUB\" or "DOCS\SUB"), or 0 when a component is missing, is not a
// directory, or a directory on the way cannot be read.
std::uint32_t FindPath(FatVolume* volume, const char* path);
// A new list of the root directory, from the root buffer read at open; null
// when it has no listed entry or the volume has no root buffer.
FileItem* ListRoot(FatVolume* volume);
