// quillmoor --deleted run as a program over a disk whose FAT16 partition was
// emptied by mtools (mdel, mdeltree): the lines of deleted entries and their
// states, a deleted folder listed and copied, --cat of an exact, a guessed
// and an overwritten file with their exit statuses and messages, and the
// image unchanged by all of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/SeededBytes.h"

namespace {

using testsupport::SeededBytes;

namespace fs = std::filesystem;
using testsupport::ChildResult;

ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv);
}

ChildResult Tool(std::vector<std::string> argv) {
  argv[0] = testsupport::FindTool(argv[0]);
  testsupport::ChildOptions o;
  o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  return testsupport::RunProgram(argv, o);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The disk: an MBR with one FAT16 partition (type 6) from sector 2048, its
// volume made by mkfs.fat (1 KiB clusters) and filled and emptied by mtools.
class DeletedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkfs.fat", "mcopy", "mmd", "mdel", "mdeltree", "sfdisk"})
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    char tmpl[] = "/tmp/qm-deleted-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string volume = (dir_ / "volume.img").string();
    ASSERT_TRUE(Tool({"mkfs.fat", "-C", "-F", "16", "-s", "2", volume, "20480"}).Ok());
    auto put = [&](const std::string& path, std::size_t n) {
      const std::string file = (dir_ / ("stage" + std::to_string(files_.size()))).string();
      std::ofstream(file, std::ios::binary) << SeededBytes(path, n);
      files_[path] = SeededBytes(path, n);
      ASSERT_TRUE(Tool({"mcopy", "-i", volume, "-o", file, "::/" + path}).Ok()) << path;
    };
    ASSERT_TRUE(Tool({"mmd", "-i", volume, "::/Photos", "::/KEEP", "::/NEW"}).Ok());
    put("README.TXT", 3000);
    put("Photos/Holiday picture.jpg", 5000);
    put("Photos/B.BIN", 700);
    for (int i = 0; i < 6; ++i) put("KEEP/PIECE" + std::to_string(i), 1024);
    for (int i = 0; i < 6; i += 2) ASSERT_TRUE(Tool({"mdel", "-i", volume, "::/KEEP/PIECE" + std::to_string(i)}).Ok());
    put("KEEP/Fragmented file.bin", 3072);  // into the three holes, around the pieces that stay
    put("VICTIM.BIN", 2048);
    ASSERT_TRUE(Tool({"mdel", "-i", volume, "::/VICTIM.BIN"}).Ok());
    put("NEW/successor.bin", 2048);  // takes the victim's clusters
    ASSERT_TRUE(Tool({"mdel", "-i", volume, "::/README.TXT", "::/KEEP/Fragmented file.bin"}).Ok());
    ASSERT_TRUE(Tool({"mdeltree", "-i", volume, "::/Photos"}).Ok());

    disk_ = (dir_ / "disk.img").string();
    {
      std::ofstream out(disk_, std::ios::binary);
      out << std::string(2048 * 512, '\0') << ReadFile(volume);
    }
    testsupport::ChildOptions o;
    o.input = "start=2048, type=6\n";
    ASSERT_TRUE(testsupport::RunProgram({testsupport::FindTool("sfdisk"), "-q", "--no-reread", disk_}, o).Ok());
    before_ = ReadFile(disk_);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      if (!before_.empty()) {
        EXPECT_TRUE(ReadFile(disk_) == before_) << "the image was written";
      }
      fs::remove_all(dir_);
    }
  }

  fs::path dir_;
  std::string disk_;
  std::string before_;
  std::map<std::string, std::string> files_;
};

TEST_F(DeletedCommandTest, ListingsShowDeletedEntriesAfterTheLiveOnesWithTheirState) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after the image
    std::vector<std::string> deletedLines;  // the lines with a deleted mark, in order, up to their tab
    std::vector<std::string> words;
  } cases[] = {
      // A file of more than one cluster is a guess: its chain is gone.
      {"the root", {"--deleted", "--list"}, {"[Photos", "_EADME.TXT", "_ICTIM.BIN"}, {"exact", "guess", "overwritten"}},
      {"a deleted folder", {"--deleted", "--list"}, {"Holiday picture.jpg", "_.BIN"}, {"guess", "exact"}},
      // The pieces' single clusters are free again, and claimed by the file
      // that filled them, which went too: all four are a guess.
      {"a live folder", {"--deleted", "--list"}, {"_IECE0 ", "_IECE2 ", "_IECE4 ", "Fragmented file.bin"},
       {"guess", "guess", "guess", "guess"}},
  };
  const std::string where[] = {"C:\\", "C:\\Photos\\", "C:\\KEEP\\"};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.args[0], c.args[1], disk_, where[k]};
    ChildResult r = Quillmoor(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> marked, words;
    bool deletedSeen = false;
    for (const std::string& line : Lines(r.out)) {
      const std::size_t tab = line.find("\tdeleted ");
      if (tab == std::string::npos) {
        EXPECT_FALSE(deletedSeen) << "a live line after a deleted one: " << line;
        continue;
      }
      deletedSeen = true;
      // The name part of the line, as far as the expected text goes.
      const std::string head = line.substr(0, tab);
      const std::string& want = c.deletedLines[std::min(marked.size(), c.deletedLines.size() - 1)];
      marked.push_back(head.substr(0, want.size()));
      words.push_back(line.substr(tab + 9));
    }
    EXPECT_EQ(marked, c.deletedLines);
    EXPECT_EQ(words, c.words);
    // Without --deleted, no deleted line, and a deleted folder is no folder.
    ChildResult plain = Quillmoor({"--list", disk_, where[k]});
    EXPECT_EQ(plain.out.find("\tdeleted "), std::string::npos);
    EXPECT_EQ(plain.status, k == 1 ? 1 : 0);
  }
}

TEST_F(DeletedCommandTest, CatOfDeletedFilesTellsTheirState) {
  const struct {
    const char* path;
    int status;
    const char* original;  // the file whose bytes come out; null: not compared
    const char* says;      // on stderr; empty: nothing
  } cases[] = {
      {"C:\\_EADME.TXT", 0, "README.TXT", "guess"},
      {"C:\\Photos\\Holiday picture.jpg", 0, "Photos/Holiday picture.jpg", "guess"},
      {"C:\\Photos\\_.BIN", 0, "Photos/B.BIN", ""},
      {"C:\\KEEP\\Fragmented file.bin", 0, "KEEP/Fragmented file.bin", "guess"},
      {"C:\\_ICTIM.BIN", 1, nullptr, "overwritten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ChildResult r = Quillmoor({"--deleted", "--cat", disk_, c.path});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.original != nullptr) {
      EXPECT_TRUE(r.out == files_[c.original]) << "bytes differ from the file as written";
    }
    if (*c.says == 0) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Without --deleted the file is not there.
    EXPECT_EQ(Quillmoor({"--cat", disk_, c.path}).status, 1);
  }
  EXPECT_EQ(Quillmoor({"--deleted", disk_}).status, 2);
  EXPECT_EQ(Quillmoor({"--deleted", "--list", disk_}).status, 2);
}

TEST_F(DeletedCommandTest, CopyOfADeletedFolderGivesItsFilesBack) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  ChildResult r = Quillmoor({"--deleted", "--copy", disk_, "C:\\Photos", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile((out / "Photos" / "Holiday picture.jpg").string()) == files_["Photos/Holiday picture.jpg"]);
  EXPECT_TRUE(ReadFile((out / "Photos" / "_.BIN").string()) == files_["Photos/B.BIN"]);
  // An overwritten file is copied as it stands, and the copy fails.
  ChildResult victim = Quillmoor({"--deleted", "--copy", disk_, "C:\\_ICTIM.BIN", out.string()});
  EXPECT_EQ(victim.status, 1);
  EXPECT_NE(victim.err.find("overwritten"), std::string::npos) << victim.err;
}

}  // namespace
