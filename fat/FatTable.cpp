// The in-memory copy of the first FAT: its entries and the free-space count.
#include "fat/FatTable.h"

#include <cstring>
#include <new>

#include "fat/BootSector.h"
#include "fat/VolumeAccess.h"
#include "platform/Memory.h"

namespace fat {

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

std::uint32_t EntryAt(const FatVolume* volume, std::uint64_t index) {
  const std::uint8_t* fat = volume->Fat.get();
  if (volume->Type == FatType::Fat32) {
    const std::uint8_t* p = fat + index * 4;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  if (volume->Type == FatType::Fat16) {
    const std::uint8_t* p = fat + index * 2;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
  }
  // Entry i of FAT12 takes the 12 bits at byte i * 1.5: the low 12 bits of the
  // 16-bit value there for an even i, its high 12 bits for an odd one.
  const std::uint8_t* p = fat + index + index / 2;
  std::uint32_t pair = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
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

// FAT12: entries 2k and 2k + 1 share bytes 3k to 3k + 2; the first holds the
// low nibble of the middle byte, the second its high nibble.
std::uint64_t CountZero12(const std::uint8_t* p, std::uint64_t count) {
  std::uint64_t zero = 0;
  std::uint64_t pairs = count / 2;
  for (std::uint64_t k = 0; k < pairs; ++k) {  // bound: count / 2 byte triples
    const std::uint8_t* t = p + 3 * k;
    zero += (t[0] | (t[1] & 0x0F)) == 0;
    zero += ((t[1] & 0xF0) | t[2]) == 0;
  }
  if (count % 2 != 0) {
    const std::uint8_t* t = p + 3 * pairs;
    zero += (t[0] | (t[1] & 0x0F)) == 0;
  }
  return zero;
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
  if (SeekVolumeSector(volume, volume->FatStart) == -1) return 0;
  // Not zero-filled first: the read fills every byte or fails (the device
  // reads zeros past its end), and a second pass over tens of MiB would cost
  // as much as the read itself.
  std::unique_ptr<std::uint8_t[]> copy(new (std::nothrow) std::uint8_t[size]);
  if (copy == nullptr) return 0;
  platform::AdviseLargeBuffer(copy.get(), size);
  if (ReadVolume(volume, copy.get(), static_cast<std::int32_t>(size)) == 0) return 0;
  volume->Fat = std::move(copy);
  volume->FatBytes = static_cast<std::uint32_t>(size);
  return 1;
}

double CountFreeMb(const FatVolume* volume) {
  const std::uint8_t* p = volume->Fat.get();
  std::uint64_t count = fat::FatEntryCount(volume);
  std::uint64_t zero = 0;
  // Every entry of the copy counts: entries 0 and 1 (never 0 on a formatted
  // volume) and those past the last cluster that fill the FAT's last sector.
  switch (volume->Type) {
    case FatType::Fat12: zero = fat::CountZero12(p, count); break;
    case FatType::Fat16: zero = fat::CountZero<2, std::uint16_t>(p, count); break;
    case FatType::Fat32: zero = fat::CountZero<4, std::uint32_t>(p, count); break;
  }
  return static_cast<double>(zero) * volume->ClusterBytes / 1048576.0;
}
