// quillmoor over exFAT volumes made whole-disk (no partition table) with one
// thing changed: the UTC offsets of a file's times, a FAT entry that makes
// the root loop on itself, a DataLength that no volume holds, a
// ValidDataLength short of the DataLength.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

// The modification time of a file entry takes its UTC offset from byte 23 of
// the entry (LastModifiedUtcOffset), not from byte 24 (LastAccessedUtcOffset):
// with the two differing, the copy gets the time the format defines. The
// volume is made whole-disk (no partition table) and copied with --copy.
TEST(ExfatListCommandTest, ModifiedTimeTakesItsOwnUtcOffset) {
  struct Case {
    const char* name;
    std::uint8_t modifiedOffset;  // byte 23
    std::uint8_t accessedOffset;  // byte 24
    std::int64_t mtime;           // seconds since 1970 UTC, the entry's 2024-06-15 12:00:00 read with TZ=UTC
  } cases[] = {
      {"modified at UTC+3, accessed at UTC-5", 0x80 | 12, 0x80 | (128 - 20), 1718452800 - 3 * 3600},
      {"modified at UTC-5, accessed without an offset", 0x80 | (128 - 20), 0x00, 1718452800 + 5 * 3600},
      {"modified without an offset (local), accessed at UTC+3", 0x00, 0x80 | 12, 1718452800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exfattest::Builder b(16 << 20, 4096);
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    const std::uint64_t set = b.AddFile(b.RootCluster(), u"timed.txt", std::vector<std::uint8_t>(10, 't'), false);
    const std::uint16_t date = (2024 - 1980) << 9 | 6 << 5 | 15;
    const std::uint16_t time = 12 << 11;
    b.Put32(set + 12, std::uint32_t{date} << 16 | time);  // LastModifiedTimestamp
    b.Put8(set + 21, 0);                                   // LastModified10msIncrement
    b.Put8(set + 23, c.modifiedOffset);
    b.Put8(set + 24, c.accessedOffset);
    b.Reseal(set);
    const std::string image = exfattest::ScratchPath("timed.img");
    {
      std::ofstream out(image, std::ios::binary);
      out.write(reinterpret_cast<const char*>(b.Bytes().data()), static_cast<std::streamsize>(b.Bytes().size()));
    }
    const std::filesystem::path dest = exfattest::ScratchPath("timed-copy");
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    testsupport::ChildOptions utc;
    utc.env = {"TZ=UTC"};
    const testsupport::ChildResult r =
        testsupport::RunProgram({QM_QUILLMOOR, "--copy", image, "C:\\timed.txt", dest.string()}, utc);
    ASSERT_TRUE(r.Ok()) << r.how << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((dest / "timed.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
    std::filesystem::remove_all(dest);
    std::filesystem::remove(image);
  }
}


// One changed FAT entry on a 2.25 TiB exFAT volume made by mkfs.exfat (a
// sparse file, 18,873,784 clusters of 128 KiB): the root directory's cluster
// points at itself. The loop is found at once, without a record of every
// cluster walked, and the root is listed as far as it goes (its one
// cluster; the loop is its damage, DamagedExfatTest) within 64 MiB (the time
// bound is only a guard against a hang; bench/ measures the time).
TEST(ExfatListCommandTest, RootThatLoopsOnItselfIsListedWithinItsBounds) {
  if (testsupport::FindTool("mkfs.exfat").empty()) GTEST_SKIP() << "mkfs.exfat is missing";
  const std::string image = exfattest::ScratchPath("root-loop.img");
  std::filesystem::remove(image);
  ASSERT_TRUE(testsupport::RunProgram({"truncate", "-s", "2304G", image}).Ok());
  const testsupport::ChildResult mkfs = testsupport::RunProgram({"mkfs.exfat", image});
  if (!mkfs.Ok()) {
    std::filesystem::remove(image);
    GTEST_SKIP() << "mkfs.exfat cannot make a sparse volume of 2.25 TiB here: " << mkfs.err;
  }
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<std::uint8_t> boot(512);
    f.read(reinterpret_cast<char*>(boot.data()), 512);
    auto u32 = [&](std::size_t at) {
      return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8 | std::uint32_t{boot[at + 2]} << 16 |
             std::uint32_t{boot[at + 3]} << 24;
    };
    const std::uint64_t fatAt = std::uint64_t{u32(80)} << boot[108];
    const std::uint32_t root = u32(96);
    ASSERT_GT(u32(92), 16000000u);  // ClusterCount
    const char self[4] = {static_cast<char>(root), static_cast<char>(root >> 8), static_cast<char>(root >> 16),
                          static_cast<char>(root >> 24)};
    f.seekp(static_cast<std::streamoff>(fatAt + std::uint64_t{root} * 4));
    f.write(self, 4);
  }
  testsupport::ChildOptions bounds;
  bounds.memoryKb = 64 * 1024;
  bounds.seconds = 30;
  const testsupport::ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--list", image, "C:\\"}, bounds);
  EXPECT_EQ(r.ending, testsupport::Ending::kExited) << r.how;
  // Listed (0), or listed with its damage told (1).
  EXPECT_LE(r.status, 1) << r.how << r.err;
  EXPECT_EQ(r.err.find("cannot list"), std::string::npos) << r.err;
  std::filesystem::remove(image);
}


// A file whose DataLength is near 2^64: --cat fails with a message that says
// the size is more than the volume holds, and writes nothing.
TEST(ExfatListCommandTest, ImpossibleDataLengthFailsWithAClearMessage) {
  exfattest::Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  const std::uint64_t set = b.AddFile(b.RootCluster(), u"huge.bin", std::vector<std::uint8_t>(5000, 'h'), true);
  b.Put64(set + 32 + 8, ~std::uint64_t{0});   // ValidDataLength
  b.Put64(set + 32 + 24, ~std::uint64_t{0});  // DataLength
  b.Reseal(set);
  const std::string image = exfattest::ScratchPath("huge.img");
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.Bytes().data()), static_cast<std::streamsize>(b.Bytes().size()));
  }
  const testsupport::ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--cat", image, "C:\\huge.bin"});
  EXPECT_EQ(r.status, 1) << r.how;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("C:\\huge.bin: its size of 18446744073709551615 bytes is more than the volume's clusters hold"),
            std::string::npos)
      << r.err;
  std::filesystem::remove(image);
}

// Bytes past ValidDataLength read as zeros whatever their clusters hold:
// --cat writes zeros there, and --copy leaves them as a hole in the copy
// (where the destination keeps holes), the bytes before it moved or read
// from the clusters.
TEST(ExfatListCommandTest, BytesPastTheValidLengthAreZerosAndAHoleInTheCopy) {
  exfattest::Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  std::vector<std::uint8_t> data(2u << 20, 'j');  // junk past the valid length
  const std::size_t valid = 5000;
  for (std::size_t i = 0; i < valid; ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
  const std::uint64_t set = b.AddFile(b.RootCluster(), u"tail.bin", data, false);
  b.Put64(set + 32 + 8, valid);  // ValidDataLength
  b.Reseal(set);
  const std::string image = exfattest::ScratchPath("valid.img");
  {
    std::ofstream out(image, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.Bytes().data()), static_cast<std::streamsize>(b.Bytes().size()));
  }
  std::string expected(reinterpret_cast<const char*>(data.data()), valid);
  expected.resize(data.size(), '\0');

  const testsupport::ChildResult cat = testsupport::RunProgram({QM_QUILLMOOR, "--cat", image, "C:\\tail.bin"});
  EXPECT_EQ(cat.status, 0) << cat.how << cat.err;
  EXPECT_TRUE(cat.out == expected) << cat.out.size() << " bytes out";

  const std::filesystem::path dest = exfattest::ScratchPath("valid-dest");
  std::filesystem::create_directories(dest);
  const testsupport::ChildResult copy =
      testsupport::RunProgram({QM_QUILLMOOR, "--copy", image, "C:\\tail.bin", dest.string()});
  EXPECT_EQ(copy.status, 0) << copy.how << copy.err;
  const std::filesystem::path copied = dest / "tail.bin";
  std::ifstream in(copied, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes copied";
  // Where the folder keeps holes (a file only extended takes no block), the
  // zeros take none either.
  const std::filesystem::path probe = dest / "probe";
  { std::ofstream(probe).flush(); }
  std::filesystem::resize_file(probe, 1 << 20);
  struct stat st {};
  if (::stat(probe.c_str(), &st) == 0 && st.st_blocks == 0 && ::stat(copied.c_str(), &st) == 0) {
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{64} << 10);
  }
  std::filesystem::remove_all(dest);
  std::filesystem::remove(image);
}

}  // namespace
