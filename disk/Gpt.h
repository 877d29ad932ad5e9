// The GUID partition table: its header (primary at LBA 1, backup at the
// disk's last LBA), its entry array, and the scan of its entries into the
// disk's PartInfo list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "disk/PartitionTypes.h"

// The entry array read at most: number of entries × entry size. The usual
// array is 128 × 128 bytes (16 KiB); nothing real comes near this.
inline constexpr std::uint64_t kMaxGptArrayBytes = 1u << 20;

// A header's values, in CPU order, after every check has passed.
struct GptHeader {
  std::uint64_t myLba = 0;
  std::uint64_t alternateLba = 0;
  std::uint64_t firstUsableLba = 0;
  std::uint64_t lastUsableLba = 0;
  std::uint64_t entryArrayLba = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t entrySize = 0;
  std::uint32_t entryArrayCrc = 0;
  std::uint64_t ArrayBytes() const { return std::uint64_t{entryCount} * entrySize; }
};

// One used entry, in CPU order.
struct GptEntry {
  GptTypeGuid type{};
  std::uint64_t firstLba = 0;
  std::uint64_t lastLba = 0;
  std::uint64_t attributes = 0;
  std::string name;  // UTF-16LE converted to the system's code page; empty when the entry has none
};

// Which header a sector is read as: the primary at LBA 1 (its AlternateLBA
// not looked at), or the backup at the disk's last LBA (AlternateLBA 1).
enum class GptCopy { kPrimary, kBackup };

// The header in sector, read at the LBA that copy names, on a disk whose last
// sector is lastLba with sectors of sector.size() bytes. nullopt when any
// check fails: signature "EFI PART"; header size from 92 to the sector size;
// the header CRC32 over that size with its own field taken as zero; MyLBA
// (and for the backup AlternateLBA); FirstUsableLBA <= LastUsableLBA <=
// lastLba; an entry size that is a multiple of 128; an array of at most
// kMaxGptArrayBytes that lies inside the disk and outside the usable range.
std::optional<GptHeader> DecodeGptHeader(std::span<const std::uint8_t> sector, GptCopy copy, std::uint64_t lastLba);

// The used entries (type GUID not all zero) of an entry array whose header
// passed, in array order. Entries with first > last or reaching outside the
// usable range are skipped. array holds at least header.ArrayBytes() bytes;
// its CRC32 is the caller's check.
std::vector<GptEntry> DecodeGptEntries(std::span<const std::uint8_t> array, const GptHeader& header);

// CRC32 (the polynomial of zlib, IEEE 802.3) of bytes.
std::uint32_t GptCrc32(std::span<const std::uint8_t> bytes);

// Reads the GPT of a disk whose MBR has been read (SectorSize probed): the
// primary header and its array, else the backup header and its array. When
// one holds, stores the records of its used entries through head (null when
// none) and last, and returns true. False when neither holds; head and last
// are then left alone. A read that fails at the device shows the device
// layer's box and counts as a copy that does not hold.
bool ScanGpt(DiskInfo* disk, PartInfo** head, PartInfo** last);

// Whether the primary or the backup header of a disk whose SectorSize is
// known reads and holds, asked without a box: a disk whose sector 0 failed is
// scanned for its GPT only then, so that a disk that fails everywhere shows
// sector 0's box alone.
bool HoldsGptHeader(DiskInfo* disk);
