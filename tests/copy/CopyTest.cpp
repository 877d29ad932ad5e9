// The copy over FAT volumes laid out byte by byte: damage fails cleanly with
// its message and leaves nothing behind, hostile names create nothing outside
// the destination, existing files are replaced only when the view says so,
// and a cancel removes the partial file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panels/Copy.h"
#include "tests/fat/FatFixture.h"

#include "tests/support/DriveRange.h"

namespace {

namespace fs = std::filesystem;
using fattest::Concat;
using fattest::Entries;
using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using fattest::LongName;
using fattest::Short;

// Bytes in a cluster of the volume Fat16() lays out: 4 sectors of 512. The sizes and the byte
// counts in the expected messages rest on it, so it must change together with sectorsPerCluster; 3
// * kCluster is the 6144 seen there.
constexpr std::uint32_t kCluster = 2048;

Layout Fat16() {
  Layout l;
  l.fs = Fs::kFat16;
  l.sectorsPerCluster = 4;
  // 32 sectors of 512 bytes hold 8192 two-byte entries, enough for the highest cluster used here,
  // 1209 in the cancel test.
  l.sectorsPerFat = 32;
  return l;
}

struct Part : PartInfo {
  explicit Part(char letter) {
    Letter = letter;
    Type = 6;
    Range = testsupport::DriveRange(letter);  // the fake's drive of that letter
  }
};

// What the view saw, and its answers.
class Recorder final : public CopyView {
 public:
  std::vector<std::string> reports;
  std::vector<std::string> asked;
  // The same answer is given to every question of a run; asked shows how many there were.
  Answer answer = Answer::kSkip;
  std::function<bool(const CopyProgress&)> cancelWhen;  // set: cancels once it holds
  CopyProgress last;
  bool cancel = false;

  std::function<void(const CopyProgress&)> watch;  // set: sees every progress
  // The watcher runs first, so it sees the disk as it is at this progress, before a cancel can be
  // raised by it.
  void Progress(const CopyProgress& p) override {
    if (watch) watch(p);
    last = p;
    // Cancel only ever goes from false to true here: once the condition has held, Cancelled()
    // keeps saying so even if a later progress no longer meets it.
    if (cancelWhen && cancelWhen(p)) cancel = true;
  }
  Answer AskOverwrite(const std::string& destination) override {
    asked.push_back(destination);
    return answer;
  }
  void Report(const std::string& message) override { reports.push_back(message); }
  bool Cancelled() override { return cancel; }
};

// A destination folder inside an outer one, so that a name that escaped it
// would be seen beside it.
class CopyTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    // What an earlier process with the same id may have left is removed before the folders are
    // made.
    outer_ = fs::temp_directory_path() / ("qm-copytest-" + std::to_string(::getpid()));
    fs::remove_all(outer_);
    dest_ = outer_ / "dest";
    fs::create_directories(dest_);
  }
  void TearDown() override {
    // Nothing beside the destination, ever.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(outer_)) beside.push_back(e.path().filename().string());
    // The comparison is exact, so it also fails when dest itself is gone: a test that removes
    // dest_ has to make it again.
    EXPECT_EQ(beside, std::vector<std::string>{"dest"});
    fs::remove_all(outer_);
  }

  // The root's entries of the image copied into dest_.
  CopyResult CopyRoot(const Image& image, Recorder& view, CopyOptions options = {}) {
    session_.fake.drives['E'] = image.Drive();
    if (deviceLength_) session_.fake.drives['E'].medium.length = *deviceLength_;
    part_ = std::make_unique<Part>('E');
    std::vector<FileItem> items;
    std::string error;
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns a result. After a failed listing the copy still runs, with whatever
    // items there are.
    EXPECT_TRUE(ListFolder(part_.get(), "\\", &items, &error)) << error;
    std::vector<CopySource> sources;
    for (FileItem& i : items) sources.push_back({"\\", i});
    return CopyToHost(part_.get(), sources, dest_.string(), view, options);
  }

  // Every path below dest_, relative, in order.
  std::vector<std::string> Made() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) out.push_back(fs::relative(e.path(), dest_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file is there.
  std::string Read(const std::string& rel) const {
    std::ifstream in(dest_ / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  platform::FakeSession session_;
  std::optional<std::uint64_t> deviceLength_;  // set: the device is this long, whatever the image holds
  std::unique_ptr<Part> part_;
  fs::path outer_, dest_;
};

// A file of the given clusters, each filled with its own letter.
void File(Image& image, const std::vector<std::uint32_t>& clusters, char first = 'a') {
  for (std::size_t i = 0; i < clusters.size(); ++i)
    image.FillCluster(clusters[i], static_cast<std::uint8_t>(first + i));
  image.Chain(clusters);
}

TEST_F(CopyTest, DamageFailsWithItsMessageAndLeavesNothing) {
  const struct {
    const char* name;
    std::function<void(Image&)> make;  // GOOD.TXT is always there as well
    std::string message;
  } cases[] = {
      {"a chain shorter than the size",
       [](Image& i) {
         // One cluster is chained while the entry claims three, so 2048 of 6144 bytes can be had.
         File(i, {10});
         i.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("BAD     BIN", 0x20, 10, 3 * kCluster)});
       },
       "E:\\BAD.BIN: the cluster chain ends after 2048 of 6144 bytes"},
      {"a chain into a loop",
       [](Image& i) {
         // Clusters 10 and 11 point at each other. Both are read once, 4096 bytes, and the third
         // step would come back to 10.
         i.SetEntry(10, 11);
         i.SetEntry(11, 10);
         i.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("BAD     BIN", 0x20, 10, 3 * kCluster)});
       },
       "E:\\BAD.BIN: the cluster chain runs into a loop after 4096 of 6144 bytes"},
      {"a size of 4 GiB on a small volume",
       [](Image& i) {
         File(i, {10, 11});
         i.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("BAD     BIN", 0x20, 10, 0xFFFFFFFFu)});
       },
       "E:\\BAD.BIN: the cluster chain ends after 4096 of 4294967295 bytes"},
      {"a folder that contains itself",
       [](Image& i) {
         // The outer BAD is entered at cluster 20; the BAD inside it names cluster 20 again, so
         // the message carries the path of the inner one.
         i.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("BAD", 0x10, 20)});
         i.WriteCluster(20, {Short(".", 0x10, 20), Short("..", 0x10, 0), Short("BAD", 0x10, 20)});
         i.Chain({20});
       },
       "E:\\BAD\\BAD: skipped, the folder contains itself"},
      {"a folder whose entry points at the root",
       [](Image& i) { i.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("BAD", 0x10, 0)}); },
       "E:\\BAD: skipped, the folder contains itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, so that the damage of one does not reach the next. Cluster 5
    // belongs to GOOD.TXT and no case touches it.
    Image image(Fat16());
    File(image, {5});
    c.make(image);
    Recorder view;
    CopyResult r = CopyRoot(image, view);
    // A skipped folder counts as failed, just like a broken file.
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.copied, 1u);
    EXPECT_EQ(view.reports, std::vector<std::string>{c.message});
    std::vector<std::string> made = Made();
    // Only the bare "BAD" is taken out; a leftover "BAD.BIN" or "BAD/BAD" would stay in the list
    // and fail the check below.
    made.erase(std::remove(made.begin(), made.end(), "BAD"), made.end());  // the folder itself is made
    EXPECT_EQ(made, std::vector<std::string>{"GOOD.TXT"});
    EXPECT_EQ(Read("GOOD.TXT"), std::string(100, 'a'));
    fs::remove_all(dest_);
    fs::create_directories(dest_);
  }
}

TEST_F(CopyTest, HostileNamesStayInsideTheDestination) {
  Image image(Fat16());
  File(image, {5});
  std::u16string longest(255, u'ж');
  // All the files share cluster 5, since only names matter here; the sizes 3 and 4 tell the two
  // SAME.TXT apart. The literal with \x01\x1f is split before the d because a hex escape would
  // otherwise take the d as a further digit.
  Entries root = Concat({
      LongName(u"..", Short("DOTDOT  TXT", 0x20, 5, 3)),
      LongName(u".", Short("DOT     TXT", 0x20, 5, 3)),
      LongName(u"../x", Short("UPX     TXT", 0x20, 5, 3)),
      LongName(u"a/b", Short("AB      TXT", 0x20, 5, 3)),
      LongName(u"c\x01\x1f" u"d", Short("CD      TXT", 0x20, 5, 3)),
      LongName(longest, Short("LONG    TXT", 0x20, 5, 3)),
      {Short("SAME    TXT", 0x20, 5, 3), Short("SAME    TXT", 0x20, 5, 4)},
      LongName(u"..", Short("UP", 0x10, 0)),  // a folder named ".." at the root: not followed
  });
  image.WriteRoot(root);
  Recorder view;
  CopyResult r = CopyRoot(image, view);
  EXPECT_EQ(r.failed, 0u);
  // Six files with long names and the two SAME.TXT. The folder named ".." adds nothing to the
  // copied, failed or renamed counts, nor to the reports.
  EXPECT_EQ(r.copied, 8u);
  // The 255 letters take 510 bytes: cut to the 127 whole letters of 255 bytes.
  std::string cut;
  for (int i = 0; i < 127; ++i) cut += "ж";
  std::vector<std::string> expected = {"_", ".._x", "__", "a_b", "c__d", "SAME.TXT", "SAME~2.TXT", cut};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Made(), expected);
  // Four bytes, so the second entry got the new name and the first, of three bytes, kept its own.
  EXPECT_EQ(Read("SAME~2.TXT"), "aaaa");
  // Every file but the first SAME.TXT is renamed, and each rename makes one report.
  EXPECT_EQ(r.renamed, 7u);
  EXPECT_EQ(view.reports.size(), 7u);
  EXPECT_NE(std::find(view.reports.begin(), view.reports.end(), "E:\\a/b: copied as \"a_b\""), view.reports.end());
}

TEST_F(CopyTest, AnExistingFileIsReplacedOnlyWhenTheViewSaysSo) {
  Image image(Fat16());
  File(image, {5});
  image.WriteRoot({Short("A       TXT", 0x20, 5, 10)});
  std::ofstream(dest_ / "A.TXT") << "old";
  const struct {
    const char* name;
    CopyView::Answer answer;
    bool overwrite;
    std::string content;
    bool cancelled;
    std::size_t asked;
  } cases[] = {
      {"skip", CopyView::Answer::kSkip, false, "old", false, 1},
      {"cancel", CopyView::Answer::kCancel, false, "old", true, 1},
      {"overwrite", CopyView::Answer::kOverwrite, false, std::string(10, 'a'), false, 1},
      {"--overwrite asks nothing", CopyView::Answer::kSkip, true, std::string(10, 'a'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content is put back for each case, as the overwrite case replaces it.
    std::ofstream(dest_ / "A.TXT", std::ios::trunc) << "old";
    Recorder view;
    view.answer = c.answer;
    CopyOptions options;
    // In the last case the view would answer skip, so new content with no question asked shows
    // that the option decides alone.
    options.overwrite = c.overwrite;
    CopyResult r = CopyRoot(image, view, options);
    EXPECT_EQ(view.asked.size(), c.asked);
    if (c.asked == 1) {
      EXPECT_EQ(view.asked[0], dest_.string() + "/A.TXT");
    }
    EXPECT_EQ(r.cancelled, c.cancelled);
    EXPECT_EQ(Read("A.TXT"), c.content);
    // No second file may remain either, whether the copy was skipped, cancelled or done.
    EXPECT_EQ(Made(), std::vector<std::string>{"A.TXT"});
  }
}

TEST_F(CopyTest, CancelMidFileRemovesThePartialFile) {
  Image image(Fat16());
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = 10; c < 10 + 1200; ++c) chain.push_back(c);  // 2.3 MiB: three pieces
  image.Chain(chain);
  image.WriteRoot({Short("FIRST   TXT", 0x20, 5, 10), Short("BIG     BIN", 0x20, 10, 1200 * kCluster)});
  File(image, {5});
  Recorder view;
  // The path keeps FIRST.TXT from setting it off. The limit is well short of the 2457600 bytes of
  // BIG.BIN, so the cancel comes while the file is partly written.
  view.cancelWhen = [](const CopyProgress& p) { return p.current == "E:\\BIG.BIN" && p.bytesDone > 1000000; };
  CopyResult r = CopyRoot(image, view);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.copied, 1u);
  EXPECT_EQ(Made(), std::vector<std::string>{"FIRST.TXT"});
  // The totals still cover both files after the cancel; they are not cut down to what was copied.
  EXPECT_EQ(view.last.filesTotal, 2u);
  EXPECT_EQ(view.last.bytesTotal, 10u + 1200 * kCluster);
}

TEST_F(CopyTest, TimesAndFoldersFollowTheEntries) {
  Image image(Fat16());
  File(image, {5});
  fattest::Entry e = Short("A       TXT", 0x20, 5, 7);
  // 2020-02-29 13:14:16, as the entry keeps it: date at 24, time at 22.
  const std::uint16_t date = (2020 - 1980) << 9 | 2 << 5 | 29, time = 13 << 11 | 14 << 5 | 8;
  // Both fields are little-endian, low byte first: 0x5D then 0x50, 0xC8 then 0x69.
  e[24] = date & 0xFF;
  e[25] = date >> 8;
  e[22] = time & 0xFF;
  e[23] = time >> 8;
  image.WriteRoot({Short("DIR", 0x10, 20)});
  image.WriteCluster(20, {Short(".", 0x10, 20), Short("..", 0x10, 0), e});
  image.Chain({20});
  Recorder view;
  CopyResult r = CopyRoot(image, view);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(Made(), (std::vector<std::string>{"DIR", "DIR/A.TXT"}));
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "DIR/A.TXT").c_str(), &st), 0);
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0. The entry holds local time without a zone,
  // so mktime converts it, and -1 lets it find out whether summer time applies.
  tm.tm_year = 120;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 13;
  tm.tm_min = 14;
  tm.tm_sec = 16;
  tm.tm_isdst = -1;
  EXPECT_EQ(st.st_mtim.tv_sec, std::mktime(&tm));
}

// An image cut short inside a file: the device (the partition) is longer
// than the image. The file fails with its good bytes, nothing of it is left,
// and the files before the cut are copied.
TEST_F(CopyTest, ATruncatedImageFailsTheFileItCuts) {
  Image image(Fat16());
  File(image, {5});
  File(image, {10, 11, 12}, 'k');
  image.WriteRoot({Short("GOOD    TXT", 0x20, 5, 100), Short("CUT     BIN", 0x20, 10, 3 * kCluster)});
  deviceLength_ = image.Offset(image.TotalSectors());
  // The cut falls 1000 bytes into the file's second cluster: 2048 + 1000 gives the 3048 good bytes
  // of the message. The tables, the root and cluster 5 lie before it, so GOOD.TXT stays readable.
  image.Truncate(image.Offset(image.ClusterSector(11)) + 1000);
  Recorder view;
  CopyResult r = CopyRoot(image, view);
  EXPECT_EQ(r.copied, 1u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(view.reports, std::vector<std::string>{"E:\\CUT.BIN: read error after 3048 of 6144 bytes: the disk ends "
                                                   "before the file (a truncated image)"});
  EXPECT_EQ(Made(), std::vector<std::string>{"GOOD.TXT"});
  EXPECT_EQ(Read("GOOD.TXT"), std::string(100, 'a'));
}

// The tree is read whole before anything is written: the first progress
// already holds the totals of the whole copy, and they never change.
TEST_F(CopyTest, TheTotalsAreKnownBeforeTheFirstFileIsWritten) {
  Image image(Fat16());
  File(image, {5});
  // B.BIN has 3000 bytes, more than one cluster of 2048, so it needs two.
  File(image, {6, 7}, 'p');
  image.WriteRoot({Short("A       TXT", 0x20, 5, 100), Short("SUB", 0x10, 20)});
  image.WriteCluster(20, {Short(".", 0x10, 20), Short("..", 0x10, 0), Short("B       BIN", 0x20, 6, 3000),
                          Short("INNER", 0x10, 21)});
  image.WriteCluster(21, {Short(".", 0x10, 21), Short("..", 0x10, 20), Short("C       TXT", 0x20, 5, 7)});
  image.Chain({20});
  image.Chain({21});
  Recorder view;
  std::vector<CopyProgress> seen;
  std::vector<std::size_t> made;
  view.watch = [&](const CopyProgress& p) {
    seen.push_back(p);
    // Counts what exists in the destination at each progress. Made() lists folders too, so a first
    // count of 0 means that not even SUB had been created.
    made.push_back(Made().size());
  };
  CopyResult r = CopyRoot(image, view);
  EXPECT_TRUE(r.Ok());
  // Has to stop the test here, as front() and back() on an empty vector are undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(made.front(), 0u);
  EXPECT_EQ(seen.front().filesTotal, 3u);
  // 100 + 3000 + 7 bytes from three levels of the tree; the two folders are not counted as files.
  EXPECT_EQ(seen.front().bytesTotal, 3107u);
  EXPECT_EQ(seen.front().filesDone, 0u);
  for (const CopyProgress& p : seen) {
    EXPECT_EQ(p.filesTotal, 3u);
    EXPECT_EQ(p.bytesTotal, 3107u);
  }
  // The last progress must reach the totals, not stop one step before them.
  EXPECT_EQ(seen.back().filesDone, 3u);
  EXPECT_EQ(seen.back().bytesDone, 3107u);
}

}  // namespace
