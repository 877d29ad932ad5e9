// Deleted entries of ext volumes: images made by mkfs.ext2/ext4 and changed
// by debugfs (files removed with rm, which leaves their block maps; an inode
// then cleared as the kernel clears a deleted file's; an inode taken again
// by a later file; on ext2 two deleted files whose maps share a block; two
// deleted entries of one name). The names and inodes listed are those
// sleuthkit's fls -d lists; each entry's state and note follow ext/Deleted.h;
// a guess gives the file's bytes; the program lists, cats and reaches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtLister.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"

namespace {

using platform::DeletedFind;
using Names = std::vector<std::pair<std::string, std::uint64_t>>;

void WriteHost(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// What fls -d lists of the folder of inode dir: name and inode, in its order.
Names Fls(const std::string& image, std::uint32_t dir) {
  testsupport::ChildOptions o;
  o.seconds = 60;
  const testsupport::ChildResult r =
      testsupport::RunProgram({testsupport::FindTool("fls"), "-d", image, std::to_string(dir)}, o);
  EXPECT_TRUE(r.Ok()) << r.err;
  Names out;
  std::istringstream lines(r.out);
  const std::regex line(R"(^\S+ \* (\d+)(\(realloc\))?:\t(.*)$)");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.emplace_back(m[3].str(), std::stoull(m[1].str()));
  }
  return out;
}

// The inode of name on image, from debugfs' stat.
std::uint32_t InodeOf(const std::string& image, const std::string& name) {
  std::string out;
  EXPECT_TRUE(exttest::Debugfs(image, {"stat " + name}, &out, false));
  std::smatch m;
  const std::regex inode(R"(Inode: (\d+))");
  EXPECT_TRUE(std::regex_search(out, m, inode)) << out;
  return m.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(m[1].str()));
}

std::unique_ptr<child::VolumeLister> ListerOf(const std::string& image, bool inChild) {
  std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image.c_str());
  EXPECT_NE(source, nullptr);
  if (!source) return nullptr;
  const std::uint64_t size = source->Size();
  auto device = std::make_unique<platform::SectorDevice>(std::move(source), 0, size, 512);
  if (inChild) return ext::MakeExtChild(std::move(device), 512, size);
  return std::make_unique<ext::ExtLister>(std::move(device), 512, size);
}

std::vector<DeletedFind> Deleted(child::VolumeLister& lister, const std::string& folder) {
  std::vector<DeletedFind> found;
  bool inside = true;
  EXPECT_TRUE(lister.ListDeleted(folder, &found, &inside)) << platform::LastError();
  EXPECT_FALSE(inside);
  return found;
}

Names NamesOf(const std::vector<DeletedFind>& found) {
  Names out;
  for (const DeletedFind& d : found) out.emplace_back(d.Name, d.Record);
  return out;
}

const DeletedFind* Named(const std::vector<DeletedFind>& found, const std::string& name) {
  for (const DeletedFind& d : found)
    if (d.Name == name) return &d;
  return nullptr;
}

std::string ReadAll(platform::File& file) {
  std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
  const std::int64_t got = file.ReadAt(0, bytes.data(), bytes.size());
  return got == static_cast<std::int64_t>(bytes.size()) ? bytes : "short read";
}

struct Kind {
  const char* name;
  const char* mkfs;
  bool ext4;
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class ExtDeletedTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    for (const char* tool : {GetParam().mkfs, "debugfs", "fls"})
      if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    image_ = scratch_ / "volume.img";
    std::string log;
    ASSERT_TRUE(exttest::MakeImage(image_, 16u << 20, {GetParam().mkfs, "-q", "-b", "1024"}, "", &log)) << log;
    const std::vector<std::uint8_t> bytes = exttest::PatternBytes(5000, 7);
    pattern_.assign(bytes.begin(), bytes.end());
    const std::string small = scratch_ / "small", pattern = scratch_ / "pattern", other = scratch_ / "other";
    WriteHost(small, "hello world\n");
    WriteHost(pattern, pattern_);
    WriteHost(other, "another file's bytes\n");
    ASSERT_TRUE(exttest::Debugfs(image_, {"mkdir docs", "write " + small + " keep.txt",
                                          "write " + pattern + " kept-map.bin", "write " + pattern + " cleared.bin",
                                          "write " + small + " reused.txt", "write " + pattern + " s1.bin",
                                          "write " + pattern + " s2.bin", "write " + small + " docs/inner.txt",
                                          "write " + small + " docs/gone.txt"}));
    docs_ = InodeOf(image_, "docs");
    const std::uint32_t cleared = InodeOf(image_, "cleared.bin");
    // reused.txt's inode goes to a file made since in another folder, and
    // its entry in the root stays.
    ASSERT_TRUE(exttest::Debugfs(image_, {"rm reused.txt", "write " + other + " docs/new.txt"}));
    if (!GetParam().ext4) {
      // s2's map names s1's first block, as that of a file written over
      // s1's deleted blocks and deleted in turn would.
      std::string stat;
      ASSERT_TRUE(exttest::Debugfs(image_, {"blocks s1.bin"}, &stat, false));
      ASSERT_TRUE(exttest::Debugfs(image_, {"sif s2.bin block[0] " + stat.substr(0, stat.find(' '))}));
      s1Block_ = stat.substr(0, stat.find(' '));
    }
    ASSERT_TRUE(exttest::Debugfs(image_, {"rm kept-map.bin", "rm cleared.bin", "rm s1.bin", "rm s2.bin",
                                          "rm docs/gone.txt"}));
    // cleared.bin's inode as the kernel leaves a deleted file's: size 0, no
    // extents (an empty tree) or no block pointers.
    const std::string at = "<" + std::to_string(cleared) + ">";
    std::vector<std::string> clear = {"sif " + at + " size 0", "sif " + at + " i_blocks 0"};
    if (GetParam().ext4) {
      clear.push_back("sif " + at + " block[0] 0x0000F30A");
    } else {
      for (int k = 0; k < 5; ++k) clear.push_back("sif " + at + " block[" + std::to_string(k) + "] 0");
    }
    ASSERT_TRUE(exttest::Debugfs(image_, clear));
  }

  exttest::Scratch scratch_;
  std::string image_;
  std::string pattern_;
  std::uint32_t docs_ = 0;
  std::string s1Block_;
};

TEST_P(ExtDeletedTest, ListsTheNamesAndInodesFlsLists) {
  std::unique_ptr<child::VolumeLister> lister = ListerOf(image_, false);
  ASSERT_NE(lister, nullptr);
  const Names root = NamesOf(Deleted(*lister, "C:\\"));
  EXPECT_EQ(root, Fls(image_, 2));
  EXPECT_EQ(root.size(), 5u) << testing::PrintToString(root);
  const Names docs = NamesOf(Deleted(*lister, "C:\\docs\\"));
  EXPECT_EQ(docs, Fls(image_, docs_));
  EXPECT_EQ(docs.size(), 1u) << testing::PrintToString(docs);
}

TEST_P(ExtDeletedTest, EachEntrysStateAndNoteSayWhatItsInodeKeeps) {
  std::unique_ptr<child::VolumeLister> lister = ListerOf(image_, false);
  ASSERT_NE(lister, nullptr);
  const std::vector<DeletedFind> root = Deleted(*lister, "C:\\");
  const std::string survived =
      "its block map survived its deletion and its blocks are free, but a file written and deleted since may "
      "have held them";
  const std::string shared = GetParam().ext4 ? "" : "; block " + s1Block_ + " is claimed by the deleted entry \\";
  const struct {
    const char* name;
    std::uint8_t state;
    std::string note;
  } rows[] = {
      {"kept-map.bin", platform::kDeletedGuess, survived},
      {"cleared.bin", platform::kDeletedOverwritten,
       GetParam().ext4 ? "ext4 cleared its extents at deletion: its bytes cannot be found"
                       : "its block map was cleared at deletion: its bytes cannot be found"},
      {"reused.txt", platform::kDeletedOverwritten,
       "its inode " + std::to_string(InodeOf(image_, "docs/new.txt")) +
           " is in use again (by another file, or by this one under another name): its bytes are that file's"},
      {"s1.bin", platform::kDeletedGuess, survived + (shared.empty() ? "" : shared + "s2.bin too")},
      {"s2.bin", platform::kDeletedGuess, survived + (shared.empty() ? "" : shared + "s1.bin too")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DeletedFind* d = Named(root, row.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->State, row.state);
    EXPECT_EQ(d->Note, row.note);
    EXPECT_EQ(d->Attributes, 0x20u);
  }
  EXPECT_EQ(Named(root, "kept-map.bin")->Size, pattern_.size());
  const std::vector<DeletedFind> docs = Deleted(*lister, "C:\\docs\\");
  const DeletedFind* gone = Named(docs, "gone.txt");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->State, platform::kDeletedGuess);
}

TEST_P(ExtDeletedTest, AGuessOpensWithItsBytesAndAClearedFileSaysWhyNot) {
  for (const bool inChild : {false, true}) {
    SCOPED_TRACE(inChild ? "through the child" : "in this process");
    std::unique_ptr<child::VolumeLister> lister = ListerOf(image_, inChild);
    ASSERT_NE(lister, nullptr);
    std::unique_ptr<platform::File> file = lister->OpenDeleted("C:\\", "kept-map.bin");
    ASSERT_NE(file, nullptr) << platform::LastError();
    EXPECT_EQ(ReadAll(*file), pattern_);
    file = lister->OpenDeleted("C:\\docs\\", "gone.txt");
    ASSERT_NE(file, nullptr) << platform::LastError();
    EXPECT_EQ(ReadAll(*file), "hello world\n");
    EXPECT_EQ(lister->OpenDeleted("C:\\", "cleared.bin"), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(lister->Detail(), GetParam().ext4 ? "ext4 cleared its extents at deletion: its bytes cannot be found"
                                                : "its block map was cleared at deletion: its bytes cannot be found");
    EXPECT_EQ(lister->OpenDeleted("C:\\", "keep.txt"), nullptr);  // live: no deleted entry of that name
    EXPECT_EQ(lister->OpenDeleted("C:\\", "inner.txt"), nullptr);  // in another folder
  }
}

// A hashed directory (e2fsck -D indexes it) keeps its index behind ".."
// of its first block and in index blocks: none of it is taken for a
// deleted entry, and the names of the files removed are those fls -d lists.
// fls also takes a stray byte of a block's slack for a name now and then
// ("'" with an inode number that happens to fit); the names it lists that
// were no file of the folder are left out of the comparison.
TEST(ExtDeletedHashed, AHashedFoldersRemovedFilesAreThoseFlsLists) {
  for (const char* tool : {"mkfs.ext4", "debugfs", "e2fsck", "fls"})
    if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  exttest::Scratch scratch;
  const std::string tree = scratch / "tree", image = scratch / "volume.img";
  std::filesystem::create_directories(tree + "/many");
  for (int i = 0; i < 1500; ++i)
    WriteHost(tree + "/many/a-longer-name-of-file-" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  std::string log;
  ASSERT_TRUE(exttest::MakeImage(image, 32u << 20, {"mkfs.ext4", "-q", "-b", "1024"}, tree, &log)) << log;
  testsupport::ChildOptions o;
  o.seconds = 120;
  const testsupport::ChildResult fsck = testsupport::RunProgram({testsupport::FindTool("e2fsck"), "-fyD", image}, o);
  ASSERT_TRUE(fsck.ending == testsupport::Ending::kExited && fsck.status <= 1) << fsck.how << fsck.out;
  std::string script;
  for (int i = 0; i < 1500; i += 7) script += "rm many/a-longer-name-of-file-" + std::to_string(i) + ".txt\n";
  WriteHost(scratch / "script", script);
  const testsupport::ChildResult rm =
      testsupport::RunProgram({testsupport::FindTool("debugfs"), "-w", "-f", scratch / "script", image}, o);
  ASSERT_TRUE(rm.Ok()) << rm.err;
  std::string stat;
  ASSERT_TRUE(exttest::Debugfs(image, {"stat many"}, &stat, false));
  ASSERT_NE(stat.find("Flags: 0x81000"), std::string::npos) << stat;  // extents and a hash index

  std::unique_ptr<child::VolumeLister> lister = ListerOf(image, false);
  ASSERT_NE(lister, nullptr);
  Names ours = NamesOf(Deleted(*lister, "C:\\many\\"));
  Names theirs = Fls(image, InodeOf(image, "many"));
  const std::string named = "a-longer-name-of-file-";
  theirs.erase(std::remove_if(theirs.begin(), theirs.end(),
                              [&](const auto& entry) { return entry.first.rfind(named, 0) != 0; }),
               theirs.end());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours.size(), 215u);
  EXPECT_EQ(ours, theirs);
}

// One entry's bytes as a directory block holds them (ext2_dir_entry_2).
std::vector<std::uint8_t> EntryBytes(std::uint32_t inode, std::uint16_t recLen, const std::string& name,
                                     std::uint8_t type) {
  std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(inode), static_cast<std::uint8_t>(inode >> 8),
                                 static_cast<std::uint8_t>(inode >> 16), static_cast<std::uint8_t>(inode >> 24),
                                 static_cast<std::uint8_t>(recLen), static_cast<std::uint8_t>(recLen >> 8),
                                 static_cast<std::uint8_t>(name.size()), type};
  b.insert(b.end(), name.begin(), name.end());
  while (b.size() % 4 != 0) b.push_back(0);
  return b;
}

// What is taken for a deleted entry among the bytes a record passed over:
// each row writes its bytes behind the root's last entry (lost+found, whose
// record runs to the block's end) of a new ext2 volume of 1024 inodes.
TEST(ExtRemnantsTest, OnlyWhatCanBeAnEntryIsTaken) {
  for (const char* tool : {"mkfs.ext2", "debugfs"})
    if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  using Bytes = std::vector<std::uint8_t>;
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    Bytes bytes;
    std::vector<std::string> taken;
  } rows[] = {
      {"an entry", EntryBytes(12, 16, "x.txt", 1), {"x.txt"}},
      {"two in a row", cat(EntryBytes(12, 16, "x.txt", 1), EntryBytes(13, 20, "second", 2)), {"x.txt", "second"}},
      {"one behind four bytes of nothing", cat(Bytes(4, 0), EntryBytes(12, 16, "x.txt", 1)), {"x.txt"}},
      {"a record length that runs past the block", EntryBytes(12, 2000, "x.txt", 1), {}},
      {"a record length shorter than its name", EntryBytes(12, 8, "x.txt", 1), {}},
      {"a record length not a multiple of 4", EntryBytes(12, 18, "x.txt", 1), {}},
      {"inode 0", EntryBytes(0, 16, "x.txt", 1), {}},
      {"an inode past the volume's", EntryBytes(1025, 16, "x.txt", 1), {}},
      {"a name with a slash", EntryBytes(12, 16, "a/b", 1), {}},
      {"a name with a NUL", EntryBytes(12, 16, std::string("a\0b", 3), 1), {}},
      {"a file type of no kind", EntryBytes(12, 16, "x.txt", 9), {}},
      {"file type 0 where the volume records types", EntryBytes(12, 16, "x.txt", 0), {}},
  };
  exttest::Scratch scratch;
  const std::string image = scratch / "volume.img";
  std::string log;
  ASSERT_TRUE(exttest::MakeImage(image, 4u << 20, {"mkfs.ext2", "-q", "-b", "1024", "-N", "1024"}, "", &log)) << log;
  std::string out;
  ASSERT_TRUE(exttest::Debugfs(image, {"blocks /"}, &out, false));
  const std::uint64_t block = std::stoull(out.substr(0, out.find(' ')));
  // ".", "..", then lost+found at byte 24 in 20 bytes of its own.
  const std::uint64_t behind = block * 1024 + 44;
  const std::vector<std::uint8_t> clean = exttest::ReadFileBytes(image, behind, 1024 - 44);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(exttest::Patch(image, behind, clean));
    ASSERT_TRUE(exttest::Patch(image, behind, row.bytes));
    ext::Error error;
    exttest::Opened o = exttest::OpenImage(image, &error);
    ASSERT_NE(o.volume, nullptr) << error.text;
    std::vector<ext::Remnant> remnants;
    std::string damage;
    ASSERT_TRUE(ext::ListRemnants(*o.volume, ext::kRootInode, &remnants, &damage, &error)) << error.text;
    std::vector<std::string> names;
    for (const ext::Remnant& r : remnants) names.push_back(r.name);
    EXPECT_EQ(names, row.taken);
    EXPECT_EQ(damage, "");
  }
}

#ifdef QM_QUILLMOOR
testsupport::ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildOptions o;
  o.seconds = 120;
  return testsupport::RunProgram(argv, o);
}

TEST_P(ExtDeletedTest, TheProgramListsAndCatsThem) {
  const testsupport::ChildResult listed = Quillmoor({"--deleted", "--list", image_, "C:\\"});
  EXPECT_TRUE(listed.Ok()) << listed.how << listed.err;
  const struct {
    const char* name;
    const char* word;
  } lines[] = {{"kept-map.bin", "guess"}, {"cleared.bin", "overwritten"}, {"reused.txt", "overwritten"},
               {"s1.bin", "guess"}, {"s2.bin", "guess"}};
  for (const auto& l : lines) {
    SCOPED_TRACE(l.name);
    const std::regex line(std::string("(^|\\n)") + l.name + " [^\\n]*\\tdeleted " + l.word + "\\n");
    EXPECT_TRUE(std::regex_search(listed.out, line)) << listed.out;
  }
  EXPECT_NE(listed.out.find("keep.txt "), std::string::npos);
  EXPECT_EQ(listed.out.find("keep.txt ") , listed.out.find("keep.txt"));

  const testsupport::ChildResult guess = Quillmoor({"--deleted", "--cat", image_, "C:\\kept-map.bin"});
  EXPECT_TRUE(guess.Ok()) << guess.how << guess.err;
  EXPECT_EQ(guess.out, pattern_);
  EXPECT_NE(guess.err.find("C:\\kept-map.bin: deleted; "), std::string::npos) << guess.err;

  const testsupport::ChildResult cleared = Quillmoor({"--deleted", "--cat", image_, "C:\\cleared.bin"});
  EXPECT_EQ(cleared.status, 1) << cleared.how;
  EXPECT_EQ(cleared.out, "");
  EXPECT_EQ(cleared.err, GetParam().ext4
                             ? "quillmoor: C:\\cleared.bin: ext4 cleared its extents at deletion: its bytes cannot be found\n"
                             : "quillmoor: C:\\cleared.bin: its block map was cleared at deletion: its bytes cannot be found\n");

  // Without --deleted nothing of them is listed.
  const testsupport::ChildResult live = Quillmoor({"--list", image_, "C:\\"});
  EXPECT_TRUE(live.Ok()) << live.err;
  EXPECT_EQ(live.out.find("deleted"), std::string::npos) << live.out;
}
#endif

INSTANTIATE_TEST_SUITE_P(Kinds, ExtDeletedTest,
                         testing::Values(Kind{"ext4", "mkfs.ext4", true}, Kind{"ext2", "mkfs.ext2", false}),
                         [](const testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

#ifdef QM_QUILLMOOR
// Two deleted entries of one name are each reached by the name the listing
// gives them; a deleted folder is entered and its file read; a folder that
// keeps no deleted entry says so once, in a box, and lists with status 0.
TEST(ExtDeletedNames, EveryDeletedEntryIsReachedByItsListedName) {
  for (const char* tool : {"mkfs.ext2", "debugfs"})
    if (testsupport::FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  exttest::Scratch scratch;
  const std::string image = scratch / "volume.img";
  std::string log;
  ASSERT_TRUE(exttest::MakeImage(image, 4u << 20, {"mkfs.ext2", "-q", "-b", "1024"}, "", &log)) << log;
  const std::string first = scratch / "first", second = scratch / "second";
  WriteHost(first, "first\n");
  WriteHost(second, "second one\n");
  // The second dup.txt is made where the long name's entry began, and the
  // first one's name stays in the block behind it.
  // The folder is made first: a later entry would take the room behind them.
  ASSERT_TRUE(exttest::Debugfs(image, {"mkdir old", "write " + first + " old/f.txt",
                                       "write " + first + " aaaaaaaaaaaaaaaaaaaa.txt", "write " + first + " dup.txt",
                                       "write " + first + " z.txt", "rm dup.txt", "rm aaaaaaaaaaaaaaaaaaaa.txt",
                                       "write " + second + " dup.txt", "rm dup.txt", "rm old/f.txt", "rmdir old"}));
  const testsupport::ChildResult listed = Quillmoor({"--deleted", "--list", image, "C:\\"});
  EXPECT_TRUE(listed.Ok()) << listed.err;
  EXPECT_NE(listed.out.find("dup.txt "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("dup~2.txt "), std::string::npos) << listed.out;
  const struct {
    const char* path;
    const char* bytes;
  } rows[] = {{"C:\\dup.txt", "second one\n"}, {"C:\\dup~2.txt", "first\n"}, {"C:\\old\\f.txt", "first\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const testsupport::ChildResult cat = Quillmoor({"--deleted", "--cat", image, row.path});
    EXPECT_TRUE(cat.Ok()) << cat.err;
    EXPECT_EQ(cat.out, row.bytes);
  }
  const testsupport::ChildResult inside = Quillmoor({"--deleted", "--list", image, "C:\\old\\"});
  EXPECT_TRUE(inside.Ok()) << inside.err;
  EXPECT_NE(inside.out.find("f.txt "), std::string::npos) << inside.out;

  const testsupport::ChildResult none = Quillmoor({"--deleted", "--list", image, "C:\\lost+found\\"});
  EXPECT_TRUE(none.Ok()) << none.how << none.err;
  EXPECT_EQ(none.err,
            "#Quillmoor#: C:\\lost+found\\ holds no deleted entry: an ext volume keeps a deleted file's name only in "
            "its folder's blocks, until they are written again, and where it was not wiped at deletion\n");
}
#endif

}  // namespace
