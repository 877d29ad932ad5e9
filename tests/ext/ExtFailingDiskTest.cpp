// The ext reader on a failing disk: an ext4 volume of 4 KiB blocks (made by
// mkfs.ext4 -d from a host folder of 57 files and a folder of 3,000 entries)
// served through the failing disk of tests/support, a 512-byte sector of it
// failing with EIO, or changed on purpose. Each fault is one row: where it
// lies is asked of debugfs, and the row says what it may cost. Everything
// else must list as the host folder holds it and read back byte for byte; what
// is lost is named with its cause. Skipped where FUSE is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ext/ExtVolumeReader.h"
#include "platform/FileAttributes.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"
#include "tests/support/DriveRange.h"
#include "tests/support/FailingMount.h"
#include "volume/VolumeReader.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kImageBytes = 64ull << 20;
constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kSector = 512;
constexpr std::size_t kMany = 3000;

// The host folder: path (with "/", no leading one) -> bytes, for files.
using Files = std::map<std::string, std::string>;

std::string Pattern(std::size_t n, std::uint32_t seed) {
  const std::vector<std::uint8_t> b = exttest::PatternBytes(n, seed);
  return std::string(b.begin(), b.end());
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The block's number in the first line of debugfs' answer holding one.
std::uint64_t FirstNumber(const std::string& text, const std::string& after = "") {
  std::size_t at = after.empty() ? 0 : text.find(after);
  if (at == std::string::npos) return 0;
  at = text.find_first_of("0123456789", at + after.size());
  return at == std::string::npos ? 0 : std::stoull(text.substr(at));
}

// The inode of path in image, from debugfs.
std::uint64_t InodeOf(const std::string& image, const std::string& path) {
  std::string out;
  if (!exttest::Debugfs(image, {"stat /" + path}, &out, false)) return 0;
  return FirstNumber(out, "Inode:");
}

// The volume byte where the inode of path lies (debugfs imap).
std::uint64_t InodeByte(const std::string& image, const std::string& path) {
  std::string out;
  if (!exttest::Debugfs(image, {"imap /" + path}, &out, false)) return 0;
  const std::uint64_t block = FirstNumber(out, "located at block");
  const std::size_t hex = out.find("offset 0x");
  if (block == 0 || hex == std::string::npos) return 0;
  return block * kBlock + std::stoull(out.substr(hex + 9), nullptr, 16);
}

// The physical block of logical block n of path (debugfs bmap).
std::uint64_t BlockOf(const std::string& image, const std::string& path, std::uint64_t n) {
  std::string out;
  if (!exttest::Debugfs(image, {"bmap /" + path + " " + std::to_string(n)}, &out, false)) return 0;
  return FirstNumber(out);  // stdout first, then the banner on stderr
}

// What a fault costs, as its row places it.
struct Fault {
  std::vector<testsupport::ByteRange> ranges;  // of the served disk
  std::set<std::string> lost;                  // files listed that must not open or read
  std::string lostSaid;                        // a part of their message
  std::string folder;                          // the folder whose listing tells damage ("" for the root)
  std::string damage;                          // a part of its damage
  std::size_t mayMiss = 0;                     // entries the folder's listing may leave out
  std::string prefixFile;                      // a file read exactly up to prefix, failing there
  std::uint64_t prefix = 0;
  std::uint64_t resumeAt = 0;                  // where a read of prefixFile works again
  bool byFls = false;                          // every name listed in folder is one fls lists there
};

// The names fls lists in the folder of inode (sleuthkit reads the image
// itself, past damage); empty when fls is missing or fails.
std::set<std::string> FlsNames(const std::string& image, std::uint64_t inode) {
  std::set<std::string> names;
  testsupport::ChildOptions o;
  o.seconds = 60;
  const testsupport::ChildResult r = testsupport::RunProgram({"fls", image, std::to_string(inode)}, o);
  if (!r.Ok()) return names;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {  // "r/r 12:\tname", "-/r * 40:\tname" for a deleted one
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.find('*') > tab) names.insert(line.substr(tab + 1));
  }
  return names;
}

struct Row {
  const char* name;
  // Places the fault on image (which it may change): false when it cannot.
  std::function<bool(const std::string& image, const Files& files, Fault* fault)> place;
};

const Row kRows[] = {
    {"inode_table_sector",
     [](const std::string& image, const Files& files, Fault* f) {
       // The sector of f10.bin's inode: it holds one more inode, and both are
       // lost, with nothing else of their 4 KiB block.
       const std::uint64_t at = InodeByte(image, "f10.bin");
       if (at == 0) return false;
       const std::uint64_t sector = at / kSector * kSector;
       f->ranges.push_back({sector, kSector, 0});
       for (const auto& [path, bytes] : files) {
         if (path.rfind("many/", 0) == 0) continue;
         const std::uint64_t b = InodeByte(image, path);
         if (b / kSector * kSector == sector) f->lost.insert(path);
       }
       if (f->lost.size() != 2) return false;
       f->lostSaid = "cannot be read: Input/output error";
       f->damage = "lies in volume bytes " + std::to_string(sector);
       return true;
     }},
    {"directory_block_sector",
     [](const std::string& image, const Files&, Fault* f) {
       const std::uint64_t block = BlockOf(image, "many", 3);
       if (block == 0) return false;
       f->ranges.push_back({block * kBlock + 2048, kSector, 0});
       f->folder = "many/";
       f->damage = "block 3 of the folder cannot be read in part (volume bytes " +
                   std::to_string(block * kBlock + 2048) + " to " + std::to_string(block * kBlock + 2559) +
                   ": Input/output error): its entries from byte 2048 on are skipped";
       f->mayMiss = 2048 / 20;  // at most the entries from byte 2048 on, each of 20 bytes or more
       return true;
     }},
    {"damaged_record_length",
     [](const std::string& image, const Files&, Fault* f) {
       const std::uint64_t block = BlockOf(image, "many", 5);
       // The first entry's record length becomes 3: no multiple of 4.
       if (block == 0 || !exttest::Patch(image, block * kBlock + 4, {0x03, 0x00})) return false;
       f->folder = "many/";
       f->damage = "block 5 of the folder has a damaged entry at its byte 0 (record length 3";
       f->mayMiss = kBlock / 20;
       f->byFls = true;
       return true;
     }},
    {"file_data_sector",
     [](const std::string& image, const Files&, Fault* f) {
       const std::uint64_t block = BlockOf(image, "big/large.bin", 1000);
       if (block == 0) return false;
       f->ranges.push_back({block * kBlock + 3 * kSector, kSector, 0});
       f->prefixFile = "big/large.bin";
       f->prefix = 1000 * kBlock + 3 * kSector;
       f->resumeAt = 1001 * kBlock;
       return true;
     }},
    {"mode_zero_inode",
     [](const std::string& image, const Files&, Fault* f) {
       const std::uint64_t inode = InodeOf(image, "f05.bin");
       if (inode == 0 || !exttest::Debugfs(image, {"sif /f05.bin mode 0"})) return false;
       f->lost = {"f05.bin"};
       f->lostSaid = "inode " + std::to_string(inode) + " has mode 0";
       return true;
     }},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// The folder and its image, made once for every row.
class Made {
 public:
  static Made& Get() {
    static Made made;
    return made;
  }
  std::string image;
  std::string why;  // why it could not be made
  Files files;
  std::set<std::string> folders = {"", "big/", "sub/", "many/"};
  exttest::Scratch scratch;

 private:
  Made() {
    const std::string root = scratch / "tree";
    fs::create_directories(root + "/big");
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/many");
    for (int i = 1; i <= 50; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d.bin", i);
      files[name] = Pattern(static_cast<std::size_t>(i) * 2999 + 7, static_cast<std::uint32_t>(i));
    }
    files["big/large.bin"] = Pattern(8u << 20, 99);
    for (int i = 1; i <= 5; ++i) files["sub/s" + std::to_string(i) + ".txt"] = "sub file " + std::to_string(i) + "\n";
    files["tool.sh"] = "#!/bin/sh\necho tool\n";
    for (std::size_t i = 0; i < kMany; ++i) files["many/entry-" + std::to_string(10000 + i)] = std::to_string(i);
    for (const auto& [path, bytes] : files) Write(root + "/" + path, bytes);
    ::chmod((root + "/tool.sh").c_str(), 0755);
    ::chmod((root + "/sub").c_str(), 0555);
    image = scratch / "ext4.img";
    if (!exttest::MakeImage(image, kImageBytes, {"mkfs.ext4", "-b", "4096", "-O", "metadata_csum"}, root, &why))
      image.clear();
    ::chmod((root + "/sub").c_str(), 0755);  // so that the scratch folder can be removed
  }
};

std::string Read(FileContent& content, std::uint64_t offset, std::size_t n, ReadResult* r) {
  std::string got(n, '\0');
  *r = content.ReadAt(offset, got.data(), n);
  got.resize(r->bytes);
  return got;
}

std::map<std::string, FileItem> Items(const ListResult& r) {
  std::map<std::string, FileItem> out;
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    if (i->Name != "." && i->Name != "..") out[i->Name] = *i;
  return out;
}

class ExtFailingDiskTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    Made& made = Made::Get();
    if (made.image.empty()) {
      if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << made.why;
      FAIL() << made.why;
    }
  }
  exttest::Scratch scratch_;
};

TEST_P(ExtFailingDiskTest, EveryOtherFileListsAndReadsExactAndTheLossIsNamed) {
  Made& made = Made::Get();
  const Row& row = GetParam();
  const std::string image = scratch_ / "disk.img";
  fs::copy_file(made.image, image);
  Fault fault;
  ASSERT_TRUE(row.place(image, made.files, &fault)) << "the fault could not be placed";
  std::string why;
  std::unique_ptr<testsupport::FailingMount> mount =
      testsupport::FailingMount::Start(QM_FAILING_DISK, image, scratch_.Path(), fault.ranges, &why);
  if (!mount) GTEST_SKIP() << why;
  std::unique_ptr<VolumeReader> reader = MakeExtReader(testsupport::FileRange(mount->Disk(), 0, kImageBytes, 512, 'C'));
  ASSERT_TRUE(reader->Open(&why)) << why;

  for (const std::string& folder : made.folders) {
    SCOPED_TRACE("folder '" + folder + "'");
    std::string path = "\\" + folder;
    std::replace(path.begin(), path.end(), '/', '\\');
    const ListResult listed = reader->List(path);
    ASSERT_TRUE(listed.Ok()) << listed.error;
    if (folder == fault.folder && !fault.damage.empty()) {
      EXPECT_NE(listed.damage.find(fault.damage), std::string::npos) << listed.damage;
    } else if (fault.lost.empty() || fault.lostSaid.find("mode") != std::string::npos) {
      EXPECT_EQ(listed.damage, "");
    }
    const std::map<std::string, FileItem> items = Items(listed);
    if (folder == fault.folder && fault.byFls && !testsupport::FindTool("fls").empty()) {
      const std::set<std::string> fls = FlsNames(image, InodeOf(image, folder));
      EXPECT_GT(fls.size(), items.size());
      for (const auto& [name, item] : items) EXPECT_EQ(fls.count(name), 1u) << name << " is no name fls lists";
    }
    std::size_t missing = 0;
    for (const auto& [file, bytes] : made.files) {
      if (file.substr(0, file.rfind('/') + 1) != folder) continue;
      const std::string name = file.substr(file.rfind('/') + 1);
      const auto it = items.find(name);
      if (it == items.end()) {
        ++missing;
        continue;
      }
      SCOPED_TRACE(file);
      std::string error;
      std::unique_ptr<FileContent> content = reader->Open(path, it->second, &error);
      if (fault.lost.count(file) != 0) {
        if (content) {
          ReadResult r;
          Read(*content, 0, bytes.size(), &r);
          EXPECT_TRUE(r.failed);
          error = content->Error();
        }
        EXPECT_NE(error.find(fault.lostSaid), std::string::npos) << error;
        continue;
      }
      ASSERT_NE(content, nullptr) << error;
      ReadResult r;
      const std::string got = Read(*content, 0, bytes.size(), &r);
      if (file == fault.prefixFile) {
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(got.size(), fault.prefix);
        EXPECT_TRUE(got == bytes.substr(0, got.size())) << "the readable prefix differs";
        EXPECT_NE(content->Error().find("Input/output error"), std::string::npos) << content->Error();
        // Past the bad sector the file reads again.
        const std::string after = Read(*content, fault.resumeAt, 65536, &r);
        EXPECT_FALSE(r.failed) << content->Error();
        EXPECT_TRUE(after == bytes.substr(fault.resumeAt, 65536)) << "the bytes past the bad sector differ";
        continue;
      }
      EXPECT_FALSE(r.failed) << content->Error();
      EXPECT_TRUE(got == bytes) << "the bytes differ";
    }
    if (folder == fault.folder && fault.mayMiss > 0) {
      EXPECT_GT(missing, 0u);
      EXPECT_LE(missing, fault.mayMiss);
    } else {
      EXPECT_EQ(missing, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, ExtFailingDiskTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A test over the made image (a copy of it) without the failing disk.
class ExtMadeImageTest : public testing::Test {
 protected:
  void SetUp() override {
    Made& made = Made::Get();
    if (made.image.empty()) {
      if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << made.why;
      FAIL() << made.why;
    }
    image_ = scratch_ / "copy.img";
    fs::copy_file(made.image, image_);
  }
  std::unique_ptr<VolumeReader> Reader() {
    return MakeExtReader(testsupport::FileRange(image_, 0, kImageBytes, 512, 'C'));
  }
  exttest::Scratch scratch_;
  std::string image_;
};

// A block bitmap that fails its checksum, or one of whose sectors does not
// read, leaves the free space to the group descriptors (as the kernel's count
// starts from them), never 0 free nor the zeros counted as free.
TEST_F(ExtMadeImageTest, ABitmapThatCannotBeTrustedLeavesTheFreeCountToTheDescriptors) {
  testsupport::ChildOptions o;
  o.seconds = 60;
  const testsupport::ChildResult dump = testsupport::RunProgram({"dumpe2fs", image_}, o);
  ASSERT_TRUE(dump.Ok()) << dump.how << dump.err;
  const std::uint64_t bitmap = FirstNumber(dump.out, "Block bitmap at");
  const std::uint64_t freeBlocks = FirstNumber(dump.out, "Free blocks:");
  ASSERT_NE(bitmap, 0u);
  ASSERT_GT(freeBlocks, 0u);
  const std::string pristine = scratch_ / "pristine.img";
  fs::copy_file(image_, pristine);
  const struct {
    const char* name;
    bool flip;  // a bit of a used block cleared; else its first sector fails
  } rows[] = {{"checksum", true}, {"bad sector", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::copy_file(pristine, image_, fs::copy_options::overwrite_existing);
    std::vector<testsupport::ByteRange> ranges;
    if (r.flip) {
      const std::vector<std::uint8_t> old = exttest::ReadFileBytes(image_, bitmap * kBlock, 1);
      ASSERT_EQ(old.size(), 1u);
      ASSERT_TRUE(exttest::Patch(image_, bitmap * kBlock, {static_cast<std::uint8_t>(old[0] ^ 0x01)}));
    } else {
      ranges.push_back({bitmap * kBlock, kSector, 0});  // the blocks in use at the volume's start
    }
    std::string why;
    fs::create_directories(scratch_ / r.name);
    std::unique_ptr<testsupport::FailingMount> mount =
        testsupport::FailingMount::Start(QM_FAILING_DISK, image_, scratch_ / r.name, ranges, &why);
    if (!mount) GTEST_SKIP() << why;
    std::unique_ptr<VolumeReader> reader =
        MakeExtReader(testsupport::FileRange(mount->Disk(), 0, kImageBytes, 512, 'C'));
    ASSERT_TRUE(reader->Open(&why)) << why;
    // Bound: the count's steps, a handful for a volume this small.
    for (int i = 0; i < 1000 && !reader->CountFreeStep(); ++i) {
    }
    ASSERT_TRUE(reader->FreeKnown());
    EXPECT_EQ(reader->FreeMb(), freeBlocks * kBlock >> 20);
    EXPECT_EQ(reader->TotalMb(), kImageBytes >> 20);
  }
}

// Every item carries its inode's permission bits and modification time, a
// folder as a file, for the copy to give them back.
TEST_F(ExtMadeImageTest, ItemsCarryTheirPermissionBitsAndWriteTimes) {
  // mke2fs -d keeps whole seconds: tool.sh is given nanoseconds, and the
  // first epoch bit (seconds past 2038 and beyond).
  ASSERT_TRUE(exttest::Debugfs(image_, {"sif /tool.sh mtime_extra " + std::to_string(123456789u << 2 | 1)}));
  std::unique_ptr<VolumeReader> reader = Reader();
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;
  const ListResult root = reader->List("\\");
  ASSERT_TRUE(root.Ok()) << root.error;
  EXPECT_EQ(root.damage, "");
  const std::map<std::string, FileItem> items = Items(root);
  const std::string tree = Made::Get().scratch / "tree";
  const struct {
    const char* name;
    std::uint32_t mode;
    std::int64_t epochs;
    std::uint32_t nanoseconds;
  } rows[] = {{"sub", 0555, 0, 0}, {"tool.sh", 0755, 1, 123456789}, {"f01.bin", 0644, 0, 0}, {"big", 0755, 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto it = items.find(r.name);
    ASSERT_NE(it, items.end());
    EXPECT_EQ(it->second.Mode, r.mode);
    struct stat st {};
    ASSERT_EQ(::lstat((tree + "/" + r.name).c_str(), &st), 0);
    EXPECT_TRUE(it->second.Timed);
    EXPECT_EQ(it->second.Seconds, st.st_mtim.tv_sec + (r.epochs << 32));
    EXPECT_EQ(it->second.Nanoseconds, r.nanoseconds);
  }
  // The "." of a subfolder is the folder itself.
  const ListResult sub = reader->List("\\sub\\");
  ASSERT_TRUE(sub.Ok()) << sub.error;
  ASSERT_NE(sub.items, nullptr);
  EXPECT_EQ(sub.items->Name, ".");
  EXPECT_EQ(sub.items->Mode, 0555u);
}

}  // namespace
