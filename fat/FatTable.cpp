// The first FAT, read block by block on demand: its entries and the
// free-space count.
#include "fat/FatTable.h"

#include <cstring>
#include <new>

#include "fat/BootSector.h"
#include "fat/VolumeAccess.h"
#include "platform/Memory.h"
#include "platform/SectorSize.h"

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

// Reads block into dest. False when the read fails (its box is shown).
bool ReadBlockInto(const FatVolume* volume, std::uint64_t block, std::uint8_t* dest) {
  // At most 65,535 reserved sectors + 2^21 FAT sectors: inside 32 bits.
  const std::uint64_t sector = std::uint64_t{volume->FatStart} + (block << kBlockShift) / volume->BytesPerSector;
  if (SeekVolumeSector(volume, static_cast<std::uint32_t>(sector)) == -1) return false;
  return ReadVolume(volume, dest, static_cast<std::int32_t>(BlockLength(volume, block))) != 0;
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
  // A block whose read fails stays failed: its box is shown once, not at
  // every entry a walk asks of it.
  state = kBlockFailed;
  if (!ReadBlockInto(volume, block, volume->Fat.get() + (slot << kBlockShift))) return false;
  state = kBlockRead;
  return true;
}

std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index) {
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
    zero += EntryAt(v, i) == 0;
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
      state = kBlockFailed;  // its box is shown once, as for a kept block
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
