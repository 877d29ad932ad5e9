// Deleted entry sets from bytes: a set whose in-use bits were cleared is
// decoded with its checksum checked as it was made; a set changed after its
// deletion, or half deleted, is not. A deleted file whose clusters the bitmap
// still marks in use is overwritten.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"

namespace {

using exfattest::Builder;

std::vector<std::uint8_t> Deleted(std::vector<std::uint8_t> set) {
  for (std::size_t at = 0; at < set.size(); at += exfat::kEntryBytes) set[at] &= 0x7F;
  return set;
}

TEST(ExfatDeletedSetTest, WhichDeletedSetsDecode) {
  const std::vector<std::uint8_t> live = Builder::FileSet(u"Holiday picture.jpg", 0x20, 40, 5000, true);
  std::vector<std::uint8_t> changed = Deleted(live);
  changed[2 * exfat::kEntryBytes + 4] ^= 1;  // a name unit, after the checksum was made
  std::vector<std::uint8_t> half = Deleted(live);
  half[2 * exfat::kEntryBytes] = exfat::kFileName;  // a name entry still in use
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool decodes;
  } cases[] = {
      {"deleted as drivers delete: every in-use bit cleared", Deleted(live), true},
      {"changed after its deletion: the checksum fails", changed, false},
      {"a secondary still in use", half, false},
      {"a live set is no deleted one", live, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exfat::EntrySet set;
    const std::size_t taken = exfat::DecodeDeletedSet(c.bytes, 0, &set);
    EXPECT_EQ(taken != 0, c.decodes);
    if (taken == 0) continue;
    EXPECT_EQ(taken, c.bytes.size() / exfat::kEntryBytes);
    EXPECT_EQ(exfat::NameText(set.Name), "Holiday picture.jpg");
    EXPECT_EQ(set.Data.FirstCluster, 40u);
    EXPECT_EQ(set.Data.DataLength, 5000u);
    EXPECT_TRUE(set.Data.NoFatChain);
  }
}

TEST(ExfatDeletedSetTest, ClustersStillInUseMeanOverwritten) {
  Builder b{32 << 20, 4096};
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  std::vector<std::uint8_t> data(10000, 'x');
  // Two files whose sets are then marked deleted while the bitmap keeps their
  // clusters (as when another file took them).
  for (bool chained : {false, true}) {
    const std::uint64_t at = b.AddFile(b.RootCluster(), chained ? u"chained.bin" : u"contiguous.bin", data, chained);
    for (std::uint64_t e = at; e < at + 3 * exfat::kEntryBytes; e += exfat::kEntryBytes) b.Put8(e, b.Bytes()[e] & 0x7F);
  }
  exfattest::Drive drive(b.Bytes(), 512);
  std::unique_ptr<ExfatVolume> volume = drive.Open();
  ASSERT_NE(volume, nullptr);
  std::vector<exfat::DeletedSet> sets =
      exfat::ListDeletedSets(volume.get(), {volume->Root.get(), static_cast<std::size_t>(volume->RootBytes)});
  ASSERT_EQ(sets.size(), 2u);
  for (const exfat::DeletedSet& d : sets) {
    SCOPED_TRACE(exfat::NameText(d.Set.Name));
    EXPECT_EQ(d.State, Recovery::kOverwritten) << RecoveryWord(d.State);
  }
}

}  // namespace
