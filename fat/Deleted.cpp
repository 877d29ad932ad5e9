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

// Whether a short name may begin with byte b: not a control byte (0x05
// stands for 0xE5 and is one), a blank, a dot (only "." and ".." begin so),
// a character no short name holds, or a lower case ASCII letter (drivers keep
// short names in upper case, the case in the entry's case bits).
bool CanBeginShortName(std::uint8_t b) {
  if (b == kStandsForE5) return true;
  if (b < 0x20 || b == ' ' || b == '.' || b == kDeleted) return false;
  if (b >= 'a' && b <= 'z') return false;
  static constexpr char kNever[] = "\"*+,/:;<=>?[\\]|";
  return std::strchr(kNever, static_cast<char>(b)) == nullptr;
}

// The first bytes that complete the other ten bytes of name11 to a short name
// whose checksum is sum. Each step of the checksum (rotate right, add a byte)
// is a bijection of the sum so far, and the first step starts from the first
// byte alone: of the 256 bytes exactly one gives sum. It is the answer when a
// short name may begin with it, else there is none.
std::vector<std::uint8_t> FirstBytesFor(std::uint8_t name11[kDirNameBytes], std::uint8_t sum) {
  std::vector<std::uint8_t> out;
  for (int b = 1; b <= 0xFF; ++b) {  // bound: the byte values
    if (!CanBeginShortName(static_cast<std::uint8_t>(b))) continue;
    name11[0] = static_cast<std::uint8_t>(b);
    if (ShortNameChecksum(name11) == sum) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
bool IsAsciiAlnum(char16_t c) { return (c >= u'0' && c <= u'9') || (AsciiUpper(c) >= u'A' && AsciiUpper(c) <= u'Z'); }

// Whether the short name (its first byte aside) can be the alias drivers
// make of the long name: the ASCII letters and digits of the long name's
// extension stand in the short extension, a long name without one has
// none, and the second character of the base is the long name's second
// (blanks and dots dropped), where that is an ASCII letter or digit. The
// rest of the base may be a numeric tail or a hash and is not looked at.
// This is what tells pieces left by another name (the short entry they
// belonged to since taken by another) from the entry's own.
bool AliasFits(const std::u16string& name, const std::uint8_t* name11) {
  std::size_t lead = 0;
  while (lead < name.size() && (name[lead] == u'.' || name[lead] == u' ')) ++lead;  // bound: the name
  std::size_t stop = name.size();
  while (stop > lead && (name[stop - 1] == u'.' || name[stop - 1] == u' ')) --stop;  // bound: the name
  const std::size_t dot = name.rfind(u'.', stop == 0 ? 0 : stop - 1);
  const bool hasExt = dot != std::u16string::npos && dot >= lead && dot + 1 < stop;
  std::u16string ext;
  if (hasExt)
    for (std::size_t i = dot + 1; i < stop; ++i)  // bound: the name
      if (name[i] != u' ') ext.push_back(name[i]);
  std::size_t shortExt = 3;
  while (shortExt > 0 && name11[8 + shortExt - 1] == ' ') --shortExt;  // bound: 3 bytes
  if (ext.empty() != (shortExt == 0)) return false;
  for (std::size_t i = 0; i < 3 && i < ext.size(); ++i) {  // bound: 3 characters
    if (!IsAsciiAlnum(ext[i])) continue;
    if (i >= shortExt || name11[8 + i] != AsciiUpper(ext[i])) return false;
  }
  std::u16string base;
  for (std::size_t i = lead; i < (hasExt ? dot : stop) && base.size() < 2; ++i)  // bound: the name
    if (name[i] != u' ' && name[i] != u'.') base.push_back(name[i]);
  if (base.size() == 2 && IsAsciiAlnum(base[1]) && name11[1] != AsciiUpper(base[1])) return false;
  return true;
}

// A deleted long-name piece as drivers write every piece: type 0 and a first
// cluster of 0 beside the name units.
bool IsSoundPiece(const std::uint8_t* e) { return e[kDirNTRes] == 0 && e[kDirFstClusLo] == 0 && e[kDirFstClusLo + 1] == 0; }

// The long name of the deleted short entry k of dir: the deleted pieces right
// before it that share one checksum, when exactly one first byte of the short
// name fits that checksum (*first gets it, else 0), and the rest of the
// short name can be the long name's alias. 0 when there is no such name;
// were several bytes to fit, the name would be kept and *first left 0 (the
// checksum lets one at most: FirstBytesFor).
std::size_t DeletedLongName(std::span<const std::uint8_t> dir, std::size_t k, char* out, std::size_t capacity,
                            std::uint8_t* first) {
  *first = 0;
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
    if (!IsDeletedPiece(e) || e[kLdirChksum] != sum || !IsSoundPiece(e)) break;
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
  if (!AliasFits(units, name11)) return 0;
  const std::vector<std::uint8_t> fits = FirstBytesFor(name11, sum);
  if (fits.empty()) return 0;
  if (fits.size() == 1) *first = fits[0];
  return platform::WideToAnsi(units.data(), units.size(), out, capacity);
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
    d.Index = static_cast<std::uint32_t>(k);
    std::uint8_t first = 0;
    const std::size_t longName = DeletedLongName(dir, k, text, kNameBytes, &first);
    std::uint8_t copy[kEntryBytes];
    std::memcpy(copy, e, kEntryBytes);
    copy[kDirName] = first != 0 ? first : static_cast<std::uint8_t>(kLostFirstByte);
    d.ShortName = EntryShortName(copy);
    d.Name = longName != 0 ? std::string(text, longName) : d.ShortName;
    if ((attr & attr::kDirectory) != 0) {
      d.Size = 0;
      d.State = HoldsDeletedDirectory(volume, d.FirstCluster) ? Recovery::kExact : Recovery::kOverwritten;
      if (d.State == Recovery::kExact) d.Runs.push_back({0, d.FirstCluster, 1});
    } else {
      RecoveredFile r = MapDeletedFile(volume, d.FirstCluster, d.Size);
      d.State = r.state;
      if (!r.map.runs.empty()) {
        const Run& last = r.map.runs.back();
        const std::uint32_t first = r.map.runs.front().first;
        d.Runs.push_back({0, first, last.first + last.count - first});
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

void SettleClaims(ClaimRecord* record, std::uint32_t folder, std::string_view folderPath,
                  std::vector<DeletedEntry>& entries) {
  auto pathOf = [&](const DeletedEntry& d) { return std::string(folderPath) + d.Name; };
  auto isFolder = [](const DeletedEntry& d) { return (d.Attributes & attr::kDirectory) != 0; };
  // The folder's own entries, with no bound of their own: one range each,
  // and a directory holds at most 65,536 entries.
  ClaimRecord here(static_cast<std::size_t>(-1));
  for (const DeletedEntry& d : entries) here.Add({folder, d.Index}, pathOf(d), isFolder(d), d.Runs);  // bound: the entries
  for (DeletedEntry& d : entries) {  // bound: the entries
    const ClaimKey self{folder, d.Index};
    std::vector<SharedClusters> shared = here.Shared(self, d.Runs);
    auto add = [&](SharedClusters s) {
      for (const SharedClusters& have : shared)  // bound: a few
        if (have.key == s.key) return false;
      shared.push_back(std::move(s));
      return true;
    };
    if (record != nullptr) {
      // The record holds the folders listed before (and this one, when it
      // is listed again: those are met twice and told once).
      for (SharedClusters& s : record->Shared(self, d.Runs)) {  // bound: kMaxTold + 1
        SharedClusters back = s;
        back.key = self;
        back.path = pathOf(d);
        back.folder = isFolder(d);
        if (s.key.folder != folder) record->Remember(s.key, back);
        add(std::move(s));
      }
      for (SharedClusters& s : record->Remembered(self)) add(std::move(s));  // bound: kMaxTold
    }
    if (shared.empty()) continue;
    if (!isFolder(d) && d.State == Recovery::kExact) d.State = Recovery::kGuess;
    d.StateNote = SharedText(shared);
  }
  if (record == nullptr || record->HasFolder(folder)) return;
  for (const DeletedEntry& d : entries) record->Add({folder, d.Index}, pathOf(d), isFolder(d), d.Runs);  // bound: the entries
  record->MarkFolder(folder);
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
  // Bound: the clusters of the volume from the first one on, and at most
  // kMaxPassedOver of them in use.
  for (std::uint64_t c = firstCluster; c < end && taken < needed && passed <= kMaxPassedOver; ++c) {
    if (!IsFree(volume, static_cast<std::uint32_t>(c))) {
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
  // Which free clusters were the file's only its lost chain said; one
  // cluster needs no chain.
  r.state = needed == 1 ? Recovery::kExact : Recovery::kGuess;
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
