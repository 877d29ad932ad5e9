// Deleted files on images made by mkfs.fat and mtools whose clusters a later
// file took before it went too: which of them the reader still calls exact,
// and which entry each note names; long names whose alias does not begin
// with the name's first letter; and every deleted entry reached by the name
// it is listed with, through the reader and through quillmoor --cat.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "fat/FatVolumeReader.h"
#include "platform/CodePage.h"
#include "platform/FakePlatform.h"
#include "platform/SectorDevice.h"
#include "tests/fat/FatFixture.h"
#include "tests/support/Child.h"
#include "tests/support/SeededBytes.h"

namespace {

using testsupport::SeededBytes;
namespace fs = std::filesystem;

constexpr std::size_t kCluster = 512;  // mkfs.fat -s 1

class FatDeletedClaimsTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree"}) {
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    char tmpl[] = "/tmp/qm-fat-claims-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = (dir_ / "volume.img").string();
    Tool({"mkfs.fat", "-C", "-F", "16", "-s", "1", image_, "20480"});
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  testsupport::ChildResult Run(std::vector<std::string> argv) {
    argv[0] = testsupport::FindTool(argv[0]);
    testsupport::ChildOptions o;
    o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
    return testsupport::RunProgram(argv, o);
  }
  void Tool(const std::vector<std::string>& argv) {
    testsupport::ChildResult r = Run(argv);
    ASSERT_TRUE(r.Ok()) << argv[0] << ": " << r.err;
  }
  // Writes a file of the given bytes at path (below ::/), remembering them:
  // the truth its recovered bytes are held against after it is deleted.
  void Put(const std::string& path, std::size_t bytes) {
    const std::string content = SeededBytes(path, bytes);
    const fs::path staged = dir_ / ("stage" + std::to_string(stage_++));
    std::ofstream(staged, std::ios::binary) << content;
    Tool({"mcopy", "-i", image_, "-o", staged.string(), "::/" + path});
    truth_[path] = content;
  }
  void Mkdir(const std::string& path) { Tool({"mmd", "-i", image_, "::/" + path}); }
  void Del(const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {"mdel", "-i", image_};
    for (const std::string& p : paths) argv.push_back("::/" + p);
    Tool(argv);
  }

  std::unique_ptr<VolumeReader> Reader() {
    drive_.medium.source = platform::OpenReadOnlySource(image_.c_str());
    EXPECT_NE(drive_.medium.source, nullptr);
    return MakeFatReader(fattest::OpenDrive(session_, drive_));
  }

  fs::path dir_;
  std::string image_;
  std::map<std::string, std::string> truth_;
  int stage_ = 0;
  platform::FakeSession session_;
  platform::FakeDrive drive_;
};

ListOptions WithDeleted() {
  ListOptions o;
  o.deleted = true;
  return o;
}

// The deleted item of a listing with deleted entries named name.
const FileItem* DeletedNamed(const ListResult& listed, const std::string& name) {
  for (const FileItem* i = listed.items.get(); i != nullptr; i = i->Next)
    if (i->State != Recovery::kLive && i->Name == name) return i;
  return nullptr;
}

std::string ReadAll(FileContent& content) {
  std::string out(static_cast<std::size_t>(content.Size()), '\0');
  const ReadResult r = content.ReadAt(0, out.data(), out.size());
  EXPECT_FALSE(r.failed) << content.Error();
  out.resize(r.bytes);
  return out;
}

// One deleted file as a listing gives it, after the folders of the case were
// listed in their order.
struct Seen {
  std::string folder;  // "\" or "\NEW\"
  std::string name;    // as listed
  Recovery state;
  std::string noteNames;  // a path the StateNote names; empty: no note
};

struct ClaimCase {
  const char* name;
  std::function<void(FatDeletedClaimsTest&)> make;
  std::vector<Seen> expect;
};

TEST_F(FatDeletedClaimsTest, AClusterTwoDeletedEntriesClaimMakesBothAGuessNamingTheOther) {
  const ClaimCase cases[] = {
      {"a one-cluster file no other entry claims is exact",
       [](FatDeletedClaimsTest& f) {
         f.Put("Alpha one.bin", kCluster);
         f.Put("KEEP.BIN", kCluster);
         f.Del({"Alpha one.bin"});
       },
       {{"\\", "Alpha one.bin", Recovery::kExact, ""}}},
      // Beta's long name needs more slots than Alpha's left, so Alpha's
      // entry stays; Beta's data goes to the first free cluster, Alpha's.
      {"a later file over the cluster of an earlier one, both deleted",
       [](FatDeletedClaimsTest& f) {
         f.Put("Alpha one.bin", kCluster);
         f.Put("KEEP.BIN", kCluster);
         f.Del({"Alpha one.bin"});
         f.Put("Beta, whose name takes more slots.bin", kCluster);
         f.Del({"Beta, whose name takes more slots.bin"});
       },
       {{"\\", "Alpha one.bin", Recovery::kGuess, "\\Beta, whose name takes more slots.bin"},
        {"\\", "Beta, whose name takes more slots.bin", Recovery::kGuess, "\\Alpha one.bin"}}},
      {"a later file over the first cluster of a larger one",
       [](FatDeletedClaimsTest& f) {
         f.Put("Alpha three.bin", 3 * kCluster);
         f.Put("KEEP.BIN", kCluster);
         f.Del({"Alpha three.bin"});
         f.Put("Beta, whose name takes more slots.bin", kCluster);
         f.Del({"Beta, whose name takes more slots.bin"});
       },
       {{"\\", "Alpha three.bin", Recovery::kGuess, "\\Beta, whose name takes more slots.bin"},
        {"\\", "Beta, whose name takes more slots.bin", Recovery::kGuess, "\\Alpha three.bin"}}},
      // Single clusters go, a file of three fills their holes around the
      // ones that stay; those go, a second file of three fills theirs: both
      // files' rules take clusters of the other.
      {"an interleaved pair, both deleted",
       [](FatDeletedClaimsTest& f) {
         for (int i = 0; i < 6; ++i) f.Put("P" + std::to_string(i) + ".BIN", kCluster);
         f.Put("KEEP.BIN", kCluster);
         f.Del({"P0.BIN", "P2.BIN", "P4.BIN"});
         f.Put("Even file.bin", 3 * kCluster);
         f.Del({"P1.BIN", "P3.BIN", "P5.BIN"});
         f.Put("Odd file.bin", 3 * kCluster);
         f.Del({"Even file.bin", "Odd file.bin"});
       },
       {{"\\", "Even file.bin", Recovery::kGuess, "\\Odd file.bin"},
        {"\\", "Odd file.bin", Recovery::kGuess, "\\Even file.bin"}}},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.make(*this);
    std::unique_ptr<VolumeReader> reader = Reader();
    ASSERT_NE(reader, nullptr);
    for (const Seen& s : c.expect) {
      SCOPED_TRACE(s.folder + s.name);
      ListResult listed = reader->List(s.folder, WithDeleted());
      const FileItem* item = DeletedNamed(listed, s.name);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(RecoveryWord(item->State), RecoveryWord(s.state));
      if (s.noteNames.empty()) {
        EXPECT_EQ(item->StateNote, "");
      } else {
        EXPECT_NE(item->StateNote.find("claimed by the deleted entry " + s.noteNames + " too"), std::string::npos)
            << item->StateNote;
      }
      // The lookup the copy and --cat go through says the same.
      std::string directory, error;
      FileItem found;
      ASSERT_TRUE(reader->Find(s.folder + s.name, &directory, &found, &error, WithDeleted())) << error;
      EXPECT_EQ(RecoveryWord(found.State), RecoveryWord(s.state));
      EXPECT_EQ(found.StateNote, item->StateNote);
      // An exact file is the file as written.
      if (s.state != Recovery::kExact) continue;
      std::unique_ptr<FileContent> content = reader->Open(directory, found, &error);
      ASSERT_NE(content, nullptr) << error;
      const std::string path = (s.folder.size() > 1 ? s.folder.substr(1) : "") + s.name;
      std::string truthPath = path;
      for (char& ch : truthPath)
        if (ch == '\\') ch = '/';
      EXPECT_TRUE(ReadAll(*content) == truth_[truthPath]) << "differs from the file as written";
    }
  }
}

// Listed first, OLD's file has no one to share its cluster with yet; once
// NEW is listed the record knows, and OLD listed again, or looked up for a
// copy, says so.
TEST_F(FatDeletedClaimsTest, AFileListedExactEarlierIsAGuessOnceALaterListingMeetsTheClash) {
  Mkdir("OLD");
  Mkdir("NEW");
  Put("OLD/Alpha one.bin", kCluster);
  Put("KEEP.BIN", kCluster);
  Del({"OLD/Alpha one.bin"});
  Put("NEW/Beta one.bin", kCluster);
  Del({"NEW/Beta one.bin"});
  std::unique_ptr<VolumeReader> reader = Reader();
  ASSERT_NE(reader, nullptr);
  auto seen = [&](const std::string& folder, const std::string& name) {
    ListResult listed = reader->List(folder, WithDeleted());
    const FileItem* item = DeletedNamed(listed, name);
    EXPECT_NE(item, nullptr) << folder << name;
    return item == nullptr ? FileItem{} : *item;
  };
  FileItem first = seen("\\OLD\\", "Alpha one.bin");
  EXPECT_EQ(RecoveryWord(first.State), "exact");
  EXPECT_EQ(first.StateNote, "");
  FileItem beta = seen("\\NEW\\", "Beta one.bin");
  EXPECT_EQ(RecoveryWord(beta.State), "guess");
  EXPECT_EQ(beta.StateNote, "cluster " + std::to_string(beta.FirstCluster) +
                                " is claimed by the deleted entry \\OLD\\Alpha one.bin too");
  FileItem again = seen("\\OLD\\", "Alpha one.bin");
  EXPECT_EQ(RecoveryWord(again.State), "guess");
  EXPECT_EQ(again.StateNote, "cluster " + std::to_string(again.FirstCluster) +
                                 " is claimed by the deleted entry \\NEW\\Beta one.bin too");
  std::string directory, error;
  FileItem found;
  ASSERT_TRUE(reader->Find("\\OLD\\Alpha one.bin", &directory, &found, &error, WithDeleted())) << error;
  EXPECT_EQ(RecoveryWord(found.State), "guess");
}

// The note says which clusters: the one both rules take.
TEST_F(FatDeletedClaimsTest, TheNoteNamesTheSharedClusters) {
  Put("Alpha three.bin", 3 * kCluster);
  Put("KEEP.BIN", kCluster);
  Del({"Alpha three.bin"});
  Put("Beta, whose name takes more slots.bin", kCluster);
  Del({"Beta, whose name takes more slots.bin"});
  std::unique_ptr<VolumeReader> reader = Reader();
  ListResult listed = reader->List("\\", WithDeleted());
  const FileItem* alpha = DeletedNamed(listed, "Alpha three.bin");
  const FileItem* beta = DeletedNamed(listed, "Beta, whose name takes more slots.bin");
  ASSERT_NE(alpha, nullptr);
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(alpha->FirstCluster, beta->FirstCluster);
  EXPECT_EQ(beta->StateNote, "cluster " + std::to_string(beta->FirstCluster) +
                                 " is claimed by the deleted entry \\Alpha three.bin too");
  EXPECT_EQ(alpha->StateNote, "cluster " + std::to_string(alpha->FirstCluster) +
                                  " is claimed by the deleted entry \\Beta, whose name takes more slots.bin too");
}

// Long names whose alias does not begin with their first letter (the code
// page has no such letter, or another one): the checksum gives the byte.
// fls -d is the oracle for the names, mdir before the deletion for the short
// ones (mtools writes them in code page 850 here, which the reader is set to).
TEST_F(FatDeletedClaimsTest, LongNamesComeBackByTheChecksum) {
  const std::vector<std::string> names = {"élan vital.txt", "Отчёт 2024.txt", "Ärger und Freude.txt", "+plus.txt"};
  std::map<std::string, std::string> shortBefore;
  for (const std::string& n : names) Put(n, 100);
  Put("KEEP.BIN", 100);
  {
    testsupport::ChildResult r = Run({"mdir", "-i", image_, "-a", "::/"});
    ASSERT_TRUE(r.Ok()) << r.err;
    // mdir's lines: the short name, its extension, size, date, time, long name.
    std::size_t start = 0;
    while (start < r.out.size()) {
      std::size_t nl = r.out.find('\n', start);
      if (nl == std::string::npos) nl = r.out.size();
      const std::string line = r.out.substr(start, nl - start);
      start = nl + 1;
      for (const std::string& n : names) {
        if (line.size() <= n.size() || line.compare(line.size() - n.size(), n.size(), n) != 0) continue;
        const std::size_t blank = line.find(' ');
        std::string base = line.substr(0, blank);
        std::size_t at = line.find_first_not_of(' ', blank);
        std::string ext = line.substr(at, line.find(' ', at) - at);
        shortBefore[n] = base + "." + ext;
      }
    }
  }
  ASSERT_EQ(shortBefore.size(), names.size()) << "mdir does not show every short name";
  std::vector<std::string> del = names;
  Del(del);

  ASSERT_TRUE(platform::SelectOemCodePage(850, nullptr));
  std::unique_ptr<VolumeReader> reader = Reader();
  ListResult listed = reader->List("\\", WithDeleted());
  ASSERT_TRUE(listed.Ok()) << listed.error;
  fattest::VolumePtr volume = fattest::OpenDrive(session_, drive_, 'F');
  ASSERT_NE(volume, nullptr);
  std::map<std::string, std::string> shortAfter;
  for (const fat::DeletedEntry& d : fat::ListDeletedEntries(volume.get(), fat::RootDirectoryEntries(volume.get())))
    shortAfter[d.Name] = d.ShortName;
  ASSERT_TRUE(platform::SelectOemCodePage(platform::kDefaultOemCodePage, nullptr));

  std::string fls;
  if (!testsupport::FindTool("fls").empty()) {
    testsupport::ChildResult r = testsupport::RunProgram({testsupport::FindTool("fls"), "-f", "fat", "-r", "-d", image_});
    ASSERT_TRUE(r.Ok()) << r.err;
    fls = r.out;
  }
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const FileItem* item = DeletedNamed(listed, n);
    ASSERT_NE(item, nullptr) << "the long name is not listed";
    EXPECT_EQ(RecoveryWord(item->State), "exact");
    EXPECT_EQ(shortAfter[n], shortBefore[n]);
    if (!fls.empty()) {
      EXPECT_NE(fls.find(":\t" + n + "\n"), std::string::npos) << fls;
    }
  }
}

// A deleted file beside a live one of its name, two deleted files that both
// show as _AT1.TXT, and a deleted folder beside a live one of its name: each
// reached by the name it is listed with, through the reader and --cat.
TEST_F(FatDeletedClaimsTest, EveryDeletedEntryIsReachedByItsListedName) {
  // mtools gives a new file the lowest free clusters and a new entry the
  // first hole of free slots it fits: the "Aaaa" entries and their clusters
  // come first, so that what is written after the deletions fills their
  // holes and the deleted entries to be reached keep their slots and their
  // clusters.
  Mkdir("Docs");
  Mkdir("Aaaa dir");
  Put("Aaaa dir/x.txt", 100);
  Put("Docs/Aaaa tmp.txt", 300);
  Put("Docs/Report.txt", 300);
  Put("CAT1.TXT", 100);
  Put("BAT1.TXT", 150);
  Mkdir("Photos");
  Put("Photos/Old photo.txt", 120);
  Put("Docs/filler.txt", 300);
  const std::string deletedReport = truth_["Docs/Report.txt"];
  const std::string oldPhoto = truth_["Photos/Old photo.txt"];
  Tool({"mdeltree", "-i", image_, "::/Aaaa dir", "::/Photos"});
  Del({"Docs/Aaaa tmp.txt", "Docs/Report.txt", "CAT1.TXT", "BAT1.TXT"});
  Put("Docs/Report.txt", 200);
  Mkdir("Photos");
  Put("Photos/New photo.txt", 80);

  const struct {
    const char* path;       // as given to the lookup
    std::string bytes;      // what the file holds
    const char* listedIn;   // the folder whose listing shows it under its last name
  } cases[] = {
      {"\\Docs\\Report.txt", truth_["Docs/Report.txt"], "\\Docs\\"},
      {"\\Docs\\report.txt", truth_["Docs/Report.txt"], "\\Docs\\"},  // the live one, ASCII letters folded
      {"\\Docs\\Report~2.txt", deletedReport, "\\Docs\\"},
      {"\\_AT1.TXT", truth_["CAT1.TXT"], "\\"},
      {"\\_AT1~2.TXT", truth_["BAT1.TXT"], "\\"},
      {"\\Photos\\New photo.txt", truth_["Photos/New photo.txt"], "\\Photos\\"},
      {"\\Photos~2\\Old photo.txt", oldPhoto, "\\Photos~2\\"},
  };
  std::unique_ptr<VolumeReader> reader = Reader();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string directory, error;
    FileItem item;
    ASSERT_TRUE(reader->Find(c.path, &directory, &item, &error, WithDeleted())) << error;
    std::unique_ptr<FileContent> content = reader->Open(directory, item, &error);
    ASSERT_NE(content, nullptr) << error;
    EXPECT_TRUE(ReadAll(*content) == c.bytes) << "not the file's bytes";
    ListResult listed = reader->List(c.listedIn, WithDeleted());
    ASSERT_TRUE(listed.Ok()) << listed.error;
    const std::string path = c.path;
    const std::string last = path.substr(path.rfind('\\') + 1);
    bool shown = false;
    for (const FileItem* i = listed.items.get(); i != nullptr; i = i->Next) shown = shown || i->Name == item.Name;
    EXPECT_TRUE(shown);
    EXPECT_TRUE(item.Name == last || (item.State == Recovery::kLive && last == "report.txt")) << item.Name;
  }

  // The same through the program, whose --cat goes through the lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testsupport::ChildResult r = testsupport::RunProgram({QM_QUILLMOOR, "--deleted", "--cat", image_, std::string("C:") + c.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == c.bytes) << "not the file's bytes";
  }
}

}  // namespace
