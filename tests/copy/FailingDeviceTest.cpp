// Read errors of a real device: disk512.img served through the failing disk
// (a FUSE file system whose chosen byte ranges fail with EIO, through the
// kernel), opened as the program opens any image. A directory that cannot be
// read in part lists the rest; a tree copy copies every other
// file and reports the one it could not read, leaving nothing of it; the
// viewer shows a file up to the failing range, and says so; the free count
// over a failing sector of the FAT takes it from the second FAT. Skipped
// where FUSE is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "manager/Backend.h"
#include "manager/CommandLine.h"
#include "panels/Copy.h"
#include "panels/FileViewer.h"
#include "panels/FreeCount.h"
#include "panels/Navigation.h"
#include "panels/Panel.h"
#include "panels/Refresh.h"
#include "panels/TextView.h"
#include "panels/ViewedFile.h"
#include "platform/Platform.h"
#include "readers/Readers.h"
#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ByteRange;

const fs::path kDisks = QM_COPY_DISKS;
constexpr std::uint64_t kD = 10240 * 512;  // D: (FAT16, 2 KiB clusters)
constexpr std::uint64_t kDBytes = 65536 * 512;
constexpr std::uint64_t kE = 75776 * 512;  // E: (FAT32, 512-byte clusters)

std::string ReadRange(const fs::path& p, std::uint64_t at, std::size_t n) {
  std::string s(n, '\0');
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A file of a FAT volume of the image by mtype.
std::string Mtype(std::uint64_t volume, const std::string& path) {
  testsupport::ChildOptions o;
  o.env = {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"};
  o.seconds = 60;
  testsupport::ChildResult r =
      testsupport::RunProgram({"mtype", "-i", (kDisks / "disk512.img").string() + "@@" + std::to_string(volume), path}, o);
  return r.Ok() ? r.out : std::string();
}

// Where bytes lie in D:, as an offset in the image; npos when not there.
std::uint64_t InD(const std::string& bytes) {
  static const std::string d = ReadRange(kDisks / "disk512.img", kD, kDBytes);
  const std::size_t at = d.find(bytes);
  return at == std::string::npos ? std::string::npos : kD + at;
}

class Selectors final : public DriveSelectors {
 public:
  explicit Selectors(TextView& v) : view(v) {}
  void ClearEntries(int s) override { view.Of(s).entries.clear(); }
  void AppendEntry(int s, const std::string& text) override { view.Of(s).entries.push_back(text); }
  void SetPanelPartition(int panel, PartInfo* p) override { (panel == 1 ? Panel1 : Panel2).Partition = p; }
  TextView& view;
};

// The entries' own names (a short name with its extension).
std::vector<std::string> Names(const FileItem* items) {
  std::vector<std::string> out;
  for (const FileItem* p = items; p != nullptr; p = p->Next) out.push_back(p->RealName.empty() ? p->Name : p->RealName);
  return out;
}

// The machine over the failing disk: the image backend installed, the drive
// table built, both panels shown; the boxes caught.
class FailingDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(kDisks / "SKIP")) GTEST_SKIP() << ReadAll(kDisks / "SKIP");
    ASSERT_TRUE(fs::exists(kDisks / "offsets.txt")) << "the copy disks were not made";
    std::string pattern = (fs::temp_directory_path() / "qm-failing-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    platform::SetMessageSink(nullptr);
    ForgetFreeCount();
    ResetPanels();
    ResetDriveTable();
    if (backend_) platform::Install(nullptr);
    backend_.reset();
    mount_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // Serves disk512.img with ranges failing and opens it; false to skip.
  bool Serve(const std::vector<ByteRange>& ranges) {
    std::string why;
    mount_ = testsupport::FailingMount::Start(QM_FAILING_DISK, (kDisks / "disk512.img").string(), scratch_.string(),
                                              ranges, &why);
    if (!mount_) {
      skip_ = why;
      return false;
    }
    Options options;
    options.images.push_back({mount_->Disk(), 512});
    std::string error;
    backend_ = MakeBackend(options, &error);
    EXPECT_NE(backend_, nullptr) << error;
    if (!backend_) return false;
    platform::Install(backend_.get());
    platform::SetMessageSink([this](const std::string&, const std::string& text) { boxes_.push_back(text); });
    Selectors selectors(view_);
    RefreshDriveTable(selectors);
    return true;
  }
  void Click(Panel& panel, const std::string& name) {
    const std::vector<std::string> names = Names(panel.Items);
    auto it = std::find(names.begin(), names.end(), name);
    ASSERT_NE(it, names.end()) << name << " among " << testing::PrintToString(names) << " of "
                               << testing::PrintToString(view_.Of(1).entries);
    view_.Of(&panel == &Panel1 ? 1 : 2).currentLine = static_cast<int>(it - names.begin());
  }
  void Pick(int panel, const std::string& letter) {
    view_.Of(panel).selectorText = letter;
    DriveChange(view_, panel == 1 ? Panel1 : Panel2);
  }
  std::size_t ReadBoxes() const {
    return static_cast<std::size_t>(std::count_if(boxes_.begin(), boxes_.end(), [](const std::string& b) {
      return b.rfind("# Error at ReadFile: ", 0) == 0;
    }));
  }

  fs::path scratch_;
  std::string skip_;
  std::unique_ptr<testsupport::FailingMount> mount_;
  std::unique_ptr<platform::Platform> backend_;
  std::vector<std::string> boxes_;
  TextView view_;
};

#define SERVE_OR_SKIP(ranges)            \
  do {                                   \
    if (!Serve(ranges)) {                \
      if (!skip_.empty()) GTEST_SKIP() << skip_; \
      return;                            \
    }                                    \
  } while (0)

// A folder with a bad sector lists the entries of its other sectors (here
// none: D:\deep keeps all of its entries in that one) and names the bad
// range beside them, with no box; the next folder lists as always.
TEST_F(FailingDeviceTest, AFolderWithABadSectorListsTheRestAndNamesTheDamage) {
  // The sector of D:\deep that holds its entry "MIXEDC~1TXT".
  const std::uint64_t entry = InD("MIXEDC~1TXT");
  ASSERT_NE(entry, std::string::npos);
  SERVE_OR_SKIP((std::vector<ByteRange>{{entry / 512 * 512, 512}}));
  FormShow(view_);
  Pick(1, "D:");
  ASSERT_EQ(Panel1.Path, "\\");
  boxes_.clear();
  ListResult deep = ReaderOf(Panel1.Partition)->List("\\deep\\");
  EXPECT_TRUE(deep.Ok()) << deep.error;
  EXPECT_EQ(deep.items, nullptr);
  EXPECT_NE(deep.damage.find("(512 bytes) cannot be read: Input/output error"), std::string::npos) << deep.damage;
  EXPECT_TRUE(boxes_.empty());
  Click(Panel1, "Папка");
  ListDoubleClick(view_, Panel1);
  EXPECT_EQ(Panel1.Path, "\\Папка\\");
  const std::vector<std::string> inside = Names(Panel1.Items);
  EXPECT_NE(std::find(inside.begin(), inside.end(), "Отчёт за квартал.txt"), inside.end());
  EXPECT_TRUE(boxes_.empty());
}

// A device that answers late is waited for: no box, the folder lists.
TEST_F(FailingDeviceTest, AReadThatStallsIsWaitedFor) {
  const std::uint64_t entry = InD("MIXEDC~1TXT");
  ASSERT_NE(entry, std::string::npos);
  SERVE_OR_SKIP((std::vector<ByteRange>{{entry / 512 * 512, 512, 300}}));
  FormShow(view_);
  Pick(1, "D:");
  Click(Panel1, "deep");
  ListDoubleClick(view_, Panel1);
  EXPECT_NE(Panel1.Path, "\\");  // entered, whatever case the listing gives the short name
  const std::vector<std::string> inside = Names(Panel1.Items);
  EXPECT_NE(std::find(inside.begin(), inside.end(), "MixedCase.Txt"), inside.end());
  EXPECT_TRUE(boxes_.empty());
}

// A recorder of the copy's messages.
class Recorder final : public CopyView {
 public:
  void Progress(const CopyProgress&) override {}
  Answer AskOverwrite(const std::string&) override { return Answer::kSkip; }
  void Report(const std::string& message) override { reports.push_back(message); }
  bool Cancelled() override { return false; }
  std::vector<std::string> reports;
};

TEST_F(FailingDeviceTest, ATreeCopyCopiesEveryOtherFileAndReportsTheOneThatFails) {
  const std::string report = Mtype(kD, "::/Папка/Отчёт за квартал.txt");
  ASSERT_EQ(report.size(), 3000u);
  const std::uint64_t at = InD(report);
  ASSERT_NE(at, std::string::npos);
  // The file's second cluster fails.
  SERVE_OR_SKIP((std::vector<ByteRange>{{at + 2048, 512}}));
  FormShow(view_);
  Pick(1, "D:");
  std::vector<FileItem> items;
  std::string error;
  ASSERT_TRUE(ListFolder(Panel1.Partition, "\\", &items, &error)) << error;
  std::vector<CopySource> sources;
  for (FileItem& i : items) sources.push_back({"\\", i});
  const fs::path dest = scratch_ / "dest";
  fs::create_directories(dest);
  Recorder view;
  boxes_.clear();
  CopyResult r = CopyToHost(Panel1.Partition, sources, dest.string(), view);
  EXPECT_EQ(r.failed, 1u);
  ASSERT_EQ(view.reports.size(), 1u);
  // The bytes before the failing range are good as far as the device's reads
  // tell: a move inside the kernel gets the whole pages before it (2,048
  // bytes of the file here), a read of the whole file none.
  const std::string head = "D:\\Папка\\Отчёт за квартал.txt: read error after ";
  EXPECT_TRUE(view.reports[0].rfind(head + "2048 of 3000 bytes: ", 0) == 0 ||
              view.reports[0].rfind(head + "0 of 3000 bytes: ", 0) == 0)
      << view.reports[0];
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(fs::exists(dest / "Папка" / "Отчёт за квартал.txt"));
  // Every other file as mtype reads it.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    const std::string name = fs::relative(e.path(), dest).string();
    EXPECT_EQ(name.find(".quillmoor-"), std::string::npos) << name;
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_TRUE(ReadAll(e.path()) == Mtype(kD, "::/" + name)) << name;
  }
  EXPECT_EQ(files, r.copied);
  EXPECT_GE(files, 12u);
}

// The viewer's page and status, in memory.
class RecordingView final : public ViewerView {
 public:
  void SetLines(std::vector<std::string> l) override { lines = std::move(l); }
  void SetScroll(int, int, int) override {}
  void SetStatus(const std::string& text) override { status = text; }
  void SetModeCaption(const std::string&) override {}
  std::vector<std::string> lines;
  std::string status;
};

TEST_F(FailingDeviceTest, TheViewerShowsTheGoodPartAndWhyItEnds) {
  const std::string big = Mtype(kD, "::/BIG.BIN");
  ASSERT_EQ(big.size(), 20u << 20);
  const std::uint64_t at = InD(big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(ReadRange(kDisks / "disk512.img", at, 200000), big.substr(0, 200000));
  // Bytes 100,000 .. 100,511 of the file fail: the block of the viewer that holds them ends it.
  SERVE_OR_SKIP((std::vector<ByteRange>{{at + 100000, 512}}));
  FormShow(view_);
  Pick(1, "D:");
  Click(Panel1, "BIG.BIN");
  const FileItem* item = PanelItemAt(Panel1, view_.Of(1).currentLine);
  ASSERT_NE(item, nullptr);
  std::string name, error;
  std::unique_ptr<FileBytes> bytes = OpenViewedFile(Panel1.Partition, "\\", *item, &name, &error);
  ASSERT_NE(bytes, nullptr) << error;
  RecordingView view;
  FileViewer viewer(view, std::move(bytes));
  viewer.SetPage(4, 80);
  viewer.SetMode(ViewMode::kHex);
  viewer.ScrollTo(99000);
  const std::uint64_t end = 100000 / kViewerBlockBytes * kViewerBlockBytes;
  EXPECT_EQ(viewer.ShownEnd(), end);
  EXPECT_NE(view.status.find("до байта " + std::to_string(end) + " (ошибка чтения)"), std::string::npos)
      << view.status;
  ASSERT_FALSE(view.lines.empty());
  // The last line shown is the good part's last, with the image's bytes.
  char offset[16];
  std::snprintf(offset, sizeof offset, "%08llX", static_cast<unsigned long long>(end - 16));
  EXPECT_EQ(view.lines.back().substr(0, 8), offset);
}

// A bad sector of FAT #1 is read from FAT #2: the figures are shown, and the
// stand-in is told once, in one box beside the next listing of the drive
// after the free count met it.
TEST_F(FailingDeviceTest, TheFreeCountOverAFailingFatSectorTakesItFromTheSecondFat) {
  // E:'s first FAT, from its boot sector: its third block of 256 KiB fails.
  const std::string boot = ReadRange(kDisks / "disk512.img", kE, 512);
  ASSERT_EQ(boot.size(), 512u);
  const auto u16 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(boot[i]) | static_cast<std::uint8_t>(boot[i + 1]) << 8);
  };
  const std::uint64_t fat = kE + std::uint64_t{u16(14)} * 512;
  const std::uint64_t fatBytes = (u16(36) | std::uint64_t{u16(38)} << 16) * 512;
  ASSERT_GT(fatBytes, 2u * 256 * 1024);
  SERVE_OR_SKIP((std::vector<ByteRange>{{fat + 2 * 256 * 1024 + 4096, 512}}));
  FormShow(view_);
  boxes_.clear();
  Pick(1, "E:");
  EXPECT_EQ(Panel1.Path, "\\");
  EXPECT_FALSE(view_.Of(1).lines.empty());
  EXPECT_NE(view_.characteristics[3], "Label14");
  Pick(1, "D:");
  Pick(1, "E:");
  ASSERT_EQ(boxes_.size(), 1u) << testing::PrintToString(boxes_);
  EXPECT_NE(boxes_[0].find("FAT #2 stands in"), std::string::npos) << boxes_[0];
  Pick(1, "D:");
  Pick(1, "E:");
  EXPECT_EQ(boxes_.size(), 1u) << testing::PrintToString(boxes_);
}

}  // namespace
