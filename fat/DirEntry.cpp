// Directory decoding: the entries of a directory buffer in listing mode (a
// FileItem per file or directory) and in search mode (a directory by name).
#include "fat/DirEntry.h"

#include <cstring>
#include <new>
#include <span>

#include "format/LittleEndian.h"
#include "fat/LongName.h"
#include "platform/CodePage.h"

namespace fat {
namespace {

enum class Kind { kPassedOver, kEnd, kLongName, kShort };

// The first rule that applies decides. Rule order matters: an entry with first
// byte 0x00 and attribute byte exactly 0x08 is passed over, not the end. Only
// 0xE5 marks a deleted entry: any other first byte, 0x8F ("П" in code page
// 866) among them, begins a name.
Kind Classify(const std::uint8_t* e) {
  const std::uint8_t first = e[kDirName];
  const std::uint8_t attr = e[kDirAttr];
  if (first == kDeleted || attr == attr::kVolumeLabel) return Kind::kPassedOver;
  if (first == kEndOfDirectory) return Kind::kEnd;
  if (attr == attr::kLongName) return Kind::kLongName;
  return Kind::kShort;
}

// The name of a "." or ".." entry as the panels know them: ".          "
// gives ". " (a dot and a blank), "..         " gives "..". The bytes before
// the first 0x00 or the first blank from position 2 on, in the OEM code page
// as UTF-8.
std::size_t DotName(const std::uint8_t* e, char* out) {
  std::uint8_t bytes[kDirNameBytes];
  std::size_t n = 0;
  while (n < kDirNameBytes && e[n] != 0 && !(n >= 2 && e[n] == ' ')) {
    bytes[n] = e[n];
    ++n;
  }
  if (n > 0 && bytes[0] == kStandsForE5) bytes[0] = kDeleted;
  return platform::OemToUtf8(bytes, n, out, kNameBytes);
}

// The short name as a file system driver gives it: base and extension without
// their blanks, joined by "." when there is an extension, ASCII letters in
// lower case where the case bits say so, the bytes from the OEM code page as
// UTF-8; a first byte 0x05 stands for 0xE5.
std::string FullShortName(const std::uint8_t* e) {
  std::uint8_t bytes[kDirNameBytes + 1];
  std::size_t n = 0;
  auto part = [&](std::size_t from, std::size_t count, bool lower) {
    std::size_t end = from + count;
    while (end > from && e[end - 1] == ' ') --end;  // bound: count bytes
    for (std::size_t i = from; i < end; ++i) {
      std::uint8_t c = e[i];
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
      bytes[n++] = c;
    }
    return end > from;
  };
  const std::uint8_t caseBits = e[kDirNTRes];
  part(kDirName, 8, (caseBits & kLowerBase) != 0);
  const std::size_t base = n;
  bytes[n++] = '.';
  if (!part(kDirName + 8, 3, (caseBits & kLowerExtension) != 0)) n = base;
  if (n > 0 && bytes[0] == kStandsForE5) bytes[0] = kDeleted;
  char out[kNameBytes];
  return std::string(out, platform::OemToUtf8(bytes, n, out, kNameBytes));
}

// The "." and ".." entries of a subdirectory: a dot or two, blanks after.
bool IsDotEntry(const std::uint8_t* e) {
  std::size_t dots = 0;
  while (dots < 2 && e[dots] == '.') ++dots;  // bound: two bytes
  if (dots == 0) return false;
  for (std::size_t i = dots; i < kDirNameBytes; ++i)  // bound: the 11 name bytes
    if (e[i] != ' ') return false;
  return true;
}

// The name of an entry without a long name: its 8.3 form (FullShortName), so
// that README.TXT and README.DOC are told apart and every name shown is the
// file's; the "." and ".." entries keep the names the navigation goes by.
std::string ShortEntryName(const std::uint8_t* e) {
  if (!IsDotEntry(e)) return FullShortName(e);
  char text[kNameBytes];
  return std::string(text, DotName(e, text));
}

// The entry's name: its long name where one belongs to it, else its short name.
std::string EntryName(std::span<const std::uint8_t> dir, std::size_t k, char* out) {
  std::size_t n = LongNameOf(dir, k, out, kNameBytes);
  return n != 0 ? std::string(out, n) : ShortEntryName(dir.data() + k * kEntryBytes);
}

std::uint32_t FirstCluster(le::Bytes e) {
  return (static_cast<std::uint32_t>(le::U16(e, kDirFstClusHi)) << 16) | le::U16(e, kDirFstClusLo);
}

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal with the ASCII letters in either case; every other byte, Cyrillic
// letters in UTF-8 included, compared exactly.
bool SameName(const char* a, std::size_t n, std::string_view b) {
  if (n != b.size()) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

std::span<const std::uint8_t> Entries(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks) {
  std::uint64_t entries = static_cast<std::uint64_t>(blocks) * volume->ClusterBytes / kEntryBytes;
  return {buffer, static_cast<std::size_t>(entries * kEntryBytes)};
}

}  // namespace

std::string EntryShortName(const std::uint8_t* e) { return ShortEntryName(e); }

void FillUnreadable(std::uint8_t* bytes, std::size_t length) {
  std::memset(bytes, 0, length);
  for (std::size_t at = kDirAttr; at < length; at += kEntryBytes) bytes[at] = attr::kVolumeLabel;  // bound: the entries
}

std::uint32_t SearchEntries(std::span<const std::uint8_t> dir, std::string_view name) {
  const std::size_t count = dir.size() / kEntryBytes;
  char text[kNameBytes];
  for (std::size_t k = 0; k < count; ++k) {  // bound: the entries of the buffer
    const std::uint8_t* e = dir.data() + k * kEntryBytes;
    Kind kind = Classify(e);
    if (kind == Kind::kEnd) break;
    // Pieces are read from the short entry they belong to; only a directory
    // can match, so no other entry needs its name.
    if (kind != Kind::kShort || (e[kDirAttr] & attr::kDirectory) == 0) continue;
    const std::string entryName = EntryName(dir, k, text);
    if (SameName(entryName.data(), entryName.size(), name)) return FirstCluster(dir.subspan(k * kEntryBytes, kEntryBytes));
  }
  return 0;
}

std::string VolumeLabelOf(std::span<const std::uint8_t> dir) {
  const std::size_t count = dir.size() / kEntryBytes;
  for (std::size_t k = 0; k < count; ++k) {  // bound: the entries of the buffer
    const std::uint8_t* e = dir.data() + k * kEntryBytes;
    if (IsUnreadableFill(e)) continue;
    if (e[kDirName] == kEndOfDirectory) break;
    if (e[kDirName] == kDeleted || e[kDirAttr] != attr::kVolumeLabel) continue;
    std::size_t end = kDirNameBytes;
    while (end > 0 && e[end - 1] == ' ') --end;  // bound: 11 bytes
    char out[kNameBytes];
    return std::string(out, platform::OemToUtf8(e, end, out, kNameBytes));
  }
  return {};
}

FileItem* ListEntries(std::span<const std::uint8_t> dir) {
  const std::size_t count = dir.size() / kEntryBytes;
  FileItem* head = nullptr;
  FileItem** tail = &head;
  char text[kNameBytes];
  try {
    for (std::size_t k = 0; k < count; ++k) {  // bound: the entries of the buffer
      const std::uint8_t* e = dir.data() + k * kEntryBytes;
      Kind kind = Classify(e);
      if (kind == Kind::kEnd) break;
      if (kind != Kind::kShort) continue;  // pieces are read from their short entry
      le::Bytes entry = dir.subspan(k * kEntryBytes, kEntryBytes);
      auto* item = new FileItem;
      *tail = item;  // linked first, so that a failure below frees it with the rest
      tail = &item->Next;
      item->Attributes = e[kDirAttr];
      item->FirstCluster = FirstCluster(entry);
      item->Size = le::U32(entry, kDirFileSize);
      item->WriteTime = le::U16(entry, kDirWrtTime);
      item->WriteDate = le::U16(entry, kDirWrtDate);
      const std::size_t longName = LongNameOf(dir, k, text, kNameBytes);
      if (longName != 0) {
        item->Name.assign(text, longName);
      } else {
        item->Name = ShortEntryName(e);
      }
    }
  } catch (const std::bad_alloc&) {
    // A listing that cannot be built whole is no listing: nothing is handed
    // back, as for a directory that cannot be read.
    FreeFileList(head);
    head = nullptr;
  }
  return head;
}

std::uint32_t SearchDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              std::string_view name) {
  if (volume == nullptr || buffer == nullptr) return 0;
  return SearchEntries(Entries(volume, buffer, blocks), name);
}

FileItem* ListDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks) {
  if (volume == nullptr || buffer == nullptr) return nullptr;
  return ListEntries(Entries(volume, buffer, blocks));
}

}  // namespace fat

std::uint32_t DecodeDirectory(const FatVolume* volume, const std::uint8_t* buffer, std::uint32_t blocks,
                              const char* name, FileItem** list) {
  if (volume == nullptr || buffer == nullptr) return 0;
  if (name != nullptr) return fat::SearchDirectory(volume, buffer, blocks, name);
  FileItem* head = fat::ListDirectory(volume, buffer, blocks);
  if (list != nullptr) {
    *list = head;
  } else {
    FreeFileList(head);
  }
  return 0;
}
