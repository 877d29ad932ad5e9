/*
 * Builds GPT disks, whole or deliberately damaged, and single boot sectors. The constructor lays
 * out matching primary and backup headers and entry arrays in memory and seals them with CRCs; the
 * other calls then change one copy at a time. Medium writes everything into a new sparse source,
 * with the extra byte runs last so that they win over the standard layout. The order of calls
 * matters, because sealing a copy again makes its checksums valid for whatever it holds by then.
 */
#include "tests/disk/GptFixture.h"

#include <zlib.h>

#include <algorithm>

namespace gptfix {
namespace {

constexpr std::uint32_t kEntryBytes = 128;

// Writes the low width bytes of v, lowest first. There is no bounds check, so at + width must stay
// within the buffer.
void Put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Crc(const std::vector<std::uint8_t>& b, std::size_t n) {
  return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(n)));
}

}  // namespace

// Expects 32 hex digits, with or without dashes. The first three groups are stored little-endian
// and the rest in text order: 00112233-4455-6677-... becomes 33 22 11 00 55 44 77 66.
std::vector<std::uint8_t> GuidBytes(const std::string& text) {
  std::vector<std::uint8_t> t;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    t.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return {t[3], t[2], t[1], t[0], t[5], t[4], t[7], t[6], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
}

GptDisk::GptDisk(std::uint32_t sectorSize, std::uint64_t sectors, std::vector<Part> parts, std::uint32_t entryCount)
    : sectorSize_(sectorSize), sectors_(sectors), entryCount_(entryCount == 0 ? 128 : entryCount) {
  mbr_ = {{0, 0xEE, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu))}};
  // Both arrays must exist before the loop below, as Seal puts their CRC into the headers.
  primaryArray_ = Array(parts);
  backupArray_ = primaryArray_;
  for (Copy c : {Copy::kPrimary, Copy::kBackup}) {
    std::vector<std::uint8_t>& h = Header(c);
    h.assign(sectorSize_, 0);
    std::copy_n("EFI PART", 8, h.begin());
    Put(h, 8, 0x00010000, 4);
    Put(h, kHeaderSize, 92, 4);
    const bool primary = c == Copy::kPrimary;
    Put(h, kMyLba, primary ? 1 : LastLba(), 8);
    Put(h, kAlternateLba, primary ? LastLba() : 1, 8);
    Put(h, kFirstUsable, FirstUsable(), 8);
    Put(h, kLastUsable, LastUsable(), 8);
    for (int i = 0; i < 16; ++i) h[56 + i] = static_cast<std::uint8_t>(0xA0 + i);  // disk GUID
    // The backup mirrors the primary: its array ends right before its header instead of following
    // it.
    Put(h, kArrayLba, primary ? 2 : LastLba() - ArraySectors(), 8);
    Put(h, kEntryCount, entryCount_, 4);
    Put(h, kEntrySize, kEntryBytes, 4);
    Seal(c);
  }
}

std::uint64_t GptDisk::ArraySectors() const {
  // Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which is 32 sectors of
  // 512 or 4 of 4096.
  return (std::uint64_t{entryCount_} * kEntryBytes + sectorSize_ - 1) / sectorSize_;
}

std::vector<std::uint8_t> GptDisk::Array(const std::vector<Part>& parts) const {
  std::vector<std::uint8_t> a(std::uint64_t{entryCount_} * kEntryBytes, 0);
  // Parts beyond the entry count are dropped.
  for (std::size_t i = 0; i < parts.size() && i < entryCount_; ++i) {
    const Part& p = parts[i];
    // A part without a type leaves its slot all zero, which GPT reads as an unused entry, so tests
    // can put gaps between partitions.
    if (p.type.empty()) continue;
    const std::size_t at = i * kEntryBytes;
    const std::vector<std::uint8_t> g = GuidBytes(p.type);
    std::copy(g.begin(), g.end(), a.begin() + static_cast<std::ptrdiff_t>(at));
    for (int k = 0; k < 16; ++k) a[at + 16 + k] = static_cast<std::uint8_t>(i + k + 1);  // unique GUID
    Put(a, at + 32, p.first, 8);
    Put(a, at + 40, p.last, 8);
    Put(a, at + 48, p.attributes, 8);
    // 36 UTF-16 units fill bytes 56 to 127, the rest of the entry; a longer name is cut so that it
    // cannot run into the next slot.
    for (std::size_t u = 0; u < p.name.size() && u < 36; ++u) Put(a, at + 56 + 2 * u, p.name[u], 2);
  }
  return a;
}

void GptDisk::Seal(Copy c) {
  std::vector<std::uint8_t>& h = Header(c);
  const std::vector<std::uint8_t>& a = c == Copy::kPrimary ? primaryArray_ : backupArray_;
  // The array CRC goes in first because the header CRC covers it, and the header CRC field must be
  // zero while its own sum is taken.
  Put(h, kArrayCrc, Crc(a, a.size()), 4);
  Put(h, kHeaderCrc, 0, 4);
  std::uint32_t size = h[kHeaderSize] | h[kHeaderSize + 1] << 8 | h[kHeaderSize + 2] << 16 |
                       static_cast<std::uint32_t>(h[kHeaderSize + 3]) << 24;
  // The size comes from the header, where Set may have changed it. Limiting it to the sector keeps
  // an oversized value from reading past the buffer.
  Put(h, kHeaderCrc, Crc(h, std::min<std::size_t>(size, h.size())), 4);
}

GptDisk& GptDisk::BackupParts(std::vector<Part> parts) {
  backupArray_ = Array(parts);
  // This redoes both CRCs of the backup, so a mismatch left by an earlier Set disappears; make
  // such changes after this call.
  Seal(Copy::kBackup);
  return *this;
}

GptDisk& GptDisk::Set(Copy c, std::size_t offset, std::uint64_t value, int width, bool recrc) {
  Put(Header(c), offset, value, width);
  // Without the new CRC the header no longer matches its own checksum.
  if (!recrc) return *this;
  // The array CRC stays what it was: only the header's own CRC is redone.
  std::vector<std::uint8_t>& h = Header(c);
  Put(h, kHeaderCrc, 0, 4);
  std::uint32_t size = h[kHeaderSize] | h[kHeaderSize + 1] << 8 | h[kHeaderSize + 2] << 16 |
                       static_cast<std::uint32_t>(h[kHeaderSize + 3]) << 24;
  Put(h, kHeaderCrc, Crc(h, std::min<std::size_t>(size, h.size())), 4);
  return *this;
}

GptDisk& GptDisk::MoveArray(Copy c, std::uint64_t lba) {
  // Copies the array as it is now: a later BreakArray does not reach the moved copy. The array at
  // the usual place is written as well.
  extra_.emplace_back(lba * sectorSize_, c == Copy::kPrimary ? primaryArray_ : backupArray_);
  return Set(c, kArrayLba, lba, 8);
}

GptDisk& GptDisk::BreakArray(Copy c) {
  (c == Copy::kPrimary ? primaryArray_ : backupArray_)[100] ^= 0xFF;
  // Byte 100 lies in the name of the first entry. The header is not sealed again, so the array no
  // longer matches its CRC; a second call would undo the damage.
  return *this;
}

GptDisk& GptDisk::Mbr(std::vector<fixture::Entry> entries) {
  mbr_ = std::move(entries);
  return *this;
}

GptDisk& GptDisk::Bytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  extra_.emplace_back(offset, bytes);
  return *this;
}

platform::FakeMedium GptDisk::Medium() const {
  auto source = std::make_shared<testsupport::SparseSource>(sectors_ * sectorSize_);
  auto write = [&](std::uint64_t offset, const std::vector<std::uint8_t>& bytes) { source->Write(offset, bytes); };
  std::vector<std::uint8_t> mbr(512, 0);
  for (std::size_t i = 0; i < mbr_.size(); ++i) {
    // Up to four entries fit before the signature at 510.
    const std::size_t at = 446 + 16 * i;
    mbr[at] = mbr_[i].boot;
    mbr[at + 4] = mbr_[i].type;
    Put(mbr, at + 8, mbr_[i].first, 4);
    Put(mbr, at + 12, mbr_[i].count, 4);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  write(0, mbr);
  write(std::uint64_t{sectorSize_}, primary_);
  write(2 * std::uint64_t{sectorSize_}, primaryArray_);
  write((LastLba() - ArraySectors()) * sectorSize_, backupArray_);
  write(LastLba() * sectorSize_, backup_);
  for (const auto& [offset, bytes] : extra_) write(offset, bytes);
  platform::FakeMedium m;
  m.source = source;
  m.length = sectors_ * sectorSize_;
  m.sectorSize = sectorSize_;
  return m;
}

std::vector<std::uint8_t> FatBootSector(bool fat32, std::uint32_t serial) {
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x58;
  b[2] = 0x90;
  std::copy_n("mkfs.fat", 8, b.begin() + 3);
  Put(b, 11, 512, 2);
  b[13] = 1;                 // sectors per cluster
  Put(b, 14, fat32 ? 32 : 1, 2);  // reserved sectors
  b[16] = 2;                 // FATs
  // The serial follows the signature byte, so it sits at 67 for FAT32 and at 39 for FAT16.
  const std::size_t sig = fat32 ? 66 : 38;
  b[sig] = 0x29;
  Put(b, sig + 1, serial, 4);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<std::uint8_t> OemBootSector(const std::string& oem) {
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  // The text starts at 3, where FatBootSector has its formatter name. Eight characters fill that
  // field; longer text runs on into the bytes after it.
  std::copy(oem.begin(), oem.end(), b.begin() + 3);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

}  // namespace gptfix
