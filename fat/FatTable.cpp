// The first FAT, read block by block on demand: its entries and the
// free-space count.
#include "fat/FatTable.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fat/BootSector.h"
#include "fat/VolumeAccess.h"
#include "platform/Memory.h"
#include "platform/SectorSize.h"
#include "volume/HeldFile.h"
#include "volume/ReadAround.h"

namespace fat {

namespace {

constexpr int kBlockShift = 18;  // log2(kFatBlockBytes)
static_assert(kFatBlockBytes == 1u << kBlockShift);
// A block is whole sectors of every sector size the reader accepts (up to
// kMaxSectorSize), and 2- and 4-byte entries never straddle two blocks.
static_assert(kFatBlockBytes % platform::kMaxSectorSize == 0);

std::uint64_t BlockOf(std::uint64_t byte) { return byte >> kBlockShift; }

}  // namespace

std::uint64_t FatEntryCount(const FatVolume* volume) {
  if (volume->Fat == nullptr) return 0;
  const std::uint64_t bytes = volume->FatBytes;
  switch (volume->Type) {
    case FatType::Fat12: return bytes * 2 / 3;  // two 12-bit entries in every 3 bytes
    case FatType::Fat16: return bytes / 2;
    case FatType::Fat32: return bytes / 4;
  }
  return 0;
}

std::uint64_t ClusterEnd(const FatVolume* volume) {
  std::uint64_t entries = FatEntryCount(volume);
  std::uint64_t end = static_cast<std::uint64_t>(volume->ClusterCount) + kFirstDataCluster;
  return end < entries ? end : entries;
}

EntryRange FreeCountRange(const FatVolume* volume) {
  // Only entries of clusters count: 2 up to the volume's last cluster.
  // Entries 0 and 1 hold the media mark, and the entries that fill the FAT's
  // last sector past the last cluster are zeros that stand for no cluster.
  const std::uint64_t end = ClusterEnd(volume);
  return {kFirstDataCluster, end > kFirstDataCluster ? end : kFirstDataCluster};
}

namespace {

// The bytes block holds: kFatBlockBytes, or what is left of the FAT.
std::uint64_t BlockLength(const FatVolume* volume, std::uint64_t block) {
  const std::uint64_t left = volume->FatBytes - (block << kBlockShift);
  return left < kFatBlockBytes ? left : kFatBlockBytes;
}

// Bytes [offset, offset + length) of the FAT, as FAT byte offsets.
struct FatBytes {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Device byte of FAT copy (0 for FAT #1) byte fatByte.
std::uint64_t CopyByte(const FatVolume* volume, std::uint32_t copy, std::uint64_t fatByte) {
  return (std::uint64_t{volume->FatStart} + std::uint64_t{copy} * volume->SectorsPerFat) * volume->BytesPerSector +
         fatByte;
}

// The entries whose bytes meet FAT bytes [from, to): first and one past the
// last, held to the clusters of the volume.
EntryRange EntriesOf(const FatVolume* volume, std::uint64_t from, std::uint64_t to) {
  std::uint64_t first = 0, end = 0;
  switch (volume->Type) {
    case FatType::Fat12: first = from * 2 / 3; end = (to * 2 + 2) / 3; break;
    case FatType::Fat16: first = from / 2; end = (to + 1) / 2; break;
    case FatType::Fat32: first = from / 4; end = (to + 3) / 4; break;
  }
  const std::uint64_t limit = ClusterEnd(volume);
  if (first < kFirstDataCluster) first = kFirstDataCluster;
  if (end > limit) end = limit;
  return {first, end > first ? end : first};
}

// "sector 35 of the volume (bytes 17920 to 18431)" or "sectors 35 to 36 ...".
std::string SectorsText(const FatVolume* volume, std::uint64_t deviceByte, std::uint64_t length) {
  const std::uint64_t first = deviceByte / volume->BytesPerSector;
  const std::uint64_t last = (deviceByte + length - 1) / volume->BytesPerSector;
  std::string text = first == last ? "sector " + std::to_string(first)
                                   : "sectors " + std::to_string(first) + " to " + std::to_string(last);
  return text + " of the volume (bytes " + std::to_string(deviceByte) + " to " +
         std::to_string(deviceByte + length - 1) + ")";
}

void Note(const FatVolume* volume, std::string text) {
  // Bound: a volume's notes stop at a few hundred; the rest are counted in one.
  constexpr std::size_t kMaxNotes = 256;
  std::vector<std::string>& notes = volume->Damage.notes;
  if (notes.size() < kMaxNotes) {
    notes.push_back(std::move(text));
  } else if (notes.size() == kMaxNotes) {
    notes.push_back("more damage of the FAT is not named");
  }
}

// The parts of bytes (FAT bytes; the piece read of copy copy into buffer,
// whose first byte is bytes.offset) that read, copied into dest (which holds
// FAT bytes from destOrigin on); the parts that did not, appended to missing.
void TakeWhatRead(const FatVolume* volume, std::uint32_t copy, std::uint32_t code, const FatBytes& bytes,
                  const AroundResult& result,
                  const std::uint8_t* buffer, std::uint8_t* dest, std::uint64_t destOrigin,
                  std::vector<FatBytes>* missing) {
  // A read short of the piece ran past the device's end: none of it is this copy's.
  if (result.delivered < bytes.length) {
    missing->push_back(bytes);
    return;
  }
  const std::uint64_t base = CopyByte(volume, copy, 0);
  std::uint64_t at = bytes.offset;
  const std::uint64_t end = bytes.offset + bytes.length;
  auto take = [&](std::uint64_t to) {
    if (to > at) {
      std::memcpy(dest + (at - destOrigin), buffer + (at - bytes.offset), static_cast<std::size_t>(to - at));
      if (copy != 0) {
        const std::uint64_t sector = at / volume->BytesPerSector;
        if (volume->Damage.named.insert(sector).second)
          Note(volume, "FAT #1: " + SectorsText(volume, CopyByte(volume, 0, at), to - at) + " cannot be read (" +
                           ErrorCodeText(code) + "); FAT #" + std::to_string(copy + 1) + " stands in for " +
                           (to - at > volume->BytesPerSector ? "them" : "it"));
      }
    }
  };
  for (const UnreadableRange& bad : result.bad) {  // bound: the ranges of the piece
    const std::uint64_t from = bad.offset - base;
    take(from);
    missing->push_back({from, bad.length});
    at = from + bad.length;
  }
  take(end);
}

// Reads block into dest, around bad sectors of FAT #1 and from the other
// copies where it fails. False only without a device.
bool ReadBlockInto(const FatVolume* volume, std::uint64_t block, std::uint8_t* dest) {
  if (volume->Handle == nullptr) return false;
  platform::Device& device = *volume->Handle;
  const std::uint32_t sector = volume->BytesPerSector;
  const FatBytes whole{block << kBlockShift, BlockLength(volume, block)};
  AroundResult result;
  ReadAround(device, CopyByte(volume, 0, whole.offset), dest, static_cast<std::uint32_t>(whole.length), sector,
             &result);
  if (result.Whole()) return true;
  const std::uint32_t code = result.code;
  std::vector<FatBytes> missing;
  for (const UnreadableRange& bad : result.bad)  // bound: the ranges of the block
    missing.push_back({bad.offset - CopyByte(volume, 0, 0), bad.length});
  // The same sectors of the next copies, each taking what the ones before
  // did not give. Bound: the copies the boot sector counts, and the ranges
  // missing, which only split where a copy reads in part.
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t copy = 1; copy < volume->FatCount && !missing.empty(); ++copy) {
    std::vector<FatBytes> still;
    for (const FatBytes& m : missing) {
      buffer.assign(static_cast<std::size_t>(m.length), 0);
      AroundResult other;
      if (!ReadAround(device, CopyByte(volume, copy, m.offset), buffer.data(), static_cast<std::uint32_t>(m.length),
                      sector, &other)) {
        still.push_back(m);
        continue;
      }
      TakeWhatRead(volume, copy, code, m, other, buffer.data(), dest, whole.offset, &still);
    }
    missing = std::move(still);
  }
  for (const FatBytes& m : missing) {  // bound: the ranges no copy gave
    const auto first = static_cast<std::uint32_t>(m.offset / sector);
    const auto last = static_cast<std::uint32_t>((m.offset + m.length - 1) / sector);
    const bool fresh = volume->Damage.unknown.find(first) == volume->Damage.unknown.end();
    // Bound: the range's sectors.
    for (std::uint32_t s = first; s <= last; ++s) volume->Damage.unknown.emplace(s, code);
    std::memset(dest + (m.offset - whole.offset), 0, static_cast<std::size_t>(m.length));
    if (!fresh) continue;
    const EntryRange clusters = EntriesOf(volume, m.offset, m.offset + m.length);
    std::string text = "FAT: " + SectorsText(volume, CopyByte(volume, 0, m.offset), m.length) +
                       " cannot be read in any of the " + std::to_string(volume->FatCount) + " FATs (" +
                       ErrorCodeText(code) + ")";
    if (clusters.end > clusters.first)
      text += ": the entries of clusters " + std::to_string(clusters.first) + " to " +
              std::to_string(clusters.end - 1) + " are unknown";
    Note(volume, std::move(text));
  }
  return true;
}

}  // namespace

const std::uint8_t* KeptBlock(const FatVolume* volume, std::uint64_t block) {
  const FatBlockCache& cache = volume->FatCache;
  const std::uint64_t slot = cache.bounded ? cache.slotOf[block] : block;
  return volume->Fat.get() + (slot << kBlockShift);
}

bool ReadFatBlock(const FatVolume* volume, std::uint64_t block) {
  std::uint8_t& state = volume->FatBlocks[block];
  if (state != kBlockUnread) return state == kBlockRead;
  FatBlockCache& cache = volume->FatCache;
  std::uint64_t slot = block;
  if (cache.bounded) {
    if (cache.used < cache.capacity) {
      slot = cache.used++;
    } else {
      // The block kept longest is given up; it is read again when needed.
      slot = cache.next;
      cache.next = (cache.next + 1) % cache.capacity;
      std::uint8_t& given = volume->FatBlocks[cache.blockIn[slot]];
      if (given == kBlockRead) given = kBlockUnread;
    }
    cache.blockIn[slot] = static_cast<std::uint32_t>(block);
    cache.slotOf[block] = static_cast<std::uint16_t>(slot);
  }
  // Read around its bad sectors, a block is read once; only a volume
  // without a device fails it, and then for good.
  state = kBlockFailed;
  if (!ReadBlockInto(volume, block, volume->Fat.get() + (slot << kBlockShift))) return false;
  state = kBlockRead;
  return true;
}

namespace {

// The entry as FAT #1's kept block holds it; 0 where its block is not kept
// and cannot be read.
std::uint32_t KeptEntry(const FatVolume* volume, std::uint64_t index) {
  constexpr std::uint64_t kInBlock = kFatBlockBytes - 1;
  if (volume->Type == FatType::Fat32) {
    const std::uint64_t at = index * 4;
    if (!FatBlockReady(volume, BlockOf(at))) return 0;
    const std::uint8_t* p = KeptBlock(volume, BlockOf(at)) + (at & kInBlock);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  if (volume->Type == FatType::Fat16) {
    const std::uint64_t at = index * 2;
    if (!FatBlockReady(volume, BlockOf(at))) return 0;
    const std::uint8_t* p = KeptBlock(volume, BlockOf(at)) + (at & kInBlock);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
  }
  // Entry i of FAT12 takes the 12 bits at byte i * 1.5: the low 12 bits of the
  // 16-bit value there for an even i, its high 12 bits for an odd one. The two
  // bytes may lie in two blocks; each is taken before the next block is read.
  const std::uint64_t at = index + index / 2;
  if (!FatBlockReady(volume, BlockOf(at))) return 0;
  const std::uint32_t low = KeptBlock(volume, BlockOf(at))[at & kInBlock];
  if (!FatBlockReady(volume, BlockOf(at + 1))) return 0;
  const std::uint32_t high = KeptBlock(volume, BlockOf(at + 1))[(at + 1) & kInBlock];
  std::uint32_t pair = low | (high << 8);
  std::uint32_t entry = (index & 1) != 0 ? pair >> 4 : pair & 0xFFF;
  return entry >= kBad12 ? entry | kWiden12 : entry;
}

// An entry of index from its bytes, byteAt(k) giving FAT byte k.
template <typename ByteAt>
std::uint32_t DecodeEntry(FatType type, std::uint64_t index, ByteAt byteAt) {
  switch (type) {
    case FatType::Fat32: {
      const std::uint64_t at = index * 4;
      return byteAt(at) | (byteAt(at + 1) << 8) | (byteAt(at + 2) << 16) | (byteAt(at + 3) << 24);
    }
    case FatType::Fat16: return byteAt(index * 2) | (byteAt(index * 2 + 1) << 8);
    case FatType::Fat12: {
      const std::uint64_t at = index + index / 2;
      const std::uint32_t pair = byteAt(at) | (byteAt(at + 1) << 8);
      const std::uint32_t entry = (index & 1) != 0 ? pair >> 4 : pair & 0xFFF;
      return entry >= kBad12 ? entry | kWiden12 : entry;
    }
  }
  return 0;
}

// A sector of FAT copy copy (FAT-relative), read once for single entries;
// empty when it cannot be read. Bound: a few thousand sectors are kept, then
// the cache starts again.
const std::vector<std::uint8_t>& OtherSector(const FatVolume* volume, std::uint32_t copy, std::uint64_t sector) {
  constexpr std::size_t kMaxKept = 4096;
  auto& others = volume->Damage.others;
  const std::uint64_t key = (std::uint64_t{copy} << 32) | sector;
  auto it = others.find(key);
  if (it != others.end()) return it->second;
  if (others.size() >= kMaxKept) others.clear();
  std::vector<std::uint8_t> bytes(volume->BytesPerSector);
  AroundResult result;
  if (volume->Handle == nullptr ||
      !ReadAround(*volume->Handle, CopyByte(volume, copy, sector * volume->BytesPerSector), bytes.data(),
                  volume->BytesPerSector, volume->BytesPerSector, &result) ||
      !result.Whole() || result.delivered < volume->BytesPerSector)
    bytes.clear();
  return others.emplace(key, std::move(bytes)).first->second;
}

// Entry index of copy copy; false when its sectors cannot be read.
bool OtherEntry(const FatVolume* volume, std::uint32_t copy, std::uint64_t index, std::uint32_t* entry) {
  const std::uint64_t bps = volume->BytesPerSector;
  bool readable = true;
  auto byteAt = [&](std::uint64_t k) -> std::uint32_t {
    const std::vector<std::uint8_t>& bytes = OtherSector(volume, copy, k / bps);
    if (bytes.empty()) {
      readable = false;
      return 0;
    }
    return bytes[k % bps];
  };
  *entry = DecodeEntry(volume->Type, index, byteAt);
  return readable;
}

bool NamesCluster(const FatVolume* volume, std::uint32_t entry) {
  return entry >= kFirstDataCluster && entry < ClusterEnd(volume);
}

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// FAT #1's entry names no cluster, marks no end and no bad cluster: the
// first other copy whose entry for it is a cluster or an end mark is taken.
std::uint32_t MendEntry(const FatVolume* volume, std::uint64_t index, std::uint32_t entry) {
  // Bound: the copies the boot sector counts.
  for (std::uint32_t copy = 1; copy < volume->FatCount; ++copy) {
    std::uint32_t other = 0;
    if (!OtherEntry(volume, copy, index, &other)) continue;
    if (!NamesCluster(volume, other) && !IsEndOfChain(volume, other)) continue;
    if (volume->Damage.named.insert((std::uint64_t{1} << 40) | index).second)
      Note(volume, "FAT #1 gives cluster " + std::to_string(index) + " the entry " + Hex(entry) +
                       ", which is no cluster of the volume; FAT #" + std::to_string(copy + 1) + "'s entry " +
                       Hex(other) + " is used");
    return other;
  }
  return entry;
}

}  // namespace

std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index) {
  const std::uint32_t entry = KeptEntry(volume, index);
  // The common case first: a free entry, a link, an end mark.
  // Entries 0 and 1 hold the media byte and flags, no link.
  if (entry == 0 || (entry >= kFirstDataCluster && entry < ClusterEnd(volume)) || IsEndOfChain(volume, entry) ||
      entry == BadMark(volume) || volume->FatCount < 2 || index < kFirstDataCluster)
    return entry;
  return MendEntry(volume, index, entry);
}

bool EntryUnknown(const FatVolume* volume, std::uint64_t index, UnknownEntry* where) {
  const auto& unknown = volume->Damage.unknown;
  if (unknown.empty() || volume->BytesPerSector == 0) return false;
  std::uint64_t first = 0, last = 0;
  switch (volume->Type) {
    case FatType::Fat12: first = index + index / 2; last = first + 1; break;
    case FatType::Fat16: first = index * 2; last = first + 1; break;
    case FatType::Fat32: first = index * 4; last = first + 3; break;
  }
  const std::uint64_t bps = volume->BytesPerSector;
  for (std::uint64_t s = first / bps; s <= last / bps; ++s) {  // bound: two sectors
    auto it = unknown.find(static_cast<std::uint32_t>(s));
    if (it == unknown.end()) continue;
    if (where != nullptr) *where = {volume->FatStart + s, it->second};
    return true;
  }
  return false;
}

std::string UnknownEntryText(const FatVolume* volume, std::uint32_t cluster) {
  UnknownEntry where;
  const std::string text = "the FAT entry of cluster " + std::to_string(cluster) + " is unknown";
  if (!EntryUnknown(volume, cluster, &where)) return text;
  return text + ": sector " + std::to_string(where.sector) + " of the volume cannot be read in any of the " +
         std::to_string(volume->FatCount) + " FATs (" + ErrorCodeText(where.code) + ")";
}

bool IsFreeCluster(const FatVolume* volume, std::uint32_t cluster) {
  return cluster >= kFirstDataCluster && cluster < ClusterEnd(volume) && EntryAt(volume, cluster) == 0 &&
         !EntryUnknown(volume, cluster);
}

bool TakeFatNotes(const FatVolume* volume, std::string* text) {
  FatDamage& damage = volume->Damage;
  if (damage.told >= damage.notes.size()) return false;
  for (; damage.told < damage.notes.size(); ++damage.told) {  // bound: the notes
    if (!text->empty()) *text += "; ";
    *text += damage.notes[damage.told];
  }
  return true;
}

namespace {

// Zero entries among count entries of width W at p. The test for zero does not
// depend on byte order, so an entry is loaded in host order. The inner runs
// have a fixed length, which lets the compiler turn them into vector code.
template <std::size_t W, typename Entry>
std::uint64_t CountZero(const std::uint8_t* p, std::uint64_t count) {
  constexpr std::size_t kRun = 512;
  std::uint64_t zero = 0;
  std::uint64_t i = 0;
  for (; count - i >= kRun; i += kRun) {  // bound: count entries
    const std::uint8_t* run = p + i * W;
    std::uint32_t z = 0;
    for (std::size_t j = 0; j < kRun; ++j) {
      Entry e;
      std::memcpy(&e, run + j * W, W);
      z += e == 0;
    }
    zero += z;
  }
  for (; i < count; ++i) {
    Entry e;
    std::memcpy(&e, p + i * W, W);
    zero += e == 0;
  }
  return zero;
}

// FAT12 entries first to end - 1, whose bytes lie in bytes, which holds the
// FAT from byte origin on. Entries 2k and 2k + 1 share bytes 3k to 3k + 2;
// the first holds the low nibble of the middle byte, the second its high
// nibble.
std::uint64_t CountZero12(const std::uint8_t* bytes, std::uint64_t origin, std::uint64_t first, std::uint64_t end) {
  std::uint64_t zero = 0;
  std::uint64_t i = first;
  if (i < end && (i & 1) != 0) {  // the odd entry before the first whole triple: bytes 3k + 1 and 3k + 2
    const std::uint8_t* t = bytes + (3 * (i / 2) + 1 - origin);
    zero += ((t[0] & 0xF0) | t[1]) == 0;
    ++i;
  }
  for (; end - i >= 2; i += 2) {  // bound: (end - first) / 2 byte triples
    const std::uint8_t* t = bytes + (3 * (i / 2) - origin);
    zero += (t[0] | (t[1] & 0x0F)) == 0;
    zero += ((t[1] & 0xF0) | t[2]) == 0;
  }
  if (i < end) {
    const std::uint8_t* t = bytes + (3 * (i / 2) - origin);
    zero += (t[0] | (t[1] & 0x0F)) == 0;
  }
  return zero;
}

// Entries of one FAT12 step: 174,762 of them are 262,143 bytes, so a step
// touches two blocks at most.
constexpr std::uint64_t kStep12 = kFatBlockBytes * 2 / 3;

// Byte offsets of the first and the last byte of entries first .. end - 1.
std::uint64_t FirstByte(const FatVolume* v, std::uint64_t entry) {
  switch (v->Type) {
    case FatType::Fat12: return entry + entry / 2;
    case FatType::Fat16: return entry * 2;
    case FatType::Fat32: return entry * 4;
  }
  return 0;
}
std::uint64_t LastByte(const FatVolume* v, std::uint64_t end) {
  switch (v->Type) {
    case FatType::Fat12: return (end - 1) + (end - 1) / 2 + 1;
    case FatType::Fat16: return end * 2 - 1;
    case FatType::Fat32: return end * 4 - 1;
  }
  return 0;
}

// Zero entries first .. end - 1, whose bytes lie in ready blocks; one entry
// at a time, for a step that meets a block that could not be read.
std::uint64_t CountZeroReadable(const FatVolume* v, std::uint64_t first, std::uint64_t end) {
  std::uint64_t zero = 0;
  for (std::uint64_t i = first; i < end; ++i) {  // bound: the step's entries
    if (v->FatBlocks[BlockOf(FirstByte(v, i))] != kBlockRead) continue;
    if (v->FatBlocks[BlockOf(LastByte(v, i + 1))] != kBlockRead) continue;
    zero += EntryAt(v, i) == 0 && !EntryUnknown(v, i);
  }
  return zero;
}

// Zero entries among first .. end - 1 (all in bytes, which holds the FAT from
// byte origin on) that lie in sectors no copy gives: they read as zeros but
// count as used.
std::uint64_t UnknownZeros(const FatVolume* v, const std::uint8_t* bytes, std::uint64_t origin, std::uint64_t first,
                           std::uint64_t end) {
  const auto& unknown = v->Damage.unknown;
  if (unknown.empty() || first >= end) return 0;
  const std::uint64_t bps = v->BytesPerSector;
  auto it = unknown.lower_bound(static_cast<std::uint32_t>(FirstByte(v, first) / bps));
  const std::uint64_t lastSector = LastByte(v, end) / bps;
  std::uint64_t zero = 0;
  std::uint64_t next = first;  // entries below it are counted already
  auto byteAt = [&](std::uint64_t k) -> std::uint32_t { return bytes[k - origin]; };
  // Bound: the unknown sectors of the range, and each entry once.
  for (; it != unknown.end() && it->first <= lastSector; ++it) {
    const EntryRange in = EntriesOf(v, std::uint64_t{it->first} * bps, (std::uint64_t{it->first} + 1) * bps);
    std::uint64_t i = std::max(in.first, next);
    const std::uint64_t stop = std::min(in.end, end);
    for (; i < stop; ++i) zero += DecodeEntry(v->Type, i, byteAt) == 0;
    next = std::max(next, stop);
  }
  return zero;
}

// The bytes of block for the free count: the kept block; else read into the
// cache while it has a free slot, and into the count's own block once the
// cache is full, so that the count keeps what the listings read and takes
// no more memory. Null when the block cannot be read.
const std::uint8_t* CountBlock(const FatVolume* v, std::uint64_t block) {
  std::uint8_t& state = v->FatBlocks[block];
  if (state == kBlockRead) return KeptBlock(v, block);
  if (state == kBlockFailed) return nullptr;
  FatBlockCache& cache = v->FatCache;
  if (cache.bounded && cache.used == cache.capacity) {
    if (cache.stream == nullptr) cache.stream.reset(new (std::nothrow) std::uint8_t[kFatBlockBytes]);
    if (cache.stream != nullptr) {
      if (ReadBlockInto(v, block, cache.stream.get())) return cache.stream.get();
      state = kBlockFailed;  // no device: not tried again
      return nullptr;
    }
  }
  return ReadFatBlock(v, block) ? KeptBlock(v, block) : nullptr;
}

}  // namespace
}  // namespace fat

std::uint32_t FatEntry(const FatVolume* volume, std::int32_t index) {
  if (volume == nullptr || index < 0) return 0;
  std::uint64_t i = static_cast<std::uint64_t>(index);
  if (i >= fat::FatEntryCount(volume)) return 0;
  return fat::EntryAt(volume, i);
}

std::int32_t LoadFat(FatVolume* volume) {
  const std::uint64_t size = std::uint64_t{volume->SectorsPerFat} * volume->BytesPerSector;
  // The open has checked these; a record set up otherwise is held to them too.
  if (size == 0 || size > kMaxFatBytes) return 0;
  // A FAT that does not end on the device is no FAT of this volume: reads
  // past the end deliver zeros, so a small image whose boot sector claims a
  // FAT of up to 1 GiB would otherwise cost a gigabyte of zeros. Like any
  // layout that makes no sense, it fails the open without a message.
  const std::uint64_t fatEnd = (std::uint64_t{volume->FatStart} + volume->SectorsPerFat) * volume->BytesPerSector;
  if (volume->Handle != nullptr && fatEnd > volume->Handle->Size()) return 0;
  // Room for the whole FAT, or for kMaxFatCacheBytes of a larger one, not
  // zero-filled: a block is read before any of its bytes is looked at, and
  // untouched pages cost no memory. The free count fills it, as fast in
  // large pages as one read of the whole FAT (CountFreeStep asks for them).
  const std::uint64_t blocks = (size + kFatBlockBytes - 1) / kFatBlockBytes;
  const bool bounded = size > kMaxFatCacheBytes;
  const std::uint64_t roomBytes = bounded ? kMaxFatCacheBytes : size;
  std::unique_ptr<std::uint8_t[]> room(new (std::nothrow) std::uint8_t[roomBytes]);
  if (room == nullptr) return 0;
  volume->FatBlocks.assign(blocks, fat::kBlockUnread);
  volume->FatCache = FatBlockCache{};
  volume->FatCache.bounded = bounded;
  volume->FatCache.capacity = static_cast<std::uint32_t>(bounded ? kMaxFatCacheBytes / kFatBlockBytes : blocks);
  if (bounded) {
    volume->FatCache.slotOf.assign(blocks, 0);
    volume->FatCache.blockIn.assign(volume->FatCache.capacity, 0);
  }
  volume->Fat = std::move(room);
  volume->FatBytes = static_cast<std::uint32_t>(size);
  volume->FreeCount = FreeCountState{};
  return 1;
}

bool CountFreeStep(FatVolume* volume) {
  FreeCountState& count = volume->FreeCount;
  if (count.Done) return true;
  if (count.Next == 0) {
    // The count fills the whole room: large pages for it, asked for only
    // now, so that a listing, which reads a block or two, does not pay for
    // clearing a 2 MiB page for each.
    const std::uint64_t room = volume->FatCache.bounded ? kMaxFatCacheBytes : volume->FatBytes;
    platform::AdviseLargeBuffer(volume->Fat.get(), static_cast<std::size_t>(room));
  }
  const fat::EntryRange range = fat::FreeCountRange(volume);
  if (count.Next < range.first) count.Next = range.first;
  if (count.Next < range.end) {
    // This step: the entries up to the end of the block that holds entry
    // Next (on FAT12, whose entries straddle blocks, kStep12 entries).
    std::uint64_t end = 0;
    switch (volume->Type) {
      case FatType::Fat12: end = count.Next + fat::kStep12; break;
      case FatType::Fat16: end = (count.Next / (kFatBlockBytes / 2) + 1) * (kFatBlockBytes / 2); break;
      case FatType::Fat32: end = (count.Next / (kFatBlockBytes / 4) + 1) * (kFatBlockBytes / 4); break;
    }
    if (end > range.end) end = range.end;
    const std::uint64_t firstByte = fat::FirstByte(volume, count.Next);
    const std::uint64_t firstBlock = fat::BlockOf(firstByte);
    const std::uint64_t lastBlock = fat::BlockOf(fat::LastByte(volume, end));
    if (firstBlock == lastBlock) {
      // The entries of a block that cannot be read count as used.
      if (const std::uint8_t* block = fat::CountBlock(volume, firstBlock)) {
        const std::uint64_t origin = firstBlock << fat::kBlockShift;
        const std::uint8_t* p = block + (firstByte - origin);
        switch (volume->Type) {
          case FatType::Fat12: count.Zero += fat::CountZero12(block, origin, count.Next, end); break;
          case FatType::Fat16: count.Zero += fat::CountZero<2, std::uint16_t>(p, end - count.Next); break;
          case FatType::Fat32: count.Zero += fat::CountZero<4, std::uint32_t>(p, end - count.Next); break;
        }
        count.Zero -= fat::UnknownZeros(volume, block, origin, count.Next, end);
      }
    } else {
      // A FAT12 step over two blocks: entry by entry, those of blocks that
      // can be read.
      for (std::uint64_t b = firstBlock; b <= lastBlock; ++b) fat::FatBlockReady(volume, b);  // bound: two blocks
      count.Zero += fat::CountZeroReadable(volume, count.Next, end);
    }
    count.Next = end;
    if (end < range.end) return false;
  }
  count.Done = true;
  volume->FreeMb = static_cast<double>(count.Zero) * volume->ClusterBytes / 1048576.0;
  return true;
}

double CountFreeMb(FatVolume* volume) {
  // Bound: every step moves Next on by at least one entry, up to the range's end.
  while (!CountFreeStep(volume)) {
  }
  return volume->FreeMb;
}
