// Volumes made by mkfs.exfat and filled by the test's own builder, so that
// they run on any machine: the listing, lookups through the up-case table,
// file reads along contiguous runs and FAT chains, and the free count. fsck
// accepts what the builder writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

using exfattest::Builder;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

std::vector<std::string> Names(FileItem* list) {
  std::vector<std::string> names;
  for (FileItem* p = list; p != nullptr; p = p->Next) names.push_back(p->Name);
  FreeFileList(list);
  return names;
}

class BuilderVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    docs = b.AddDirectory(b.RootCluster(), u"Документы");
    sub = b.AddDirectory(docs, u"Sub Dir");
    b.AddDirectory(b.RootCluster(), u"empty");
    b.AddFile(sub, u"ReadMe.TXT", Pattern(10000, 1), false);
    b.AddFile(b.RootCluster(), u"chained.bin", Pattern(3 * 4096 + 5, 2), true);
    b.AddFile(b.RootCluster(), u"zero.txt", {}, false);
    b.AddFile(b.RootCluster(), std::u16string(251, u'n') + u".txt", Pattern(100, 3), false);
    b.AddFile(b.RootCluster(), u"ПРИВЕТ \U0001F600.txt", Pattern(4096, 4), false);
  }

  Builder b{32 << 20, 4096};
  std::uint32_t docs = 0;
  std::uint32_t sub = 0;
};

TEST_F(BuilderVolumeTest, FsckAcceptsWhatTheBuilderWrites) {
  const std::string path = exfattest::ScratchPath("builder-fsck");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.Bytes().data()), static_cast<std::streamsize>(b.Bytes().size()));
  }
  const testsupport::ChildResult r = testsupport::RunProgram({"fsck.exfat", "-n", path});
  std::filesystem::remove(path);
  EXPECT_TRUE(r.Ok()) << r.how << "\n" << r.out << r.err;
}

TEST_F(BuilderVolumeTest, ListsEveryDirectoryWithDotsBelowTheRoot) {
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Names(ListExfatDirectory(v.get(), "")),
            (std::vector<std::string>{"Документы", "empty", "chained.bin", "zero.txt", std::string(251, 'n') + ".txt",
                                      "ПРИВЕТ \xF0\x9F\x98\x80.txt"}));
  EXPECT_EQ(Names(ListExfatDirectory(v.get(), "\\Документы\\")), (std::vector<std::string>{".", "..", "Sub Dir"}));
  EXPECT_EQ(Names(ListExfatDirectory(v.get(), "\\empty\\")), (std::vector<std::string>{".", ".."}));
  FileItem* list = ListExfatDirectory(v.get(), "\\Документы\\Sub Dir\\");
  ASSERT_NE(list, nullptr);
  const FileItem* file = list->Next->Next;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Name, "ReadMe.TXT");
  EXPECT_EQ(file->Size, 10000u);
  EXPECT_EQ(file->Attributes, 0x20u);
  EXPECT_EQ(list->Attributes & 0x10, 0x10u);
  FreeFileList(list);
  // A file is no directory; nothing is listed for it.
  EXPECT_EQ(ListExfatDirectory(v.get(), "\\chained.bin\\"), nullptr);
  EXPECT_EQ(ListExfatDirectory(v.get(), "\\missing\\"), nullptr);
}

TEST_F(BuilderVolumeTest, LooksUpNamesThroughTheUpCaseTable) {
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  struct Row {
    const char* name;
    const char* path;
    bool found;
  };
  const Row rows[] = {
      {"exact", "\\Документы\\Sub Dir\\ReadMe.TXT", true},
      {"ascii_other_case", "\\ДОКУМЕНТЫ\\sub dir\\readme.txt", true},
      {"cyrillic_lower_case", "\\документы\\SUB DIR", true},
      {"dots_and_dot_dot", "\\.\\Документы\\..\\Документы\\Sub Dir\\.\\ReadMe.TXT", true},
      {"dot_dot_above_root", "\\..\\..\\chained.bin", true},
      {"surrogate_pair", "\\привет \xF0\x9F\x98\x80.txt", true},
      {"other_emoji", "\\привет \xF0\x9F\x98\x81.txt", false},
      {"missing", "\\Документы\\nothing", false},
      {"through_a_file", "\\chained.bin\\x", false},
      {"invalid_utf8", "\\\xC3", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    exfat::Target t;
    EXPECT_EQ(exfat::FindPath(v.get(), r.path, &t), r.found);
  }
}

TEST_F(BuilderVolumeTest, ReadsFilesAlongRunsAndChainsAndCountsFreeClusters) {
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  ASSERT_NE(v, nullptr);
  struct Row {
    const char* path;
    std::vector<std::uint8_t> data;
  };
  const Row rows[] = {
      {"\\Документы\\Sub Dir\\ReadMe.TXT", Pattern(10000, 1)},
      {"\\chained.bin", Pattern(3 * 4096 + 5, 2)},
      {"\\zero.txt", {}},
  };
  std::vector<std::uint8_t> scratch;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    exfat::Target t;
    ASSERT_TRUE(exfat::FindPath(v.get(), r.path, &t));
    exfat::FileMap map = exfat::MapFile(v.get(), t.Set.Data);
    EXPECT_EQ(map.end, exfat::ChainEnd::kWhole);
    std::vector<std::uint8_t> got(r.data.size());
    EXPECT_EQ(exfat::ReadMapped(v.get(), map, 0, got.data(), got.size(), scratch), std::int64_t(got.size()));
    EXPECT_EQ(got, r.data);
    // A piece that starts and ends inside sectors, across a cluster boundary.
    if (r.data.size() > 4200) {
      std::vector<std::uint8_t> piece(300);
      EXPECT_EQ(exfat::ReadMapped(v.get(), map, 4000, piece.data(), piece.size(), scratch), 300);
      EXPECT_TRUE(std::equal(piece.begin(), piece.end(), r.data.begin() + 4000));
    }
    // Past the end nothing is read.
    EXPECT_EQ(exfat::ReadMapped(v.get(), map, r.data.size(), scratch.data(), 1, scratch), 0);
  }
  // Three directories of one cluster and 3 + 4 + 1 + 1 clusters of data.
  exfattest::Builder fresh(32 << 20, 4096);
  exfattest::Drive freshDrive(fresh.Bytes(), 512);
  auto empty = freshDrive.Open();
  ASSERT_NE(empty, nullptr);
  // The count is made when asked for, once.
  EXPECT_FALSE(exfat::FreeCounted(*v));
  exfat::CountFreeMb(v.get());
  exfat::CountFreeMb(empty.get());
  EXPECT_TRUE(exfat::FreeCounted(*v));
  EXPECT_EQ(empty->FreeClusters - v->FreeClusters, 3u + 3 + 4 + 1 + 1);
  EXPECT_DOUBLE_EQ(v->FreeMb, static_cast<double>(v->FreeClusters) * 4096 / 1048576);
}

}  // namespace

namespace {

// The fuzz seeds must reach past the open, or the target fuzzes the boot
// checks alone. A seed one byte longer than a multiple of four stands for a
// volume of 4,096-byte sectors (the target's rule).
TEST(ExfatFuzzSeedTest, EverySeedOpensAndListsItsRoot) {
  const std::filesystem::path dir = std::filesystem::path(QM_SOURCE_DIR) / "fuzz" / "corpus" / "exfat_open";
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::vector<std::uint8_t> bytes = exfattest::ReadAll(entry.path().string());
    const std::uint32_t sector = bytes.size() % 4 == 1 ? 4096 : 512;
    exfattest::Drive drive(std::move(bytes), sector);
    auto v = drive.Open();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->Root, nullptr);
    ++seeds;
  }
  EXPECT_GT(seeds, 0u);
}

}  // namespace

namespace {

// An image file cut short inside a file's clusters: the device is as long as
// the volume says, the bytes end earlier. The file's read stops where the
// image ends; what the device gives as zeros past it is no data.
TEST(TruncatedExfatTest, AFileReadStopsWhereTheImageEnds) {
  struct Row {
    const char* name;
    bool fatChain;
    std::uint64_t cutAfter;  // bytes of the file left in the image
    std::uint64_t offset;    // where the read starts
    std::int64_t result;
  };
  const Row rows[] = {
      {"contiguous, cut at a sector boundary", false, 5120, 0, 5120},
      {"contiguous, cut inside a sector", false, 5100, 0, 5100},
      {"along the FAT, a read through the scratch", true, 5100, 7, 5100 - 7},
      {"a read that starts past the cut", false, 5100, 6000, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Builder b(32 << 20, 4096);
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    // The builder hands out clusters from the end of the heap down: the
    // first file added lies last, where the image is cut.
    const std::vector<std::uint8_t> data = Pattern(3 * 4096, 9);
    b.AddFile(b.RootCluster(), u"last.bin", data, r.fatChain);
    std::uint64_t fileStart = 0;
    {
      exfattest::Drive whole(b.Bytes(), 512);
      auto v = whole.Open();
      ASSERT_NE(v, nullptr);
      exfat::Target t;
      ASSERT_TRUE(exfat::FindPath(v.get(), "\\last.bin", &t));
      fileStart = b.ClusterOffset(t.Set.Data.FirstCluster);
    }
    std::vector<std::uint8_t> bytes = b.Bytes();
    const std::uint64_t length = bytes.size();
    ASSERT_LT(fileStart + r.cutAfter, length);
    bytes.resize(fileStart + r.cutAfter);
    exfattest::Drive cut(std::move(bytes), 512);
    cut.Session().fake.drives['E'].medium.length = length;
    auto v = cut.Open();
    ASSERT_NE(v, nullptr);
    exfat::Target t;
    ASSERT_TRUE(exfat::FindPath(v.get(), "\\last.bin", &t));
    exfat::FileMap map = exfat::MapFile(v.get(), t.Set.Data);
    ASSERT_EQ(map.readable, data.size());
    std::vector<std::uint8_t> got(data.size()), scratch;
    platform::SetLastError(0);
    EXPECT_EQ(exfat::ReadMapped(v.get(), map, r.offset, got.data(), data.size() - r.offset, scratch), r.result);
    EXPECT_EQ(platform::LastError(), platform::kErrorHandleEof);
    if (r.result > 0) {
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + r.result, data.begin() + static_cast<std::ptrdiff_t>(r.offset)));
    }
    EXPECT_TRUE(cut.Session().boxes.empty());
  }
}

}  // namespace
