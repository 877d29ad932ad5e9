// Where an ext file's data lies and where its holes are: the blocks no
// extent or block pointer maps, and the unwritten extents (debugfs
// fallocate), are holes, in whole blocks. Volumes made by mkfs -d from a
// folder of sparse files (truncate, then writes at chosen offsets; mke2fs
// keeps their holes) in the extent and the block-map layouts and in blocks
// of 1 and 4 KiB; debugfs's stat of each file (its extents or blocks) is the
// oracle of how the volume keeps it. Asked of the lister straight, through
// its child, and of the reader's file content over a disk image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ext/ExtLister.h"
#include "ext/ExtVolumeReader.h"
#include "ext/FileData.h"
#include "containers/ImagePlatform.h"
#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "readers/Readers.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"
#include "tests/support/DriveRange.h"
#include "tests/support/Holes.h"
#include "volume/FileContent.h"
#include "volume/VolumeReader.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Region;

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// A file of the folder: its length (truncate), the bytes written into it,
// and the blocks debugfs then gives unwritten extents (extent layouts only).
struct Made {
  std::string name;
  std::uint64_t size;
  struct Write {
    std::uint64_t offset;
    std::uint64_t bytes;
  };
  std::vector<Write> writes;  // each of bytes 'a' + its index
  struct Blocks {
    std::uint64_t first, last;  // in 4 KiB blocks
  };
  std::vector<Blocks> unwritten;
};

std::vector<Made> Files() {
  std::vector<Made> files = {
      {"between", 3 * kMiB, {{0, 4}, {kMiB + 100, 10000}}, {}},
      {"at the end", 2 * kMiB, {{2 * kMiB - 8192, 8192}}, {}},
      {"dense", 100000, {{0, 100000}}, {}},
      {"tiny", 100, {{0, 100}}, {}},
      {"empty sparse", 5 * kMiB, {}, {}},
      // Unwritten blocks between data, and unwritten blocks alone.
      {"unwritten between", 86016, {{0, 40960}, {81920, 4096}}, {{10, 19}}},
      {"unwritten alone", 2 * kMiB, {{0, 10}}, {{100, 199}}},
      // Longer than one answer of a block map in 1 KiB blocks.
      {"long dense", 33 * kMiB, {{0, 33 * kMiB}}, {}},
      {"long hole", 40 * kMiB, {{40 * kMiB - 4, 4}}, {}},
  };
  // Hundreds of extents (a tree of several leaves): a byte every 8 KiB.
  Made alternate{"alternate", 400 * 8 * kKiB, {}, {}};
  for (std::uint64_t k = 0; k < 400; ++k) alternate.writes.push_back({k * 8 * kKiB + 7, 1});  // bound: 400
  files.push_back(alternate);
  return files;
}

std::string Bytes(const Made& f) {
  std::string out(f.size, '\0');
  for (std::size_t i = 0; i < f.writes.size(); ++i)  // bound: the file's writes
    out.replace(f.writes[i].offset, f.writes[i].bytes, std::string(f.writes[i].bytes, static_cast<char>('a' + i % 26)));
  return out;
}

// The regions the file's writes make in blocks of block bytes: each block
// written into is data, the rest holes (unwritten blocks among them).
std::vector<Region> Expected(const Made& f, std::uint64_t block) {
  std::set<std::uint64_t> written;
  for (const Made::Write& w : f.writes)  // bound: the writes and their blocks
    for (std::uint64_t b = w.offset / block; b <= (w.offset + w.bytes - 1) / block; ++b) written.insert(b);
  std::vector<Region> out;
  const std::uint64_t blocks = (f.size + block - 1) / block;
  for (std::uint64_t b = 0; b < blocks; ++b) {  // bound: the file's blocks
    const bool hole = written.count(b) == 0;
    const std::uint64_t end = std::min((b + 1) * block, f.size);
    if (!out.empty() && out.back().hole == hole)
      out.back().end = end;
    else
      out.push_back({hole, b * block, end});
  }
  return out;
}

// debugfs's stat of the file turned into regions: "(first-last):..." or
// "(n):..." are mapped blocks, "[u]" marks them unwritten; "(IND)" and the
// like are the map's own blocks.
std::vector<Region> RegionsOfStat(const std::string& stat, std::uint64_t size, std::uint64_t block) {
  std::vector<Region> out;
  std::size_t at = stat.find("EXTENTS:");
  if (at == std::string::npos) at = stat.find("BLOCKS:");
  const std::string map = at == std::string::npos ? std::string() : stat.substr(at);
  const std::regex run(R"(\((\d+)(?:-(\d+))?(\[u\])?\):)");
  std::set<std::uint64_t> data;
  for (auto it = std::sregex_iterator(map.begin(), map.end(), run); it != std::sregex_iterator(); ++it) {  // bound: the runs
    const std::uint64_t first = std::stoull((*it)[1]);
    const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    if ((*it)[3].matched) continue;  // unwritten: a hole
    for (std::uint64_t b = first; b <= last && b * block < size; ++b) data.insert(b);  // bound: the run's blocks in the file
  }
  const std::uint64_t blocks = (size + block - 1) / block;
  for (std::uint64_t b = 0; b < blocks; ++b) {  // bound: the file's blocks
    const bool hole = data.count(b) == 0;
    const std::uint64_t end = std::min((b + 1) * block, size);
    if (!out.empty() && out.back().hole == hole)
      out.back().end = end;
    else
      out.push_back({hole, b * block, end});
  }
  return out;
}

struct Flavour {
  const char* name;
  std::vector<std::string> mkfs;
  std::uint64_t block;
  bool extents;
};

void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

const Flavour kFlavours[] = {
    {"ext4_4k", {"mkfs.ext4", "-b", "4096"}, 4096, true},
    {"ext4_1k", {"mkfs.ext4", "-b", "1024"}, 1024, true},
    {"ext3_4k", {"mkfs.ext3", "-b", "4096"}, 4096, false},
    {"ext2_1k", {"mkfs.ext2", "-b", "1024"}, 1024, false},
};

class ExtHolesTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    const Flavour& f = GetParam();
    const std::string tree = scratch_ / "tree";
    fs::create_directories(tree);
    for (const Made& m : Files()) {  // bound: the table's files
      const std::string path = tree + "/" + m.name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(m.size)), 0);
      for (std::size_t i = 0; i < m.writes.size(); ++i) {  // bound: the file's writes
        const std::string bytes(m.writes[i].bytes, static_cast<char>('a' + i % 26));
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(m.writes[i].offset)),
                  static_cast<ssize_t>(bytes.size()));
      }
      ::close(fd);
    }
    image_ = scratch_ / "volume.img";
    std::string log;
    if (!exttest::MakeImage(image_, 96 * kMiB, f.mkfs, tree, &log)) {
      if (testsupport::FindTool(f.mkfs[0]).empty()) GTEST_SKIP() << log;
      FAIL() << log;
    }
    for (const Made& m : Files()) {  // bound: the table's files
      for (const Made::Blocks& b : m.unwritten) {  // bound: the file's unwritten ranges
        if (!f.extents) continue;
        const std::uint64_t per = 4096 / f.block;
        ASSERT_TRUE(exttest::Debugfs(image_, {"fallocate \"/" + m.name + "\" " + std::to_string(b.first * per) + " " +
                                                  std::to_string(b.last * per + per - 1)}));
      }
    }
  }

  std::vector<Region> Want(const Made& m) const { return Expected(m, GetParam().block); }

  std::unique_ptr<child::VolumeLister> Lister(bool child) const {
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image_.c_str());
    if (!source) return nullptr;
    const std::uint64_t size = source->Size();
    auto device = std::make_unique<platform::SectorDevice>(std::move(source), 0, size, 512);
    if (child) return ext::MakeExtChild(std::move(device), 512, size);
    return std::make_unique<ext::ExtLister>(std::move(device), 512, size);
  }

  // A disk image whose one partition (MBR, type 0x83, from 1 MiB on) holds
  // the volume; empty when it cannot be made.
  std::string Disk() const {
    const std::string disk = scratch_ / "disk.img";
    const std::uint64_t volumeBytes = fs::file_size(image_);
    {
      std::ofstream create(disk, std::ios::binary | std::ios::trunc);
    }
    if (::truncate(disk.c_str(), static_cast<off_t>(volumeBytes + 2 * kMiB)) != 0) return {};
    testsupport::ChildOptions table;
    table.input = "label: dos\nstart=2048, size=" + std::to_string(volumeBytes / 512) + ", type=83\n";
    if (!testsupport::RunProgram({"sfdisk", "--quiet", disk}, table).Ok()) return {};
    if (!testsupport::RunProgram(
             {"dd", "if=" + image_, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
             .Ok())
      return {};
    return disk;
  }

  exttest::Scratch scratch_;
  std::string image_;
};

TEST_P(ExtHolesTest, RegionsAreTheMappedBlocksAndReadsAreUnchanged) {
  for (bool child : {false, true}) {
    std::unique_ptr<child::VolumeLister> lister = Lister(child);
    ASSERT_NE(lister, nullptr);
    for (const Made& m : Files()) {
      SCOPED_TRACE(m.name + (child ? " through the child" : ""));
      const std::vector<Region> want = Want(m);
      std::string stat;
      ASSERT_TRUE(exttest::Debugfs(image_, {"stat \"/" + m.name + "\""}, &stat, false));
      // The volume keeps the file as the table says, its unwritten extents
      // included.
      ASSERT_EQ(RegionsOfStat(stat, m.size, GetParam().block), want) << stat;
      if (GetParam().extents && !m.unwritten.empty()) {
        ASSERT_NE(stat.find("[u]"), std::string::npos) << stat;
      }
      std::unique_ptr<platform::File> file = lister->OpenFile("X:\\", m.name);
      ASSERT_NE(file, nullptr) << platform::LastError();
      ASSERT_EQ(file->Size(), m.size);
      EXPECT_EQ(testsupport::WalkHoles(*file, m.size), want);
      // From its start, inside each region and at its last byte, the same
      // end (a block map answers a part of a longer region at a time).
      const std::uint64_t block = GetParam().block;
      for (const Region& r : want) {  // bound: the regions
        for (std::uint64_t at : {r.begin, r.begin + (r.end - r.begin) / 2, r.end - 1}) {
          std::uint64_t end = 0;
          EXPECT_EQ(file->HoleAt(at, &end), r.hole) << at;
          if (GetParam().extents || r.end - at / block * block <= ext::FileData::kMaxMapScan * block)
            EXPECT_EQ(end, r.end) << at;
          else
            EXPECT_EQ(end, (at / block + ext::FileData::kMaxMapScan) * block) << at;
        }
      }
      std::uint64_t end = 0;
      EXPECT_FALSE(file->HoleAt(m.size, &end));
      EXPECT_EQ(end, m.size);
      std::string got(m.size, '?');
      ASSERT_EQ(file->ReadAt(0, got.data(), got.size()), static_cast<std::int64_t>(m.size));
      EXPECT_TRUE(got == Bytes(m));
    }
  }
}

// The reader's file content over a disk image whose one partition is the
// volume, its byte range where the drive table over the image backend
// places it: the same regions through the program's own path.
TEST_P(ExtHolesTest, TheReadersFileContentAnswersTheSameRegions) {
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  const std::string disk = Disk();
  ASSERT_FALSE(disk.empty());
  std::string error;
  std::unique_ptr<platform::ImagePlatform> images = platform::ImagePlatform::Open({{disk, 512}}, &error);
  ASSERT_NE(images, nullptr) << error;
  platform::Install(images.get());
  ResetDriveTable();
  NoSelectors selectors;
  RefreshDriveTable(selectors);
  const PartInfo* c = FindPartitionByLetter('C');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Next, nullptr);
  EXPECT_STREQ(ReaderName(c->ReaderRow), "ext");
  const ByteRange range = c->Range;
  ResetDriveTable();
  platform::Install(nullptr);
  {
    std::unique_ptr<VolumeReader> reader =
        MakeExtReader(testsupport::FileRange(disk, range.offset, range.length, range.sectorSize, 'C'));
    ASSERT_TRUE(reader->Open(&error)) << error;
    for (const Made& m : Files()) {
      SCOPED_TRACE(m.name);
      std::string directory;
      FileItem item;
      ASSERT_TRUE(reader->Find("\\" + m.name, &directory, &item, &error, ListOptions{})) << error;
      std::unique_ptr<FileContent> content = reader->Open(directory, item, &error);
      ASSERT_NE(content, nullptr) << error;
      EXPECT_EQ(testsupport::WalkHoles(*content, m.size), Want(m));
      std::string got(m.size, '?');
      const ReadResult r = content->ReadAt(0, got.data(), got.size());
      EXPECT_FALSE(r.failed);
      EXPECT_EQ(r.bytes, m.size);
      EXPECT_TRUE(got == Bytes(m));
    }
  }
}

#ifdef QM_QUILLMOOR
// quillmoor --copy of each file out of the disk image: the same bytes, and
// the holes left as holes in the copy (it takes no more room than its data,
// rounded to the copy's blocks).
TEST_P(ExtHolesTest, ACopyKeepsTheHolesOfTheFile) {
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  const std::string disk = Disk();
  ASSERT_FALSE(disk.empty());
  const std::string out = scratch_ / "out";
  fs::create_directories(out);
  {
    // The copy's folder must keep holes itself.
    const std::string probe = out + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(8 * kMiB)) == 0;
    ::close(fd);
    struct stat st {};
    ASSERT_TRUE(sized && ::stat(probe.c_str(), &st) == 0);
    fs::remove(probe);
    if (st.st_blocks * 512 >= static_cast<off_t>(kMiB)) GTEST_SKIP() << "the test folder keeps no holes";
  }
  for (const Made& m : Files()) {
    SCOPED_TRACE(m.name);
    const testsupport::ChildResult r =
        testsupport::RunProgram({QM_QUILLMOOR, "--copy", "--sector-size", "512", disk, "C:\\" + m.name, out});
    ASSERT_TRUE(r.Ok()) << r.how << r.err;
    const std::string copy = out + "/" + m.name;
    std::ifstream in(copy, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == Bytes(m)) << got.size();
    // The copy's 4 KiB blocks that hold data, and room for its own map.
    std::set<std::uint64_t> blocks;
    for (const Region& region : Want(m))  // bound: the regions and their blocks
      if (!region.hole)
        for (std::uint64_t b = region.begin / 4096; b * 4096 < region.end; ++b) blocks.insert(b);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, blocks.size() * 4096 + 64 * kKiB);
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Layouts, ExtHolesTest, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& i) { return std::string(i.param.name); });

}  // namespace
