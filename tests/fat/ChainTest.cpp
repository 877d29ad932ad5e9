// Cluster arithmetic, FAT entries of each width, chain walks and chain reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using platform::FakeSession;

Layout Make(Fs fs, std::uint8_t spc, std::uint16_t reserved, std::uint32_t spf, std::uint16_t rootEntries = 512) {
  Layout l;
  l.fs = fs;
  l.sectorsPerCluster = spc;
  l.reservedSectors = reserved;
  l.sectorsPerFat = spf;
  l.rootEntries = fs == Fs::kFat32 ? 0 : rootEntries;
  return l;
}

const char* FsName(Fs fs) { return fs == Fs::kFat12 ? "FAT12" : fs == Fs::kFat16 ? "FAT16" : "FAT32"; }

TEST(ClusterToSectorTest, DataRegionFollowsTheFatsAndTheFixedRoot) {
  const struct {
    const char* name;
    Layout layout;
    std::int32_t cluster;
    std::uint32_t sector;
  } cases[] = {
      {"16-bit, 4 sectors per cluster, cluster 2", Make(Fs::kFat16, 4, 1, 256), 2, 545},
      {"16-bit, 4 sectors per cluster, cluster 3", Make(Fs::kFat16, 4, 1, 256), 3, 549},
      {"16-bit, 64 sectors per cluster, cluster 2", Make(Fs::kFat16, 64, 1, 256), 2, 545},
      {"16-bit, 64 sectors per cluster, cluster 3", Make(Fs::kFat16, 64, 1, 256), 3, 609},
      {"16-bit, a root region of part of a sector", Make(Fs::kFat16, 4, 1, 256, 17), 2, 515},
      {"FAT32, cluster 2", Make(Fs::kFat32, 8, 32, 1000), 2, 2032},
      {"FAT32, cluster 10", Make(Fs::kFat32, 8, 32, 1000), 10, 2096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(c.layout);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(ClusterToSector(v.get(), c.cluster), c.sector);
  }
}

TEST(ReadChainTest, FixedRootIsReadInClusterSizedBlocksAndOneMore) {
  const struct {
    const char* name;
    std::uint8_t spc;
    std::uint32_t blocks;
  } cases[] = {
      {"2,048-byte clusters: 9 blocks, the ninth is cluster 2", 4, 9},
      {"32,768-byte clusters: 1 block, the region and what follows", 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(Fs::kFat16, c.spc, 1, 256));
    image.WriteRoot({fattest::Short("FIRST", 0x20)});
    image.FillCluster(2, 0xC2);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    std::size_t before = s.fake.reads.size();
    std::uint32_t blocks = 0;
    auto root = ReadChain(v.get(), 0, &blocks);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(blocks, c.blocks);
    // The region and the block after it lie one after the other: one read.
    EXPECT_EQ(fattest::ReadSectors(s.fake, before), std::vector<std::uint64_t>{513});
    ASSERT_EQ(s.fake.reads.size(), before + 1);
    EXPECT_EQ(s.fake.reads[before].count, blocks * v->ClusterBytes);
    EXPECT_EQ(std::memcmp(root.get(), "FIRST", 5), 0);
    // The root region is 16,384 bytes; the bytes after it are cluster 2.
    EXPECT_EQ(root[16384], 0xC2);
    EXPECT_EQ(root[blocks * v->ClusterBytes - 1], 0xC2);
  }
}

TEST(ReadChainTest, ALargeFixedRootIsReadInBoundedReads) {
  // 512-byte clusters, 2,048 of them (1 MiB) at most per read: 4,096 entries
  // (128 KiB) are 257 blocks, one read; 65,520 entries are 4,096 blocks, two.
  const struct {
    const char* name;
    std::uint16_t rootEntries;
    std::vector<std::uint32_t> counts;  // clusters of each read
  } cases[] = {
      {"128 KiB region: one read", 4096, {257}},
      {"2 MiB region: two reads of 1 MiB", 65520, {2048, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Layout l = Make(Fs::kFat16, 1, 1, 64, c.rootEntries);
    l.clusters = 5000;
    Image image(l);
    image.FillCluster(2, 0xC2);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    std::size_t before = s.fake.reads.size();
    std::uint32_t blocks = 0;
    auto root = ReadChain(v.get(), 0, &blocks);
    ASSERT_NE(root, nullptr);
    std::vector<std::uint32_t> counts;
    for (std::size_t i = before; i < s.fake.reads.size(); ++i) counts.push_back(s.fake.reads[i].count / 512);
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(root[blocks * v->ClusterBytes - 1], 0xC2);  // the block after the region is cluster 2
  }
}

// FAT entries as symbols, so one table of chains runs on every entry width.
constexpr std::uint32_t kEnd = 0xFFFFFFF0;       // the image's end mark
constexpr std::uint32_t kPastLast = 0xFFFFFFF1;  // the first cluster number past the volume's last cluster

struct WalkCase {
  const char* name;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // cluster, entry
  std::uint32_t start;
  std::int32_t fragments;  // 0: broken
  std::uint32_t last;
  std::uint32_t count;
};

TEST(WalkChainTest, CountsClustersAndFragmentsOnEveryEntryWidth) {
  const WalkCase cases[] = {
      {"5 6 7", {{5, 6}, {6, 7}, {7, kEnd}}, 5, 1, 7, 3},
      {"5 9 10 3", {{5, 9}, {9, 10}, {10, 3}, {3, kEnd}}, 5, 3, 3, 4},
      {"a start that is its own end", {{5, kEnd}}, 5, 1, 5, 1},
      {"reaches a free entry", {{5, 6}, {6, 0}}, 5, 0, 0, 0},
      {"starts on a free entry", {}, 5, 0, 0, 0},
      {"loop 5 6 5", {{5, 6}, {6, 5}}, 5, 0, 0, 0},
      {"loops on itself", {{5, 5}}, 5, 0, 0, 0},
      {"loop further on: 5 6 7 6", {{5, 6}, {6, 7}, {7, 6}}, 5, 0, 0, 0},
      {"a link to 1", {{5, 1}}, 5, 0, 0, 0},
      {"a link past the last cluster", {{5, kPastLast}}, 5, 0, 0, 0},
      {"starts at 0", {{0, 5}, {5, kEnd}}, 0, 0, 0, 0},
      {"starts at 1", {{5, kEnd}}, 1, 0, 0, 0},
      {"starts past the last cluster", {}, kPastLast, 0, 0, 0},
  };
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    for (const WalkCase& c : cases) {
      SCOPED_TRACE(std::string(FsName(fs)) + ": " + c.name);
      FakeSession s;
      Image image(Make(fs, 4, 1, fs == Fs::kFat32 ? 600 : 32));
      fattest::VolumePtr probe = fattest::OpenImage(s, image);
      ASSERT_NE(probe, nullptr);
      const std::uint32_t pastLast = probe->ClusterCount + 2;
      auto value = [&](std::uint32_t v) { return v == kEnd ? image.EndMark() : v == kPastLast ? pastLast : v; };
      for (auto [cluster, entry] : c.links) image.SetEntry(value(cluster), value(entry));
      fattest::VolumePtr v = fattest::OpenImage(s, image);
      ASSERT_NE(v, nullptr);
      std::uint32_t last = 0xAAAA, count = 0xBBBB;
      EXPECT_EQ(WalkChain(v.get(), value(c.start), &last, &count), c.fragments);
      if (c.fragments == 0) {
        EXPECT_EQ(last, 0xAAAAu);  // nothing written on a broken chain
        EXPECT_EQ(count, 0xBBBBu);
      } else {
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(count, c.count);
      }
      EXPECT_EQ(WalkChain(v.get(), value(c.start), nullptr, nullptr), c.fragments);
    }
  }
}

TEST(WalkChainTest, EndAndBadMarksOfEachWidth) {
  // Chain 5 -> value; an end mark gives a chain of one cluster, a bad mark or
  // a reserved value is followed as a cluster number and leads outside.
  const struct {
    const char* name;
    Fs fs;
    std::uint32_t value;
    std::int32_t fragments;
  } cases[] = {
      {"FAT12 0xFF8 ends", Fs::kFat12, 0xFF8, 1},
      {"FAT12 0xFFF ends", Fs::kFat12, 0xFFF, 1},
      {"FAT12 bad mark 0xFF7 is followed", Fs::kFat12, 0xFF7, 0},
      {"FAT12 0xFF0 is followed", Fs::kFat12, 0xFF0, 0},
      {"FAT16 0xFFF8 ends", Fs::kFat16, 0xFFF8, 1},
      {"FAT16 bad mark 0xFFF7 is followed", Fs::kFat16, 0xFFF7, 0},
      {"FAT32 0x0FFFFFF8 ends", Fs::kFat32, 0x0FFFFFF8, 1},
      {"FAT32 a value with a top bit set ends", Fs::kFat32, 0x10000005, 1},
      {"FAT32 0xFFFFFFFF ends", Fs::kFat32, 0xFFFFFFFF, 1},
      {"FAT32 bad mark 0x0FFFFFF7 is followed", Fs::kFat32, 0x0FFFFFF7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(c.fs, 4, 1, c.fs == Fs::kFat32 ? 600 : 32));
    image.SetEntry(5, c.value);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    std::uint32_t count = 0;
    EXPECT_EQ(WalkChain(v.get(), 5, nullptr, &count), c.fragments);
    if (c.fragments != 0) {
      EXPECT_EQ(count, 1u);
    }
  }
}

TEST(WalkChainTest, FollowsTheBadMarkOfAFat16VolumeLargeEnoughToHoldIt) {
  FakeSession s;
  Layout l = Make(Fs::kFat16, 1, 1, 256);
  l.clusters = 65530;  // cluster 0xFFF7 exists
  Image image(l);
  image.Chain({5, 0xFFF7});
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  std::uint32_t last = 0, count = 0;
  EXPECT_EQ(WalkChain(v.get(), 5, &last, &count), 2);
  EXPECT_EQ(last, 0xFFF7u);
  EXPECT_EQ(count, 2u);
}

TEST(WalkChainTest, ALinkOutsideTheFatCopyIsBroken) {
  // A 16-bit FAT of one sector holds 256 entries for a volume of 5,000 clusters.
  FakeSession s;
  Image image(Make(Fs::kFat16, 4, 1, 1));
  image.SetEntry(5, 300);
  image.SetEntry(255, image.EndMark());
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(WalkChain(v.get(), 5, nullptr, nullptr), 0);
  EXPECT_EQ(WalkChain(v.get(), 300, nullptr, nullptr), 0);
  EXPECT_EQ(WalkChain(v.get(), 255, nullptr, nullptr), 1);  // the copy's last entry
  EXPECT_EQ(FatEntry(v.get(), 255), 0xFFFFu);
  EXPECT_EQ(FatEntry(v.get(), 256), 0u);
  EXPECT_EQ(FatEntry(v.get(), -1), 0u);
}

TEST(FatEntryTest, Fat12EntriesFromTheirByteTriples) {
  // The start of a floppy's FAT as formatters write it: media F0, then the
  // chain 2 3 4 5 6 7 8 end.
  FakeSession s;
  Layout l = Make(Fs::kFat12, 1, 1, 9, 224);
  l.clusters = 2847;
  Image image(l);
  const std::uint8_t raw[] = {0xF0, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0x05, 0x60, 0x00, 0x07, 0x80, 0x00, 0xFF, 0x0F};
  image.Write(image.Offset(1), raw);
  image.SetEntry(9, 0xABC);  // odd index, high nibbles
  image.SetEntry(10, 0xFF7);
  image.SetEntry(11, 0x123);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Type, FatType::Fat12);
  const struct {
    std::int32_t index;
    std::uint32_t value;
  } entries[] = {{0, 0xFF0}, {1, 0xFFFF}, {2, 3}, {3, 4}, {4, 5}, {7, 8}, {8, 0xFFFF},
                 {9, 0xABC},  {10, 0xFFF7}, {11, 0x123}, {12, 0}};
  for (const auto& e : entries) EXPECT_EQ(FatEntry(v.get(), e.index), e.value) << "entry " << e.index;
  std::uint32_t last = 0, count = 0;
  EXPECT_EQ(WalkChain(v.get(), 2, &last, &count), 1);
  EXPECT_EQ(last, 8u);
  EXPECT_EQ(count, 7u);
  // 9 sectors of 512 bytes hold 3,072 entries; the last one is the copy's end.
  EXPECT_EQ(FatEntry(v.get(), 3071), 0u);
  EXPECT_EQ(FatEntry(v.get(), 3072), 0u);
}

TEST(ReadChainTest, ReadsEveryClusterOfTheChainInChainOrderOneReadPerRun) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> chain;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;  // first cluster, clusters
  } cases[] = {
      {"5 6 7: one run", {5, 6, 7}, {{5, 3}}},
      {"5 9 10 3: three runs", {5, 9, 10, 3}, {{5, 1}, {9, 2}, {3, 1}}},
      {"one cluster", {12}, {{12, 1}}},
      {"backwards: 8 7 6", {8, 7, 6}, {{8, 1}, {7, 1}, {6, 1}}},
      {"5 6 then 6's neighbour 7 far later: 5 6 20 7", {5, 6, 20, 7}, {{5, 2}, {20, 1}, {7, 1}}},
  };
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FsName(fs)) + ": " + c.name);
      FakeSession s;
      Image image(Make(fs, 4, 1, fs == Fs::kFat32 ? 600 : 32));
      image.Chain(c.chain);
      for (std::uint32_t cl : c.chain) image.FillCluster(cl, static_cast<std::uint8_t>(cl));
      fattest::VolumePtr v = fattest::OpenImage(s, image);
      ASSERT_NE(v, nullptr);
      std::uint32_t blocks = 0;
      ASSERT_NE(WalkChain(v.get(), c.chain.front(), nullptr, nullptr), 0);  // the FAT blocks it needs, read
      std::size_t before = s.fake.reads.size();
      auto buffer = ReadChain(v.get(), c.chain.front(), &blocks);
      ASSERT_NE(buffer, nullptr);
      ASSERT_EQ(blocks, c.chain.size());
      for (std::size_t i = 0; i < c.chain.size(); ++i) {
        EXPECT_EQ(buffer[i * v->ClusterBytes], c.chain[i]);
        EXPECT_EQ(buffer[(i + 1) * v->ClusterBytes - 1], c.chain[i]);
      }
      // One seek and one read per run, exactly the chain's clusters; every run
      // after the first was hinted before the first read.
      auto asRuns = [&](const std::vector<platform::ReadRecord>& log, std::size_t from) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (std::size_t i = from; i < log.size(); ++i) {
          const std::uint64_t sector = log[i].position / 512;
          runs.push_back({static_cast<std::uint32_t>((sector - image.ClusterSector(2)) / 4 + 2),
                          log[i].count / v->ClusterBytes});
        }
        return runs;
      };
      EXPECT_EQ(asRuns(s.fake.reads, before), c.reads);
      const std::vector<std::pair<std::uint32_t, std::uint32_t>> later(c.reads.begin() + 1, c.reads.end());
      EXPECT_EQ(asRuns(s.fake.advised, 0), later);
    }
  }
}

TEST(ChainRunsTest, JoinsConsecutiveClustersUpToTheRunBound) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> chain;
    std::uint32_t maxRun;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    bool broken;
  } cases[] = {
      {"one run", {5, 6, 7, 8}, 16, {{5, 4}}, false},
      {"cut by the bound", {5, 6, 7, 8, 9}, 2, {{5, 2}, {7, 2}, {9, 1}}, false},
      {"a bound of 0 is 1", {5, 6}, 0, {{5, 1}, {6, 1}}, false},
      {"fragments", {5, 9, 10, 3}, 16, {{5, 1}, {9, 2}, {3, 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(Fs::kFat16, 4, 1, 32));
    image.Chain(c.chain);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    ChainRuns runs(v.get(), c.chain.front(), c.maxRun);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    ClusterRun run;
    while (runs.Next(&run)) got.push_back({run.First, run.Count});
    EXPECT_EQ(got, c.runs);
    EXPECT_EQ(runs.Broken(), c.broken);
  }
}

TEST(ChainRunsTest, ABrokenChainGivesItsClustersUpToTheBreak) {
  // Clusters 2 .. 11: a walk of more than 10 clusters has looped.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
    std::uint32_t start;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  } cases[] = {
      {"reaches a free entry", {{5, 6}, {6, 7}, {7, 0}}, 5, {{5, 3}}},
      {"a link outside the volume", {{5, 6}, {6, 1}}, 5, {{5, 2}}},
      {"a loop, cut after 10 clusters", {{5, 6}, {6, 9}, {9, 5}}, 5,
       {{5, 2}, {9, 1}, {5, 2}, {9, 1}, {5, 2}, {9, 1}, {5, 2}}},
      {"starts at 1", {}, 1, {}},
      {"starts past the last cluster", {}, 12, {}},
      {"starts on a free entry", {}, 5, {{5, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Layout l = Make(Fs::kFat12, 4, 1, 1);
    l.clusters = 10;
    Image image(l);
    for (auto [cluster, entry] : c.links) image.SetEntry(cluster, entry);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    ChainRuns runs(v.get(), c.start, 16);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    ClusterRun run;
    while (runs.Next(&run)) got.push_back({run.First, run.Count});
    EXPECT_EQ(got, c.runs);
    EXPECT_TRUE(runs.Broken());
  }
}

// A directory keeps what can be read: the clusters before a broken link,
// and every sector of its clusters but the ones that fail, whose entries are
// passed over, not taken for the directory's end.
TEST(ReadDirectoryTest, KeepsWhatCanBeReadAndNamesTheRest) {
  using Bad = std::vector<fattest::BadSectors::Range>;
  const struct {
    const char* name;
    std::function<void(Image&)> damage;
    std::function<Bad(const Image&)> bad;
    std::vector<std::string> names;  // listed; empty: nothing could be read
    const char* told;                // in the damage, or in the error when nothing could be read
  } cases[] = {
      {"a free entry after the last cluster", [](Image& i) { i.SetEntry(9, 0); }, [](const Image&) { return Bad{}; },
       {"A", "B", "C", "D"},
       "the folder's cluster chain is broken after cluster 9 (its FAT entry is 0, a free cluster)"},
      {"a link back to the first cluster", [](Image& i) { i.SetEntry(9, 5); }, [](const Image&) { return Bad{}; },
       {"A", "B", "C", "D"},
       "the folder's cluster chain runs into a loop after cluster 9 (it leads back to cluster 5)"},
      {"a link outside the volume", [](Image& i) { i.SetEntry(7, 60000); }, [](const Image&) { return Bad{}; },
       {"A", "B", "C"}, "the folder's cluster chain is broken after cluster 7 (its FAT entry 60000 is no cluster"},
      {"a bad-cluster mark after the middle cluster", [](Image& i) { i.SetEntry(7, 0xFFF7); },
       [](const Image&) { return Bad{}; }, {"A", "B", "C"},
       "the folder's cluster chain is broken after cluster 7 (its FAT entry marks a bad cluster)"},
      {"a sector of the middle cluster fails", [](Image&) {},
       [](const Image& i) { return Bad{{i.Offset(i.ClusterSector(7) + 1), 512}}; }, {"A", "B", "D"},
       "(512 bytes) cannot be read: Input/output error; the folder's entries there are not listed"},
      {"every sector fails", [](Image&) {},
       [](const Image& i) { return Bad{{i.Offset(i.ClusterSector(5)), i.Offset(i.ClusterSector(10))}}; }, {},
       "cannot be read: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(Make(Fs::kFat16, 4, 1, 32));
    image.Chain({5, 7, 9});  // three runs
    // A and B in cluster 5 (B in its second sector), C in 7's second sector,
    // D in 9; deleted entries between them, so that no zeros end it early.
    auto deleted = [](std::size_t n) { return fattest::Entries(n, fattest::Short("\xE5" "OLD", 0x20)); };
    image.WriteCluster(
        5, fattest::Concat({{fattest::Short("A", 0x20)}, deleted(15), {fattest::Short("B", 0x20)}, deleted(47)}));
    image.WriteCluster(7, fattest::Concat({deleted(16), {fattest::Short("C", 0x20)}, deleted(47)}));
    image.WriteCluster(9, {fattest::Short("D", 0x20)});
    c.damage(image);
    fattest::VolumePtr v = fattest::OpenDrive(s, fattest::FailingDrive(image, c.bad(image)));
    ASSERT_NE(v, nullptr);
    DirectoryRead read = ReadDirectory(v.get(), 5);
    if (c.names.empty()) {
      EXPECT_EQ(read.buffer, nullptr);
      EXPECT_NE(read.error.find(c.told), std::string::npos) << read.error;
    } else {
      ASSERT_NE(read.buffer, nullptr) << read.error;
      FileItem* list = nullptr;
      DecodeDirectory(v.get(), read.buffer.get(), read.blocks, nullptr, &list);
      EXPECT_EQ(fattest::Names(list), c.names);
      EXPECT_NE(read.damage.find(c.told), std::string::npos) << read.damage;
    }
    // A box only where nothing could be read: the window's one way to say why.
    EXPECT_EQ(s.boxes.size(), c.names.empty() ? 1u : 0u);
  }
}

// A directory is read to the end of its chain, past 65,536 entries too; only
// a chain beyond 1,048,576 entries (32 MiB) is cut, to the whole clusters
// that hold them, with a box that says so.
TEST(ReadChainTest, ADirectoryIsReadToTheEndOfItsChain) {
  const struct {
    const char* name;
    std::uint32_t bytesPerSector;
    std::uint8_t spc;
    std::uint32_t chain;
    std::uint32_t blocks;
    std::size_t reads;  // of at most 1 MiB each
    const char* box;    // null: none
  } cases[] = {
      {"512-byte clusters, 5,000 of them (80,000 entries): whole", 512, 1, 5000, 5000, 3, nullptr},
      {"512-byte clusters, 4,096 of them: whole", 512, 1, 4096, 4096, 2, nullptr},
      {"512-byte clusters, 10 of them: whole", 512, 1, 10, 10, 1, nullptr},
      {"32 KiB clusters, 100 of them: whole", 512, 64, 100, 100, 4, nullptr},
      {"4 MiB clusters, 3 of them: whole", 32768, 128, 3, 3, 3, nullptr},
      {"32 KiB clusters, 1,030 of them: cut to 1,024", 512, 64, 1030, 1024, 32,
       "# Каталог в кластере 10 прочитан не весь: показаны первые 1048576 записей из 1054720"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Layout l = Make(Fs::kFat16, c.spc, 1, c.bytesPerSector == 512 ? 64 : 1);
    l.bytesPerSector = c.bytesPerSector;
    l.rootEntries = static_cast<std::uint16_t>(c.bytesPerSector / 32);
    l.clusters = 5100;
    Image image(l);
    std::vector<std::uint32_t> chain;
    for (std::uint32_t i = 0; i < c.chain; ++i) chain.push_back(10 + i);
    image.Chain(chain);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    WalkChain(v.get(), 10, nullptr, nullptr);  // the FAT blocks the chain needs
    std::size_t before = s.fake.reads.size();
    std::uint32_t blocks = 0;
    EXPECT_NE(ReadChain(v.get(), 10, &blocks), nullptr);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(s.fake.reads.size() - before, c.reads);
    if (c.box == nullptr) {
      EXPECT_TRUE(s.boxes.empty());
    } else {
      ASSERT_EQ(s.boxes.size(), 1u);
      EXPECT_EQ(s.boxes[0].text, c.box);
    }
  }
}

}  // namespace

namespace {

// The FAT reads of the log since from: each as its block number.
std::vector<std::uint64_t> FatBlockReads(const platform::FakePlatform& fake, const Image& image, std::size_t from) {
  std::vector<std::uint64_t> blocks;
  const std::uint64_t fatStart = image.Offset(image.FatSector(0));
  const std::uint64_t fatEnd = image.Offset(image.FatSector(1));
  for (std::size_t i = from; i < fake.reads.size(); ++i) {
    const std::uint64_t at = fake.reads[i].position;
    if (at >= fatStart && at < fatEnd) blocks.push_back((at - fatStart) / kFatBlockBytes);
  }
  return blocks;
}

// A FAT32 volume whose FAT spans five blocks (5 * 65,536 entries; 3,000
// sectors of 128 entries), with chains in blocks 0 and 3.
constexpr std::uint32_t kInBlock3 = 3 * 65536 + 10;
Image FiveBlockFat() {
  Layout l = Make(Fs::kFat32, 1, 32, 2560);
  l.clusters = 327000;
  Image image(l);
  image.Chain({5, 6, kInBlock3, kInBlock3 + 1});  // block 0, then block 3
  image.Chain({100, 101});                         // block 0 only
  return image;
}

}  // namespace

TEST(FatOnDemandTest, AChainReadsOnlyTheFatBlocksItTouchesEachOnce) {
  FakeSession s;
  Image image = FiveBlockFat();
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->FatBlocks.size(), 5u);
  // The open read block 0 for the root chain (cluster 2), and no other.
  EXPECT_EQ(FatBlockReads(s.fake, image, 0), std::vector<std::uint64_t>{0});
  std::size_t before = s.fake.reads.size();
  EXPECT_NE(ReadChain(v.get(), 100, nullptr), nullptr);
  EXPECT_EQ(FatBlockReads(s.fake, image, before), std::vector<std::uint64_t>{});
  EXPECT_EQ(WalkChain(v.get(), 5, nullptr, nullptr), 2);
  EXPECT_NE(ReadChain(v.get(), 5, nullptr), nullptr);
  EXPECT_EQ(WalkChain(v.get(), 5, nullptr, nullptr), 2);
  EXPECT_EQ(FatBlockReads(s.fake, image, before), std::vector<std::uint64_t>{3});
  EXPECT_EQ(FatEntry(v.get(), kInBlock3), kInBlock3 + 1);
  EXPECT_EQ(FatEntry(v.get(), 4 * 65536 + 1), 0u);  // block 4, read now
  EXPECT_EQ(FatBlockReads(s.fake, image, before), (std::vector<std::uint64_t>{3, 4}));
  // Every block read is of a whole block, the last one of what is left.
  for (const auto& r : s.fake.reads) {
    if (r.position >= image.Offset(image.FatSector(0)) && r.position < image.Offset(image.FatSector(1))) {
      EXPECT_EQ(r.count, r.position == image.Offset(image.FatSector(0)) + 4ull * kFatBlockBytes
                             ? 2560u * 512 - 4 * kFatBlockBytes
                             : kFatBlockBytes);
    }
  }
  EXPECT_TRUE(s.boxes.empty());
}

// A FAT block read around its bad sectors: what FAT #1 cannot give comes
// from FAT #2; what neither gives is unknown, ends the chains that meet it
// with its sector named, and counts as used. A stall is not split. No box.
TEST(FatOnDemandTest, BadSectorsOfTheFatAreTakenFromTheSecondCopy) {
  using Bad = std::vector<fattest::BadSectors::Range>;
  // The sector of each FAT that holds entry kInBlock3 (128 entries a sector).
  auto sectorOf = [](const Image& i, unsigned copy) { return i.Offset(i.FatSector(copy) + kInBlock3 / 128); };
  const std::uint64_t sound = 327000 - 7;  // clusters 2, 5, 6, 100, 101 and the two in block 3 in use
  const struct {
    const char* name;
    std::function<Bad(const Image&)> bad;
    std::uint32_t code;
    std::function<void(Image&)> damage;
    std::int32_t fragments;  // of the chain from 5
    std::uint64_t free;      // clusters
    const char* note;        // in the FAT's notes; "" for none
  } cases[] = {
      {"a sector of FAT #1 fails", [&](const Image& i) { return Bad{{sectorOf(i, 0), 512}}; }, platform::kErrorIoDevice,
       [](Image&) {}, 2, sound, "cannot be read (Input/output error); FAT #2 stands in for it"},
      {"the same sector fails in both FATs",
       [&](const Image& i) { return Bad{{sectorOf(i, 0), 512}, {sectorOf(i, 1), 512}}; },
       platform::kErrorIoDevice, [](Image&) {}, 0, sound - 126,
       "cannot be read in any of the 2 FATs (Input/output error): the entries of clusters 196608 to 196735 are "
       "unknown"},
      {"a block of FAT #1 stalls", [](const Image& i) {
         return Bad{{i.Offset(i.FatSector(0)) + 3ull * kFatBlockBytes, kFatBlockBytes}}; },
       platform::kErrorTimeout, [](Image&) {}, 2, sound, "FAT #2 stands in for them"},
      {"FAT #1 names no cluster where FAT #2 does", [](const Image&) { return Bad{}; }, platform::kErrorIoDevice,
       [](Image& i) {
         const std::uint8_t reserved[4] = {0xF0, 0xFF, 0xFF, 0x0F};
         i.Write(i.Offset(i.FatSector(0)) + 6 * 4, reserved);
       },
       2, sound, "FAT #1 gives cluster 6 the entry 0xFFFFFF0, which is no cluster of the volume; FAT #2's entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image = FiveBlockFat();
    c.damage(image);
    auto drive = fattest::FailingDrive(image, c.bad(image), c.code);
    auto* failing = static_cast<fattest::BadSectors*>(drive.medium.source.get());
    fattest::VolumePtr v = fattest::OpenDrive(s, drive);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(WalkChain(v.get(), 5, nullptr, nullptr), c.fragments);
    EXPECT_EQ(WalkChain(v.get(), 100, nullptr, nullptr), 1);  // other blocks serve
    if (c.fragments == 0) {
      EXPECT_TRUE(fat::EntryUnknown(v.get(), kInBlock3));
      const fat::FileMap map = fat::MapFile(v.get(), 5, 4 * 512);
      EXPECT_EQ(map.end, fat::ChainEnd::kUnknown);
      EXPECT_EQ(map.readable, 3u * 512);
      const DirectoryRead read = ReadDirectory(v.get(), 5);
      EXPECT_NE(read.buffer, nullptr);
      EXPECT_NE(read.damage.find("the folder's cluster chain ends at cluster 196618: the FAT entry of cluster 196618 "
                                 "is unknown: sector "),
                std::string::npos)
          << read.damage;
    }
    const std::size_t failed = c.code == platform::kErrorTimeout ? failing->failed : 0;
    EXPECT_EQ(CountFreeMb(v.get()), c.free * 512.0 / 1048576);
    // Each note once, whatever reads the block again.
    std::string notes;
    const bool told = fat::TakeFatNotes(v.get(), &notes);
    EXPECT_EQ(told, *c.note != 0);
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    EXPECT_EQ(v->Damage.notes.size(), *c.note != 0 ? 1u : 0u) << notes;
    EXPECT_FALSE(fat::TakeFatNotes(v.get(), &notes));
    if (c.code == platform::kErrorTimeout) {
      EXPECT_EQ(failed, 1u);  // the stalled block was asked once, not split
    }
    EXPECT_TRUE(s.boxes.empty());
  }
}

// A FAT32 volume whose FAT (68 MiB, 272 blocks) is larger than the cache:
// chains in the first block, in block 200 and in the last block.
TEST(FatOnDemandTest, AFatLargerThanTheCacheIsCountedWholeAndKeepsNoMoreThanTheCache) {
  constexpr std::uint32_t kBlocks = 272;
  constexpr std::uint32_t kEntriesPerBlock = kFatBlockBytes / 4;
  static_assert(std::uint64_t{kBlocks} * kFatBlockBytes > kMaxFatCacheBytes);
  constexpr std::uint32_t kInBlock200 = 200 * kEntriesPerBlock + 7;
  constexpr std::uint32_t kInLast = (kBlocks - 1) * kEntriesPerBlock + 3;
  Layout l = Make(Fs::kFat32, 1, 32, kBlocks * kFatBlockBytes / 512);
  l.clusters = kBlocks * kEntriesPerBlock - 2;
  Image image(l);
  image.Chain({5, 6, kInLast, kInLast + 1});        // block 0, then the last block
  image.Chain({kInBlock200, kInBlock200 + 1, 9});  // block 200, then block 0
  FakeSession s;
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  const std::size_t before = s.fake.reads.size();
  // Every cluster but the root's (2) and the seven of the two chains is free.
  EXPECT_EQ(CountFreeMb(v.get()), (l.clusters - 1.0 - 7) * 512 / 1048576);
  // The count reads each block once, those after block 0 (read at open) in order.
  std::vector<std::uint64_t> expected;
  for (std::uint64_t b = 1; b < kBlocks; ++b) expected.push_back(b);
  EXPECT_EQ(FatBlockReads(s.fake, image, before), expected);
  auto kept = [&] {
    std::size_t n = 0;
    for (std::uint8_t state : v->FatBlocks) n += state == fat::kBlockRead;
    return n;
  };
  EXPECT_LE(kept() * kFatBlockBytes, kMaxFatCacheBytes);
  // Chains that reach blocks the count did not keep read them again and give
  // up the blocks kept longest; every entry still reads as the FAT holds it.
  EXPECT_EQ(FatEntry(v.get(), kInLast), kInLast + 1);
  EXPECT_EQ(WalkChain(v.get(), 5, nullptr, nullptr), 2);
  EXPECT_EQ(WalkChain(v.get(), kInBlock200, nullptr, nullptr), 2);
  for (std::uint32_t c = 0; c < 3; ++c) {  // three rounds over blocks in and out of the cache
    EXPECT_EQ(FatEntry(v.get(), 6), kInLast) << c;
    EXPECT_EQ(FatEntry(v.get(), kInBlock200 + 1), 9u) << c;
    EXPECT_EQ(FatEntry(v.get(), kInLast + 1), image.EndMark()) << c;
    for (std::uint32_t b = 1; b < kBlocks; ++b) EXPECT_EQ(FatEntry(v.get(), b * kEntriesPerBlock + 1), 0u) << b;
  }
  EXPECT_LE(kept() * kFatBlockBytes, kMaxFatCacheBytes);
  EXPECT_TRUE(s.boxes.empty());
}

TEST(FatOnDemandTest, TheFreeCountInStepsEqualsTheWholeCountOnEveryWidth) {
  auto withClusters = [](Layout l, std::uint32_t clusters) {
    l.clusters = clusters;
    return l;
  };
  const struct {
    const char* name;
    Layout layout;
    std::vector<std::uint32_t> used;  // entries set to 1
    int minSteps;                     // steps that do not yet complete the count
  } cases[] = {
      // FAT12 has at most 4,084 clusters, 6 KiB of entries: one step.
      {"FAT12, 4,084 clusters, one past them in use", withClusters(Make(Fs::kFat12, 1, 1, 12, 16), 4084),
       {3, 4083, 4085, 4090}, 0},
      // A 16-bit FAT whose clusters run over three blocks; the entries at the
      // block edges in use.
      {"FAT16, 3 blocks", withClusters(Make(Fs::kFat16, 1, 1, 1500, 16), 1500 * 256 - 2),
       {3, 131071, 131072, 262144}, 2},
      {"FAT32, 5 blocks", withClusters(Make(Fs::kFat32, 1, 32, 2560), 2560 * 128 - 2),
       {3, 65535, 65536, 262144, 327679}, 2},
      // The last cluster 300,001 lies inside block 4; entries past it do not count.
      {"FAT32, the clusters end inside a block", withClusters(Make(Fs::kFat32, 1, 32, 2560), 300000),
       {3, 65536, 300001, 300002, 327679}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image(c.layout);
    for (std::uint32_t e : c.used) image.SetEntry(e, 1);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    const std::uint64_t end = fat::ClusterEnd(v.get());
    // The FAT32 root cluster 2 is in use too.
    std::uint64_t inUse = c.layout.fs == Fs::kFat32 ? 1 : 0;
    for (std::uint32_t e : c.used) inUse += e < end ? 1 : 0;
    const double expect = static_cast<double>(end - 2 - inUse) * v->ClusterBytes / 1048576;
    int steps = 0;
    while (!CountFreeStep(v.get())) ++steps;
    EXPECT_GE(steps, c.minSteps);
    EXPECT_EQ(v->FreeMb, expect);
    EXPECT_EQ(CountFreeMb(v.get()), expect);  // made once: no step more
    EXPECT_TRUE(FreeCounted(*v));
    EXPECT_TRUE(s.boxes.empty());
  }
}
