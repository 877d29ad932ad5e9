// Reading the sample disk changes nothing in it: the partition scan, a
// listing of every directory of every drive (FAT and NTFS through their
// readers), quillmoor --list and the window's start-up (quillmoor
// --screenshot) all run over a writable copy of the image, which is then
// compared with the pristine image byte for byte, in size and in its
// modification time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "panels/Copy.h"
#include "panels/Refresh.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/TextView.h"
#include "containers/ImagePlatform.h"
#include "platform/Platform.h"
#include "tests/hostile/OpenFiles.h"
#include "tests/hostile/OpenSpy.h"
#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxListings = 4000;

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

// The first byte at which two files differ, or -1 when they are equal.
long long FirstDifference(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  long long at = 0;
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    std::streamsize na = fa.gcount(), nb = fb.gcount();
    for (std::streamsize i = 0; i < std::min(na, nb); ++i)
      if (ba[static_cast<std::size_t>(i)] != bb[static_cast<std::size_t>(i)]) return at + i;
    if (na != nb) return at + std::min(na, nb);
    if (na == 0) return -1;
    at += na;
  }
}

struct Stamp {
  std::uintmax_t size = 0;
  struct timespec mtime {};
};
Stamp StampOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {static_cast<std::uintmax_t>(st.st_size), st.st_mtim};
}

// Lists path and every directory below it; counts the listings installed.
void ListTree(PanelView& view, PartInfo* partition, const std::string& path, std::size_t depth,
              std::size_t* listings) {
  if (depth > kMaxDepth || *listings >= kMaxListings) return;
  Panel1.Path = path.empty() ? "\\" : path;
  if (LoadPanel(view, Panel1, partition, path) != 1) return;
  ++*listings;
  std::vector<std::string> dirs;
  for (FileItem* p = Panel1.Items; p != nullptr; p = p->Next) {
    if ((p->Attributes & 0x10) == 0) continue;
    if (p->Name == "." || p->Name == ".." || p->Name == ". ") continue;
    dirs.push_back(p->Name);
  }
  for (const std::string& d : dirs) ListTree(view, partition, (path.empty() ? "\\" : path) + d + "\\", depth + 1, listings);
}

class SampleDisk : public testing::Test {
 protected:
  void SetUp() override {
    pristine_ = QM_SAMPLE_DISK;
    if (fs::exists(pristine_.string() + ".skip")) GTEST_SKIP() << "no sample disk here";
    ASSERT_TRUE(fs::exists(pristine_)) << pristine_;
    dir_ = hostile::TempDir("sample");
    image_ = dir_ / "sample-disk.img";
    fs::copy_file(pristine_, image_);
    fs::permissions(image_, fs::perms::owner_read | fs::perms::owner_write);
    before_ = StampOf(image_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void ExpectUnchanged() {
    Stamp after = StampOf(image_);
    EXPECT_EQ(after.size, before_.size);
    EXPECT_EQ(after.size, fs::file_size(pristine_));
    EXPECT_EQ(after.mtime.tv_sec, before_.mtime.tv_sec);
    EXPECT_EQ(after.mtime.tv_nsec, before_.mtime.tv_nsec);
    EXPECT_EQ(FirstDifference(image_, pristine_), -1) << "the image changed";
  }

  fs::path pristine_, dir_, image_;
  Stamp before_;
};

TEST_F(SampleDisk, ScanAndEveryListingLeaveTheImageUnchanged) {
  std::string error;
  auto backend = platform::ImagePlatform::Open({{image_.string(), 512}}, &error);
  const std::set<char> drives = {'C', 'D', 'E', 'F', 'G'};
  ASSERT_NE(backend, nullptr) << error;
  platform::Install(backend.get());
  std::vector<std::string> boxes;
  platform::SetMessageSink([&boxes](const std::string&, const std::string& text) { boxes.push_back(text); });

  NoSelectors selectors;
  ResetDriveTable();
  RefreshDriveTable(selectors);
  TextView view;
  std::set<char> listed;
  std::size_t listings = 0;
  for (char letter = 'C'; letter <= 'Y'; ++letter) {
    PartInfo* p = FindPartitionByLetter(letter);
    if (p == nullptr) continue;
    std::size_t before = listings;
    ListTree(view, p, "", 0, &listings);
    if (listings > before) listed.insert(letter);
  }
  // Every descriptor on the image is read-only, the lister's included.
  for (const hostile::OpenFile& f : hostile::DescriptorsOn(image_.string()))
    EXPECT_EQ(f.flags & O_ACCMODE, O_RDONLY) << "fd " << f.fd;
  ResetPanels();
  ResetDriveTable();
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  backend.reset();

  // The five drives of the sample disk (FAT16, FAT32, FAT12, FAT16, NTFS),
  // each with directories below its root.
  EXPECT_EQ(listed, drives);
  EXPECT_GT(listings, 10u);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  ExpectUnchanged();
}

TEST_F(SampleDisk, TheCommandLineAndTheWindowLeaveTheImageUnchanged) {
  using testsupport::RunProgram;
  const std::string quillmoor = QM_QUILLMOOR;
  const std::string image = image_.string();
  testsupport::ChildResult r = RunProgram({quillmoor, "--list", image});
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
  for (const char* dir : {"C:\\", "D:\\", "E:\\", "F:\\"}) {
    r = RunProgram({quillmoor, "--list", image, dir});
    EXPECT_TRUE(r.Ok()) << dir << ": " << r.how << ": " << r.err;
  }
  // G: is NTFS, listed where libntfs-3g loads; read either way.
  RunProgram({quillmoor, "--list", image, "G:\\"});
  const fs::path shot = dir_ / "window.png";
  testsupport::ChildOptions offscreen;
  offscreen.env = {"QT_QPA_PLATFORM=offscreen"};
  r = RunProgram({quillmoor, "--screenshot", shot.string(), image}, offscreen);
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
  EXPECT_TRUE(fs::exists(shot));
  ExpectUnchanged();
}

// A copy session: every drive copied out whole, in this process, while every
// open is recorded; then --copy and --cat as programs. The image is opened for
// reading only, only the destination is written, and the image stays as it was.
TEST_F(SampleDisk, ACopySessionOpensTheImageReadOnlyAndLeavesItUnchanged) {
  const fs::path dest = dir_ / "copies";
  hostile::StartRecordingOpens();
  {
    std::string error;
    auto backend = platform::ImagePlatform::Open({{image_.string(), 512}}, &error);
    ASSERT_NE(backend, nullptr) << error;
    platform::Install(backend.get());
    platform::SetMessageSink([](const std::string&, const std::string&) {});
    NoSelectors selectors;
    ResetDriveTable();
    RefreshDriveTable(selectors);
    class Quiet final : public CopyView {
     public:
      void Progress(const CopyProgress&) override {}
      Answer AskOverwrite(const std::string&) override { return Answer::kSkip; }
      void Report(const std::string& m) override { reports.push_back(m); }
      bool Cancelled() override { return false; }
      std::vector<std::string> reports;
    } view;
    std::uint32_t copied = 0;
    for (char letter : {'C', 'D', 'E', 'F', 'G'}) {
      PartInfo* p = FindPartitionByLetter(letter);
      ASSERT_NE(p, nullptr) << letter;
      std::vector<FileItem> items;
      ASSERT_TRUE(ListFolder(p, "\\", &items, &error)) << letter << ": " << error;
      std::vector<CopySource> sources;
      for (FileItem& i : items) sources.push_back({"\\", i});
      const fs::path into = dest / std::string(1, letter);
      fs::create_directories(into);
      CopyResult r = CopyToHost(p, sources, into.string(), view);
      EXPECT_TRUE(r.Ok()) << letter;
      copied += r.copied;
    }
    EXPECT_GT(copied, 300u);
    EXPECT_TRUE(view.reports.empty()) << view.reports.front();
    for (const hostile::OpenFile& f : hostile::DescriptorsOn(image_.string()))
      EXPECT_EQ(f.flags & O_ACCMODE, O_RDONLY) << "fd " << f.fd;
    ResetPanels();
    ResetDriveTable();
    platform::SetMessageSink(nullptr);
    platform::Install(nullptr);
  }
  bool sawImage = false;
  for (const hostile::OpenCall& c : hostile::StopRecordingOpens()) {
    sawImage = sawImage || c.path == image_.string();
    if (hostile::ReadOnly(c.flags)) continue;
    // A write: only a copy's temporary file, made by name inside its folder.
    EXPECT_EQ(c.path.rfind(".quillmoor-", 0), 0u) << c.call << " " << c.path;
  }
  EXPECT_TRUE(sawImage);

  using testsupport::RunProgram;
  const std::string quillmoor = QM_QUILLMOOR;
  fs::create_directories(dir_ / "cli");
  testsupport::ChildResult r = RunProgram({quillmoor, "--copy", image_.string(), "D:\\", (dir_ / "cli").string()});
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
  r = RunProgram({quillmoor, "--cat", image_.string(), "G:\\README.TXT"});
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.err;
  ExpectUnchanged();
}

}  // namespace
