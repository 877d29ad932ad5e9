// Deleted files of NTFS volumes: a volume made by mkntfs, filled and emptied
// through the ntfs-3g driver mounted with FUSE (rm, rm -r), then read by the
// lister. Its deleted records per folder (a removed folder entered too)
// against ntfsundelete --scan (names, sizes, the share of clusters still
// free) and fls -d; the bytes of every file still whole against the file as
// written and icat -r; the same through the child process. Skips where FUSE
// mounts are refused.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsRecord.h"
#include "child/ChildLister.h"
#include "platform/SectorDevice.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"
#include "tests/support/SeededBytes.h"

namespace {

using testsupport::SeededBytes;

namespace fs = std::filesystem;
using platform::DeletedFind;

// What ntfsundelete says of one MFT record; the record's number is the key of the map that
// ParseScan returns.
struct Scanned {
  std::uint32_t percent = 0;
  std::uint64_t size = 0;
  std::string name;
};

// ntfsundelete --scan: "65       FN..   100%  2026-12-20 16:58     20000  Report one.bin".
std::map<std::uint64_t, Scanned> ParseScan(const std::string& text) {
  // The groups are record, percent, size and name; flags, date and time are matched but not kept.
  // The name is the rest of the line, so "Report one.bin" keeps its space.
  static const std::regex kLine(R"(^(\d+)\s+\S+\s+(\d+)%\s+\S+\s+\S+\s+(\d+)\s+(.*)$)");
  std::map<std::uint64_t, Scanned> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // Headings, rules and summary lines do not match and are passed over.
    if (!std::regex_match(line, m, kLine)) continue;
    out[std::stoull(m[1])] = {static_cast<std::uint32_t>(std::stoul(m[2])), std::stoull(m[3]), m[4]};
  }
  return out;
}

class NtfsDeletedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools are not installed";
    for (const char* tool : {"ntfs-3g", "ntfsundelete", "fls", "icat"})
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    image_ = dir_ / "volume.img";
    ASSERT_TRUE(ntfsfix::MakeVolume(image_, 32 << 20));
    mnt_ = dir_ / "mnt";
    fs::create_directories(mnt_);
    testsupport::ChildResult m = testsupport::RunProgram({testsupport::FindTool("ntfs-3g"), image_, mnt_});
    if (!m.Ok()) GTEST_SKIP() << "this machine refuses the FUSE mount: " << m.err;
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) Unmount();
  }
  void Unmount() {
    testsupport::RunProgram({"umount", mnt_});
    mounted_ = false;
  }
  void Write(const std::string& path, std::size_t n) {
    const std::string bytes = SeededBytes(path, n);
    std::ofstream(mnt_ + "/" + path, std::ios::binary) << bytes;
    written_[path] = bytes;
  }

  ntfsfix::TempDir dir_;
  std::string image_, mnt_;
  bool mounted_ = false;
  // Outlives the files on the volume: the reference for what a deleted file must still read as.
  std::map<std::string, std::string> written_;
};

TEST_F(NtfsDeletedTest, DeletedRecordsAgreeWithNtfsundeleteFlsAndIcat) {
  fs::create_directories(mnt_ + "/Docs/Deeper");
  fs::create_directories(mnt_ + "/keep");
  Write("Docs/Report one.bin", 20000);
  Write("Docs/Deeper/leaf.bin", 9000);
  Write("tiny.txt", 6);  // kept in its record
  Write("Отчёт за год.txt", 70000);
  Write("victim.bin", 200000);
  Write("keep/stays.txt", 100);
  ::sync();
  fs::remove(mnt_ + "/victim.bin");
  ::sync();
  // A file written after the victim went takes clusters it had.
  Write("keep/successor.bin", 400000);
  ::sync();
  fs::remove_all(mnt_ + "/Docs");
  fs::remove(mnt_ + "/tiny.txt");
  fs::remove(mnt_ + "/Отчёт за год.txt");
  Unmount();

  testsupport::ChildOptions utf8;
  utf8.env = {"LC_*", "LANG", "LC_ALL=C.UTF-8"};
  testsupport::ChildResult scan =
      testsupport::RunProgram({testsupport::FindTool("ntfsundelete"), "--scan", "-f", image_}, utf8);
  ASSERT_TRUE(scan.Ok()) << scan.err;
  const std::map<std::uint64_t, Scanned> scanned = ParseScan(scan.out);
  testsupport::ChildResult fls = testsupport::RunProgram({"fls", "-f", "ntfs", "-d", "-r", "-p", image_});
  ASSERT_TRUE(fls.Ok()) << fls.err;

  auto source = platform::OpenReadOnlySource(image_.c_str());
  ASSERT_NE(source, nullptr);
  ntfs::NtfsLister lister(source, 0, fs::file_size(image_));

  const struct {
    const char* directory;
    bool insideDeleted;
    std::vector<std::string> names;  // its deleted entries
  } folders[] = {
      {"X:\\", false, {"Docs", "tiny.txt", "Отчёт за год.txt", "victim.bin"}},
      {"X:\\Docs\\", true, {"Deeper", "Report one.bin"}},
      {"X:\\Docs\\Deeper\\", true, {"leaf.bin"}},
      {"X:\\keep\\", false, {}},
  };
  bool sawOverwritten = false;
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.directory);
    std::vector<DeletedFind> found;
    bool inside = false;
    ASSERT_TRUE(lister.ListDeleted(folder.directory, &found, &inside));
    EXPECT_EQ(inside, folder.insideDeleted);
    std::vector<std::string> names;
    for (const DeletedFind& d : found) names.push_back(d.Name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = folder.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const DeletedFind& d : found) {
      SCOPED_TRACE(d.Name);
      auto it = scanned.find(d.Record);
      ASSERT_NE(it, scanned.end()) << "ntfsundelete does not list record " << d.Record;
      EXPECT_EQ(it->second.name, d.Name);
      EXPECT_EQ(it->second.percent, d.Percent);
      EXPECT_EQ(it->second.size, d.Size);
      EXPECT_NE(fls.out.find("* " + std::to_string(d.Record) + "-"), std::string::npos) << "not in fls -d";
      if ((d.Attributes & 0x10) != 0) continue;
      EXPECT_EQ(d.State, d.Percent == 100 ? platform::kDeletedExact : platform::kDeletedOverwritten);
      if (d.State == platform::kDeletedOverwritten) {
        sawOverwritten = true;
        if (d.Percent > 0) {
          EXPECT_NE(d.Note.find(std::to_string(d.Percent) + "% of its clusters are free"), std::string::npos) << d.Note;
        }
        continue;
      }
      std::unique_ptr<platform::File> file = lister.OpenDeleted(folder.directory, d.Name);
      ASSERT_NE(file, nullptr);
      const std::string bytes = testsupport::ReadWholeFile(*file);
      std::string path = std::string(folder.directory).substr(3);
      for (char& c : path)
        if (c == '\\') c = '/';
      EXPECT_TRUE(bytes == written_[path + d.Name]) << "differs from the file as written";
      testsupport::ChildResult icat =
          testsupport::RunProgram({"icat", "-f", "ntfs", "-r", image_, std::to_string(d.Record)});
      ASSERT_TRUE(icat.Ok()) << icat.err;
      EXPECT_TRUE(bytes == icat.out) << "differs from icat -r";
    }
  }
  EXPECT_TRUE(sawOverwritten) << "the victim's clusters were not taken";

  // The same through the child process the program runs the lister in.
  child::ChildLister child(std::make_unique<ntfs::NtfsLister>(source, 0, fs::file_size(image_)));
  std::vector<DeletedFind> viaChild;
  bool inside = false;
  ASSERT_TRUE(child.ListDeleted("X:\\Docs\\", &viaChild, &inside));
  EXPECT_TRUE(inside);
  ASSERT_EQ(viaChild.size(), 2u);
  std::unique_ptr<platform::File> report = child.OpenDeleted("X:\\Docs\\", "Report one.bin");
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(testsupport::ReadWholeFile(*report) == written_["Docs/Report one.bin"]);
  EXPECT_FALSE(child.ListDeleted("X:\\Nowhere\\", &viaChild, &inside));
}

// A deleted file beside a live one of its name, two deleted files of one
// name, a deleted folder beside a live one of its name: each is reached by
// the name it is listed with (report~2.txt, Old~2\inside.txt), and
// opened by its own record, not the first of its name. The files are all
// made first (a freed record is the next new file's), then deleted or
// renamed (a rename keeps the record).
TEST_F(NtfsDeletedTest, SuffixedDeletedNamesAreReachedByCat) {
  fs::create_directories(mnt_ + "/Docs/Old");
  fs::create_directories(mnt_ + "/Docs/Old.new");
  Write("Docs/report.txt", 12000);
  Write("Docs/twin.txt", 10000);
  Write("Docs/other.txt", 13000);
  Write("Docs/live.tmp", 11000);
  Write("Docs/Old/inside.txt", 9000);
  ::sync();
  fs::remove(mnt_ + "/Docs/report.txt");
  fs::remove(mnt_ + "/Docs/twin.txt");
  fs::rename(mnt_ + "/Docs/other.txt", mnt_ + "/Docs/twin.txt");
  fs::remove(mnt_ + "/Docs/twin.txt");
  fs::rename(mnt_ + "/Docs/live.tmp", mnt_ + "/Docs/report.txt");
  // A deleted folder beside a live one of its name.
  fs::remove_all(mnt_ + "/Docs/Old");
  fs::rename(mnt_ + "/Docs/Old.new", mnt_ + "/Docs/Old");
  Unmount();

  const struct {
    const char* path;
    std::string bytes;
  } cats[] = {
      {"C:\\Docs\\report.txt", written_["Docs/live.tmp"]},
      {"C:\\Docs\\report~2.txt", written_["Docs/report.txt"]},
      // In record order: the twin made first, then the one renamed to it.
      {"C:\\Docs\\twin.txt", written_["Docs/twin.txt"]},
      {"C:\\Docs\\twin~2.txt", written_["Docs/other.txt"]},
      {"C:\\Docs\\Old~2\\inside.txt", written_["Docs/Old/inside.txt"]},
  };
  for (const auto& c : cats) {
    SCOPED_TRACE(c.path);
    testsupport::ChildResult cat = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--cat", image_, c.path});
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == c.bytes);
  }
}

}  // namespace

namespace {

// The runs of mapping pairs, as deleted records keep them: widths from the
// head byte, lcn deltas signed, holes without an lcn; damage ends the decode
// with ok false and keeps the runs before it.
TEST(NtfsMappingPairsTest, RunsFromTheirBytes) {
  using ntfs::DataRun;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<DataRun> runs;
    bool ok;
  } cases[] = {
      {"one run", {0x21, 0x10, 0x00, 0x01, 0x00}, {{0, 0x100, 0x10}}, true},
      {"a run after it, back by a negative delta", {0x11, 0x04, 0x40, 0x11, 0x02, 0xF0, 0x00},
       {{0, 0x40, 4}, {4, 0x30, 2}}, true},
      {"a hole has no lcn", {0x11, 0x04, 0x40, 0x01, 0x08, 0x11, 0x01, 0x02, 0x00},
       {{0, 0x40, 4}, {4, -1, 8}, {12, 0x42, 1}}, true},
      {"no end mark", {0x11, 0x04, 0x40}, {{0, 0x40, 4}}, false},
      {"a pair past the bytes", {0x11, 0x04, 0x40, 0x31, 0x01}, {{0, 0x40, 4}}, false},
      {"a length of 0", {0x11, 0x00, 0x40, 0x00}, {}, false},
      {"an lcn below 0", {0x11, 0x04, 0x80, 0x00}, {}, false},
      {"widths over 8 bytes", {0x19, 0x00}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = true;
    const std::vector<DataRun> runs = ntfs::DecodeMappingPairs(c.bytes, 0, &ok);
    EXPECT_EQ(ok, c.ok);
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].vcn, c.runs[i].vcn);
      EXPECT_EQ(runs[i].lcn, c.runs[i].lcn);
      EXPECT_EQ(runs[i].length, c.runs[i].length);
    }
  }
}

// Records cut or garbled anywhere decode to what lies inside them, or fail.
TEST(NtfsRecordTest, DamagedRecordsNeverReadPastTheirBytes) {
  std::vector<std::uint8_t> record(1024, 0);
  const char sig[] = "FILE";
  std::copy(sig, sig + 4, record.begin());
  record[0x14] = 0x38;  // first attribute
  record[0x18] = 0x00;
  record[0x19] = 0x04;  // bytes in use: 1024
  // A $FILE_NAME that claims a name longer than its value, then a $DATA whose
  // length runs past the record.
  std::size_t at = 0x38;
  record[at] = 0x30;
  record[at + 4] = 0x60;
  record[at + 16] = 0x44;  // value length
  record[at + 20] = 0x18;  // value offset
  record[at + 0x18 + 0x40] = 200;
  at += 0x60;
  record[at] = 0x80;
  record[at + 4] = 0xFF;
  record[at + 5] = 0xFF;
  ntfs::Record r;
  ASSERT_TRUE(ntfs::ParseRecord(record, &r));
  EXPECT_FALSE(r.haveName);
  EXPECT_FALSE(r.haveData);
  for (std::size_t cut : {0u, 4u, 0x30u, 0x40u, 0x97u, 0x100u})
    ntfs::ParseRecord(std::span<const std::uint8_t>(record.data(), cut), &r);
  record[0] = 'X';
  EXPECT_FALSE(ntfs::ParseRecord(record, &r));
}

}  // namespace

namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// quillmoor --deleted over a disk with an NTFS partition whose files
// libntfs-3g deleted: the listing through the child process, and --cat of a
// deleted file kept in its record and of one in clusters.
TEST(NtfsDeletedCommandTest, ListsAndCatsDeletedFilesThroughTheProgram) {
  if (!ntfsfix::HaveTools() || testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "the ntfs-3g tools or sfdisk are missing";
  ntfsfix::TempDir dir;
  const std::string volume = dir / "volume.ntfs";
  ASSERT_TRUE(ntfsfix::MakeVolume(volume, 8u << 20));
  const std::string small = dir / "small.txt", large = dir / "large.bin";
  std::ofstream(small) << "kept in the record\n";
  std::ofstream(large, std::ios::binary) << SeededBytes("large", 50000);
  ASSERT_TRUE(ntfsfix::Copy(volume, small, "small.txt"));
  ASSERT_TRUE(ntfsfix::Copy(volume, large, "large.bin"));
  ASSERT_TRUE(ntfsfix::Copy(volume, small, "stays.txt"));
  ASSERT_TRUE(testsupport::RunFunction([&] {
                ntfsfix::Writer w(volume);
                return w.Ok() && w.Remove("small.txt") && w.Remove("large.bin") ? 0 : 1;
              }).Ok());
  const std::string disk = dir / "disk.img";
  {
    std::ofstream out(disk, std::ios::binary);
    out << std::string(2048 * 512, '\0') << ReadBytes(volume);
  }
  testsupport::ChildOptions o;
  o.input = "start=2048, type=7\n";
  ASSERT_TRUE(testsupport::RunProgram({testsupport::FindTool("sfdisk"), "-q", "--no-reread", disk}, o).Ok());
  const std::string before = ReadBytes(disk);

  testsupport::ChildResult list = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--list", disk, "C:\\"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> deleted;
  bool liveAfterDeleted = false;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find("\tdeleted ");
    if (tab == std::string::npos) {
      liveAfterDeleted = liveAfterDeleted || !deleted.empty();
      continue;
    }
    deleted.push_back(line.substr(0, line.find(' ')) + " " + line.substr(tab + 9));
  }
  EXPECT_FALSE(liveAfterDeleted);
  EXPECT_EQ(deleted, (std::vector<std::string>{"small.txt exact", "large.bin exact"}));
  EXPECT_NE(list.out.find("stays.txt"), std::string::npos);

  testsupport::ChildResult cat = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--cat", disk, "C:\\large.bin"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == SeededBytes("large", 50000));
  cat = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--cat", disk, "C:\\small.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "kept in the record\n");
  EXPECT_EQ(testsupport::RunProgram({QM_QUILLMOOR, "--cat", disk, "C:\\small.txt"}).status, 1);
  EXPECT_TRUE(ReadBytes(disk) == before) << "the image was written";
}

}  // namespace
