#include "disk/Gpt.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "format/LittleEndian.h"
#include "disk/PartitionRecord.h"
#include "disk/RawAccess.h"
#include "platform/CodePage.h"

namespace {

// Header fields, by their offsets in the header's sector.
constexpr std::size_t kSignature = 0;  // 8 bytes "EFI PART"
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kHeaderCrc32 = 16;
constexpr std::size_t kMyLba = 24;
constexpr std::size_t kAlternateLba = 32;
constexpr std::size_t kFirstUsableLba = 40;
constexpr std::size_t kLastUsableLba = 48;
constexpr std::size_t kPartitionEntryLba = 72;
constexpr std::size_t kNumberOfPartitionEntries = 80;
constexpr std::size_t kSizeOfPartitionEntry = 84;
constexpr std::size_t kPartitionEntryArrayCrc32 = 88;
constexpr std::uint32_t kMinHeaderSize = 92;  // the fields up to here
constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

// Entry fields, by their offsets in the entry.
constexpr std::size_t kPartitionTypeGuid = 0;
constexpr std::size_t kStartingLba = 32;
constexpr std::size_t kEndingLba = 40;
constexpr std::size_t kAttributes = 48;
constexpr std::size_t kPartitionName = 56;  // 36 UTF-16LE units, zero-padded
constexpr std::size_t kPartitionNameUnits = 36;
constexpr std::uint32_t kEntrySizeUnit = 128;  // entry sizes are multiples of it

constexpr std::uint64_t kPrimaryLba = 1;
// Attribute bit 2: legacy BIOS bootable, GPT's counterpart of the boot indicator.
constexpr std::uint64_t kLegacyBiosBootable = std::uint64_t{1} << 2;
constexpr std::uint8_t kBootIndicatorActive = 0x80;

// A name converted as FAT long names are: up to its first zero unit.
std::string EntryName(std::span<const std::uint8_t> entry) {
  std::array<char16_t, kPartitionNameUnits> units{};
  std::size_t length = 0;
  while (length < kPartitionNameUnits) {
    const std::uint16_t u = le::U16(entry, kPartitionName + 2 * length);
    if (u == 0) break;
    units[length++] = static_cast<char16_t>(u);
  }
  // Three bytes of UTF-8 at most per unit (a surrogate pair makes four of two).
  char out[kPartitionNameUnits * 3];
  return std::string(out, platform::WideToAnsi(units.data(), length, out, sizeof out));
}

// The disk's last LBA, or 0 when its size is unknown or below two sectors
// (no GPT header can be read then).
std::uint64_t LastLbaOf(const DiskInfo* disk) {
  const std::uint64_t size = disk->Handle->Size();
  if (size == platform::Device::kUnknownSize || disk->SectorSize == 0) return 0;
  const std::uint64_t sectors = size / disk->SectorSize;
  return sectors < 2 ? 0 : sectors - 1;
}

// The header of copy and its entry array, read and checked, through header
// and array. False when the copy does not hold.
bool ReadCopy(DiskInfo* disk, GptCopy copy, std::uint64_t lastLba, GptHeader* header,
              std::vector<std::uint8_t>* array) {
  const std::uint64_t lba = copy == GptCopy::kPrimary ? kPrimaryLba : lastLba;
  if (SeekDiskSector(disk, lba) == -1) return false;
  SectorBuffer sector = ReadDiskSector(disk);
  if (sector == nullptr) return false;
  const std::optional<GptHeader> h = DecodeGptHeader({sector.get(), disk->SectorSize}, copy, lastLba);
  if (!h) return false;

  const std::uint64_t bytes = h->ArrayBytes();
  array->assign(bytes, 0);
  if (bytes != 0 && SeekDiskSector(disk, h->entryArrayLba) == -1) return false;
  // Bound: the array is at most kMaxGptArrayBytes (the header check), so at
  // most 2,048 reads of one sector.
  for (std::uint64_t done = 0; done < bytes; done += disk->SectorSize) {
    SectorBuffer s = ReadDiskSector(disk);
    if (s == nullptr) return false;
    const std::uint64_t take = std::min<std::uint64_t>(disk->SectorSize, bytes - done);
    std::memcpy(array->data() + done, s.get(), take);
  }
  if (GptCrc32(*array) != h->entryArrayCrc) return false;
  *header = *h;
  return true;
}

}  // namespace

std::uint32_t GptCrc32(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes lengths in uInt: feed it pieces that fit.
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    crc = crc32(crc, bytes.data() + at, static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

std::optional<GptHeader> DecodeGptHeader(std::span<const std::uint8_t> sector, GptCopy copy, std::uint64_t lastLba) {
  if (!le::Fits(sector, kSignature, sizeof kGptSignature) ||
      !std::equal(std::begin(kGptSignature), std::end(kGptSignature), sector.begin() + kSignature,
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
    return std::nullopt;
  const std::uint32_t headerSize = le::U32(sector, kHeaderSize);
  if (headerSize < kMinHeaderSize || headerSize > sector.size()) return std::nullopt;
  // The CRC covers headerSize bytes with its own field taken as zero.
  std::vector<std::uint8_t> zeroed(sector.begin(), sector.begin() + headerSize);
  std::fill_n(zeroed.begin() + kHeaderCrc32, 4, 0);
  if (GptCrc32(zeroed) != le::U32(sector, kHeaderCrc32)) return std::nullopt;

  GptHeader h;
  h.myLba = le::U64(sector, kMyLba);
  h.alternateLba = le::U64(sector, kAlternateLba);
  h.firstUsableLba = le::U64(sector, kFirstUsableLba);
  h.lastUsableLba = le::U64(sector, kLastUsableLba);
  h.entryArrayLba = le::U64(sector, kPartitionEntryLba);
  h.entryCount = le::U32(sector, kNumberOfPartitionEntries);
  h.entrySize = le::U32(sector, kSizeOfPartitionEntry);
  h.entryArrayCrc = le::U32(sector, kPartitionEntryArrayCrc32);

  if (copy == GptCopy::kPrimary ? h.myLba != kPrimaryLba : h.myLba != lastLba || h.alternateLba != kPrimaryLba)
    return std::nullopt;
  if (h.firstUsableLba > h.lastUsableLba || h.lastUsableLba > lastLba) return std::nullopt;
  if (h.entrySize < kEntrySizeUnit || h.entrySize % kEntrySizeUnit != 0) return std::nullopt;
  // Taken in 64 bits: 2^32 entries of 2^32 bytes do not overflow it.
  const std::uint64_t bytes = h.ArrayBytes();
  if (bytes > kMaxGptArrayBytes) return std::nullopt;
  if (bytes != 0) {
    const std::uint64_t sectors = (bytes + sector.size() - 1) / sector.size();
    // Inside the disk (lastLba + 1 sectors), and wholly before or after the usable range.
    if (h.entryArrayLba > lastLba || sectors > lastLba - h.entryArrayLba + 1) return std::nullopt;
    const std::uint64_t arrayLast = h.entryArrayLba + sectors - 1;
    if (!(arrayLast < h.firstUsableLba || h.entryArrayLba > h.lastUsableLba)) return std::nullopt;
  }
  return h;
}

std::vector<GptEntry> DecodeGptEntries(std::span<const std::uint8_t> array, const GptHeader& header) {
  std::vector<GptEntry> entries;
  // Bound: entryCount entries of entrySize bytes, at most kMaxGptArrayBytes
  // together (the header check); an entry past the end of array reads as unused.
  for (std::uint64_t i = 0; i < header.entryCount; ++i) {
    const std::uint64_t at = i * header.entrySize;
    if (!le::Fits(array, at, header.entrySize)) break;
    const std::span<const std::uint8_t> entry = array.subspan(at, header.entrySize);
    GptEntry e;
    std::copy_n(entry.begin() + kPartitionTypeGuid, e.type.size(), e.type.begin());
    if (std::all_of(e.type.begin(), e.type.end(), [](std::uint8_t b) { return b == 0; })) continue;
    e.firstLba = le::U64(entry, kStartingLba);
    e.lastLba = le::U64(entry, kEndingLba);
    if (e.firstLba > e.lastLba) continue;
    if (e.firstLba < header.firstUsableLba || e.lastLba > header.lastUsableLba) continue;
    e.attributes = le::U64(entry, kAttributes);
    e.name = EntryName(entry);
    entries.push_back(std::move(e));
  }
  return entries;
}

bool HoldsGptHeader(DiskInfo* disk) {
  const std::uint64_t lastLba = LastLbaOf(disk);
  if (lastLba < kPrimaryLba || disk->SectorShift <= 0) return false;
  std::vector<std::uint8_t> sector(disk->SectorSize);
  for (const GptCopy copy : {GptCopy::kPrimary, GptCopy::kBackup}) {  // bound: the two copies
    const std::uint64_t lba = copy == GptCopy::kPrimary ? kPrimaryLba : lastLba;
    if (lba > (~std::uint64_t{0} >> disk->SectorShift)) continue;
    if (platform::SetFilePointer(disk->Handle, lba << disk->SectorShift) &&
        platform::ReadFile(disk->Handle, sector.data(), disk->SectorSize, nullptr) &&
        DecodeGptHeader(sector, copy, lastLba).has_value())
      return true;
  }
  return false;
}

bool ScanGpt(DiskInfo* disk, PartInfo** head, PartInfo** last) {
  const std::uint64_t lastLba = LastLbaOf(disk);
  if (lastLba < kPrimaryLba) return false;
  GptHeader header;
  std::vector<std::uint8_t> array;
  if (!ReadCopy(disk, GptCopy::kPrimary, lastLba, &header, &array) &&
      !ReadCopy(disk, GptCopy::kBackup, lastLba, &header, &array))
    return false;

  // The sizes count in the sectors the table was read in.
  const std::uint32_t sectorSize = disk->SectorSize;
  PartInfo* first = nullptr;
  PartInfo* tail = nullptr;
  for (GptEntry& e : DecodeGptEntries(array, header)) {
    // GPT carries no type byte: the type its content's reader gives, else
    // the one of its type GUID, so that the record is the one its MBR entry
    // would make. Its first bytes are read once, for that and the record.
    const PartitionStart read = ReadPartitionStart(disk, e.firstLba);
    const VolumeIdentity identity = read.Bytes().empty() ? VolumeIdentity{} : ProbeVolume(read.Bytes(), 0);
    const std::uint8_t type = MbrTypeOfGpt(identity.mbrType, e.type);
    const std::uint8_t bootIndicator = (e.attributes & kLegacyBiosBootable) != 0 ? kBootIndicatorActive : 0;
    PartInfo* p = NewPartition(disk, sectorSize, type, bootIndicator, e.firstLba, e.lastLba - e.firstLba + 1,
                               read.Bytes());
    p->Name = std::move(e.name);
    if (tail == nullptr) {
      first = p;
    } else {
      tail->Next = p;
    }
    tail = p;
  }
  *head = first;
  *last = tail;
  return true;
}
