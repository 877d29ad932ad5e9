// Chains along the exFAT FAT: mapped as far as asked, and every shape of
// loop found where it closes, whatever the length of its tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "exfat/Chain.h"
#include "exfat/ExfatReader.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

using exfat::ChainEnd;
using exfattest::Builder;

// Writes the FAT links of a chain: each cluster of clusters points at the
// next one; the last one at last (a cluster, or the end mark).
void Link(Builder& b, const std::vector<std::uint32_t>& clusters, std::uint32_t last) {
  for (std::size_t i = 0; i < clusters.size(); ++i)
    b.Put32(b.FatEntryOffset(clusters[i]), i + 1 < clusters.size() ? clusters[i + 1] : last);
}

std::vector<std::uint32_t> Range(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint32_t> r;
  for (std::uint32_t i = 0; i < count; ++i) r.push_back(first + i);
  return r;
}

TEST(ChainMapTest, LoopsAreFoundWhereverTheyClose) {
  constexpr std::uint32_t kFirst = 100;
  const struct Case {
    const char* name;
    std::vector<std::uint32_t> chain;  // from kFirst
    std::uint32_t last;                // what the last cluster points at
    std::uint64_t asked;               // clusters asked for; 0: to the end mark
    ChainEnd end;
    std::uint64_t atMost;  // clusters mapped at most
  } cases[] = {
      {"a cluster that points at itself", {kFirst}, kFirst, 0, ChainEnd::kLoop, 2},
      // Within three times the clusters up to where the chain closes.
      {"back to the first after 1,000", Range(kFirst, 1000), kFirst, 0, ChainEnd::kLoop, 3000},
      {"a tail of 3,000 into a loop of 5", Range(kFirst, 3005), kFirst + 3000, 0, ChainEnd::kLoop, 9015},
      {"a tail of 5 into a loop of 3,000", Range(kFirst, 3005), kFirst + 5, 0, ChainEnd::kLoop, 9015},
      // Asked for fewer clusters than it takes to close: no loop is met.
      {"a loop of 50 asked for 40", Range(kFirst, 50), kFirst, 40, ChainEnd::kWhole, 40},
      // Asked for more than the loop holds, but not enough for the mark to
      // meet it: the clusters mapped twice still tell.
      {"a loop of 50 asked for 60", Range(kFirst, 50), kFirst, 60, ChainEnd::kLoop, 60},
      {"an end mark after 2,000", Range(kFirst, 2000), exfat::kEndOfChain, 0, ChainEnd::kWhole, 2000},
      {"an end mark before the length", Range(kFirst, 20), exfat::kEndOfChain, 30, ChainEnd::kShort, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b(64 << 20, 4096);
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    Link(b, c.chain, c.last);
    exfattest::Drive drive(b.Bytes(), 512);
    auto v = drive.Open();
    ASSERT_NE(v, nullptr);
    const exfat::ChainMap map = exfat::MapClusters(v.get(), kFirst, false, c.asked);
    EXPECT_EQ(map.end, c.end);
    EXPECT_LE(map.clusters, c.atMost);
    if (c.end != ChainEnd::kLoop) {
      EXPECT_EQ(map.clusters, c.asked != 0 && c.end == ChainEnd::kWhole ? c.asked : c.chain.size());
    }
  }
}

// The root has no length of its own: its chain is followed no further than
// a directory may reach (256 MiB), and a longer one fails.
TEST(ChainMapTest, TheRootIsFollowedNoFurtherThanADirectoryMayReach) {
  Builder b(300 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  const std::uint32_t count = static_cast<std::uint32_t>((exfat::kMaxDirectoryBytes / 4096) + 10);
  ASSERT_LT(100 + count, b.ClusterCount());
  Link(b, Range(100, count), exfat::kEndOfChain);
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  const exfat::ChainMap map = exfat::MapClusters(v.get(), 100, false, 0);
  EXPECT_EQ(map.end, ChainEnd::kBroken);
  EXPECT_EQ(map.clusters, exfat::kMaxDirectoryBytes / 4096 + 1);
}


// A file along the FAT whose fourth cluster links back to its second: the
// three clusters before the loop are read, the failure told with them.
TEST(ChainMapTest, TheBytesBeforeAMidFileLoopAreRead) {
  Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  std::vector<std::uint8_t> data(5 * 4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 4096 + 'a');
  const std::uint64_t set = b.AddFile(b.RootCluster(), u"looped.bin", data, true);
  const std::uint32_t first = b.Get32(set + 32 + 20);
  std::uint32_t c = first;
  for (int i = 0; i < 2; ++i) c = b.Get32(b.FatEntryOffset(c));  // the third cluster
  const std::uint32_t second = b.Get32(b.FatEntryOffset(first));
  b.Put32(b.FatEntryOffset(c), second);
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  exfat::Target t;
  ASSERT_TRUE(exfat::FindPath(v.get(), "\\looped.bin", &t));
  const exfat::FileMap map = exfat::MapFile(v.get(), t.Set.Data);
  EXPECT_EQ(map.end, ChainEnd::kLoop);
  EXPECT_EQ(map.readable, 3u * 4096);
  std::vector<std::uint8_t> got(map.size);
  std::vector<std::uint8_t> scratch;
  EXPECT_EQ(exfat::ReadMapped(v.get(), map, 0, got.data(), got.size(), scratch), 3 * 4096);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 3 * 4096, data.begin()));
}

// A damaged directory with two names equal through the up-case table: the
// name given exactly finds its own file, either way round.
TEST(ChainMapTest, AnExactNameWinsOverAnUpCaseEqualOne) {
  Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  b.AddFile(b.RootCluster(), u"Readme.txt", std::vector<std::uint8_t>(10, '1'), false);
  b.AddFile(b.RootCluster(), u"README.TXT", std::vector<std::uint8_t>(20, '2'), false);
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  const struct {
    const char* path;
    std::uint64_t size;
  } cases[] = {{"\\Readme.txt", 10}, {"\\README.TXT", 20}, {"\\readme.TXT", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    exfat::Target t;
    ASSERT_TRUE(exfat::FindPath(v.get(), c.path, &t));
    EXPECT_EQ(t.Set.Data.DataLength, c.size);
  }
}

}  // namespace
