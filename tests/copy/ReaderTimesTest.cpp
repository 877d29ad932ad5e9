// Folder times and permission bits of a copy from each reader that keeps
// them, end to end: an image made by the file system's own tools, a folder
// in it given a modification time (and on ext permission bits), copied by
// quillmoor --copy and looked at on the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/Mounts.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildOptions;
using testsupport::ChildResult;

constexpr std::int64_t kFolderTime = 1262347445;  // 2010-01-01 12:04:05 UTC, an even second
constexpr std::int64_t kFileTime = 1293883200;    // 2011-01-01 12:00:00 UTC

ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions o;
  o.env = {"TZ=UTC", "LC_ALL=C.UTF-8"};
  o.seconds = 120;
  return testsupport::RunProgram(argv, o);
}

class ReaderTimesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-times-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(scratch_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0755);
    fs::remove_all(scratch_, ec);
  }

  // In folder: DIR/ holding FILE.TXT, each with its time.
  static void Fill(const fs::path& folder) {
    fs::create_directories(folder / "DIR");
    std::ofstream(folder / "DIR" / "FILE.TXT") << "inside";
    const timespec file[2] = {{kFileTime, 0}, {kFileTime, 0}};
    const timespec dir[2] = {{kFolderTime, 0}, {kFolderTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "DIR" / "FILE.TXT").c_str(), file, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "DIR").c_str(), dir, 0), 0);
  }

  // The image's drive C: copied into a fresh folder, and its DIR's mtime.
  fs::path CopyOut(const std::string& image) {
    const fs::path dest = scratch_ / "dest";
    fs::create_directories(dest);
    ChildResult r = Quillmoor({"--copy", image, "C:\\", dest.string()});
    EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
    return dest;
  }
  static std::int64_t Mtime(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtim.tv_sec;
  }
  static std::uint32_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // A volume of kind filled through its mount, then unmounted; its image.
  std::string Through(testsupport::Mount::Kind kind, std::string* why) {
    fs::create_directories(scratch_ / "volume");
    mount_ = testsupport::Mount::Make(kind, (scratch_ / "volume").string(), 64, why);
    if (!mount_) return {};
    Fill(mount_->Path());
    if (!mount_->Unmount()) {
      *why = "the volume did not unmount";
      return {};
    }
    return mount_->Image();
  }

  fs::path scratch_;
  std::unique_ptr<testsupport::Mount> mount_;
};

TEST_F(ReaderTimesTest, AFolderOfExfatGetsItsEntrysTime) {
  std::string why;
  const std::string image = Through(testsupport::Mount::Kind::kExfatFuse, &why);
  if (image.empty()) GTEST_SKIP() << why;
  const fs::path dest = CopyOut(image);
  EXPECT_EQ(Mtime(dest / "DIR" / "FILE.TXT"), kFileTime);
  EXPECT_EQ(Mtime(dest / "DIR"), kFolderTime);
}

TEST_F(ReaderTimesTest, AFolderOfNtfsGetsItsEntrysTime) {
  std::string why;
  const std::string image = Through(testsupport::Mount::Kind::kNtfs3g, &why);
  if (image.empty()) GTEST_SKIP() << why;
  const fs::path dest = CopyOut(image);
  EXPECT_EQ(Mtime(dest / "DIR" / "FILE.TXT"), kFileTime);
  EXPECT_EQ(Mtime(dest / "DIR"), kFolderTime);
}

TEST_F(ReaderTimesTest, ExtFoldersGetTheirTimeAndEntriesTheirPermissionBits) {
  if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << "mkfs.ext4 is not installed";
  const fs::path tree = scratch_ / "tree";
  Fill(tree);
  std::ofstream(tree / "DIR" / "run.sh") << "#!/bin/sh\n";
  std::ofstream(tree / "setuid") << "s";
  ASSERT_EQ(::chmod((tree / "DIR" / "run.sh").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((tree / "setuid").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((tree / "DIR").c_str(), 0555), 0);
  // The folder's time again: the files made in it moved it to now.
  const timespec dir[2] = {{kFolderTime, 0}, {kFolderTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree / "DIR").c_str(), dir, 0), 0);
  const std::string image = (scratch_ / "ext4.img").string();
  ChildOptions o;
  o.seconds = 120;
  ChildResult made = testsupport::RunProgram({"mkfs.ext4", "-q", "-F", "-d", tree.string(), image, "16M"}, o);
  ASSERT_TRUE(made.Ok()) << made.err;
  const fs::path dest = CopyOut(image);
  EXPECT_EQ(Mtime(dest / "DIR" / "FILE.TXT"), kFileTime);
  EXPECT_EQ(Mtime(dest / "DIR"), kFolderTime);
  EXPECT_EQ(Mode(dest / "DIR"), 0555u);
  EXPECT_EQ(Mode(dest / "DIR" / "run.sh"), 0750u);
  EXPECT_EQ(Mode(dest / "setuid"), 0755u);  // never the set-user-ID bit
}

}  // namespace
