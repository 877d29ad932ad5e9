// A file's chain as runs: how far a chain carries a file of a given size, and
// reads through the runs (the same bytes, one device read per run).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fat/FatReader.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using platform::FakeSession;

Layout Make(Fs fs) {
  Layout l;
  l.fs = fs;
  l.sectorsPerCluster = 2;  // 1,024-byte clusters
  l.rootEntries = fs == Fs::kFat32 ? 0 : 512;
  l.sectorsPerFat = fs == Fs::kFat32 ? 600 : 32;
  l.clusters = fs == Fs::kFat12 ? 1000 : fs == Fs::kFat16 ? 5000 : 70000;
  return l;
}

const char* FsName(Fs fs) { return fs == Fs::kFat12 ? "FAT12" : fs == Fs::kFat16 ? "FAT16" : "FAT32"; }

// Byte i of cluster c: a value that tells clusters and offsets apart.
std::uint8_t Pattern(std::uint32_t c, std::uint32_t i) { return static_cast<std::uint8_t>(c * 7 + i / 3); }

void FillPattern(Image& image, std::uint32_t cluster, std::uint32_t clusterBytes) {
  std::vector<std::uint8_t> bytes(clusterBytes);
  for (std::uint32_t i = 0; i < clusterBytes; ++i) bytes[i] = Pattern(cluster, i);
  image.Write(image.Offset(image.ClusterSector(cluster)), bytes);
}

TEST(MapFileTest, HowFarTheChainCarriesTheSize) {
  constexpr std::uint64_t kCluster = 1024;
  const struct {
    const char* name;
    std::vector<std::uint32_t> chain;  // linked and ended with an end mark
    std::uint32_t start;
    std::uint64_t size;
    fat::ChainEnd end;
    std::uint64_t readable;
    std::size_t runs;
  } cases[] = {
      {"size 0 maps nothing, whatever the cluster", {}, 0, 0, fat::ChainEnd::kWhole, 0, 0},
      {"one byte", {5}, 5, 1, fat::ChainEnd::kWhole, 1, 1},
      {"a cluster less one", {5}, 5, kCluster - 1, fat::ChainEnd::kWhole, kCluster - 1, 1},
      {"a cluster", {5}, 5, kCluster, fat::ChainEnd::kWhole, kCluster, 1},
      {"a cluster and one", {5, 6}, 5, kCluster + 1, fat::ChainEnd::kWhole, kCluster + 1, 1},
      {"three fragments", {5, 6, 9, 10, 11, 3}, 5, 6 * kCluster, fat::ChainEnd::kWhole, 6 * kCluster, 3},
      {"a chain longer than the size is cut", {5, 6, 7, 8}, 5, kCluster + 10, fat::ChainEnd::kWhole,
       kCluster + 10, 1},
      {"a chain shorter than the size", {5, 6}, 5, 5 * kCluster, fat::ChainEnd::kShort, 2 * kCluster, 1},
      {"a size of 4 GiB on a small volume", {5, 6, 7}, 5, 0xFFFFFFFFull, fat::ChainEnd::kShort, 3 * kCluster, 1},
      {"a first cluster of 0", {}, 0, 10, fat::ChainEnd::kBroken, 0, 0},
      {"a first cluster past the volume", {}, 900000, 10, fat::ChainEnd::kBroken, 0, 0},
  };
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FsName(fs)) + ": " + c.name);
      FakeSession s;
      Image image(Make(fs));
      if (!c.chain.empty()) image.Chain(c.chain);
      fattest::VolumePtr v = fattest::OpenImage(s, image);
      ASSERT_NE(v, nullptr);
      fat::FileMap map = fat::MapFile(v.get(), c.start, c.size);
      EXPECT_EQ(map.end, c.end);
      EXPECT_EQ(map.readable, c.readable);
      EXPECT_EQ(map.runs.size(), c.runs);
    }
  }
}

TEST(MapFileTest, DamageInsideTheChain) {
  constexpr std::uint32_t kPast = 1;  // stands for a cluster just past the volume's last
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // cluster, value
    std::uint64_t size;
    fat::ChainEnd end;
    std::uint64_t readable;
  } cases[] = {
      {"a free entry after two clusters", {{5, 6}, {6, 0}}, 8 * 1024, fat::ChainEnd::kBroken, 2 * 1024},
      {"a link past the volume", {{5, 6}, {6, kPast}}, 8 * 1024, fat::ChainEnd::kBroken, 2 * 1024},
      {"a loop back to the start", {{5, 6}, {6, 7}, {7, 5}}, 8 * 1024, fat::ChainEnd::kLoop, 3 * 1024},
      {"a cluster that links to itself", {{5, 5}}, 8 * 1024, fat::ChainEnd::kLoop, 1024},
      {"a loop into a fragment taken before", {{5, 6}, {6, 9}, {9, 10}, {10, 6}}, 8 * 1024,
       fat::ChainEnd::kLoop, 4 * 1024},
      {"a loop after the size does not matter", {{5, 6}, {6, 5}}, 2 * 1024, fat::ChainEnd::kWhole, 2 * 1024},
      {"a loop under a size of 4 GiB", {{5, 6}, {6, 5}}, 0xFFFFFFFFull, fat::ChainEnd::kLoop, 2 * 1024},
  };
  for (Fs fs : {Fs::kFat16, Fs::kFat32}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FsName(fs)) + ": " + c.name);
      FakeSession s;
      Image image(Make(fs));
      for (auto [cluster, value] : c.entries) image.SetEntry(cluster, value == kPast ? Make(fs).clusters + 2 : value);
      fattest::VolumePtr v = fattest::OpenImage(s, image);
      ASSERT_NE(v, nullptr);
      fat::FileMap map = fat::MapFile(v.get(), 5, c.size);
      EXPECT_EQ(map.end, c.end);
      EXPECT_EQ(map.readable, c.readable);
    }
  }
}

TEST(MapFileTest, ALoopThroughEveryClusterOfTheVolume) {
  // Every data cluster once, then back to the first: the walk stops after the
  // volume's clusters, with no end mark ever met.
  FakeSession s;
  Layout l = Make(Fs::kFat12);
  l.clusters = 50;
  Image image(l);
  for (std::uint32_t c = 2; c < 52; ++c) image.SetEntry(c, c + 1 < 52 ? c + 1 : 2);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  fat::FileMap map = fat::MapFile(v.get(), 2, 1 << 20);
  EXPECT_EQ(map.end, fat::ChainEnd::kLoop);
  EXPECT_EQ(map.readable, 50u * 1024);
}

TEST(ReadMappedTest, SameBytesAtAnyOffsetOneReadPerRun) {
  constexpr std::uint32_t kCluster = 1024;
  const std::vector<std::uint32_t> chain = {5, 6, 7, 20, 21, 9};  // runs 5-7, 20-21, 9
  const std::uint64_t size = 5 * kCluster + 300;
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    SCOPED_TRACE(FsName(fs));
    FakeSession s;
    Image image(Make(fs));
    image.Chain(chain);
    for (std::uint32_t c : chain) FillPattern(image, c, kCluster);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    fat::FileMap map = fat::MapFile(v.get(), 5, size);
    ASSERT_EQ(map.end, fat::ChainEnd::kWhole);
    std::vector<std::uint8_t> expected;
    for (std::uint32_t c : chain)
      for (std::uint32_t i = 0; i < kCluster; ++i) expected.push_back(Pattern(c, i));
    expected.resize(size);

    std::vector<std::uint8_t> scratch;
    // The whole file: one read per run.
    std::vector<std::uint8_t> got(size + 100);
    const std::size_t before = s.fake.reads.size();
    ASSERT_EQ(fat::ReadMapped(v.get(), map, 0, got.data(), got.size(), scratch), static_cast<std::int64_t>(size));
    got.resize(size);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.fake.reads.size() - before, 3u);  // three runs

    // Pieces at odd offsets and lengths, across run borders.
    const struct {
      std::uint64_t offset;
      std::size_t n;
    } pieces[] = {{0, 1}, {1, 2000}, {3 * kCluster - 7, 20}, {511, 513}, {size - 1, 10}, {size, 10}, {4000, 1500}};
    for (const auto& p : pieces) {
      SCOPED_TRACE("offset " + std::to_string(p.offset));
      std::vector<std::uint8_t> piece(p.n);
      std::int64_t n = fat::ReadMapped(v.get(), map, p.offset, piece.data(), p.n, scratch);
      const std::uint64_t want = p.offset >= size ? 0 : std::min<std::uint64_t>(p.n, size - p.offset);
      ASSERT_EQ(n, static_cast<std::int64_t>(want));
      EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + n, expected.begin() + p.offset));
    }
  }
}

TEST(ReadMappedTest, ARunLongerThanTheReadBoundIsReadInBoundedPieces) {
  FakeSession s;
  Layout l = Make(Fs::kFat32);
  Image image(l);
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = 10; c < 10 + 2500; ++c) chain.push_back(c);  // 2,500 KiB in one run
  image.Chain(chain);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  fat::FileMap map = fat::MapFile(v.get(), 10, 2500 * 1024);
  ASSERT_EQ(map.runs.size(), 1u);
  std::vector<std::uint8_t> buffer(4 << 20), scratch;
  const std::size_t before = s.fake.reads.size();
  EXPECT_EQ(fat::ReadMapped(v.get(), map, 0, buffer.data(), buffer.size(), scratch), 2500 * 1024);
  ASSERT_EQ(s.fake.reads.size() - before, 3u);
  for (std::size_t i = before; i < s.fake.reads.size(); ++i) EXPECT_LE(s.fake.reads[i].count, fat::kMaxRunBytes);
}

// A read tells the device of the file's later runs ahead of it, and leaves
// the run being read to the kernel's own read-ahead (a hint there made a
// contiguous file slower to read cold).
TEST(ReadMappedTest, HintsTheLaterRunsAheadAndNotTheRunBeingRead) {
  constexpr std::uint32_t kCluster = 1024;
  FakeSession s;
  Image image(Make(Fs::kFat32));
  image.Chain({5, 6, 7, 20, 21, 9});  // runs 5-7, 20-21, 9
  std::vector<std::uint32_t> contiguous;
  for (std::uint32_t c = 100; c < 100 + 2500; ++c) contiguous.push_back(c);
  image.Chain(contiguous);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  std::vector<std::uint8_t> buffer(4 << 20), scratch;
  auto hinted = [&](std::size_t from) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> h;
    for (std::size_t i = from; i < s.fake.advised.size(); ++i) h.push_back({s.fake.advised[i].position, s.fake.advised[i].count});
    return h;
  };

  // The fragmented file, 5 clusters and 300 bytes: its first piece tells of
  // the two later runs, up to the file's end; the later pieces tell nothing.
  const std::uint64_t size = 5 * kCluster + 300;
  fat::FileMap map = fat::MapFile(v.get(), 5, size);
  std::size_t before = s.fake.advised.size();
  ASSERT_EQ(fat::ReadMapped(v.get(), map, 0, buffer.data(), buffer.size(), scratch), static_cast<std::int64_t>(size));
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
      {image.Offset(image.ClusterSector(20)), 2 * kCluster}, {image.Offset(image.ClusterSector(9)), 300}};
  EXPECT_EQ(hinted(before), expected);

  // One run of 2,500 clusters, read in pieces: no hint at all.
  map = fat::MapFile(v.get(), 100, 2500 * kCluster);
  ASSERT_EQ(map.runs.size(), 1u);
  before = s.fake.advised.size();
  EXPECT_EQ(fat::ReadMapped(v.get(), map, 0, buffer.data(), buffer.size(), scratch), 2500 * kCluster);
  EXPECT_EQ(hinted(before), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{}));
}

// A read that meets a failing sector stops there: the bytes of the pieces
// before it, or -1, with the device's code left in LastError (so that the
// content's reader can tell a stall from a bad sector), and no box.
TEST(ReadMappedTest, AFailingReadStopsThereAndLeavesTheDeviceCode) {
  const struct {
    const char* name;
    std::uint32_t code;
    std::uint64_t offset, n;  // the read
    std::int64_t result;
  } cases[] = {
      {"a bad sector in the run read", platform::kErrorIoDevice, 1024, 1024, -1},
      {"a stall in the run read", platform::kErrorTimeout, 1024, 1024, -1},
      {"a bad sector in the second run of one read", platform::kErrorIoDevice, 0, 3072, 1024},
      {"a piece inside a sector, through the scratch buffer", platform::kErrorIoDevice, 1100, 100, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(Fs::kFat16));
    image.Chain({5, 7, 8});  // two runs: 5, then 7 and 8
    // Cluster 7's first sector fails.
    fattest::VolumePtr v =
        fattest::OpenDrive(s, fattest::FailingDrive(image, {{image.Offset(image.ClusterSector(7)), 512}}, c.code));
    ASSERT_NE(v, nullptr);
    fat::FileMap map = fat::MapFile(v.get(), 5, 3072);
    std::vector<std::uint8_t> buffer(3072), scratch;
    platform::SetLastError(0);
    EXPECT_EQ(fat::ReadMapped(v.get(), map, c.offset, buffer.data(), c.n, scratch), c.result);
    EXPECT_EQ(platform::LastError(), c.code);
    EXPECT_TRUE(s.boxes.empty());
  }
}

}  // namespace

namespace {

// An image file cut short inside a file: the device (the partition's window)
// is longer than the bytes there are. The zeros the device gives past the cut
// are no part of the file: the read stops where the image ends.
TEST(ReadMappedTest, ATruncatedImageEndsTheFileWhereItEnds) {
  constexpr std::uint64_t kCluster = 1024;
  const struct {
    const char* name;
    std::uint64_t cutInto6;  // bytes of cluster 6 left in the image
    std::uint64_t offset;    // where the read starts in the file
    std::int64_t result;     // what ReadMapped gives for the rest of the file
  } cases[] = {
      {"cut at the start of the second cluster", 0, 0, kCluster},
      {"cut at a sector boundary inside it", 512, 0, kCluster + 512},
      {"cut inside a sector", 700, 0, kCluster + 700},
      {"a read through the scratch, cut inside a sector", 700, 10, kCluster + 700 - 10},
      {"a read that starts past the cut", 100, kCluster + 200, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(Fs::kFat16));
    image.Chain({5, 6, 7});
    for (std::uint32_t cl : {5u, 6u, 7u}) FillPattern(image, cl, kCluster);
    platform::FakeDrive drive = image.Drive();
    drive.medium.length = image.Offset(image.TotalSectors());
    image.Truncate(image.Offset(image.ClusterSector(6)) + c.cutInto6);
    fattest::VolumePtr v = fattest::OpenDrive(s, drive);
    ASSERT_NE(v, nullptr);
    fat::FileMap map = fat::MapFile(v.get(), 5, 3 * kCluster);
    ASSERT_EQ(map.readable, 3 * kCluster);
    std::vector<std::uint8_t> got(3 * kCluster, 0xEE), scratch;
    platform::SetLastError(0);
    EXPECT_EQ(fat::ReadMapped(v.get(), map, c.offset, got.data(), 3 * kCluster - c.offset, scratch), c.result);
    EXPECT_EQ(platform::LastError(), platform::kErrorHandleEof);
    for (std::int64_t i = 0; i < c.result; ++i) {
      const std::uint64_t at = c.offset + static_cast<std::uint64_t>(i);
      ASSERT_EQ(got[static_cast<std::size_t>(i)], Pattern(static_cast<std::uint32_t>(5 + at / kCluster), at % kCluster))
          << "byte " << at;
    }
    EXPECT_TRUE(s.boxes.empty());
  }
}

}  // namespace
