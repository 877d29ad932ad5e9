// The drive table's reading of an ext superblock, against volumes made by
// mkfs.ext2/3/4 with a UUID of their own: the name each gets by its
// features, and the serial number, the first eight hex digits of the UUID
// that blkid reads.
#include "ext/ExtSuperblock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"

namespace {

TEST(ExtSuperblockTest, NamesAndSerialsOfVolumesTheToolsMade) {
  const std::string uuid = "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb";
  struct Row {
    const char* name;
    std::vector<std::string> mkfs;
    ExtKind kind;
    const char* blkidType;
  } rows[] = {
      {"ext2", {"mkfs.ext2"}, ExtKind::kExt2, "ext2"},
      {"ext3", {"mkfs.ext3"}, ExtKind::kExt3, "ext3"},
      {"ext4", {"mkfs.ext4"}, ExtKind::kExt4, "ext4"},
      {"ext4 without a journal", {"mkfs.ext4", "-O", "^has_journal"}, ExtKind::kExt4, "ext4"},
      {"ext2 with extents only", {"mkfs.ext2", "-O", "extent"}, ExtKind::kExt4, "ext4"},
      {"ext3 with flexible groups", {"mkfs.ext3", "-O", "flex_bg"}, ExtKind::kExt4, "ext4"},
  };
  exttest::Scratch scratch;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string image = scratch / "volume.img";
    std::vector<std::string> mkfs = r.mkfs;
    mkfs.insert(mkfs.end(), {"-U", uuid});
    std::string log;
    if (!exttest::MakeImage(image, 8u << 20, mkfs, "", &log)) {
      if (testsupport::FindTool(mkfs[0]).empty()) GTEST_SKIP() << log;
      FAIL() << log;
    }
    const std::vector<std::uint8_t> sb = exttest::ReadFileBytes(image, kExtSuperblockOffset, 1024);
    const ExtSuperblock parsed = ExtSuperblockOf(sb);
    EXPECT_EQ(parsed.kind, r.kind);
    EXPECT_EQ(parsed.serial, 0x1B4E28BAu);
    // What blkid reads of the same volume.
    testsupport::ChildResult type = testsupport::RunProgram({"blkid", "-p", "-o", "value", "-s", "TYPE", image});
    if (type.Ok()) {
      EXPECT_EQ(type.out, std::string(r.blkidType) + "\n");
      const testsupport::ChildResult read =
          testsupport::RunProgram({"blkid", "-p", "-o", "value", "-s", "UUID", image});
      ASSERT_TRUE(read.Ok()) << read.how << read.err;
      EXPECT_EQ(read.out, uuid + "\n");
      EXPECT_EQ(std::stoul(read.out.substr(0, 8), nullptr, 16), parsed.serial);
    }
  }
}

TEST(ExtSuperblockTest, NoSuperblockNoExt) {
  std::vector<std::uint8_t> sb(1024, 0);
  EXPECT_EQ(ExtSuperblockOf(sb).kind, ExtKind::kNone);
  sb[0x38] = 0x53;
  sb[0x39] = 0xEF;
  EXPECT_EQ(ExtSuperblockOf(sb).kind, ExtKind::kExt2);
  EXPECT_EQ(ExtSuperblockOf(std::span<const std::uint8_t>(sb.data(), 119)).kind, ExtKind::kNone);
  sb[0x38] = 0x54;
  EXPECT_EQ(ExtSuperblockOf(sb).kind, ExtKind::kNone);
}

}  // namespace
