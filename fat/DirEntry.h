// The 32-byte directory entry: short entries and long-name entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fat/FatVolume.h"
#include "volume/FileItem.h"
#include "platform/FileAttributes.h"

namespace fat {

inline constexpr std::size_t kEntryBytes = 32;

// Short entry.
inline constexpr std::size_t kDirName = 0;  // 8 + 3 bytes, blank-filled
inline constexpr std::size_t kDirNameBytes = 11;
inline constexpr std::size_t kDirAttr = 11;
inline constexpr std::size_t kDirNTRes = 12;  // case bits of the short name
inline constexpr std::uint8_t kLowerBase = 0x08;
inline constexpr std::uint8_t kLowerExtension = 0x10;
inline constexpr std::size_t kDirFstClusHi = 20;
inline constexpr std::size_t kDirWrtTime = 22;  // hours << 11 | minutes << 5 | seconds / 2
inline constexpr std::size_t kDirWrtDate = 24;  // (year - 1980) << 9 | month << 5 | day
inline constexpr std::size_t kDirFstClusLo = 26;
inline constexpr std::size_t kDirFileSize = 28;

// Long-name entry: a piece of 13 UTF-16 units in three runs.
inline constexpr std::size_t kLdirOrd = 0;
inline constexpr std::size_t kLdirName1 = 1;   // units 1 to 5
inline constexpr std::size_t kLdirChksum = 13;
inline constexpr std::size_t kLdirName2 = 14;  // units 6 to 11
inline constexpr std::size_t kLdirName3 = 28;  // units 12 and 13
inline constexpr std::size_t kPieceUnits = 13;

// First bytes.
inline constexpr std::uint8_t kEndOfDirectory = 0x00;
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kStandsForE5 = 0x05;  // a name whose first byte is 0xE5
// Sequence byte: the piece stored first, which holds the end of the name.
inline constexpr std::uint8_t kLastPiece = 0x40;

// Sectors of a directory that could not be read are filled with entries of
// this form: first byte 0 and attribute byte exactly 0x08 (a label with no
// name), which every walk passes over, so that the zeros of a bad sector do
// not end the directory before the entries of its good sectors.
void FillUnreadable(std::uint8_t* bytes, std::size_t length);
inline bool IsUnreadableFill(const std::uint8_t* e) {
  return e[kDirName] == kEndOfDirectory && e[kDirAttr] == attr::kVolumeLabel;
}

// The name buffer of one entry: 1,023 bytes of text and the terminator.
inline constexpr std::size_t kNameBytes = 1023;

// The name of an entry at e (32 bytes) without a long name, as listings
// give it: its 8.3 form ("README.TXT", lower case where the entry's case bits
// say so, a first 0x05 read as 0xE5); the "." and ".." entries as the panels
// know them (". " and "..").
std::string EntryShortName(const std::uint8_t* e);

// The listing and the search over the whole 32-byte entries of dir (a byte
// past the last whole entry is not looked at). The walk ends at dir's end, so
// a view that ends before the buffer does (the fixed root's RootEntries)
// decodes nothing beyond it.
FileItem* ListEntries(std::span<const std::uint8_t> dir);
std::uint32_t SearchEntries(std::span<const std::uint8_t> dir, std::string_view name);

// The volume label of a directory's entries (the entry whose attribute byte
// is exactly 0x08, as the root holds it), its 11 bytes from the OEM code
// page as UTF-8 without its trailing blanks; empty when there is none.
std::string VolumeLabelOf(std::span<const std::uint8_t> dir);

// The listing of the blocks * ClusterBytes bytes of a directory buffer, which
// is never written: a new list of every entry that names a file or a
// directory, in directory order. Null when the buffer is null, lists nothing,
// or the list cannot be allocated whole.
FileItem* ListDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks);

// The first cluster of the first directory of the buffer whose name equals
// name (which need not be NUL-terminated), ASCII letters in either case; 0
// when none does or the buffer is null.
std::uint32_t SearchDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              std::string_view name);

}  // namespace fat

// Both of the above behind one call: listing mode when name is null (stores
// the ListDirectory result through list when list is not null, returns 0),
// search mode otherwise (returns the SearchDirectory result). A null buffer
// gives 0 and stores nothing.
std::uint32_t DecodeDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              const char* name, FileItem** list);
