// An open FAT volume and the operations of the raw FAT reader.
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

  FatVolume() = default;
  FatVolume(const FatVolume&) = delete;
  FatVolume& operator=(const FatVolume&) = delete;
  ~FatVolume() { platform::CloseHandle(Handle); }
};

// Volume open: boot sector, FAT copy, root buffer, free space. Null on failure.
FatVolume* OpenFatVolume(char letter);
std::int32_t LoadFat(FatVolume* volume);
double CountFreeMb(const FatVolume* volume);

// Entries and chains.
std::uint32_t FatEntry(const FatVolume* volume, std::int32_t index);
std::uint32_t ClusterToSector(const FatVolume* volume, std::int32_t cluster);
std::int32_t WalkChain(const FatVolume* volume, std::uint32_t start, std::uint32_t* last, std::uint32_t* count);
// A new buffer of blocks * ClusterBytes bytes, owned by the caller; null on failure.
std::unique_ptr<std::uint8_t[]> ReadChain(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks);

// Directory decoding: listing mode when name is null, search mode otherwise.
std::uint32_t DecodeDirectory(const FatVolume* volume, std::uint8_t* buffer, std::uint32_t blocks, const char* name,
                              FileItem** list);

// Path lookup and root listing.
std::uint32_t FindPath(FatVolume* volume, const char* path);
FileItem* ListRoot(FatVolume* volume);
