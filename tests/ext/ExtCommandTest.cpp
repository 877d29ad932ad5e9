// quillmoor --list, --info, --cat and --copy over disk images whose one
// partition holds an ext4 volume made by mkfs.ext4 from a host folder: under
// an MBR entry of type 0x83 and a GPT Linux data entry, on 512- and
// 4,096-byte sectors. The partition gets its letter from its UUID, lists as
// the folder holds it, shows the bitmaps' free space, reads files and links,
// and copies out as debugfs's rdump of the same volume does (links as links);
// the image stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ext/FreeBlocks.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool HasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// Every entry below root as "kind size path" (links with their targets,
// files with their bytes' length and a digest of them).
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      out.push_back("l " + rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back("d " + rel);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      out.push_back("f " + rel + " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)));
    } else {
      out.push_back("o " + rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Layout {
  const char* name;
  const char* label;   // sfdisk's label: dos or gpt
  const char* type;    // the partition's type for sfdisk
  std::uint32_t sectorBytes;
  const char* tableType;  // the type --list prints
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

const Layout kLayouts[] = {
    {"mbr_512", "dos", "83", 512, "131"},
    {"gpt_512", "gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 512, "131"},
    {"gpt_4096", "gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", 4096, "131"},
};

enum class Made { kDone, kSkipped, kFailed };

// A disk image at image of the layout's table with one partition from 1 MiB
// on, holding the volume image's bytes; the partition is as long as the
// volume, or partitionBytes long when that is given.
Made MakeDisk(const Layout& l, const std::string& volume, const std::string& image, std::string* why,
              std::uint64_t partitionBytes = 0) {
  const std::uint64_t volumeBytes = std::filesystem::file_size(volume);
  const std::uint64_t start = (1u << 20) / l.sectorBytes;
  const std::uint64_t sectors = (partitionBytes != 0 ? partitionBytes : volumeBytes) / l.sectorBytes;
  {
    std::ofstream create(image, std::ios::binary);
  }
  if (::truncate(image.c_str(), static_cast<off_t>(sectors * l.sectorBytes + (3u << 20))) != 0) return Made::kFailed;
  testsupport::ChildOptions in;
  in.input = std::string("label: ") + l.label + "\n" + "start=" + std::to_string(start) + ", size=" +
             std::to_string(sectors) + ", type=" + l.type + "\n";
  // sfdisk writes a table in the sectors of its device: a file is one of
  // 512 bytes, a loop device over it one of larger sectors.
  std::string device = image;
  if (l.sectorBytes != 512) {
    const testsupport::ChildResult loop = testsupport::RunProgram(
        {"losetup", "-f", "--show", "--sector-size", std::to_string(l.sectorBytes), image});
    if (!loop.Ok()) {
      *why = "no loop device of " + std::to_string(l.sectorBytes) + "-byte sectors: " + loop.err;
      return Made::kSkipped;
    }
    device = loop.out.substr(0, loop.out.find('\n'));
  }
  const testsupport::ChildResult part = testsupport::RunProgram({"sfdisk", "--quiet", device}, in);
  if (device != image) testsupport::RunProgram({"losetup", "-d", device});
  if (!part.Ok()) {
    *why = part.how + part.err;
    return Made::kFailed;
  }
  const testsupport::ChildResult copy = testsupport::RunProgram(
      {"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc", "status=none"});
  *why = copy.err;
  return copy.Ok() ? Made::kDone : Made::kFailed;
}

class ExtCommandTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    tree_ = scratch_ / "tree";
    fs::create_directories(tree_);
    exttest::TreeOptions options;
    options.sparseBeyond4GiB = false;
    options.manyFiles = 30;
    exttest::MakeHostTree(tree_, options);
    volume_ = scratch_ / "volume.img";
    std::string log;
    if (!exttest::MakeImage(volume_, 48ull << 20, {"mkfs.ext4", "-b", "4096"}, tree_, &log)) {
      if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << log;
      FAIL() << log;
    }
    if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
    image_ = scratch_ / "disk.img";
    std::string why;
    const Made made = MakeDisk(GetParam(), volume_, image_, &why);
    if (made == Made::kSkipped) GTEST_SKIP() << why;
    ASSERT_EQ(made, Made::kDone) << why;
  }

  testsupport::ChildResult Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {QM_QUILLMOOR};
    argv.insert(argv.end(), args.begin(), args.end());
    // The image and its sector size come first.
    argv.insert(argv.begin() + 2, {"--sector-size", std::to_string(GetParam().sectorBytes), image_});
    return testsupport::RunProgram(argv);
  }

  exttest::Scratch scratch_;
  std::string tree_;
  std::string volume_;
  std::string image_;
};

TEST_P(ExtCommandTest, ListsShowsReadsAndCopiesTheExtPartition) {
  const std::vector<std::uint8_t> before = exttest::ReadFileBytes(image_, 0, 64u << 20);

  const testsupport::ChildResult table = Run({"--list"});
  ASSERT_TRUE(table.Ok()) << table.how << table.err;
  ASSERT_EQ(Lines(table.out).size(), 1u) << table.out;
  EXPECT_NE(table.out.find("\tC\t"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(std::string("\t") + GetParam().tableType + "\t"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\text4  "), std::string::npos) << table.out;

  const testsupport::ChildResult root = Run({"--list", "C:\\"});
  ASSERT_TRUE(root.Ok()) << root.how << root.err;
  const std::vector<std::string> lines = Lines(root.out);
  for (const char* dir : {"[docs", "[lost+found", "[Документы", "[many", "[empty-dir"})
    EXPECT_TRUE(HasLineStarting(lines, dir)) << dir << "\n" << root.out;
  for (const char* file : {"hello.txt ", "big.bin ", "fast-link ", "fifo ", "empty "})
    EXPECT_TRUE(HasLineStarting(lines, file)) << file << "\n" << root.out;
  EXPECT_FALSE(HasLineStarting(lines, "[.]")) << root.out;
  // The render's rules: a byte of no UTF-8 as U+FFFD, a control character as '?'.
  EXPECT_TRUE(HasLineStarting(lines, "bad-\xEF\xBF\xBD-name.txt ")) << root.out;
  EXPECT_TRUE(HasLineStarting(lines, "tab?here ")) << root.out;

  const testsupport::ChildResult docs = Run({"--list", "C:\\docs\\"});
  ASSERT_TRUE(docs.Ok()) << docs.how << docs.err;
  const std::vector<std::string> docLines = Lines(docs.out);
  ASSERT_GE(docLines.size(), 5u) << docs.out;
  EXPECT_EQ(docLines[0].rfind("[.", 0), 0u);
  EXPECT_EQ(docLines[1].rfind("[..", 0), 0u);
  const testsupport::ChildResult up = Run({"--list", "C:\\docs\\..\\"});
  EXPECT_EQ(up.out, root.out);
  EXPECT_EQ(Run({"--list", "C:\\DOCS\\"}).status, 1);  // names are exact

  // The characteristics: the name as the table shows it, the bitmaps' free space.
  const testsupport::ChildResult info = Run({"--info", "C:"});
  ASSERT_TRUE(info.Ok()) << info.how << info.err;
  EXPECT_NE(info.out.find("filesystem\text4  \n"), std::string::npos) << info.out;
  ext::Error error;
  exttest::Opened o = exttest::OpenImage(volume_, &error);
  ASSERT_NE(o.volume, nullptr) << error.text;
  ext::FreeBytes bytes;
  ASSERT_TRUE(ext::CountFree(*o.volume, &bytes, &error));
  EXPECT_NE(info.out.find("free_mb\t" + std::to_string(bytes.free >> 20) + "\n"), std::string::npos) << info.out;

  // Files, and a link viewed as its target's text.
  const testsupport::ChildResult hello = Run({"--cat", "C:\\hello.txt"});
  ASSERT_TRUE(hello.Ok()) << hello.how << hello.err;
  EXPECT_EQ(hello.out, "Hello, ext!\n");
  const testsupport::ChildResult big = Run({"--cat", "C:\\big.bin"});
  ASSERT_TRUE(big.Ok()) << big.how << big.err;
  const std::vector<std::uint8_t> want = exttest::PatternBytes(3 * 1024 * 1024 + 123, 7);
  EXPECT_TRUE(big.out == std::string(want.begin(), want.end()));
  EXPECT_EQ(Run({"--cat", "C:\\Документы\\Привет мир.txt"}).out, "Привет\n");
  EXPECT_EQ(Run({"--cat", "C:\\fast-link"}).out, "hello.txt");
  EXPECT_EQ(Run({"--cat", "C:\\fifo"}).status, 1);

  // A copy of folders and links equals debugfs's rdump of the same volume.
  const std::string ours = scratch_ / "ours";
  const std::string theirs = scratch_ / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  for (const char* what : {"C:\\docs", "C:\\Документы", "C:\\many", "C:\\fast-link", "C:\\slow-link", "C:\\dir-link",
                           "C:\\big.bin"}) {
    const testsupport::ChildResult c = Run({"--copy", what, ours});
    EXPECT_TRUE(c.Ok()) << what << ": " << c.how << c.err;
  }
  for (const char* what : {"/docs", "/Документы", "/many", "/fast-link", "/slow-link", "/dir-link", "/big.bin"}) {
    std::string out;
    EXPECT_TRUE(exttest::Debugfs(volume_, {std::string("rdump \"") + what + "\" " + theirs}, &out, false)) << out;
  }
  EXPECT_EQ(Snapshot(ours), Snapshot(theirs));
  EXPECT_EQ(fs::read_symlink(ours + "/fast-link"), "hello.txt");

  // The whole root: everything but the FIFO (and the device), each refused.
  const std::string all = scratch_ / "all";
  fs::create_directories(all);
  const testsupport::ChildResult whole = Run({"--copy", "C:\\", all});
  EXPECT_EQ(whole.status, 1) << whole.err;
  EXPECT_NE(whole.err.find("fifo"), std::string::npos) << whole.err;
  EXPECT_TRUE(fs::exists(all + "/many/file-number-7.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(all + "/fifo")));

  EXPECT_TRUE(exttest::ReadFileBytes(image_, 0, 64u << 20) == before);
}

// A field of dumpe2fs -h's report ("Block count:  25600"), or -1.
long long Dumpe2fsField(const std::string& report, const std::string& field) {
  for (const std::string& line : Lines(report))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// An ext4 volume of 100 MiB in a partition of 1 GiB: the characteristics
// show the partition's size, the used share is that of the file system, as
// its own blocks count and free blocks (dumpe2fs) give it: 11 % of a new
// volume, its journal and inode tables counted as used (df leaves them out
// of the size and says 1 %), where the share of the partition said 92 %.
TEST(ExtCommandShareTest, TheUsedShareIsOfTheFileSystemNotOfItsPartition) {
  exttest::Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string volume = scratch / "volume.img";
  std::string log;
  if (!exttest::MakeImage(volume, 100ull << 20, {"mkfs.ext4", "-b", "4096"}, "", &log)) {
    if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << log;
    FAIL() << log;
  }
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  if (testsupport::FindTool("dumpe2fs").empty()) GTEST_SKIP() << "dumpe2fs is missing";
  const std::string image = scratch / "disk.img";
  std::string why;
  ASSERT_EQ(MakeDisk(kLayouts[0], volume, image, &why, 1ull << 30), Made::kDone) << why;

  const testsupport::ChildResult dump = testsupport::RunProgram({"dumpe2fs", "-h", volume});
  ASSERT_TRUE(dump.Ok()) << dump.how << dump.err;
  const long long blocks = Dumpe2fsField(dump.out, "Block count");
  const long long freeBlocks = Dumpe2fsField(dump.out, "Free blocks");
  const long long blockSize = Dumpe2fsField(dump.out, "Block size");
  ASSERT_GT(blocks, 0) << dump.out;
  ASSERT_GT(freeBlocks, 0) << dump.out;
  ASSERT_EQ(blockSize, 4096) << dump.out;
  const long long totalMb = blocks * blockSize >> 20;
  const long long freeMb = freeBlocks * blockSize >> 20;
  ASSERT_EQ(totalMb, 100);

  const testsupport::ChildResult info =
      testsupport::RunProgram({QM_QUILLMOOR, "--info", "--sector-size", "512", image, "C:"});
  ASSERT_TRUE(info.Ok()) << info.how << info.err;
  EXPECT_NE(info.out.find("size_mb\t1024\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("free_mb\t" + std::to_string(freeMb) + "\n"), std::string::npos) << info.out;
  const long long used = 100 - freeMb * 100 / totalMb;
  EXPECT_NE(info.out.find("used_percent\t" + std::to_string(used) + "\n"), std::string::npos) << info.out;
  EXPECT_LT(used, 15) << info.out;
}

// A volume whose journal needs recovery lists as it stands and says so once
// for the run; damaged ones fail their listing with the reason.
TEST(ExtCommandDamageTest, RecoveryIsSaidOnceAndDamageEndsWithTheLibrarysMessage) {
  exttest::Scratch scratch;
  const std::string tree = scratch / "tree";
  std::filesystem::create_directories(tree + "/docs");
  std::ofstream(tree + "/docs/a.txt") << "a";
  const std::string volume = scratch / "volume.img";
  std::string log;
  if (!exttest::MakeImage(volume, 8u << 20, {"mkfs.ext4", "-b", "1024"}, tree, &log)) {
    if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << log;
    FAIL() << log;
  }
  if (testsupport::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is missing";
  struct Row {
    const char* name;
    std::function<bool(const std::string&)> change;
    int status;             // the exit status of listing the folder docs
    const char* said;       // a part of stderr
    std::size_t saidTimes;  // how often
  } rows[] = {
      {"needs recovery", [](const std::string& v) { return exttest::Debugfs(v, {"feature needs_recovery"}); }, 0,
       "journal", 1},
      // No ext volume to the scan: no letter.
      {"superblock magic", [](const std::string& v) { return exttest::Patch(v, 1024 + 56, {0, 0}); }, 1,
       "no partition has the drive letter C:", 1},
      {"root inode cleared", [](const std::string& v) { return exttest::Debugfs(v, {"clri <2>"}); }, 1,
       "the root folder cannot be read: Ext2 inode is not a directory", 1},
      // The root lists what its block holds before the damaged entry (the
      // reader's tests check the damage told): docs, after it, is not found.
      {"root entry damaged",
       [](const std::string& v) {
         std::string out;
         if (!exttest::Debugfs(v, {"blocks /"}, &out, false)) return false;
         const std::uint64_t block = std::stoull(out.substr(out.find_first_of("0123456789")));
         return exttest::Patch(v, block * 1024 + 30, {'Z'});  // the third entry's name length
       },
       1, "cannot list C:\\docs\\", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string changed = scratch / "changed.img";
    std::filesystem::copy_file(volume, changed, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(r.change(changed));
    const std::string image = scratch / "disk.img";
    std::string why;
    ASSERT_EQ(MakeDisk(kLayouts[0], changed, image, &why), Made::kDone) << why;
    const testsupport::ChildResult listed =
        testsupport::RunProgram({QM_QUILLMOOR, "--list", image, "C:\\docs\\"});
    EXPECT_EQ(listed.status, r.status) << listed.out << listed.err;
    if (r.status == 0) {
      EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
    }
    std::size_t times = 0;
    for (std::size_t at = listed.err.find(r.said); r.saidTimes != 0 && at != std::string::npos;
         at = listed.err.find(r.said, at + 1))
      ++times;
    EXPECT_EQ(times, r.saidTimes) << listed.err;
    EXPECT_FALSE(listed.err.empty() && r.status != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtCommandTest, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

}  // namespace
