// quillmoor --cat and --copy over a failing disk (disk512.img served through
// the FUSE failing disk, chosen sectors failing with EIO): without
// --keep-going a file gives its good bytes exact to the sector and fails;
// with it the file is written whole, what did not read as zeros, each range
// named, exit status 1, and the copy counts the bytes it gave up. Skipped
// where FUSE is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"
#include "tests/support/HostTree.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ByteRange;
using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::ReadAll;

const fs::path kDisks = QM_COPY_DISKS;
constexpr std::uint64_t kD = 10240 * 512;   // D: (FAT16, 2 KiB clusters)
constexpr std::uint64_t kF = 272384 * 512;  // F: (NTFS)
constexpr std::uint64_t kVolumeBytes = 32u << 20;

ChildOptions Bounded() {
  ChildOptions o;
  o.env = {"TZ=UTC", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"};
  o.seconds = 120;
  return o;
}

std::string ReadRange(const fs::path& p, std::uint64_t at, std::size_t n) {
  std::string s(n, '\0');
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

// A file as the real tools read it from the unbroken image.
std::string Reference(const std::string& tool, const std::string& path) {
  ChildResult r = tool == "mtype" ? testsupport::RunProgram({"mtype", "-i", (kDisks / "disk512.img").string() + "@@" +
                                                                               std::to_string(kD), "::/" + path},
                                                            Bounded())
                                  : testsupport::RunProgram({"ntfscat", (kDisks / "ntfs.img").string(), "/" + path},
                                                            Bounded());
  return r.Ok() ? r.out : std::string();
}

// The file's bytes with [from, to) as zeros.
std::string Zeroed(std::string bytes, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = '\0';
  return bytes;
}

// One file of the disk with one sector of it failing.
struct Row {
  const char* name;
  char letter;
  const char* tool;
  const char* path;
  std::uint64_t volume;
  std::uint64_t badByte;  // of the file: the device sector that holds it fails
};
const Row kRows[] = {
    {"FAT16, read by the raw reader", 'D', "mtype", "BIG.BIN", kD, 100000},
    {"NTFS, read by libntfs-3g in its child", 'F', "ntfscat", "plain.bin", kF, 3000},
};

class KeepGoingTest : public testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(kDisks / "SKIP")) GTEST_SKIP() << ReadAll(kDisks / "SKIP");
    ASSERT_TRUE(fs::exists(kDisks / "offsets.txt")) << "the copy disks were not made";
    std::string pattern = (fs::temp_directory_path() / "qm-keep-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    mount_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The row's file by the tool, where its bytes lie in the image (checked
  // contiguous up to past the bad byte), and the image served with that
  // sector failing; false with skip_ set, or after a failure.
  bool Serve(const Row& row, std::string* file, std::uint64_t* sectorInFile) {
    *file = Reference(row.tool, row.path);
    EXPECT_GT(file->size(), row.badByte + 1024) << row.path;
    if (file->size() <= row.badByte + 1024) return false;
    const std::string volume = ReadRange(kDisks / "disk512.img", row.volume, kVolumeBytes);
    const std::size_t at = volume.find(file->substr(0, 512));
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return false;
    EXPECT_EQ(volume.compare(at, row.badByte + 1024, *file, 0, row.badByte + 1024), 0) << "not contiguous";
    const std::uint64_t device = row.volume + at + row.badByte;
    *sectorInFile = device / 512 * 512 - (row.volume + at);
    mount_.reset();
    fs::create_directories(scratch_ / "disk");
    std::string why;
    mount_ = testsupport::FailingMount::Start(QM_FAILING_DISK, (kDisks / "disk512.img").string(),
                                              (scratch_ / "disk").string(), {{device / 512 * 512, 512}}, &why);
    if (!mount_) skip_ = why;
    return mount_ != nullptr;
  }

  ChildResult Quillmoor(std::vector<std::string> args) {
    args.insert(args.begin() + 1, mount_->Disk());
    args.insert(args.begin(), QM_QUILLMOOR);
    return testsupport::RunProgram(args, Bounded());
  }

  fs::path scratch_;
  std::string skip_;
  std::unique_ptr<testsupport::FailingMount> mount_;
};

TEST_F(KeepGoingTest, CatGivesTheGoodBytesExactToTheSectorOrZerosWithKeepGoing) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::string file;
    std::uint64_t bad = 0;
    if (!Serve(row, &file, &bad)) {
      if (!skip_.empty()) GTEST_SKIP() << skip_;
      continue;
    }
    const std::string item = std::string{row.letter} + ":\\" + row.path;
    const std::string size = std::to_string(file.size());

    ChildResult plain = Quillmoor({"--cat", item});
    EXPECT_EQ(plain.status, 1) << plain.how << ": " << plain.err;
    EXPECT_NE(plain.err.find(item + ": read error after " + std::to_string(bad) + " of " + size + " bytes: "),
              std::string::npos)
        << plain.err;
    EXPECT_TRUE(plain.out == file.substr(0, bad)) << plain.out.size() << " bytes out, " << bad << " good";

    ChildResult going = Quillmoor({"--keep-going", "--cat", item});
    EXPECT_EQ(going.status, 1) << going.how << ": " << going.err;
    const std::string range = item + ": bytes " + std::to_string(bad) + " to " + std::to_string(bad + 511) +
                              " (512 bytes) could not be read: Input/output error; written as zeros";
    EXPECT_NE(going.err.find(range), std::string::npos) << going.err;
    EXPECT_TRUE(going.out == Zeroed(file, bad, bad + 512)) << going.out.size() << " bytes out";
    EXPECT_EQ(std::count(going.err.begin(), going.err.end(), '\n'), 1) << going.err;
  }
}

TEST_F(KeepGoingTest, ACopyOfTheRootWritesTheFileWithZerosAndCountsWhatItGaveUp) {
  const Row& row = kRows[0];
  std::string file;
  std::uint64_t bad = 0;
  if (!Serve(row, &file, &bad)) {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    return;
  }
  // Without --keep-going the file fails whole, and the summary says so.
  const fs::path plain = scratch_ / "plain";
  fs::create_directories(plain);
  ChildResult failed = Quillmoor({"--copy", "D:\\", plain.string()});
  EXPECT_EQ(failed.status, 1) << failed.how << ": " << failed.err;
  EXPECT_FALSE(fs::exists(plain / "BIG.BIN"));
  EXPECT_NE(failed.err.find("quillmoor: bytes given up: " + std::to_string(file.size()) +
                            " in files that failed (not copied)\n"),
            std::string::npos)
      << failed.err;

  const fs::path dest = scratch_ / "dest";
  fs::create_directories(dest);
  ChildResult copy = Quillmoor({"--keep-going", "--copy", "D:\\", dest.string()});
  EXPECT_EQ(copy.status, 1) << copy.how << ": " << copy.err;
  EXPECT_NE(copy.err.find("D:\\BIG.BIN: bytes " + std::to_string(bad) + " to " + std::to_string(bad + 511) +
                          " (512 bytes) could not be read: Input/output error; written as zeros"),
            std::string::npos)
      << copy.err;
  EXPECT_NE(copy.err.find("quillmoor: bytes given up: 512 written as zeros (1 file)\n"), std::string::npos)
      << copy.err;
  EXPECT_TRUE(ReadAll(dest / "BIG.BIN") == Zeroed(file, bad, bad + 512));
  // Nothing more on stderr than the range and the summary.
  EXPECT_EQ(std::count(copy.err.begin(), copy.err.end(), '\n'), 2) << copy.err;
  // Every other file is whole, as without the failing sector; nothing
  // temporary is left.
  std::size_t files = 0;
  for (const auto& [name, e] : testsupport::Tree(dest)) {
    EXPECT_EQ(name.find(".quillmoor-"), std::string::npos) << name;
    if (e.type != 'f' || name == "BIG.BIN") continue;
    ++files;
    EXPECT_TRUE(e.bytes == Reference("mtype", name)) << name;
  }
  EXPECT_GE(files, 12u);
}

}  // namespace
