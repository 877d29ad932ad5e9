// Deleted files and folders on FAT12, FAT16 and FAT32 images made by
// mkfs.fat and emptied by mtools (mdel, mdeltree): the reader's deleted
// entries against fls -d, their recovered bytes against icat -r and the
// files as they were written; a file fragmented before its deletion, one whose
// clusters were taken by a later file, and a deleted folder that is entered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "platform/FakePlatform.h"
#include "platform/SectorDevice.h"
#include "tests/fat/FatFixture.h"
#include "tests/support/Child.h"
#include "tests/support/SeededBytes.h"

namespace {

using testsupport::SeededBytes;

namespace fs = std::filesystem;

testsupport::ChildResult RunTool(const std::vector<std::string>& argv) {
  testsupport::ChildOptions o;
  o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  return testsupport::RunProgram(argv, o);
}

struct Variant {
  const char* name;
  const char* fatBits;
  unsigned kib;
  const char* sectorsPerCluster;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// One deleted name as fls shows it: the path below the root, the inode.
struct FlsEntry {
  std::string path;
  std::string inode;
  bool directory = false;
};

class FatDeletedToolTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "fls", "icat"}) {
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    char tmpl[] = "/tmp/qm-fat-deleted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = (dir_ / "volume.img").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Tool(std::vector<std::string> argv) {
    argv[0] = testsupport::FindTool(argv[0]);
    testsupport::ChildResult r = RunTool(argv);
    ASSERT_TRUE(r.Ok()) << argv[0] << ": " << r.err;
  }
  // Writes a file into the image at path (below ::/), remembering its bytes.
  void Put(const std::string& path, std::size_t bytes) {
    const std::string content = SeededBytes(path, bytes);
    const fs::path staged = dir_ / "stage" / std::to_string(written_.size());
    fs::create_directories(staged.parent_path());
    std::ofstream(staged, std::ios::binary) << content;
    Tool({"mcopy", "-i", image_, "-o", staged.string(), "::/" + path});
    written_[path] = content;
  }

  // FAT32 keeps a hint where the next free cluster is, after the last one
  // given, and mtools follows it; set to "unknown", the search for a free
  // cluster starts at the volume's start again, as on FAT12 and FAT16, so
  // that freed clusters are taken first.
  void ForgetNextFree() {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    char boot[512];
    f.read(boot, sizeof boot);
    if (std::string(boot + 82, 5) != "FAT32") return;
    const unsigned fsInfo = static_cast<unsigned char>(boot[48]) | static_cast<unsigned char>(boot[49]) << 8;
    f.seekp(static_cast<std::streamoff>(fsInfo) * 512 + 492);
    f.write("\xFF\xFF\xFF\xFF", 4);
  }

  std::map<std::string, FlsEntry> DeletedByFls() {
    testsupport::ChildResult r = testsupport::RunProgram({testsupport::FindTool("fls"), "-f", "fat", "-d", "-r", "-p", image_});
    EXPECT_TRUE(r.Ok()) << r.err;
    static const std::regex kLine(R"(^(\S)/\S \* (\d+)(?:\(realloc\))?:\t(.*)$)");
    std::map<std::string, FlsEntry> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) nl = r.out.size();
      const std::string line = r.out.substr(start, nl - start);
      start = nl + 1;
      std::smatch m;
      if (!std::regex_match(line, m, kLine)) continue;
      out[m[3]] = {m[3], m[2], m[1] == "d"};
    }
    return out;
  }

  std::string Icat(const std::string& inode) {
    testsupport::ChildResult r = testsupport::RunProgram({testsupport::FindTool("icat"), "-f", "fat", "-r", image_, inode});
    EXPECT_TRUE(r.Ok()) << r.err;
    return r.out;
  }

  fs::path dir_;
  std::string image_;
  std::map<std::string, std::string> written_;
};

// A name the reader gives and one fls gives are the same file's when they
// agree after the first character, which either may show as '_'.
bool SameDeletedName(const std::string& reader, const std::string& fls) {
  if (reader.empty() || fls.empty()) return reader == fls;
  if (reader.substr(1) != fls.substr(1)) return false;
  return reader[0] == fls[0] || reader[0] == '_' || fls[0] == '_';
}

// The same for paths: the folders alike, the last names as above.
bool SameDeletedPath(const std::string& a, const std::string& b) {
  const std::size_t sa = a.rfind('/'), sb = b.rfind('/');
  const std::string da = sa == std::string::npos ? "" : a.substr(0, sa);
  const std::string db = sb == std::string::npos ? "" : b.substr(0, sb);
  return da == db && SameDeletedName(a.substr(sa + 1), b.substr(sb + 1));
}

std::string ShownName(const fat::DeletedEntry& d) { return d.RealName.empty() ? d.Name : d.RealName; }

std::string ReadAll(FatVolume* v, const fat::FileMap& map) {
  std::string out(static_cast<std::size_t>(map.readable), '\0');
  std::vector<std::uint8_t> scratch;
  const std::int64_t got = fat::ReadMapped(v, map, 0, out.data(), out.size(), scratch);
  EXPECT_EQ(got, static_cast<std::int64_t>(out.size()));
  return out;
}

TEST_P(FatDeletedToolTest, DeletedEntriesAndTheirBytesMatchTheToolsAndTheOriginals) {
  const Variant& variant = GetParam();
  Tool({"mkfs.fat", "-C", "-F", variant.fatBits, "-s", variant.sectorsPerCluster, image_, std::to_string(variant.kib)});
  const std::uint32_t clusterBytes = 512u * static_cast<std::uint32_t>(std::stoul(variant.sectorsPerCluster));

  Tool({"mmd", "-i", image_, "::/Photos", "::/Photos/Inner", "::/KEEP", "::/NEW"});
  Put("README.TXT", 3000);
  Put("Photos/Holiday picture.jpg", 5 * clusterBytes + 11);
  Put("Photos/B.BIN", 700);
  Put("Photos/Inner/deep file.txt", 2 * clusterBytes);
  Put("KEEP/kept.txt", 100);
  // One cluster files in a row; every second one goes, and a file of four
  // clusters then fills the holes: its chain steps over the files that stay.
  for (int i = 0; i < 8; ++i) Put("KEEP/piece" + std::to_string(i), clusterBytes);
  for (int i = 0; i < 8; i += 2) Tool({"mdel", "-i", image_, "::/KEEP/piece" + std::to_string(i)});
  ForgetNextFree();
  Put("KEEP/Fragmented file.bin", 4 * clusterBytes);
  // A file whose clusters a later file takes.
  Put("VICTIM.BIN", 3 * clusterBytes);
  Tool({"mdel", "-i", image_, "::/VICTIM.BIN"});
  ForgetNextFree();
  Put("NEW/successor.bin", 3 * clusterBytes);

  Tool({"mdel", "-i", image_, "::/README.TXT", "::/KEEP/Fragmented file.bin"});
  Tool({"mdeltree", "-i", image_, "::/Photos"});

  platform::FakeSession session;
  platform::FakeDrive drive;
  drive.medium.source = platform::OpenReadOnlySource(image_.c_str());
  ASSERT_NE(drive.medium.source, nullptr);
  fattest::VolumePtr v = fattest::OpenDrive(session, drive);
  ASSERT_NE(v, nullptr);

  const std::map<std::string, FlsEntry> fls = DeletedByFls();

  // A file of one cluster whose cluster is free comes back exact; one of
  // more is a guess even when its clusters lie in a row (its chain is gone).
  const Recovery byRule = clusterBytes >= 700 ? Recovery::kExact : Recovery::kGuess;  // B.BIN
  struct Expect {
    const char* path;          // below the root, as fls shows it
    const char* readerPath;    // the directory as the reader is asked for it
    Recovery state;
    bool original;             // the bytes are the file as written
  };
  const Expect expected[] = {
      {"_EADME.TXT", "", Recovery::kGuess, true},
      {"_ICTIM.BIN", "", Recovery::kOverwritten, false},
      {"Photos", "", Recovery::kExact, false},
      {"Photos/Holiday picture.jpg", "Photos", Recovery::kGuess, true},
      {"Photos/_.BIN", "Photos", byRule, true},
      {"Photos/Inner", "Photos", Recovery::kExact, false},
      {"Photos/Inner/deep file.txt", "Photos\\Inner", Recovery::kGuess, true},
      {"KEEP/Fragmented file.bin", "KEEP", Recovery::kGuess, true},
  };

  // Every deleted entry the reader lists, by directory.
  std::map<std::string, std::vector<fat::DeletedEntry>> listed;
  for (const char* where : {"", "Photos", "Photos\\Inner", "KEEP"}) {
    fat::DeletedPath target;
    ASSERT_TRUE(fat::FindPathWithDeleted(v.get(), where, &target)) << where;
    std::span<const std::uint8_t> entries = fat::RootDirectoryEntries(v.get());
    std::unique_ptr<std::uint8_t[]> owned;
    if (!target.Root) {
      std::uint32_t blocks = 0;
      owned = fat::ReadAnyDirectory(v.get(), target.Cluster, &blocks);
      ASSERT_NE(owned, nullptr) << where;
      entries = {owned.get(), std::size_t{blocks} * v->ClusterBytes};
    }
    EXPECT_EQ(target.Deleted, std::string(where).rfind("Photos", 0) == 0) << where;
    listed[where] = fat::ListDeletedEntries(v.get(), entries);
  }

  for (const Expect& e : expected) {
    SCOPED_TRACE(e.path);
    const std::string path = e.path;
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const fat::DeletedEntry* found = nullptr;
    for (const fat::DeletedEntry& d : listed[e.readerPath])
      if (SameDeletedName(ShownName(d), base)) found = &d;
    ASSERT_NE(found, nullptr) << "not listed by the reader";
    auto it = fls.find(path);
    ASSERT_NE(it, fls.end()) << "fls does not list it";
    EXPECT_EQ(found->State, e.state) << RecoveryWord(found->State);
    if ((found->Attributes & 0x10) != 0) {
      EXPECT_TRUE(it->second.directory);
      continue;
    }
    fat::RecoveredFile r = fat::MapDeletedFile(v.get(), found->FirstCluster, found->Size);
    EXPECT_EQ(r.state, e.state);
    if (r.state == Recovery::kOverwritten) continue;
    const std::string bytes = ReadAll(v.get(), r.map);
    EXPECT_EQ(bytes.size(), found->Size);
    EXPECT_TRUE(bytes == Icat(it->second.inode)) << "differs from icat -r";
    if (e.original) {
      std::string original;
      for (const auto& [p, content] : written_)
        if (SameDeletedPath(p, path)) original = content;
      EXPECT_TRUE(bytes == original) << "differs from the file as written";
    }
  }

  // Every name fls shows deleted is listed by the reader.
  for (const auto& [path, entry] : fls) {
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    const std::size_t slash = path.rfind('/');
    std::string where = slash == std::string::npos ? "" : path.substr(0, slash);
    for (char& c : where)
      if (c == '/') c = '\\';
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    bool seen = false;
    for (const fat::DeletedEntry& d : listed[where]) seen = seen || SameDeletedName(ShownName(d), base);
    EXPECT_TRUE(seen) << path << " is listed by fls -d only";
  }
  EXPECT_TRUE(session.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Fat, FatDeletedToolTest,
                         ::testing::Values(Variant{"Fat12", "12", 2048, "1"}, Variant{"Fat16", "16", 20480, "2"},
                                           Variant{"Fat32", "32", 66000, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
