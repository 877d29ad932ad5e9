// Directory entries: 32-byte entries grouped in sets. A file or directory is
// a set of a file entry (0x85), a stream extension (0xC0) with its data and
// name length, and one to seventeen file-name entries (0xC1) of 15 units
// each, bound together by a checksum over the whole set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exfat/ExfatVolume.h"
#include "volume/FileItem.h"

namespace exfat {

inline constexpr std::size_t kEntryBytes = 32;

// Entry types. Bit 7 marks an entry in use; a type with it clear is unused or
// deleted and is passed over.
inline constexpr std::uint8_t kEndOfDirectory = 0x00;
inline constexpr std::uint8_t kInUse = 0x80;
inline constexpr std::uint8_t kAllocationBitmap = 0x81;
inline constexpr std::uint8_t kUpCaseTable = 0x82;
inline constexpr std::uint8_t kVolumeLabel = 0x83;
inline constexpr std::uint8_t kFileEntry = 0x85;
inline constexpr std::uint8_t kStreamExtension = 0xC0;
inline constexpr std::uint8_t kFileName = 0xC1;
// Types 0xC0..0xFF are secondary entries in use.
inline constexpr std::uint8_t kSecondaryInUse = 0xC0;

// File entry.
inline constexpr std::size_t kSecondaryCount = 1;
inline constexpr std::size_t kSetChecksum = 2;
inline constexpr std::size_t kFileAttributes = 4;
inline constexpr std::size_t kLastModifiedTimestamp = 12;  // date and time as FAT keeps them, 2-second steps
inline constexpr std::size_t kLastModified10msIncrement = 21;
// The three UTC offsets follow one another: created at 22, modified at 23,
// last accessed at 24.
inline constexpr std::size_t kLastModifiedUtcOffset = 23;  // bit 7: valid; bits 0..6: signed 15-minute steps
// Stream extension.
inline constexpr std::size_t kGeneralSecondaryFlags = 1;
inline constexpr std::size_t kNameLength = 3;
inline constexpr std::size_t kValidDataLength = 8;
inline constexpr std::size_t kFirstClusterField = 20;
inline constexpr std::size_t kDataLength = 24;
inline constexpr std::uint8_t kNoFatChainFlag = 0x02;
// File-name entry.
inline constexpr std::size_t kFileNameField = 2;
inline constexpr std::size_t kNameEntryUnits = 15;
// Allocation bitmap: bit 0 of its flags tells which FAT's bitmap it is.
inline constexpr std::size_t kBitmapFlags = 1;
// Up-case table.
inline constexpr std::size_t kTableChecksum = 4;

// A set has a stream extension and 1 to 17 names: 2 to 18 secondaries.
inline constexpr std::uint8_t kMinSecondaries = 2;
inline constexpr std::uint8_t kMaxSecondaries = 18;

inline constexpr std::uint16_t kAttrDirectory = 0x10;

struct EntrySet {
  std::uint16_t Attributes = 0;
  std::uint32_t LastModified = 0;       // time in the low 16 bits, date in the high 16
  std::uint8_t LastModified10ms = 0;    // 0..199: hundredths of a second to add
  std::uint8_t LastModifiedUtcOffset = 0;
  Stream Data;
  std::u16string Name;
};

// The set checksum over the entries of a set, bytes 2 and 3 of the first
// (where the checksum itself is kept) left out.
std::uint16_t SetChecksum(std::span<const std::uint8_t> set);

// Decodes the file set whose file entry is entry k of dir (whole entries).
// Returns the entries the set takes and fills *out, or 0 when the set fails a
// check: SecondaryCount outside 2..18 or past the end of dir, a wrong
// checksum, no stream extension right after the file entry, a name length
// outside 1..255, fewer name entries than the length needs or more than it
// says, or a secondary that is not in use.
std::size_t DecodeSet(std::span<const std::uint8_t> dir, std::size_t k, EntrySet* out);

// A new list of the files and directories of a directory buffer, in its
// order: name in UTF-8, the file attributes, the first cluster, DataLength as
// the size (0 for a directory). Sets that fail their checks, deleted sets, the
// volume label and the bitmap and up-case entries are not listed. Null when
// nothing is listed or the list cannot be allocated whole.
FileItem* ListDirectory(std::span<const std::uint8_t> dir);
// The item a listing gives for set: name in UTF-8, the file attributes, the
// first cluster, DataLength as the size (0 for a directory), the write time.
FileItem ItemOf(const EntrySet& set);
// The file sets of a directory buffer that pass their checks, in order, each
// with the index of its file entry in *entries (may be null); the sets
// ListDirectory lists.
std::vector<EntrySet> LiveSets(std::span<const std::uint8_t> dir, std::vector<std::size_t>* entries = nullptr);
// The set's last-modified time in seconds and nanoseconds since 1970-01-01
// UTC; false when the entry holds no valid date.
bool WriteTimeOf(const EntrySet& set, std::int64_t* seconds, std::uint32_t* nanoseconds);

// The set of the directory whose name equals name unit for unit, else the
// first whose name equals it through the up-case table; false when none does.
bool SearchDirectory(const ExfatVolume* volume, std::span<const std::uint8_t> dir, std::u16string_view name,
                     EntrySet* found);

// Which of the root's system entries were found.
struct SystemEntries {
  bool bitmap = false;
  bool upCase = false;
};

// The allocation bitmap of the FAT in use (activeFat 0 or 1) and the up-case
// table from the root's entries, each filled where found.
SystemEntries FindSystemEntries(std::span<const std::uint8_t> root, std::uint32_t activeFat, Stream* bitmap,
                                Stream* upCase, std::uint32_t* upCaseChecksum);

}  // namespace exfat
