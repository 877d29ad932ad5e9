// The default up-case table against the one mkfs.exfat writes: the table a
// volume keeps when its maker was told nothing else, unit for unit, so that
// a volume whose own table cannot be read folds its names as it did.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exfat/UpCase.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

TEST(DefaultUpCaseTest, EqualsTheTableMkfsWritesUnitForUnit) {
  exfattest::Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  // The table as the volume keeps it, read by the reader itself.
  std::uint32_t checksum = 0;
  for (std::uint64_t at = b.ClusterOffset(b.RootCluster()); b.Bytes()[at] != 0; at += 32)
    if (b.Bytes()[at] == 0x82) checksum = b.Get32(at + 4);
  ASSERT_EQ(checksum, exfat::kDefaultUpCaseChecksum) << "mkfs.exfat wrote a table of its own";
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->UpCaseNote, "");
  const std::vector<char16_t>& ours = exfat::DefaultUpCase();
  ASSERT_EQ(ours.size(), exfat::kUpCaseUnits);
  ASSERT_EQ(v->UpCase.size(), exfat::kUpCaseUnits);
  std::size_t differ = 0;
  for (std::uint32_t u = 0; u < exfat::kUpCaseUnits; ++u) {
    if (ours[u] == v->UpCase[u]) continue;
    if (++differ <= 20) {
      char text[64];
      std::snprintf(text, sizeof text, "U+%04X: ours U+%04X, the volume's U+%04X", u, unsigned{ours[u]},
                    unsigned{v->UpCase[u]});
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
