// The one write path, over a plain folder and over the file systems a copy is
// sent to through FUSE (exfat-fuse: neither a no-replace rename nor hard
// links; ntfs-3g: no no-replace rename) or the kernel (vfat: no hard
// links): a file is put in place whole, an
// existing name is never replaced unless asked, nothing is left of an
// abandoned file, temporary names that exist are passed over, and the list a
// signal handler clears holds exactly the files being written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panels/Destination.h"
#include "tests/support/Mounts.h"

namespace {

namespace fs = std::filesystem;
using destination::DestFile;
using destination::DestFolder;
using testsupport::Mount;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file written whole through dest and placed as name.
DestFile::Commit Put(DestFolder& dest, const std::string& name, const std::string& bytes, bool replace,
                     std::string* error) {
  std::unique_ptr<DestFile> f = dest.NewFile(name, error);
  if (!f) return DestFile::Commit::kFailed;
  if (!f->Write(bytes.data(), bytes.size(), error)) return DestFile::Commit::kFailed;
  return f->Place(name, replace, error);
}

// Whether the file system of folder stores no data for a file only extended.
bool KeepsHoles(const fs::path& folder) {
  const fs::path probe = folder / "probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool keeps = ::ftruncate(fd, 1 << 20) == 0 && ::fstat(fd, &st) == 0 && st.st_blocks == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return keeps;
}

enum class Where { kPlain, kExfatFuse, kNtfs3g, kVfat };

class DestinationTest : public testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-dest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    if (GetParam() == Where::kPlain) {
      root_ = scratch_ / "dest";
      fs::create_directories(root_);
      return;
    }
    std::string why;
    const Mount::Kind kind = GetParam() == Where::kExfatFuse ? Mount::Kind::kExfatFuse
                             : GetParam() == Where::kNtfs3g  ? Mount::Kind::kNtfs3g
                                                             : Mount::Kind::kVfat;
    mount_ = Mount::Make(kind, scratch_.string(), 64, &why);
    if (!mount_) GTEST_SKIP() << why;
    root_ = mount_->Path();
  }
  void TearDown() override {
    mount_.reset();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  std::unique_ptr<DestFolder> Open() {
    std::string error;
    std::unique_ptr<DestFolder> d = DestFolder::Open(root_.string(), &error);
    EXPECT_NE(d, nullptr) << error;
    return d;
  }
  // Every name below root_ that is not a mount's own (ntfs-3g shows none at the top).
  std::vector<std::string> Made() const { return Names(root_); }

  fs::path scratch_, root_;
  std::unique_ptr<Mount> mount_;
};

TEST_P(DestinationTest, FilesArePutInPlaceWholeAndNeverOverAnExistingOne) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::string error;
  // The first file may find out that the folder needs the other way; the
  // second is written so at once.
  const std::string big(3 << 20, 'b');
  ASSERT_EQ(Put(*dest, "FIRST.BIN", big, false, &error), DestFile::Commit::kDone) << error;
  ASSERT_EQ(Put(*dest, "SECOND.TXT", "second", false, &error), DestFile::Commit::kDone) << error;
  EXPECT_EQ(ReadAll(root_ / "FIRST.BIN"), big);
  EXPECT_EQ(ReadAll(root_ / "SECOND.TXT"), "second");

  struct Row {
    const char* name;
    bool replace;
    DestFile::Commit result;
    std::string content;
  };
  const Row rows[] = {
      {"an existing name is left alone", false, DestFile::Commit::kExists, "second"},
      {"with replace it is replaced", true, DestFile::Commit::kDone, "third"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Put(*dest, "SECOND.TXT", "third", r.replace, &error), r.result) << error;
    EXPECT_EQ(ReadAll(root_ / "SECOND.TXT"), r.content);
  }

  // A file abandoned before it is placed leaves nothing.
  {
    std::unique_ptr<DestFile> f = dest->NewFile("GONE.TXT", &error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(f->Write("x", 1, &error));
  }
  // Folders made below take the same way.
  bool created = false;
  std::unique_ptr<DestFolder> sub = dest->Folder("SUB", &created, &error);
  ASSERT_NE(sub, nullptr) << error;
  EXPECT_TRUE(created);
  ASSERT_EQ(Put(*sub, "IN.TXT", "in", false, &error), DestFile::Commit::kDone) << error;
  EXPECT_EQ(ReadAll(root_ / "SUB" / "IN.TXT"), "in");
  EXPECT_EQ(Made(), (std::vector<std::string>{"FIRST.BIN", "SECOND.TXT", "SUB"}));
}

TEST_P(DestinationTest, TheFilesBeingWrittenAreWhatASignalRemoves) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::string error;
  // Once with a temporary file, once (where the folder needs it) with the
  // final name written directly.
  ASSERT_EQ(Put(*dest, "PLACED.TXT", "placed", false, &error), DestFile::Commit::kDone) << error;
  std::unique_ptr<DestFile> open = dest->NewFile("OPEN.TXT", &error);
  ASSERT_NE(open, nullptr) << error;
  ASSERT_TRUE(open->Write("partial", 7, &error));
  EXPECT_EQ(Made().size(), 2u);
  destination::RemoveFilesBeingWritten();
  // FUSE keeps a removed file that is still open under a hidden name until
  // it is closed (here: when the process ends).
  std::vector<std::string> left = Made();
  left.erase(std::remove_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.rfind(".fuse_hidden", 0) == 0; }),
             left.end());
  EXPECT_EQ(left, std::vector<std::string>{"PLACED.TXT"});
  EXPECT_EQ(ReadAll(root_ / "PLACED.TXT"), "placed");
  open.reset();
  // The release of the closed file reaches the file system a moment later.
  for (int tries = 0; tries < 50 && Made().size() > 1; ++tries) ::usleep(20000);  // bound: 1 s
  EXPECT_EQ(Made(), std::vector<std::string>{"PLACED.TXT"});
}

TEST_P(DestinationTest, TemporaryNamesThatExistArePassedOver) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::string error;
  // The next temporary names: ".quillmoor-PID-N.part", N counting up.
  std::string probe;
  {
    std::unique_ptr<DestFile> f = dest->NewFile("", &error);
    ASSERT_NE(f, nullptr) << error;
    probe = f->WrittenAs();
  }
  const std::string prefix = ".quillmoor-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(probe.rfind(prefix, 0), 0u) << probe;
  const unsigned next = static_cast<unsigned>(std::stoul(probe.substr(prefix.size()))) + 1;
  struct Row {
    const char* name;
    unsigned n;  // .quillmoor-PID-(next + n).part
    bool folder;
  };
  // A leftover of an earlier run, an entry a disk gave that name, a folder.
  const Row rows[] = {{"a leftover file", 0, false}, {"a copied entry", 1, false}, {"a folder", 2, true}};
  for (const Row& r : rows) {
    const std::string name = prefix + std::to_string(next + r.n) + ".part";
    if (r.folder) {
      fs::create_directory(root_ / name);
    } else {
      std::ofstream(root_ / name) << r.name;
    }
  }
  ASSERT_EQ(Put(*dest, "NEW.TXT", "new", false, &error), DestFile::Commit::kDone) << error;
  EXPECT_EQ(ReadAll(root_ / "NEW.TXT"), "new");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path p = root_ / (prefix + std::to_string(next + r.n) + ".part");
    if (r.folder) {
      EXPECT_TRUE(fs::is_directory(p));
    } else {
      EXPECT_EQ(ReadAll(p), r.name);
    }
  }
  EXPECT_EQ(Made().size(), 4u);
}

// Holes: bytes skipped read as zeros, a file that ends in a hole has its
// whole length, and bytes moved into the descriptor land at its position;
// the same whether the file is put in place by a rename, a link or a copy of
// its temporary file.
TEST_P(DestinationTest, SkippedBytesReadAsZerosToTheFilesWholeLength) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::string error;
  struct Row {
    const char* name;
    std::vector<std::pair<char, std::size_t>> pieces;  // 0: a hole, else a byte written so many times
  };
  const Row rows[] = {
      {"a hole between data", {{'a', 5000}, {0, 1 << 20}, {'b', 3}}},
      {"a file that ends in a hole", {{'c', 10}, {0, 70000}}},
      {"a file that is all hole", {{0, 3 << 20}}},
      {"a hole of nothing", {{'d', 1}, {0, 0}, {'e', 1}}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string name = "HOLE" + std::to_string(n++) + ".BIN";
    std::unique_ptr<DestFile> f = dest->NewFile(name, &error);
    ASSERT_NE(f, nullptr) << error;
    std::string expected;
    for (const auto& [c, count] : r.pieces) {
      if (c == 0) {
        ASSERT_TRUE(f->Skip(count, &error)) << error;
        expected.append(count, '\0');
      } else {
        const std::string bytes(count, c);
        // Through the descriptor, as a move inside the kernel writes.
        ASSERT_EQ(::write(f->Descriptor(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        f->Moved(bytes.size());
        expected += bytes;
      }
    }
    ASSERT_EQ(f->Place(name, false, &error), DestFile::Commit::kDone) << error;
    EXPECT_TRUE(ReadAll(root_ / name) == expected) << ReadAll(root_ / name).size() << " bytes";
    // A plain folder on a file system that keeps holes keeps these.
    struct stat st {};
    if (GetParam() == Where::kPlain && KeepsHoles(scratch_) && ::stat((root_ / name).c_str(), &st) == 0) {
      EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, expected.size() / 2 + 65536);
    }
  }
}

// Whether the folder takes two names that differ in case for one: exFAT and
// FAT do, a plain folder and ntfs-3g (POSIX names) do not. The probe leaves
// nothing.
TEST_P(DestinationTest, TheCaseProbeTellsAFoldingFolder) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  const bool folds = GetParam() == Where::kExfatFuse || GetParam() == Where::kVfat;
  EXPECT_EQ(dest->FoldsCase(), folds);
  EXPECT_EQ(dest->FoldsCase(), folds);  // asked once, then kept
  EXPECT_TRUE(Made().empty()) << testing::PrintToString(Made());
}

// A number that names no process now: a child that has ended.
long EndedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Opening a folder removes the temporary files of copies that no longer run,
// and nothing else: not this process's own, not a folder of that name, not
// a name of another pattern.
TEST_P(DestinationTest, OpeningAFolderRemovesWhatAStoppedCopyLeft) {
  const std::string ended = std::to_string(EndedPid());
  const std::string own = std::to_string(::getpid());
  const struct {
    const char* name;
    std::string entry;
    bool folder;
    bool removed;
  } rows[] = {
      {"a stopped copy's file", ".quillmoor-" + ended + "-3.part", false, true},
      {"a number now used by another program", ".quillmoor-1-7.part", false, true},
      {"this process's own", ".quillmoor-" + own + "-999.part", false, false},
      {"a folder of that name", ".quillmoor-" + ended + "-4.part", true, false},
      {"a user's file", "notes.part", false, false},
      {"another pattern", ".quillmoor-x-1.part", false, false},
      {"no counter", ".quillmoor-" + ended + "-.part", false, false},
  };
  const fs::path sub = root_ / "SUB";
  for (const fs::path& where : {root_, sub}) {
    fs::create_directories(where);
    for (const auto& r : rows) {
      if (r.folder)
        fs::create_directory(where / r.entry);
      else
        std::ofstream(where / r.entry) << r.name;
    }
  }
  std::vector<std::string> expected;
  for (const auto& r : rows)
    if (r.removed) expected.push_back(r.entry);
  std::sort(expected.begin(), expected.end());
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::vector<std::string> removed = dest->TakeLeftovers();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(dest->TakeLeftovers().empty());
  // An existing folder below is cleaned as it is opened; a new one has nothing.
  bool created = true;
  std::string error;
  std::unique_ptr<DestFolder> inner = dest->Folder("SUB", &created, &error);
  ASSERT_NE(inner, nullptr) << error;
  EXPECT_FALSE(created);
  removed = inner->TakeLeftovers();
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  for (const fs::path& where : {root_, sub}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(fs::exists(where / r.entry), !r.removed);
    }
  }
}

TEST(TemporaryNames, OnlyOurOwnPatternIsOurs) {
  const struct {
    const char* name;
    bool ours;
    long pid;
  } rows[] = {
      {".quillmoor-123-4.part", true, 123},
      {".quillmoor-1-0.part", true, 1},
      {"quillmoor-123-4.part", false, 0},
      {".quillmoor-123-4.part~", false, 0},
      {".quillmoor-123.part", false, 0},
      {".quillmoor--4.part", false, 0},
      {".quillmoor-12a-4.part", false, 0},
      {".quillmoor-123-4-5.part", false, 0},
      {".quillmoor-99999999999-1.part", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    long pid = 0;
    EXPECT_EQ(destination::IsTemporaryName(r.name, &pid), r.ours);
    if (r.ours) EXPECT_EQ(pid, r.pid);
  }
}

// A file of a copy killed mid-file is never seen under its own name: on
// every destination, exfat-fuse (no no-replace rename, no links) included,
// it is written under its temporary name until it is whole.
TEST_P(DestinationTest, AFileIsNeverUnderItsOwnNameBeforeItIsWhole) {
  std::unique_ptr<DestFolder> dest = Open();
  ASSERT_NE(dest, nullptr);
  std::string error;
  // Twice: the second file goes the way the first found.
  for (const char* name : {"ONE.BIN", "TWO.BIN"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<DestFile> f = dest->NewFile(name, &error);
    ASSERT_NE(f, nullptr) << error;
    ASSERT_TRUE(f->Write("half", 4, &error)) << error;
    EXPECT_FALSE(fs::exists(root_ / name));
    long pid = 0;
    EXPECT_TRUE(destination::IsTemporaryName(f->WrittenAs(), &pid)) << f->WrittenAs();
    ASSERT_EQ(f->Place(name, false, &error), DestFile::Commit::kDone) << error;
    EXPECT_EQ(ReadAll(root_ / name), "half");
  }
}

INSTANTIATE_TEST_SUITE_P(Where, DestinationTest,
                         testing::Values(Where::kPlain, Where::kExfatFuse, Where::kNtfs3g, Where::kVfat),
                         [](const testing::TestParamInfo<Where>& i) {
                           return i.param == Where::kPlain       ? std::string("PlainFolder")
                                  : i.param == Where::kExfatFuse ? std::string("ExfatFuse")
                                  : i.param == Where::kNtfs3g    ? std::string("Ntfs3g")
                                                                 : std::string("KernelVfat");
                         });

}  // namespace
