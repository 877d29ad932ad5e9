// Where an NTFS file's data lies and where its holes are, as the runlist of
// its unnamed data keeps them: sparse runs are holes, runs on clusters data,
// and the bytes past the initialized size (which read as zeros) a hole too.
// The files are made through libntfs-3g as the driver makes them (truncate,
// then writes into the sparse run); ntfsinfo's dump of each runlist is the
// oracle of how the volume keeps them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child/ChildLister.h"
#include "containers/ImagePlatform.h"
#include "disk/DriveTable.h"
#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsVolumeReader.h"
#include "panels/Refresh.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "readers/Readers.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"
#include "tests/support/DriveRange.h"
#include "tests/support/Holes.h"
#include "volume/FileContent.h"
#include "volume/VolumeReader.h"

namespace {

using testsupport::Region;

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

constexpr std::uint64_t kVolumeBytes = 64ull << 20;
constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kMiB = 1ull << 20;

// A file of the volume: how it is made, its length and its regions.
struct Made {
  const char* name;
  std::uint64_t size;       // set first, through truncate (0: none)
  struct Write {
    std::uint64_t offset;
    std::uint64_t bytes;
  };
  std::vector<Write> writes;  // then these, each of bytes 'a' + its index
  std::vector<Region> regions;
};

// The file's folder as a panel path ("\\" or "\\packed\\") and its own name.
std::string Folder(const Made& f) {
  const std::string name = f.name;
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? "\\" : "\\" + name.substr(0, slash) + "\\";
}
std::string Leaf(const Made& f) {
  const std::string name = f.name;
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}
bool Compressed(const Made& f) { return Folder(f) == "\\packed\\"; }

std::vector<Made> Files() {
  std::vector<Made> files = {
      // The driver's sparse file: one cluster at 0, three at 1 MiB of which
      // the last is written only up to 1 MiB + 10,100 (the initialized size).
      {"between",
       3 * kMiB,
       {{0, 4}, {kMiB + 100, 10000}},
       {{false, 0, kCluster}, {true, kCluster, kMiB}, {false, kMiB, kMiB + 10100}, {true, kMiB + 10100, 3 * kMiB}}},
      // Data up to the very end after a hole from the start.
      {"at the end", 2 * kMiB, {{2 * kMiB - 8192, 8192}}, {{true, 0, 2 * kMiB - 8192}, {false, 2 * kMiB - 8192, 2 * kMiB}}},
      // Kept in the record: data.
      {"resident", 0, {{0, 100}}, {{false, 0, 100}}},
      // Written from the start without a hole: one run of clusters.
      {"dense", 0, {{0, 100000}}, {{false, 0, 100000}}},
      // Nothing written: one hole.
      {"empty sparse", 5 * kMiB, {}, {{true, 0, 5 * kMiB}}},
  };
  // Many runs one after the other: a byte in every other cluster.
  Made alternate{"alternate", 64 * kCluster, {}, {}};
  for (std::uint64_t c = 0; c < 32; c += 2) {  // bound: 16 clusters
    alternate.writes.push_back({c * kCluster + 7, 1});
    if (c > 0) alternate.regions.push_back({true, (c - 1) * kCluster, c * kCluster});
    alternate.regions.push_back({false, c * kCluster, c == 30 ? c * kCluster + 8 : (c + 1) * kCluster});
  }
  alternate.regions.push_back({true, 30 * kCluster + 8, 64 * kCluster});
  files.push_back(alternate);
  // Compressed: the runlist's sparse runs are the unused parts of its
  // compression units, no holes; data to the end. 64 KiB of one letter
  // packs into one cluster of each 16-cluster unit.
  files.push_back({"packed/letters", 0, {{0, 65536}}, {{false, 0, 65536}}});
  return files;
}

// ntfsinfo's dump of the file's unnamed data turned into regions: each run
// of its runlist, cut at the initialized size, the rest a hole.
std::vector<Region> RegionsOfTheDump(const std::string& dump, std::uint64_t size) {
  const std::size_t data = dump.find("Dumping attribute $DATA");
  if (data == std::string::npos) return {{false, 0, 0}};
  std::istringstream in(dump.substr(data));
  std::string line;
  bool resident = false;
  std::uint64_t initialized = size;
  struct Run {
    std::uint64_t vcn, length;
    bool hole;
  };
  std::vector<Run> runs;
  bool inRuns = false;
  while (std::getline(in, line)) {  // bound: the dump's lines
    if (line.find("Resident:") != std::string::npos && line.find("Yes") != std::string::npos) resident = true;
    if (const std::size_t at = line.find("Initialized size:"); at != std::string::npos)
      initialized = std::strtoull(line.c_str() + at + 17, nullptr, 10);
    if (line.find("Runlist:") != std::string::npos) {
      inRuns = true;
      continue;
    }
    if (!inRuns) continue;
    std::istringstream fields(line);
    std::string vcn, lcn, length;
    if (!(fields >> vcn >> lcn >> length) || vcn.rfind("0x", 0) != 0) break;
    runs.push_back({std::strtoull(vcn.c_str(), nullptr, 16), std::strtoull(length.c_str(), nullptr, 16), lcn == "<HOLE>"});
  }
  std::vector<Region> out;
  auto add = [&](bool hole, std::uint64_t begin, std::uint64_t end) {
    end = std::min(end, size);
    if (begin >= end) return;
    if (!out.empty() && out.back().hole == hole && out.back().end == begin)
      out.back().end = end;
    else
      out.push_back({hole, begin, end});
  };
  if (resident) {
    add(false, 0, size);
    return out;
  }
  for (const Run& r : runs) {  // bound: the dump's runs
    const std::uint64_t begin = r.vcn * kCluster, end = (r.vcn + r.length) * kCluster;
    if (r.hole) {
      add(true, begin, end);
      continue;
    }
    add(false, begin, std::min(end, std::max(begin, initialized)));
    add(true, std::max(begin, initialized), end);
  }
  return out;
}

class NtfsHolesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ntfsfix::HaveTools()) return;
    dir_ = new ntfsfix::TempDir();
    image_ = *dir_ / "volume.ntfs";
    bool ok = ntfsfix::MakeVolume(image_, kVolumeBytes, kCluster);
    // Written in a child process, so that what the library leaks stays out
    // of the test's leak check.
    ok = ok && testsupport::RunFunction([] {
                 ntfsfix::Writer w(image_);
                 w.AllowCompression();
                 bool written = w.Ok() && w.Mkdir("packed") && w.SetAttributes("packed", 0x810);
                 for (const Made& f : Files()) {  // bound: the table's files
                   written = written && w.CreateFile(f.name) && (f.size == 0 || w.SetLength(f.name, f.size));
                   for (std::size_t i = 0; i < f.writes.size(); ++i)  // bound: the file's writes
                     written = written && w.WriteAt(f.name, f.writes[i].offset,
                                                    std::string(f.writes[i].bytes, static_cast<char>('a' + i % 26)));
                 }
                 return written ? 0 : 1;
               }).Ok();
    made_ = ok;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools (mkntfs, ntfscp, ntfstruncate, ntfsinfo) are not installed";
    ASSERT_TRUE(made_) << "the test volume could not be made";
  }
  static std::unique_ptr<child::VolumeLister> Lister(bool child) {
    std::shared_ptr<platform::FdSource> src = platform::OpenReadOnlySource(image_.c_str());
    if (!src) return nullptr;
    auto inner = std::make_unique<ntfs::NtfsLister>(src, 0, kVolumeBytes);
    if (!child) return inner;
    return std::make_unique<child::ChildLister>(std::move(inner));
  }

  // A disk image whose one partition (MBR, type 7, from 1 MiB on) holds
  // the volume; empty when it cannot be made.
  static std::string Disk() {
    const std::string disk = *dir_ / "disk.img";
    {
      std::ofstream create(disk, std::ios::binary | std::ios::trunc);
    }
    if (::truncate(disk.c_str(), static_cast<off_t>(kVolumeBytes + 2 * kMiB)) != 0) return {};
    testsupport::ChildOptions table;
    table.input = "label: dos\nstart=2048, size=" + std::to_string(kVolumeBytes / 512) + ", type=7\n";
    if (!testsupport::RunProgram({"sfdisk", "--quiet", disk}, table).Ok()) return {};
    if (!testsupport::RunProgram(
             {"dd", "if=" + image_, "of=" + disk, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"})
             .Ok())
      return {};
    return disk;
  }

  static ntfsfix::TempDir* dir_;
  static std::string image_;
  static bool made_;
};

ntfsfix::TempDir* NtfsHolesTest::dir_ = nullptr;
std::string NtfsHolesTest::image_;
bool NtfsHolesTest::made_ = false;

TEST_F(NtfsHolesTest, RegionsAreTheRunlistsCutAtTheInitializedSizeAndReadsAreUnchanged) {
  for (bool child : {false, true}) {
    std::unique_ptr<child::VolumeLister> lister = Lister(child);
    ASSERT_NE(lister, nullptr);
    for (const Made& f : Files()) {
      SCOPED_TRACE(std::string(f.name) + (child ? " through the child" : ""));
      const std::string dump = testsupport::RunProgram({"ntfsinfo", "-v", "-F", std::string("/") + f.name, image_}).out;
      const std::uint64_t size = f.regions.back().end;
      // The volume keeps the file as the table says; a compressed one with
      // sparse runs in its runlist all the same.
      if (Compressed(f)) {
        ASSERT_NE(dump.find("<HOLE>"), std::string::npos) << dump;
        ASSERT_EQ(dump.find("Compression unit:\t 0 "), std::string::npos) << dump;
      } else {
        ASSERT_EQ(RegionsOfTheDump(dump, size), f.regions) << dump;
      }
      std::unique_ptr<platform::File> file = lister->OpenFile("X:" + Folder(f), Leaf(f));
      ASSERT_NE(file, nullptr) << platform::LastError();
      ASSERT_EQ(file->Size(), size);
      EXPECT_EQ(testsupport::WalkHoles(*file, size), f.regions);
      // From inside each region and at its last byte, the same end.
      for (const Region& r : f.regions) {  // bound: the table's regions
        for (std::uint64_t at : {r.begin + (r.end - r.begin) / 2, r.end - 1}) {
          std::uint64_t end = 0;
          EXPECT_EQ(file->HoleAt(at, &end), r.hole) << at;
          EXPECT_EQ(end, r.end) << at;
        }
      }
      std::uint64_t end = 0;
      EXPECT_FALSE(file->HoleAt(size, &end));
      EXPECT_EQ(end, size);
      // The bytes: each write where it was made, zeros elsewhere.
      std::string want(size, '\0');
      for (std::size_t i = 0; i < f.writes.size(); ++i)
        want.replace(f.writes[i].offset, f.writes[i].bytes, std::string(f.writes[i].bytes, static_cast<char>('a' + i % 26)));
      std::string got(size, '?');
      ASSERT_EQ(file->ReadAt(0, got.data(), got.size()), static_cast<std::int64_t>(size));
      EXPECT_TRUE(got == want);
    }
  }
}

// The NTFS reader's file content over a disk image whose one partition is
// the volume, its byte range where the drive table over the image backend
// places it: the same regions through the program's own path.
TEST_F(NtfsHolesTest, TheNtfsReadersFileContentAnswersTheSameRegions) {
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
  EXPECT_STREQ(ReaderName(c->ReaderRow), "NTFS");
  const std::uint64_t offset = c->StartSector * 512, length = c->SectorCount * 512;
  EXPECT_EQ(c->Range.offset, offset);
  EXPECT_EQ(c->Range.length, length);
  ResetDriveTable();
  platform::Install(nullptr);
  {
    std::unique_ptr<VolumeReader> reader = MakeNtfsReader(testsupport::FileRange(disk, offset, length, 512, 'C'));
    for (const Made& f : Files()) {
      SCOPED_TRACE(f.name);
      const std::uint64_t size = f.regions.back().end;
      std::string directory;
      FileItem item;
      ASSERT_TRUE(reader->Find(Folder(f) + Leaf(f), &directory, &item, &error, ListOptions{})) << error;
      std::unique_ptr<FileContent> content = reader->Open(directory, item, &error);
      ASSERT_NE(content, nullptr) << error;
      EXPECT_EQ(testsupport::WalkHoles(*content, size), f.regions);
    }
  }
}

// quillmoor --copy of each file out of the disk image: the same bytes, and
// the holes left as holes in the copy (no more room than the 4 KiB blocks
// its data touches, and room for the copy's own map).
TEST_F(NtfsHolesTest, ACopyKeepsTheHolesOfTheFile) {
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  const std::string disk = Disk();
  ASSERT_FALSE(disk.empty());
  const std::string out = *dir_ / "out";
  std::filesystem::create_directories(out);
  {
    // The copy's folder must keep holes itself.
    const std::string probe = out + "/probe";
    std::ofstream(probe, std::ios::binary).close();
    struct stat st {};
    ASSERT_TRUE(::truncate(probe.c_str(), static_cast<off_t>(8 * kMiB)) == 0 && ::stat(probe.c_str(), &st) == 0);
    std::filesystem::remove(probe);
    if (st.st_blocks * 512 >= static_cast<off_t>(kMiB)) GTEST_SKIP() << "the test folder keeps no holes";
  }
  for (const Made& f : Files()) {
    SCOPED_TRACE(f.name);
    const testsupport::ChildResult r = testsupport::RunProgram(
        {QM_QUILLMOOR, "--copy", "--sector-size", "512", disk, "C:" + Folder(f) + Leaf(f), out});
    ASSERT_TRUE(r.Ok()) << r.how << r.err;
    const std::string copy = out + "/" + Leaf(f);
    std::ifstream in(copy, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want(f.regions.back().end, '\0');
    for (std::size_t i = 0; i < f.writes.size(); ++i)
      want.replace(f.writes[i].offset, f.writes[i].bytes, std::string(f.writes[i].bytes, static_cast<char>('a' + i % 26)));
    EXPECT_TRUE(got == want) << got.size();
    std::set<std::uint64_t> blocks;
    for (const Region& region : f.regions)  // bound: the regions and their blocks
      if (!region.hole)
        for (std::uint64_t b = region.begin / 4096; b * 4096 < region.end; ++b) blocks.insert(b);
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, blocks.size() * 4096 + 64 * 1024);
  }
}

}  // namespace
