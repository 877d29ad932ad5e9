// Deleted entries and the clusters of deleted files.
#include "fat/Deleted.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "format/LittleEndian.h"
#include "fat/Chain.h"
#include "fat/DirEntry.h"
#include "fat/FatTable.h"
#include "fat/LongName.h"
#include "fat/PathLookup.h"
#include "platform/CodePage.h"
#include "platform/FileAttributes.h"

namespace fat {
namespace {

// A long name has at most 255 characters: 20 pieces.
constexpr std::size_t kMaxNamePieces = 20;

bool IsDeletedPiece(const std::uint8_t* e) { return e[kDirName] == kDeleted && e[kDirAttr] == attr::kLongName; }

std::uint32_t FirstClusterOf(le::Bytes e) {
  return (static_cast<std::uint32_t>(le::U16(e, kDirFstClusHi)) << 16) | le::U16(e, kDirFstClusLo);
}

// A deleted "." or "..": 0xE5, then blanks, or a dot and blanks.
bool IsDeletedDotEntry(const std::uint8_t* e) {
  if ((e[kDirAttr] & attr::kDirectory) == 0) return false;
  std::size_t from = e[1] == '.' ? 2 : 1;
  for (std::size_t i = from; i < kDirNameBytes; ++i)
    if (e[i] != ' ') return false;
  return true;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Upper case as short names keep it: ASCII and Cyrillic letters.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// The byte of the OEM code page that shows c, or -1 when none does.
int OemByteOf(char16_t c) {
  if (c < 0x80) return static_cast<int>(c);
  std::string want;
  AppendUtf8(c, want);
  char text[8];
  for (int b = 0x80; b <= 0xFF; ++b) {  // bound: the upper half of the code page
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    const std::size_t n = platform::OemToUtf8(&byte, 1, text, sizeof text);
    if (std::string_view(text, n) == want) return b;
  }
  return -1;
}

// The first byte a driver gives the short alias of a long name: its first
// character, or the first one after leading dots and blanks, in upper case
// and in the OEM code page (0xE5 kept as 0x05).
std::vector<std::uint8_t> FirstByteCandidates(const std::u16string& units) {
  std::vector<std::uint8_t> out;
  auto add = [&](char16_t c) {
    const int b = OemByteOf(Upper(c));
    if (b <= 0) return;
    const std::uint8_t byte = b == kDeleted ? kStandsForE5 : static_cast<std::uint8_t>(b);
    if (std::find(out.begin(), out.end(), byte) == out.end()) out.push_back(byte);
  };
  if (units.empty()) return out;
  add(units[0]);
  for (char16_t c : units) {  // bound: the name's units
    if (c == u'.' || c == u' ') continue;
    add(c);
    break;
  }
  return out;
}

// The long name of the deleted short entry k of dir: the deleted pieces right
// before it that share one checksum, which must be the checksum of the short
// name with the first byte the long name gives it. 0 when there is none.
std::size_t DeletedLongName(std::span<const std::uint8_t> dir, std::size_t k, char* out, std::size_t capacity) {
  if (k == 0) return 0;
  const std::uint8_t* shortEntry = dir.data() + k * kEntryBytes;
  const std::uint8_t* nearest = shortEntry - kEntryBytes;
  if (!IsDeletedPiece(nearest)) return 0;
  const std::uint8_t sum = nearest[kLdirChksum];

  std::u16string units;
  // Bound: kMaxNamePieces pieces, and the start of the buffer.
  for (std::size_t j = k, pieces = 0; j > 0 && pieces < kMaxNamePieces; ++pieces) {
    --j;
    const std::uint8_t* e = dir.data() + j * kEntryBytes;
    if (!IsDeletedPiece(e) || e[kLdirChksum] != sum) break;
    auto unit = [&](std::size_t at) { return static_cast<char16_t>(e[at] | (e[at + 1] << 8)); };
    for (std::size_t u = 0; u < 5; ++u) units.push_back(unit(kLdirName1 + 2 * u));
    for (std::size_t u = 0; u < 6; ++u) units.push_back(unit(kLdirName2 + 2 * u));
    for (std::size_t u = 0; u < 2; ++u) units.push_back(unit(kLdirName3 + 2 * u));
  }
  const std::size_t zero = units.find(u'\0');
  if (zero != std::u16string::npos) units.resize(zero);
  if (units.empty()) return 0;

  std::uint8_t name11[kDirNameBytes];
  std::memcpy(name11, shortEntry + kDirName, kDirNameBytes);
  for (std::uint8_t first : FirstByteCandidates(units)) {  // bound: at most two candidates
    name11[0] = first;
    if (ShortNameChecksum(name11) == sum) return platform::WideToAnsi(units.data(), units.size(), out, capacity);
  }
  return 0;
}

// Whether cluster (free in the FAT) holds a directory whose "." entry names
// it; buffer holds the cluster's bytes.
bool NamesItself(std::span<const std::uint8_t> cluster, std::uint32_t first) {
  if (cluster.size() < kEntryBytes) return false;
  static constexpr std::uint8_t kDot[kDirNameBytes] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (std::memcmp(cluster.data(), kDot, kDirNameBytes) != 0) return false;
  if ((cluster[kDirAttr] & attr::kDirectory) == 0) return false;
  return FirstClusterOf(cluster.subspan(0, kEntryBytes)) == first;
}

// An unknown entry (its FAT sector unreadable in every copy) counts as in use.
bool IsFree(const FatVolume* volume, std::uint32_t cluster) { return IsFreeCluster(volume, cluster); }

bool HasEndMark(std::span<const std::uint8_t> entries) {
  for (std::size_t at = 0; at + kEntryBytes <= entries.size(); at += kEntryBytes)  // bound: the entries
    if (entries[at] == kEndOfDirectory) return true;
  return false;
}

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Checks the first cluster of a deleted directory: free and naming itself.
bool HoldsDeletedDirectory(FatVolume* volume, std::uint32_t first) {
  if (volume->ClusterBytes == 0 || !IsFree(volume, first)) return false;
  std::vector<std::uint8_t> bytes(volume->ClusterBytes);
  if (ReadClusters(volume, first, 1, bytes.data()) == 0) return false;
  return NamesItself(bytes, first);
}

}  // namespace

std::vector<DeletedEntry> ListDeletedEntries(FatVolume* volume, std::span<const std::uint8_t> dir) {
  std::vector<DeletedEntry> out;
  if (volume == nullptr) return out;
  const std::size_t count = dir.size() / kEntryBytes;
  char text[kNameBytes];
  for (std::size_t k = 0; k < count; ++k) {  // bound: the entries of the buffer
    const std::uint8_t* e = dir.data() + k * kEntryBytes;
    if (IsUnreadableFill(e)) continue;
    if (e[kDirName] == kEndOfDirectory) break;
    if (e[kDirName] != kDeleted) continue;
    const std::uint8_t attr = e[kDirAttr];
    if (attr == attr::kLongName || (attr & attr::kVolumeLabel) != 0 || IsDeletedDotEntry(e)) continue;
    le::Bytes entry = dir.subspan(k * kEntryBytes, kEntryBytes);
    DeletedEntry d;
    d.Attributes = attr;
    d.FirstCluster = FirstClusterOf(entry);
    d.Size = le::U32(entry, kDirFileSize);
    d.WriteTime = le::U16(entry, kDirWrtTime);
    d.WriteDate = le::U16(entry, kDirWrtDate);
    const std::size_t longName = DeletedLongName(dir, k, text, kNameBytes);
    if (longName != 0) {
      d.Name.assign(text, longName);
    } else {
      std::uint8_t copy[kEntryBytes];
      std::memcpy(copy, e, kEntryBytes);
      copy[kDirName] = static_cast<std::uint8_t>(kLostFirstByte);
      d.Name = EntryShortName(copy);
    }
    if ((attr & attr::kDirectory) != 0) {
      d.Size = 0;
      d.State = HoldsDeletedDirectory(volume, d.FirstCluster) ? Recovery::kExact : Recovery::kOverwritten;
    } else {
      d.State = MapDeletedFile(volume, d.FirstCluster, d.Size).state;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::uint32_t SearchDeletedDirectory(FatVolume* volume, std::span<const std::uint8_t> dir, std::string_view name) {
  for (const DeletedEntry& d : ListDeletedEntries(volume, dir)) {  // bound: the deleted entries
    if ((d.Attributes & attr::kDirectory) == 0 || d.State != Recovery::kExact) continue;
    if (SameName(d.Name, name) || (!d.RealName.empty() && SameName(d.RealName, name))) return d.FirstCluster;
  }
  return 0;
}

RecoveredFile MapDeletedFile(const FatVolume* volume, std::uint32_t firstCluster, std::uint64_t size) {
  RecoveredFile r;
  r.map.size = size;
  if (size == 0) {
    r.state = Recovery::kExact;
    return r;
  }
  r.map.end = ChainEnd::kBroken;
  if (volume == nullptr || volume->ClusterBytes == 0 || !IsFree(volume, firstCluster)) return r;
  const std::uint64_t clusterBytes = volume->ClusterBytes;
  const std::uint64_t needed = (size + clusterBytes - 1) / clusterBytes;
  const std::uint64_t end = ClusterEnd(volume);
  std::uint64_t taken = 0;
  std::uint64_t passed = 0;
  bool passedOver = false;
  // Bound: the clusters of the volume from the first one on, and at most
  // kMaxPassedOver of them in use.
  for (std::uint64_t c = firstCluster; c < end && taken < needed && passed <= kMaxPassedOver; ++c) {
    if (!IsFree(volume, static_cast<std::uint32_t>(c))) {
      passedOver = true;
      ++passed;
      continue;
    }
    if (!r.map.runs.empty() && std::uint64_t{r.map.runs.back().first} + r.map.runs.back().count == c) {
      ++r.map.runs.back().count;
    } else {
      r.map.runs.push_back({static_cast<std::uint32_t>(taken), static_cast<std::uint32_t>(c), 1});
    }
    ++taken;
  }
  r.map.readable = std::min<std::uint64_t>(size, taken * clusterBytes);
  if (taken < needed) {
    r.map.end = ChainEnd::kShort;
    return r;
  }
  r.map.end = ChainEnd::kWhole;
  r.state = passedOver ? Recovery::kGuess : Recovery::kExact;
  return r;
}

std::unique_ptr<std::uint8_t[]> ReadDeletedDirectory(FatVolume* volume, std::uint32_t firstCluster,
                                                     std::uint32_t* blocks) {
  if (volume == nullptr || volume->ClusterBytes == 0 || !IsFree(volume, firstCluster)) return nullptr;
  const std::size_t clusterBytes = volume->ClusterBytes;
  const std::uint64_t maxClusters = std::max<std::uint64_t>(1, kMaxDirectoryBytes / clusterBytes);
  const std::uint64_t end = ClusterEnd(volume);
  std::vector<std::uint8_t> bytes;
  std::uint64_t c = firstCluster;
  try {
    // Bound: maxClusters clusters, and the clusters of the volume.
    while (bytes.size() / clusterBytes < maxClusters) {
      const std::size_t at = bytes.size();
      bytes.resize(at + clusterBytes);
      if (ReadClusters(volume, static_cast<std::uint32_t>(c), 1, bytes.data() + at) == 0) return nullptr;
      std::span<const std::uint8_t> piece(bytes.data() + at, clusterBytes);
      if (at == 0 && !NamesItself(piece, firstCluster)) return nullptr;
      if (HasEndMark(piece)) break;
      ++c;
      while (c < end && !IsFree(volume, static_cast<std::uint32_t>(c))) ++c;  // bound: the volume's clusters
      if (c >= end) break;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[bytes.size()]);
  if (!out) return nullptr;
  std::memcpy(out.get(), bytes.data(), bytes.size());
  if (blocks != nullptr) *blocks = static_cast<std::uint32_t>(bytes.size() / clusterBytes);
  return out;
}

std::unique_ptr<std::uint8_t[]> ReadAnyDirectory(FatVolume* volume, std::uint32_t cluster, std::uint32_t* blocks) {
  if (volume == nullptr) return nullptr;
  if (cluster != 0 && IsFree(volume, cluster)) return ReadDeletedDirectory(volume, cluster, blocks);
  return ReadChain(volume, cluster, blocks);
}

bool FindPathWithDeleted(FatVolume* volume, std::string_view path, DeletedPath* out) {
  if (volume == nullptr || out == nullptr) return false;
  // The components, "." and ".." taken by the text.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {  // bound: one component per "\" of the path
    std::size_t stop = path.find_first_of("\\/", start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = stop + 1;
  }
  *out = DeletedPath{};
  std::span<const std::uint8_t> current = RootDirectoryEntries(volume);
  std::unique_ptr<std::uint8_t[]> owned;
  for (std::size_t i = 0; i < names.size(); ++i) {  // bound: the components
    std::uint32_t cluster = SearchEntries(current, names[i]);
    if (cluster == 0) {
      cluster = SearchDeletedDirectory(volume, current, names[i]);
      if (cluster == 0) return false;
      out->Deleted = true;
    }
    out->Root = false;
    out->Cluster = cluster;
    if (IsFree(volume, cluster)) out->Deleted = true;  // a live entry inside a deleted directory
    if (i + 1 == names.size()) return true;
    std::uint32_t blocks = 0;
    owned = ReadAnyDirectory(volume, cluster, &blocks);
    if (!owned) return false;
    current = {owned.get(), static_cast<std::size_t>(std::uint64_t{blocks} * volume->ClusterBytes)};
  }
  return true;
}

}  // namespace fat
