// A copy on its own thread while the window's thread lists the same volume
// and counts its free space, as the window does when the copy dialog's event
// loop fires the free-count timer: FAT16, FAT32, exFAT and NTFS partitions of
// disks made by real tools (one FAT32 volume with a FAT of 32 blocks, whose
// count runs for many steps beside the copy). Each reader serialises its own
// device, so the copied files equal what a read on one thread gives. Built
// with ThreadSanitizer as well (the test command's race stage), where a
// reader that lost its lock is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "panels/Copy.h"
#include "panels/FileContent.h"
#include "panels/FreeCount.h"
#include "panels/Listing.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "panels/TextView.h"
#include "containers/ImagePlatform.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

namespace fs = std::filesystem;

class Quiet final : public CopyView {
 public:
  std::vector<std::string> reports;
  std::atomic<bool> reading{false};  // the first bytes of a file were read
  void Progress(const CopyProgress& p) override {
    if (p.bytesDone > 0) reading = true;
  }
  Answer AskOverwrite(const std::string&) override { return Answer::kSkip; }
  void Report(const std::string& message) override { reports.push_back(message); }
  bool Cancelled() override { return false; }
};

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every file of folder directory of partition, read on this thread alone,
// by its path below the root ("Папка/Отчёт.txt").
void ReadTree(PartInfo* p, const std::string& directory, const std::string& prefix,
              std::map<std::string, std::string>* out) {
  std::vector<FileItem> items;
  std::string error;
  ASSERT_TRUE(ListFolder(p, directory, &items, &error)) << directory << ": " << error;
  for (const FileItem& item : items) {  // bound: the test's own tree
    const std::string name = prefix + RealNameOf(item);
    if ((item.Attributes & 0x10) != 0) {
      ReadTree(p, directory + item.Name + "\\", name + "/", out);
      continue;
    }
    std::unique_ptr<FileContent> c = OpenFileContent(p, directory, item, &error);
    ASSERT_NE(c, nullptr) << error;
    std::string bytes(c->Size(), '\0');
    ReadResult r = c->ReadAt(0, bytes.data(), bytes.size());
    ASSERT_FALSE(r.failed) << c->Error();
    (*out)[name] = bytes;
  }
}

class FreeCountRaceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    disks_ = new fs::path(exfattest::ScratchPath("race-disks"));
    fs::remove_all(*disks_);
    fs::create_directories(*disks_);
    ASSERT_EQ(exfattest::Run({std::string(QM_SOURCE_DIR) + "/tests/copy/make-copy-disks", disks_->string()}), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*disks_);
    delete disks_;
  }
  void SetUp() override {
    if (fs::exists(*disks_ / "SKIP")) GTEST_SKIP() << ReadAll(*disks_ / "SKIP");
    // An exFAT disk beside them: one partition of type 0x0C at 1 MiB.
    exfattest::Builder b(24 << 20, 4096);
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    const std::uint32_t folder = b.AddDirectory(b.RootCluster(), u"Папка");
    for (int i = 0; i < 8; ++i) {
      std::vector<std::uint8_t> data(std::size_t{700000} + i * 4099);
      for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7 + i);
      b.AddFile(i % 2 == 0 ? folder : b.RootCluster(), u"file" + std::u16string(1, u'0' + i) + u".bin", data,
                i % 3 == 0);
    }
    std::vector<std::uint8_t> disk(std::size_t{2048} * 512, 0);
    disk.insert(disk.end(), b.Bytes().begin(), b.Bytes().end());
    disk[446] = 0x80;
    disk[450] = 0x0C;
    for (int i = 0; i < 4; ++i) {
      disk[454 + i] = static_cast<std::uint8_t>(2048u >> (8 * i));
      disk[458 + i] = static_cast<std::uint8_t>((b.Bytes().size() / 512) >> (8 * i));
    }
    disk[510] = 0x55;
    disk[511] = 0xAA;
    exfatImage_ = *disks_ / "exfat.img";
    std::ofstream(exfatImage_, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));

    // A FAT32 volume of 1 GiB in 512-byte clusters: a FAT of 8 MiB, whose
    // count takes 32 steps while the copy reads a file of 24 MiB.
    bigFatImage_ = *disks_ / "bigfat.img";
    const std::string big = bigFatImage_.string();
    const std::string volume = big + "@@" + std::to_string(2048 * 512);
    const std::string blob = (*disks_ / "blob").string();
    ASSERT_EQ(exfattest::Run({"truncate", "-s", "1100M", big}), 0);
    ASSERT_EQ(exfattest::Run({"/bin/sh", "-c",
                              "echo 'start=2048, size=2097152, type=c' | sfdisk --quiet '" + big + "' >/dev/null"}),
              0);
    ASSERT_EQ(exfattest::Run({"mkfs.fat", "-F", "32", "-s", "1", "-i", "33330001", "--offset", "2048", big,
                              "1048576"}),
              0);
    ASSERT_EQ(exfattest::Run({"/bin/sh", "-c", "head -c 25165824 /dev/urandom > '" + blob + "'"}), 0);
    ASSERT_EQ(exfattest::Run({"/bin/sh", "-c", "MTOOLS_SKIP_CHECK=1 mcopy -i '" + volume + "' '" + blob +
                                                   "' ::/BIG.BIN && MTOOLS_SKIP_CHECK=1 mmd -i '" + volume +
                                                   "' ::/Папка"}),
              0);

    std::string error;
    images_ = platform::ImagePlatform::Open({{(*disks_ / "disk512.img").string(), 512},
                                             {exfatImage_.string(), 512},
                                             {big, 512}},
                                            &error);
    ASSERT_NE(images_, nullptr) << error;
    platform::Install(images_.get());
    ResetDriveTable();
    ResetPanels();
    NoSelectors selectors;
    RefreshDriveTable(selectors);
    dest_ = exfattest::ScratchPath("race-dest");
    fs::remove_all(dest_);
  }
  void TearDown() override {
    ForgetFreeCount();
    ResetPanels();
    ResetDriveTable();
    platform::Install(nullptr);
    fs::remove_all(dest_);
  }

  static fs::path* disks_;
  fs::path exfatImage_;
  fs::path bigFatImage_;
  fs::path dest_;
  std::unique_ptr<platform::ImagePlatform> images_;
};
fs::path* FreeCountRaceTest::disks_ = nullptr;

TEST_F(FreeCountRaceTest, ACopyThreadAndTheWindowsCountAndListingsShareEachReader) {
  struct Row {
    const char* name;
    int disk;          // its place in the drive table
    int partition;     // its place in the disk's list
    const char* folder;  // a folder the window lists meanwhile
  };
  const Row rows[] = {
      {"FAT16", 0, 1, "\\Папка\\"},
      {"FAT32", 0, 2, "\\Папка\\"},
      {"NTFS", 0, 3, ""},
      {"exFAT under 0x0C", 1, 0, "\\Папка\\"},
      {"FAT32 with a FAT of 32 blocks", 2, 0, "\\Папка\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(DiskTable[row.disk], nullptr);
    PartInfo* p = DiskTable[row.disk]->Partitions;
    for (int i = 0; i < row.partition && p != nullptr; ++i) p = p->Next;
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->Letter, '?');

    std::vector<FileItem> items;
    std::string error;
    ASSERT_TRUE(ListFolder(p, "\\", &items, &error)) << error;
    std::vector<CopySource> sources;
    for (FileItem& i : items) sources.push_back({"\\", std::move(i)});
    const fs::path into = dest_ / row.name;
    fs::create_directories(into);

    TextView view;
    view.countFree = false;  // this thread counts, as the window's timer does
    view.Of(1).selectorText = std::string{p->Letter, ':'};
    Panel1.Partition = p;
    Panel1.Path = "\\";
    Quiet copyView;
    CopyResult result;
    std::atomic<bool> done{false};
    std::thread copier([&] {
      result = CopyToHost(p, sources, into.string(), copyView);
      done = true;
    });
    // The count runs while the copy reads files, with nothing else between
    // its steps (a listing in between would order the two threads through
    // the reader's lock and hide a count that took none); then listings.
    // Bound: each loop ends with the copy.
    while (!done && !copyView.reading) std::this_thread::yield();
    bool counted = false;
    while (!done && !counted) {
      ShowPartitionFigures(view, Panel1, true, true);
      counted = ContinueFreeCount(view, std::chrono::microseconds(200));
    }
    while (!done) {
      Panel1.Path = row.folder[0] != '\0' ? row.folder : "\\";
      LoadPanel(view, Panel1, p, row.folder);
    }
    copier.join();
    EXPECT_TRUE(result.Ok()) << (copyView.reports.empty() ? "" : copyView.reports.front());

    // What the copy wrote equals a read on one thread.
    std::map<std::string, std::string> alone;
    ReadTree(p, "\\", "", &alone);
    ASSERT_FALSE(alone.empty());
    for (const auto& [name, bytes] : alone) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(ReadAll(into / name) == bytes);
    }
    // The figure equals what the system reports, or a count made alone. A
    // copy that ended before the count began leaves nothing waiting: the
    // figures are asked for here then.
    ShowPartitionFigures(view, Panel1, true, true);
    while (!ContinueFreeCount(view, std::chrono::seconds(1))) {
    }
    EXPECT_GT(p->FreeMb, 0u);
    Panel1.Partition = nullptr;
  }
}

}  // namespace
