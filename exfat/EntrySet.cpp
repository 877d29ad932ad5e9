#include "exfat/EntrySet.h"

#include <ctime>
#include <new>

#include "format/LittleEndian.h"
#include "exfat/Name.h"
#include "volume/DosTime.h"

namespace exfat {
namespace {

Stream StreamOf(le::Bytes e) {
  Stream s;
  s.NoFatChain = (le::U8(e, kGeneralSecondaryFlags) & kNoFatChainFlag) != 0;
  s.ValidDataLength = le::U64(e, kValidDataLength);
  s.FirstCluster = le::U32(e, kFirstClusterField);
  s.DataLength = le::U64(e, kDataLength);
  return s;
}

// Calls visit(set, k), k the index of its file entry, for every file set of
// dir that passes its checks, in order, until visit returns false.
template <typename Visit>
void ForEachSet(std::span<const std::uint8_t> dir, Visit visit) {
  const std::size_t count = dir.size() / kEntryBytes;
  EntrySet set;
  // Bound: the entries of the buffer; each turn moves on by one entry or a set.
  for (std::size_t k = 0; k < count;) {
    const std::uint8_t type = dir[k * kEntryBytes];
    if (type == kEndOfDirectory) break;
    if (type != kFileEntry) {
      ++k;  // deleted entries, other primaries, secondaries without their set
      continue;
    }
    const std::size_t taken = DecodeSet(dir, k, &set);
    if (taken == 0) {
      ++k;  // the set's secondaries are passed over one by one
      continue;
    }
    if (!visit(set, k)) return;
    k += taken;
  }
}

}  // namespace

std::uint16_t SetChecksum(std::span<const std::uint8_t> set) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == kSetChecksum || i == kSetChecksum + 1) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + set[i]);
  }
  return sum;
}

std::size_t DecodeSet(std::span<const std::uint8_t> dir, std::size_t k, EntrySet* out) {
  const std::size_t count = dir.size() / kEntryBytes;
  if (k >= count) return 0;
  le::Bytes file = dir.subspan(k * kEntryBytes, kEntryBytes);
  const std::uint8_t secondaries = le::U8(file, kSecondaryCount);
  if (secondaries < kMinSecondaries || secondaries > kMaxSecondaries) return 0;
  if (count - k - 1 < secondaries) return 0;  // runs past the directory
  le::Bytes set = dir.subspan(k * kEntryBytes, (std::size_t{secondaries} + 1) * kEntryBytes);
  if (SetChecksum(set) != le::U16(file, kSetChecksum)) return 0;

  le::Bytes stream = set.subspan(kEntryBytes, kEntryBytes);
  if (le::U8(stream, 0) != kStreamExtension) return 0;
  const std::size_t nameLength = le::U8(stream, kNameLength);
  if (nameLength == 0) return 0;  // at most 255: one byte
  const std::size_t nameEntries = (nameLength + kNameEntryUnits - 1) / kNameEntryUnits;
  if (nameEntries > std::size_t{secondaries} - 1) return 0;
  // Bound: the set's secondaries after the stream extension, at most 17.
  for (std::size_t i = 2; i <= secondaries; ++i) {
    const std::uint8_t type = le::U8(set, i * kEntryBytes);
    if ((type & kSecondaryInUse) != kSecondaryInUse) return 0;
    const bool isName = type == kFileName;
    if (isName != (i < 2 + nameEntries)) return 0;  // a name piece missing, or one more than the length says
  }

  out->Attributes = le::U16(file, kFileAttributes);
  out->LastModified = le::U32(file, kLastModifiedTimestamp);
  out->LastModified10ms = le::U8(file, kLastModified10msIncrement);
  out->LastModifiedUtcOffset = le::U8(file, kLastModifiedUtcOffset);
  out->Data = StreamOf(stream);
  out->Name.resize(nameLength);
  for (std::size_t u = 0; u < nameLength; ++u) {  // bound: the name length, at most 255
    const std::size_t entry = 2 + u / kNameEntryUnits;
    out->Name[u] = static_cast<char16_t>(le::U16(set, entry * kEntryBytes + kFileNameField + 2 * (u % kNameEntryUnits)));
  }
  return std::size_t{secondaries} + 1;
}

// exFAT keeps the FAT date and time, hundredths of a second on top of its
// 2-second steps, and, when bit 7 of its offset byte is set, the offset from
// UTC in signed 15-minute steps; without it the time is local, as on FAT.
bool WriteTimeOf(const EntrySet& set, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  const auto date = static_cast<std::uint16_t>(set.LastModified >> 16);
  const auto time = static_cast<std::uint16_t>(set.LastModified & 0xFFFF);
  std::int64_t s = 0;
  if (!DosTimeToUnix(date, time, &s)) return false;
  if ((set.LastModifiedUtcOffset & 0x80) != 0) {
    // DosTimeToUnix read the fields as local time; taken as UTC instead, then
    // moved by the stored offset.
    std::tm tm{};
    const auto t = static_cast<std::time_t>(s);
    if (localtime_r(&t, &tm) == nullptr) return false;
    s = static_cast<std::int64_t>(timegm(&tm));
    const int steps = (set.LastModifiedUtcOffset & 0x40) != 0 ? (set.LastModifiedUtcOffset & 0x7F) - 128
                                                              : set.LastModifiedUtcOffset & 0x7F;
    s -= std::int64_t{steps} * 15 * 60;
  }
  const unsigned hundredths = set.LastModified10ms < 200 ? set.LastModified10ms : 0;
  *seconds = s + hundredths / 100;
  *nanoseconds = (hundredths % 100) * 10000000u;
  return true;
}

FileItem ItemOf(const EntrySet& set) {
  FileItem item;
  item.Name = NameText(set.Name);
  item.Attributes = set.Attributes;
  item.FirstCluster = set.Data.FirstCluster;
  item.Size = (set.Attributes & kAttrDirectory) != 0 ? 0 : set.Data.DataLength;
  item.Timed = WriteTimeOf(set, &item.Seconds, &item.Nanoseconds);
  return item;
}

FileItem* ListDirectory(std::span<const std::uint8_t> dir) {
  FileItem* head = nullptr;
  FileItem** tail = &head;
  try {
    ForEachSet(dir, [&](const EntrySet& set, std::size_t) {
      auto* item = new FileItem;
      *tail = item;  // linked first, so that a failure below frees it with the rest
      tail = &item->Next;
      *item = ItemOf(set);
      return true;
    });
  } catch (const std::bad_alloc&) {
    // A listing that cannot be built whole is no listing.
    FreeFileList(head);
    head = nullptr;
  }
  return head;
}

std::vector<EntrySet> LiveSets(std::span<const std::uint8_t> dir, std::vector<std::size_t>* entries) {
  std::vector<EntrySet> sets;
  if (entries != nullptr) entries->clear();
  ForEachSet(dir, [&](const EntrySet& set, std::size_t k) {
    sets.push_back(set);
    if (entries != nullptr) entries->push_back(k);
    return true;
  });
  return sets;
}

bool SearchDirectory(const ExfatVolume* volume, std::span<const std::uint8_t> dir, std::u16string_view name,
                     EntrySet* found) {
  // A name equal unit for unit wins over one equal through the up-case table
  // (a sound directory holds no two names that are equal there; a damaged
  // one may).
  bool hit = false;
  ForEachSet(dir, [&](const EntrySet& set, std::size_t) {
    if (set.Name == name) {
      *found = set;
      hit = true;
      return false;
    }
    if (!hit && SameName(volume, set.Name, name)) {
      *found = set;
      hit = true;
    }
    return true;
  });
  return hit;
}

SystemEntries FindSystemEntries(std::span<const std::uint8_t> root, std::uint32_t activeFat, Stream* bitmap,
                                Stream* upCase, std::uint32_t* upCaseChecksum) {
  bool haveBitmap = false;
  bool haveUpCase = false;
  const std::size_t count = root.size() / kEntryBytes;
  for (std::size_t k = 0; k < count; ++k) {  // bound: the entries of the root
    le::Bytes e = root.subspan(k * kEntryBytes, kEntryBytes);
    const std::uint8_t type = le::U8(e, 0);
    if (type == kEndOfDirectory) break;
    if (type == kAllocationBitmap && !haveBitmap && (le::U8(e, kBitmapFlags) & 1) == activeFat) {
      *bitmap = Stream{le::U32(e, kFirstClusterField), le::U64(e, kDataLength), le::U64(e, kDataLength), false};
      haveBitmap = true;
    } else if (type == kUpCaseTable && !haveUpCase) {
      *upCase = Stream{le::U32(e, kFirstClusterField), le::U64(e, kDataLength), le::U64(e, kDataLength), false};
      *upCaseChecksum = le::U32(e, kTableChecksum);
      haveUpCase = true;
    }
  }
  return {haveBitmap, haveUpCase};
}

}  // namespace exfat
