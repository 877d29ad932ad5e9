// What a copy gives its destination beyond the bytes, over a tree held in
// memory (tests/copy/TreeReader.h): folder times from an entry's own time,
// permission bits without the set-id bits, a folder listed in part, and names
// that differ only in case kept apart where the destination folds case
// (exfat-fuse; skipped where it cannot be mounted).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "panels/Copy.h"
#include "tests/copy/TreeReader.h"
#include "tests/support/Child.h"
#include "tests/support/HostTree.h"
#include "tests/support/Mounts.h"

namespace {

namespace fs = std::filesystem;
using copytest::TreeFile;
using copytest::TreeFolder;
using copytest::TreeReader;

class Recorder final : public CopyView {
 public:
  void Progress(const CopyProgress&) override {}
  Answer AskOverwrite(const std::string& destination) override {
    asked.push_back(destination);
    return Answer::kSkip;
  }
  void Report(const std::string& message) override { reports.push_back(message); }
  bool Cancelled() override { return false; }
  std::vector<std::string> reports;
  std::vector<std::string> asked;
};

// A partition T: read by a TreeReader.
struct TreePart : PartInfo {
  TreePart() {
    Letter = 'T';
    auto reader = std::make_unique<TreeReader>();
    tree = reader.get();
    Reader = std::move(reader);
  }
  TreeReader* tree;
};

// The root's entries of part copied into dest.
CopyResult CopyRoot(TreePart& part, const fs::path& dest, Recorder& view, CopyOptions options = {}) {
  std::vector<FileItem> items;
  std::string error;
  EXPECT_TRUE(ListFolder(&part, "\\", &items, &error)) << error;
  std::vector<CopySource> sources;
  for (FileItem& i : items) sources.push_back({"\\", i});
  return CopyToHost(&part, sources, dest.string(), view, options);
}

class CopyDestinationTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-copydest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    mount_.reset();
    // Folders made without write permission are opened again to be removed.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(scratch_, ec))
      if (e.is_directory(ec) && !e.is_symlink(ec)) ::chmod(e.path().c_str(), 0755);
    fs::remove_all(scratch_, ec);
  }
  fs::path Fresh(const std::string& name) {
    const fs::path p = scratch_ / name;
    fs::create_directories(p);
    return p;
  }
  fs::path scratch_;
  std::unique_ptr<testsupport::Mount> mount_;
};

struct Stat {
  std::uint32_t mode = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};
Stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint32_t>(st.st_mode & 07777), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

TEST_F(CopyDestinationTest, FoldersGetTheirEntrysOwnTimeAndEntriesTheirPermissionBits) {
  TreePart part;
  constexpr std::int64_t kTime = 978307200;  // 2001-01-01 00:00:00 UTC
  part.tree->Add("\\", TreeFolder("ro", 0555, kTime, 123456789));
  part.tree->Add("\\ro\\", TreeFile("run.sh", 04755, kTime + 60), "#!/bin/sh\n");
  part.tree->Add("\\ro\\", TreeFile("secret.txt", 0640, kTime + 120), "s");
  part.tree->Add("\\", TreeFolder("shared", 02775, kTime + 3600));
  part.tree->Add("\\shared\\", TreeFile("tmp", 01777, kTime + 7200), "t");
  // An entry that keeps no bits (FAT, exFAT) leaves the host's defaults.
  part.tree->Add("\\", TreeFile("plain.txt", 0, kTime), "p");
  const fs::path dest = Fresh("dest");
  Recorder view;
  const CopyResult r = CopyRoot(part, dest, view);
  EXPECT_TRUE(r.Ok()) << testing::PrintToString(view.reports);
  EXPECT_TRUE(view.reports.empty()) << testing::PrintToString(view.reports);
  const struct {
    const char* path;
    std::uint32_t mode;
    std::int64_t seconds, nanoseconds;
  } rows[] = {
      {"ro", 0555, kTime, 123456789},
      {"ro/run.sh", 0755, kTime + 60, 0},  // the set-user-ID bit is dropped
      {"ro/secret.txt", 0640, kTime + 120, 0},
      {"shared", 0775, kTime + 3600, 0},  // the set-group-ID bit is dropped
      {"shared/tmp", 01777, kTime + 7200, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Stat st = StatOf(dest / row.path);
    EXPECT_EQ(st.mode, row.mode);
    EXPECT_EQ(st.seconds, row.seconds);
    EXPECT_EQ(st.nanoseconds, row.nanoseconds);
  }
  EXPECT_EQ(testsupport::ReadAll(dest / "ro" / "run.sh"), "#!/bin/sh\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(StatOf(dest / "plain.txt").mode, 0666u & ~mask);
}

TEST_F(CopyDestinationTest, AFolderListedInPartHasItsEntriesCopiedAndItsDamageReported) {
  TreePart part;
  part.tree->Add("\\", TreeFolder("loop"));
  part.tree->Add("\\loop\\", TreeFile("A.TXT"), "a");
  part.tree->Add("\\loop\\", TreeFile("B.TXT"), "b");
  part.tree->At("\\loop\\").damage = "the cluster chain runs into a loop after 2 clusters";
  part.tree->Add("\\", TreeFolder("gone"));
  part.tree->At("\\gone\\").error = "the folder's first cluster cannot be read: Input/output error";
  part.tree->Add("\\", TreeFile("ROOT.TXT"), "r");
  const fs::path dest = Fresh("dest");
  Recorder view;
  const CopyResult r = CopyRoot(part, dest, view);
  EXPECT_EQ(r.copied, 3u);
  EXPECT_EQ(r.failed, 2u);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(view.reports, (std::vector<std::string>{
                              "T:\\loop: the cluster chain runs into a loop after 2 clusters",
                              "T:\\gone: cannot be listed: the folder's first cluster cannot be read: Input/output error",
                          }));
  EXPECT_EQ(testsupport::ReadAll(dest / "loop" / "A.TXT"), "a");
  EXPECT_EQ(testsupport::ReadAll(dest / "loop" / "B.TXT"), "b");
  EXPECT_FALSE(fs::exists(dest / "gone"));
  EXPECT_EQ(testsupport::ReadAll(dest / "ROOT.TXT"), "r");
}

// Names that differ only in case (an ext source) into a folder that folds
// case get ~2 as any clash, also with overwrite; into one that does not they
// stay as they are.
TEST_F(CopyDestinationTest, NamesThatFoldTogetherOnTheDestinationAreKeptApart) {
  const struct {
    const char* name;
    bool exfat;
    bool overwrite;
    std::vector<std::string> made;
    std::vector<std::string> reports;
  } rows[] = {
      {"a case-sensitive folder", false, false, {"Case.txt", "Docs", "Docs/in.txt", "case.txt", "docs", "docs/in.txt"},
       {}},
      {"exfat-fuse", true, false, {"Case.txt", "Docs", "Docs/in.txt", "case~2.txt", "docs~2", "docs~2/in.txt"},
       {"T:\\case.txt: copied as \"case~2.txt\"", "T:\\docs: copied as \"docs~2\""}},
      {"exfat-fuse with overwrite", true, true,
       {"Case.txt", "Docs", "Docs/in.txt", "case~2.txt", "docs~2", "docs~2/in.txt"},
       {"T:\\case.txt: copied as \"case~2.txt\"", "T:\\docs: copied as \"docs~2\""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TreePart part;
    part.tree->Add("\\", TreeFile("Case.txt"), "upper");
    part.tree->Add("\\", TreeFile("case.txt"), "lower");
    part.tree->Add("\\", TreeFolder("Docs"));
    part.tree->Add("\\Docs\\", TreeFile("in.txt"), "D");
    part.tree->Add("\\", TreeFolder("docs"));
    part.tree->Add("\\docs\\", TreeFile("in.txt"), "d");
    fs::path dest = Fresh(std::string("plain-") + (row.overwrite ? "o" : "n"));
    if (row.exfat) {
      std::string why;
      mount_.reset();
      mount_ = testsupport::Mount::Make(testsupport::Mount::Kind::kExfatFuse,
                                        Fresh(std::string("exfat-") + (row.overwrite ? "o" : "n")).string(), 64, &why);
      if (!mount_) GTEST_SKIP() << why;
      dest = mount_->Path();
    }
    Recorder view;
    CopyOptions options;
    options.overwrite = row.overwrite;
    const CopyResult r = CopyRoot(part, dest, view, options);
    EXPECT_TRUE(r.Ok()) << testing::PrintToString(view.reports);
    EXPECT_EQ(view.reports, row.reports);
    EXPECT_TRUE(view.asked.empty());
    std::vector<std::string> made;
    for (const auto& [name, e] : testsupport::Tree(dest)) made.push_back(name);
    EXPECT_EQ(made, row.made);
    const bool folded = row.made[3] == "case~2.txt";
    EXPECT_EQ(testsupport::ReadAll(dest / "Case.txt"), "upper");
    EXPECT_EQ(testsupport::ReadAll(dest / (folded ? "case~2.txt" : "case.txt")), "lower");
    EXPECT_EQ(testsupport::ReadAll(dest / (folded ? "docs~2" : "docs") / "in.txt"), "d");
  }
}

// A write the destination refuses with EFBIG (here by the process's file
// size limit, as a file system too small for the file refuses it) is told
// with the file's size and where it stopped; nothing is left.
TEST_F(CopyDestinationTest, AFileTooLargeForTheDestinationIsToldWithItsSize) {
  const fs::path dest = Fresh("dest");
  testsupport::ChildOptions bound;
  bound.seconds = 60;
  const testsupport::ChildResult run = testsupport::RunFunction(
      [&] {
        TreePart part;
        part.tree->Add("\\", TreeFile("BIG.BIN"), std::string(3u << 20, 'b'));
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {1u << 20, 1u << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        Recorder view;
        const CopyResult r = CopyRoot(part, dest, view);
        const bool said = view.reports == std::vector<std::string>{
            "T:\\BIG.BIN is 3145728 bytes; the destination's file system refused it past byte 1048576: File too large"};
        for (const std::string& m : view.reports) std::fprintf(stderr, "%s\n", m.c_str());
        return r.failed == 1 && said ? 0 : 1;
      },
      bound);
  EXPECT_TRUE(run.Ok()) << run.how << ": " << run.err;
  EXPECT_TRUE(fs::is_empty(dest));
}

}  // namespace
