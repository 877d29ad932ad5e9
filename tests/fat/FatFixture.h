// Small FAT12/16/32 volumes laid out byte by byte in memory for the reader's
// tests: boot sector fields by name, FAT entries, directory entries and
// long-name sets from tables, served as the drive of a FakePlatform.
//
// The bytes are held sparsely, so a fixture may claim a volume of gigabytes
// and store only the sectors it writes; the rest reads as zeros.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat/FatReader.h"
#include "platform/FakePlatform.h"
#include "tests/support/SparseSource.h"

namespace fattest {

enum class Fs { kFat12, kFat16, kFat32 };

// Boot sector fields, by name. The extended boot signature goes to offset 38
// (FAT12/16) or 66 (FAT32) unless set otherwise.
struct Layout {
  Fs fs = Fs::kFat16;
  std::uint32_t bytesPerSector = 512;  // the field at 11, the device's and the drive's sector size
  std::uint8_t sectorsPerCluster = 4;
  std::uint16_t reservedSectors = 1;
  std::uint8_t fatCount = 2;
  std::uint16_t rootEntries = 512;     // FAT12/16
  std::uint32_t sectorsPerFat = 256;
  std::uint32_t clusters = 0;          // data clusters when totalSectors is 0; 0: 1,000 on FAT12,
                                       // 5,000 on FAT16, 70,000 on FAT32 (FAT12 has fewer than 4,085)
  std::uint32_t totalSectors = 0;      // 0: just enough for the regions and the clusters
  std::uint32_t rootCluster = 2;       // FAT32
  std::optional<std::uint8_t> byte38;  // the signature bytes, when a case sets them itself
  std::optional<std::uint8_t> byte66;
  std::uint16_t signature = 0xAA55;
};

using Entry = std::array<std::uint8_t, 32>;
using Entries = std::vector<Entry>;

// A short entry: name as 11 bytes, padded with blanks when shorter.
Entry Short(std::string_view name11, std::uint8_t attr, std::uint32_t cluster = 0, std::uint32_t size = 0);
// The long-name pieces of name in disk order (bit 0x40 piece first, piece 1
// last), each carrying the checksum of shortEntry; the short entry follows
// when withShort is set.
Entries LongName(std::u16string_view name, const Entry& shortEntry, bool withShort = true);
// One long-name piece with its sequence byte, units and checksum as given.
Entry Piece(std::uint8_t sequence, std::u16string_view units13, std::uint8_t checksum);
Entries Concat(std::initializer_list<Entries> parts);
std::uint8_t Checksum(const Entry& shortEntry);

class Image {
 public:
  explicit Image(const Layout& layout);

  const Layout& layout() const { return layout_; }
  std::uint32_t TotalSectors() const { return total_; }
  std::uint32_t FatSector(unsigned copy) const;
  std::uint32_t RootSector() const;  // FAT12/16: the fixed root region
  std::uint32_t ClusterSector(std::uint32_t cluster) const;
  std::uint64_t Offset(std::uint32_t sector) const;

  // The boot sector fields, after the constructor wrote them.
  void Boot8(std::size_t offset, std::uint8_t v);
  void Boot16(std::size_t offset, std::uint16_t v);
  void Boot32(std::size_t offset, std::uint32_t v);

  // FAT entry of cluster in every copy, at the entry width of the layout.
  void SetEntry(std::uint32_t cluster, std::uint32_t value);
  // Links the clusters in order and ends the chain with an end mark.
  void Chain(std::initializer_list<std::uint32_t> clusters);
  void Chain(const std::vector<std::uint32_t>& clusters);
  std::uint32_t EndMark() const;

  // Entries written one after another from the byte offset.
  void WriteEntries(std::uint64_t offset, const Entries& entries);
  void WriteRoot(const Entries& entries);  // the fixed root region, or the root cluster on FAT32
  void WriteCluster(std::uint32_t cluster, const Entries& entries, std::uint32_t firstEntry = 0);
  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) { source_->Write(offset, bytes); }
  // Fills a whole cluster with one byte value (to tell clusters apart in a read).
  void FillCluster(std::uint32_t cluster, std::uint8_t value);

  // Cuts the image short (a truncated image file).
  void Truncate(std::uint64_t bytes) { source_->Truncate(bytes); }
  std::shared_ptr<testsupport::SparseSource> source() const { return source_; }

  // The drive over these bytes; the reported sector size is the layout's.
  platform::FakeDrive Drive() const;

 private:
  Layout layout_;
  std::uint32_t total_ = 0;
  std::shared_ptr<testsupport::SparseSource> source_;
};

// A failing disk in memory: every read that meets one of the byte ranges
// fails with code, as a disk's read of a span with a bad sector does; reads
// beside them succeed. Counts the reads that failed.
class BadSectors final : public platform::ByteSource {
 public:
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  BadSectors(std::shared_ptr<platform::ByteSource> bytes, std::vector<Range> bad,
             std::uint32_t code = platform::kErrorIoDevice)
      : bytes_(std::move(bytes)), bad_(std::move(bad)), code_(code) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override;
  std::uint64_t Size() const override { return bytes_->Size(); }
  std::size_t failed = 0;

 private:
  std::shared_ptr<platform::ByteSource> bytes_;
  std::vector<Range> bad_;
  std::uint32_t code_;
};
// The image's drive with the ranges failing.
platform::FakeDrive FailingDrive(const Image& image, std::vector<BadSectors::Range> bad,
                                 std::uint32_t code = platform::kErrorIoDevice);

// The volume with the owner the reader expects (OpenFatVolume hands out a
// plain pointer kept for the run); tests release it.
using VolumePtr = std::unique_ptr<FatVolume>;

// Installs the image as drive letter of the session's fake and opens it.
VolumePtr OpenImage(platform::FakeSession& session, const Image& image, char letter = 'E');
VolumePtr OpenDrive(platform::FakeSession& session, const platform::FakeDrive& drive, char letter = 'E');

// Names of a list, in order, and the list freed.
std::vector<std::string> Names(FileItem* list);
// Items copied out of a list (Next cleared), and the list freed.
std::vector<FileItem> Items(FileItem* list);

// A directory buffer of whole blocks for DecodeDirectory, and the bare volume
// record it needs (ClusterBytes only).
struct DirBuffer {
  FatVolume volume;
  std::vector<std::uint8_t> bytes;
  std::uint32_t blocks = 0;
  DirBuffer(const Entries& entries, std::uint32_t clusterBytes, std::uint32_t minBlocks = 1);
  std::vector<FileItem> List() const;
  std::uint32_t Search(const char* name) const;
};

// Byte offset of a sector of the reads log (FakePlatform::reads) in sectors.
std::vector<std::uint64_t> ReadSectors(const platform::FakePlatform& fake, std::size_t from = 0,
                                       std::uint32_t sectorBytes = 512);

}  // namespace fattest
