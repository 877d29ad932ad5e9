// Pieces shared by the exFAT tests: running the image script, opening an
// image file as drive E: of the scripted platform, and a builder that writes
// entry sets into a volume made by mkfs.exfat.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DriveRange.h"
#include "exfat/ExfatReader.h"
#include "platform/FakePlatform.h"

namespace exfattest {

// The exit status of a program run from argv (no shell); -1 when it did not
// run to its exit.
int Run(const std::vector<std::string>& argv, unsigned seconds = 600);
// The path of a fresh scratch file for the test (under the build tree).
std::string ScratchPath(const std::string& name);
// The whole file, or empty when it cannot be read.
std::vector<std::uint8_t> ReadAll(const std::string& path);
std::string ReadText(const std::string& path);
// The sha256 of bytes, in hex, as sha256sum prints it.
std::string Sha256(const std::vector<std::uint8_t>& bytes);

// Installs the fake with drive E: over the bytes, sectors of sectorBytes, for
// the lifetime of the object.
class Drive {
 public:
  Drive(std::vector<std::uint8_t> bytes, std::uint32_t sectorBytes);
  platform::FakeSession& Session() { return session_; }
  // OpenExfatVolume(testsupport::DriveRange('E')), owned by the caller.
  std::unique_ptr<ExfatVolume> Open() { return std::unique_ptr<ExfatVolume>(OpenExfatVolume(testsupport::DriveRange('E'))); }

 private:
  platform::FakeSession session_;
};

// A volume made by mkfs.exfat on a plain file (512-byte sectors), held in
// memory, with entry sets written into it directly. Clusters for new data
// are taken from the end of the heap down and marked in the bitmap, and a
// chain that needs the FAT gets its FAT entries, so fsck.exfat accepts what
// the builder writes.
class Builder {
 public:
  // Empty Bytes() when mkfs.exfat is missing.
  Builder(std::uint64_t bytes, std::uint32_t clusterBytes);
  std::vector<std::uint8_t>& Bytes() { return image_; }
  bool Ok() const { return !image_.empty(); }

  std::uint32_t ClusterBytes() const { return clusterBytes_; }
  std::uint32_t ClusterCount() const { return clusterCount_; }
  std::uint64_t ClusterOffset(std::uint32_t cluster) const;
  std::uint32_t RootCluster() const { return rootCluster_; }
  // Byte offset of a FAT entry.
  std::uint64_t FatEntryOffset(std::uint32_t cluster) const;

  // Takes count free clusters for a new stream (contiguous), marks them in
  // the bitmap and fills them with data (zero-padded); with a FAT chain the
  // FAT links them. Returns the first cluster.
  std::uint32_t Allocate(const std::vector<std::uint8_t>& data, std::uint32_t clusters, bool fatChain);

  // The entries of a file set (file, stream, names) with a right checksum
  // and name hash.
  static std::vector<std::uint8_t> FileSet(const std::u16string& name, std::uint16_t attributes,
                                           std::uint32_t firstCluster, std::uint64_t length, bool noFatChain,
                                           const std::vector<char16_t>& upCase = {});
  const std::vector<char16_t>& UpCase() const { return upCase_; }
  // Writes entries into directory dir (its first cluster; contiguous) after its
  // last entry in use. Returns the byte offset in the image where they went.
  std::uint64_t Append(std::uint32_t dirCluster, const std::vector<std::uint8_t>& entries);
  // A new directory of one cluster, with its set in parent. Returns its cluster.
  std::uint32_t AddDirectory(std::uint32_t parentCluster, const std::u16string& name);
  // A new file with data, contiguous or along the FAT. Returns the byte offset of its set.
  std::uint64_t AddFile(std::uint32_t parentCluster, const std::u16string& name, const std::vector<std::uint8_t>& data,
                        bool fatChain);
  // Recomputes the set checksum of the set at offset.
  void Reseal(std::uint64_t setOffset);

  void Put8(std::uint64_t at, std::uint8_t v) { image_[at] = v; }
  void Put16(std::uint64_t at, std::uint16_t v);
  void Put32(std::uint64_t at, std::uint32_t v);
  void Put64(std::uint64_t at, std::uint64_t v);
  std::uint32_t Get32(std::uint64_t at) const;
  // Rewrites the boot checksum of the main boot region after a change there.
  void ResealBoot();

 private:
  std::vector<std::uint8_t> image_;
  std::uint32_t clusterBytes_ = 0;
  std::uint32_t clusterCount_ = 0;
  std::uint32_t heapOffset_ = 0;  // sectors
  std::uint32_t fatOffset_ = 0;   // sectors
  std::uint32_t rootCluster_ = 0;
  std::uint32_t bitmapCluster_ = 0;
  std::uint32_t nextFree_ = 0;
  std::vector<char16_t> upCase_;  // the volume's table, for name hashes    // next cluster to hand out, counting down
};

}  // namespace exfattest
