/*
 * Builds FAT volumes in a sparse byte source and hands them to the reader's tests as fake drives.
 * Free functions make 32-byte directory entries. An Image turns a Layout into boot sector and FAT
 * bytes at construction, and its later writes put chains and entries at offsets computed from that
 * same Layout. Drives share the image's source rather than copying it, so a drive and its image
 * work on one set of bytes. The last helpers open such drives, turn the reader's lists into
 * vectors and decode directory buffers with no drive at all.
 */
#include "tests/support/DriveRange.h"
#include "tests/fat/FatFixture.h"

#include <algorithm>
#include <cstring>

namespace fattest {

// The first cluster is split: its high half goes to bytes 20-21, its low half to 26-27. Cluster
// 0x12345 gives 01 00 and 45 23. A name longer than 11 bytes is cut.
Entry Short(std::string_view name11, std::uint8_t attr, std::uint32_t cluster, std::uint32_t size) {
  Entry e{};
  for (std::size_t i = 0; i < 11; ++i) e[i] = i < name11.size() ? static_cast<std::uint8_t>(name11[i]) : ' ';
  e[11] = attr;
  e[20] = static_cast<std::uint8_t>(cluster >> 16);
  e[21] = static_cast<std::uint8_t>(cluster >> 24);
  e[26] = static_cast<std::uint8_t>(cluster);
  e[27] = static_cast<std::uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return e;
}

// Rotates the sum right by one bit within 8 bits, then adds the next name byte modulo 256. For a
// name starting "AB": 0x41, then 0xA0 + 0x42 = 0xE2.
std::uint8_t Checksum(const Entry& e) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

Entry Piece(std::uint8_t sequence, std::u16string_view units, std::uint8_t checksum) {
  // The units skip bytes 11-13 and 26-27, which hold the attribute, type, checksum and cluster
  // fields in a long-name entry.
  static constexpr int kUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  Entry e{};
  e[0] = sequence;
  e[11] = 0x0F;
  e[13] = checksum;
  for (int u = 0; u < 13; ++u) {
    char16_t c = u < static_cast<int>(units.size()) ? units[u] : 0;
    e[kUnitOffsets[u]] = static_cast<std::uint8_t>(c);
    e[kUnitOffsets[u] + 1] = static_cast<std::uint8_t>(c >> 8);
  }
  return e;
}

Entries LongName(std::u16string_view name, const Entry& shortEntry, bool withShort) {
  // Pieces of 13 units; after the name one zero unit, then 0xFFFF filling
  // the last piece, as FAT drivers write it.
  std::u16string units(name);
  // A length that is an exact multiple of 13 gets neither the zero unit nor filling. A name of 14
  // units grows to 26, two pieces with sequence bytes 0x42 and 0x01.
  if (units.size() % 13 != 0) {
    units.push_back(0);
    while (units.size() % 13 != 0) units.push_back(0xFFFF);
  }
  std::size_t pieces = units.size() / 13;
  std::uint8_t sum = Checksum(shortEntry);
  Entries out;
  // Counts down to 1 because the last piece comes first on disk. An empty name has no pieces, so
  // at most the short entry is returned.
  for (std::size_t p = pieces; p >= 1; --p) {
    std::uint8_t sequence = static_cast<std::uint8_t>(p | (p == pieces ? 0x40 : 0));
    out.push_back(Piece(sequence, std::u16string_view(units).substr((p - 1) * 13, 13), sum));
  }
  if (withShort) out.push_back(shortEntry);
  return out;
}

Entries Concat(std::initializer_list<Entries> parts) {
  Entries out;
  for (const Entries& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {

void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rounds up to whole sectors: 512 entries at 512 bytes per sector take 32, 513 take 33. FAT32 has
// no fixed region, so its data area follows the FATs directly.
std::uint32_t RootSectors(const Layout& l) {
  if (l.fs == Fs::kFat32) return 0;
  return (static_cast<std::uint32_t>(l.rootEntries) * 32 + l.bytesPerSector - 1) / l.bytesPerSector;
}

}  // namespace

Image::Image(const Layout& layout) : layout_(layout) {
  const Layout& l = layout_;
  std::uint64_t total = l.totalSectors;
  std::uint32_t clusters = l.clusters;
  if (clusters == 0) clusters = l.fs == Fs::kFat12 ? 1000 : l.fs == Fs::kFat16 ? 5000 : 70000;
  // The default Layout gives 1 + 2 * 256 + 32 + 5000 * 4 = 20545 sectors. When totalSectors is
  // set, the cluster count has no effect.
  if (total == 0)
    total = static_cast<std::uint64_t>(l.reservedSectors) + static_cast<std::uint64_t>(l.fatCount) * l.sectorsPerFat +
            RootSectors(l) + static_cast<std::uint64_t>(clusters) * l.sectorsPerCluster;
  total_ = static_cast<std::uint32_t>(total);
  source_ = std::make_shared<testsupport::SparseSource>(total * l.bytesPerSector);

  // At least 512 bytes, since the signature at 510 is written even when sectors are smaller.
  std::vector<std::uint8_t> boot(l.bytesPerSector < 512 ? 512 : l.bytesPerSector);
  std::uint8_t* b = boot.data();
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  std::memcpy(b + 3, "QMTEST  ", 8);
  Put16(b + 11, l.bytesPerSector);
  b[13] = l.sectorsPerCluster;
  Put16(b + 14, l.reservedSectors);
  b[16] = l.fatCount;
  b[21] = 0xF8;  // media byte
  const bool fat32 = l.fs == Fs::kFat32;
  if (!fat32) {
    Put16(b + 17, l.rootEntries);
    Put16(b + 22, l.sectorsPerFat);
  }
  // The field at 19 holds 16 bits, so 65535 sectors still fit there and 65536 go to the field at
  // 32, leaving 19 zero.
  if (!fat32 && total_ < 65536)
    Put16(b + 19, total_);
  else
    Put32(b + 32, total_);
  if (fat32) {
    Put32(b + 36, l.sectorsPerFat);
    Put32(b + 44, l.rootCluster);
    b[66] = 0x29;
    Put32(b + 67, 0x1234ABCD);
    std::memcpy(b + 82, "FAT32   ", 8);
  } else {
    b[38] = 0x29;
    Put32(b + 39, 0x1234ABCD);
    std::memcpy(b + 54, l.fs == Fs::kFat12 ? "FAT12   " : "FAT16   ", 8);
  }
  // Applied after the defaults so that a case's value wins. On FAT32, offset 38 lies inside the
  // sectors-per-FAT field written at 36, so byte38 replaces bits 16-23 of that size.
  if (l.byte38) b[38] = *l.byte38;
  if (l.byte66) b[66] = *l.byte66;
  Put16(b + 510, l.signature);
  source_->Write(0, boot);

  // Entries 0 and 1: the media mark and an end mark, never 0.
  SetEntry(0, l.fs == Fs::kFat12 ? 0xFF8 : l.fs == Fs::kFat16 ? 0xFFF8 : 0x0FFFFFF8);
  SetEntry(1, EndMark());
  // Makes the root a chain of one cluster; without it the entry would read as free. A longer root
  // needs a Chain call starting at rootCluster.
  if (fat32) SetEntry(l.rootCluster, EndMark());
}

std::uint32_t Image::FatSector(unsigned copy) const {
  return layout_.reservedSectors + copy * layout_.sectorsPerFat;
}

// One past the last FAT copy. On FAT32 this is the sector of cluster 2.
std::uint32_t Image::RootSector() const { return FatSector(layout_.fatCount); }

// Data clusters are numbered from 2, and a smaller number wraps around. With the default Layout
// cluster 2 is at 1 + 512 + 32 = 545 and cluster 5 at 557.
std::uint32_t Image::ClusterSector(std::uint32_t cluster) const {
  return RootSector() + RootSectors(layout_) + (cluster - 2) * layout_.sectorsPerCluster;
}

std::uint64_t Image::Offset(std::uint32_t sector) const {
  return static_cast<std::uint64_t>(sector) * layout_.bytesPerSector;
}

// The Boot writers change bytes only. Sector and offset calculations keep following the Layout
// given at construction.
void Image::Boot8(std::size_t offset, std::uint8_t v) { source_->Write(offset, std::span(&v, 1)); }

void Image::Boot16(std::size_t offset, std::uint16_t v) {
  std::uint8_t b[2];
  Put16(b, v);
  source_->Write(offset, b);
}

void Image::Boot32(std::size_t offset, std::uint32_t v) {
  std::uint8_t b[4];
  Put32(b, v);
  source_->Write(offset, b);
}

std::uint32_t Image::EndMark() const {
  switch (layout_.fs) {
    case Fs::kFat12:
      return 0xFFF;
    case Fs::kFat16:
      return 0xFFFF;
    case Fs::kFat32:
      break;
  }
  return 0x0FFFFFFF;
}

void Image::SetEntry(std::uint32_t cluster, std::uint32_t value) {
  for (unsigned copy = 0; copy < layout_.fatCount; ++copy) {
    std::uint64_t fat = Offset(FatSector(copy));
    switch (layout_.fs) {
      case Fs::kFat12: {
        // Entries take 12 bits, so two share three bytes. Cluster 4 is the low 12 bits of the pair
        // at byte 6, cluster 5 the high 12 bits of the pair at byte 7; the pair is read first to
        // keep the neighbour's nibble in byte 7.
        std::uint64_t at = fat + cluster + cluster / 2;
        std::uint32_t pair = source_->At(at) | (source_->At(at + 1) << 8);
        if (cluster & 1)
          pair = (pair & 0x000F) | ((value & 0xFFF) << 4);
        else
          pair = (pair & 0xF000) | (value & 0xFFF);
        std::uint8_t b[2];
        Put16(b, pair);
        source_->Write(at, b);
        break;
      }
      case Fs::kFat16: {
        std::uint8_t b[2];
        Put16(b, value);
        source_->Write(fat + 2ull * cluster, b);
        break;
      }
      case Fs::kFat32: {
        std::uint8_t b[4];
        Put32(b, value);
        source_->Write(fat + 4ull * cluster, b);
        break;
      }
    }
  }
}

// A cluster listed twice keeps its last value: {5, 6, 5} ends at 5 instead of looping. Loops are
// built with SetEntry.
void Image::Chain(const std::vector<std::uint32_t>& clusters) {
  for (std::size_t i = 0; i < clusters.size(); ++i)
    SetEntry(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : EndMark());
}

void Image::Chain(std::initializer_list<std::uint32_t> clusters) { Chain(std::vector<std::uint32_t>(clusters)); }

// No end entry is added; the unwritten zeros after the list serve as one. Writing a shorter list
// over a longer one leaves the old tail in place.
void Image::WriteEntries(std::uint64_t offset, const Entries& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) source_->Write(offset + 32 * i, entries[i]);
}

void Image::WriteRoot(const Entries& entries) {
  if (layout_.fs == Fs::kFat32)
    WriteCluster(layout_.rootCluster, entries);
  else
    WriteEntries(Offset(RootSector()), entries);
}

// Entries beyond the cluster's end run into the next cluster on disk, which need not be the next
// in the chain.
void Image::WriteCluster(std::uint32_t cluster, const Entries& entries, std::uint32_t firstEntry) {
  WriteEntries(Offset(ClusterSector(cluster)) + 32ull * firstEntry, entries);
}

void Image::FillCluster(std::uint32_t cluster, std::uint8_t value) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(layout_.sectorsPerCluster) * layout_.bytesPerSector, value);
  source_->Write(Offset(ClusterSector(cluster)), bytes);
}

platform::FakeDrive Image::Drive() const {
  platform::FakeDrive d;
  d.medium.source = source_;
  d.medium.sectorSize = layout_.bytesPerSector;
  d.bytesPerSector = layout_.bytesPerSector;
  return d;
}

std::int64_t BadSectors::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) {
  for (const Range& r : bad_) {
    // Both spans are half-open. With a range of 512 bytes at 1024, a read of 512 at 512 passes,
    // while 100 bytes at 1000 fail as a whole, with nothing copied.
    if (offset < r.offset + r.length && r.offset < offset + n) {
      ++failed;
      *code = code_;
      return -1;
    }
  }
  return bytes_->ReadAt(offset, buf, n, code);
}

platform::FakeDrive FailingDrive(const Image& image, std::vector<BadSectors::Range> bad, std::uint32_t code) {
  platform::FakeDrive d = image.Drive();
  d.medium.source = std::make_shared<BadSectors>(d.medium.source, std::move(bad), code);
  return d;
}

VolumePtr OpenDrive(platform::FakeSession& session, const platform::FakeDrive& drive, char letter) {
  // The drive must be in place before the open, which reads through it. An earlier drive under
  // this letter is replaced.
  session.fake.drives[letter] = drive;
  return VolumePtr(OpenFatVolume(testsupport::DriveRange(letter)));
}

VolumePtr OpenImage(platform::FakeSession& session, const Image& image, char letter) {
  return OpenDrive(session, image.Drive(), letter);
}

std::vector<std::string> Names(FileItem* list) {
  std::vector<std::string> out;
  for (FileItem* p = list; p != nullptr; p = p->Next) out.push_back(p->Name);
  FreeFileList(list);
  return out;
}

std::vector<FileItem> Items(FileItem* list) {
  std::vector<FileItem> out;
  for (FileItem* p = list; p != nullptr; p = p->Next) {
    out.push_back(*p);
    // The copied pointer would dangle once the list is freed below.
    out.back().Next = nullptr;
  }
  FreeFileList(list);
  return out;
}

DirBuffer::DirBuffer(const Entries& entries, std::uint32_t clusterBytes, std::uint32_t minBlocks) {
  volume.ClusterBytes = clusterBytes;
  // Rounds up to whole blocks: 33 entries in 512-byte blocks need 3. Entries that fill their
  // blocks exactly have no zero entry after them unless minBlocks adds a block.
  std::size_t need = (entries.size() * 32 + clusterBytes - 1) / clusterBytes;
  blocks = static_cast<std::uint32_t>(std::max<std::size_t>(need, minBlocks));
  bytes.assign(static_cast<std::size_t>(blocks) * clusterBytes, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) std::memcpy(bytes.data() + 32 * i, entries[i].data(), 32);
}

std::vector<FileItem> DirBuffer::List() const {
  FileItem* list = nullptr;
  DecodeDirectory(&volume, bytes.data(), blocks, nullptr, &list);
  return Items(list);
}

// Passes a name and no list, the reverse of List, and returns the decoder's result unchanged.
std::uint32_t DirBuffer::Search(const char* name) const {
  return DecodeDirectory(&volume, bytes.data(), blocks, name, nullptr);
}

std::vector<std::uint64_t> ReadSectors(const platform::FakePlatform& fake, std::size_t from,
                                       std::uint32_t sectorBytes) {
  std::vector<std::uint64_t> out;
  // The division rounds down, so a read starting inside a sector reports that sector. Passing the
  // log's size from before an action as from leaves just that action's reads.
  for (std::size_t i = from; i < fake.reads.size(); ++i) out.push_back(fake.reads[i].position / sectorBytes);
  return out;
}

}  // namespace fattest
