// quillmoor --cat and --copy run as programs over disks made by mkfs.fat,
// mtools and the ntfs-3g tools: the bytes, names and modification times equal
// what mcopy -m, mtype and ntfscat give; the exit statuses and messages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/HostTree.h"

namespace {

// Options with changes to the environment only.
testsupport::ChildOptions Env(std::vector<std::string> env) {
  testsupport::ChildOptions o;
  o.env = std::move(env);
  return o;
}

namespace fs = std::filesystem;
using testsupport::ChildResult;

// The folder is set when the tests are built. A file named SKIP in it holds the reason there are
// no disks, and offsets.txt stands for a finished set; REQUIRE_DISKS tells the two apart.
const fs::path kDisks = QM_COPY_DISKS;

// A macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in: inside a
// helper they would leave only the helper, and the test would run on without disks. It must
// therefore come first in a test body.
#define REQUIRE_DISKS()                                                               \
  do {                                                                                \
    if (fs::exists(kDisks / "SKIP")) {                                                \
      std::ifstream why(kDisks / "SKIP");                                             \
      GTEST_SKIP() << std::string((std::istreambuf_iterator<char>(why)), {});         \
    }                                                                                 \
    ASSERT_TRUE(fs::exists(kDisks / "offsets.txt")) << "the copy disks were not made"; \
  } while (0)

// FAT keeps local times without a zone, so the program and the mtools runs both get TZ=UTC; with
// different zones the modification times compared below would differ by the offset.
ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, Env({"TZ=UTC"}));
}

// The UTF-8 locale lets names such as "Жук.txt" pass through the tools' arguments, and
// MTOOLS_SKIP_CHECK turns off mtools' own sanity checks of the volume.
ChildResult Tool(const std::vector<std::string>& argv) {
  return testsupport::RunProgram(argv, Env({"TZ=UTC", "MTOOLS_SKIP_CHECK=1", "LC_ALL=C.UTF-8"}));
}

// A fresh folder under the build tree's temporary folder.
fs::path FreshDir(const std::string& name) {
  // The process id keeps test programs that run side by side apart. Within one process the same
  // name gives the same folder, so a second call empties what the first one filled.
  fs::path p = fs::temp_directory_path() / ("qm-copy-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

using Entry = testsupport::TreeEntry;
using testsupport::ReadAll;
using testsupport::Tree;

// One row of offsets.txt, kept as text because each field goes straight into a command line: the
// letter has no colon, and the offset follows "@@" in mtools' -i argument, where it counts bytes.
struct Volume {
  std::string image;
  std::string sectorSize;
  std::string letter;
  std::string offset;
};

std::vector<Volume> FatVolumes() {
  std::vector<Volume> v;
  std::ifstream in(kDisks / "offsets.txt");
  // Fields are split at white space, and reading ends at the first row that lacks one of the four.
  // A missing or damaged file thus gives a short list, not an error; the caller's check of the
  // count catches that.
  for (Volume x; in >> x.image >> x.sectorSize >> x.letter >> x.offset;) v.push_back(x);
  return v;
}

TEST(CopyCommand, EveryFatVolumeEqualsMcopyAndMtype) {
  REQUIRE_DISKS();
  const std::vector<Volume> volumes = FatVolumes();
  // Without a fixed count an empty list would skip the loop and the test would pass with nothing
  // compared.
  ASSERT_EQ(volumes.size(), 5u);
  for (const Volume& v : volumes) {
    SCOPED_TRACE(v.image + " " + v.letter + ":");
    const std::string image = (kDisks / v.image).string();
    const fs::path ours = FreshDir("ours"), theirs = FreshDir("theirs");
    ChildResult r = Quillmoor({"--copy", "--sector-size", v.sectorSize, image, v.letter + ":\\", ours.string()});
    ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
    EXPECT_EQ(r.err, "");  // no progress when stderr is not a terminal
    // No shell is involved, so mtools itself expands "::*" to everything in the root. -s descends
    // into folders and -m keeps the modification times that are compared below.
    ChildResult m = Tool({"mcopy", "-s", "-m", "-i", image + "@@" + v.offset, "::*", theirs.string()});
    ASSERT_TRUE(m.Ok()) << m.err;

    const auto a = Tree(ours), b = Tree(theirs);
    // A lower bound on the oracle's side, so that two empty trees cannot count as equal.
    ASSERT_GE(b.size(), 18u);
    std::vector<std::string> names, theirNames;
    for (const auto& [name, e] : a) names.push_back(name);
    for (const auto& [name, e] : b) theirNames.push_back(name);
    // Both lists come out of sorted maps, so the order in which the host lists a folder does not
    // matter.
    EXPECT_EQ(names, theirNames);
    for (const auto& [name, e] : b) {
      auto it = a.find(name);
      // The comparison of the names has already reported this one; going on would dereference the
      // end iterator.
      if (it == a.end()) continue;
      SCOPED_TRACE(name);
      EXPECT_EQ(it->second.type, e.type);
      // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the contents of
      // both files.
      EXPECT_TRUE(it->second.bytes == e.bytes) << it->second.bytes.size() << " bytes against " << e.bytes.size();
      if (e.type == 'f') {
        // Only the times of files are held against mcopy here;
        // FolderTimesAreTheEntriesOnceTheirContentsAreIn checks those of folders.
        EXPECT_EQ(it->second.mtime, e.mtime);
      }
      if (e.type != 'f') continue;
      // --cat of the same file, against mtype.
      std::string dosPath = v.letter + ":\\" + name;
      // The tree's names use "/", which mtype takes as it is. For the program, deep/a/b/LEAF.TXT
      // on D: becomes D:\deep\a\b\LEAF.TXT.
      for (char& c : dosPath)
        if (c == '/') c = '\\';
      ChildResult cat = Quillmoor({"--cat", "--sector-size", v.sectorSize, image, dosPath});
      ChildResult type = Tool({"mtype", "-i", image + "@@" + v.offset, "::/" + name});
      ASSERT_TRUE(cat.Ok()) << cat.err;
      ASSERT_TRUE(type.Ok()) << type.err;
      EXPECT_TRUE(cat.out == type.out) << cat.out.size() << " bytes against " << type.out.size();
    }
    fs::remove_all(ours);
    fs::remove_all(theirs);
  }
}

TEST(CopyCommand, NtfsFilesEqualNtfscatSparseOneIncluded) {
  REQUIRE_DISKS();
  const std::string image = (kDisks / "disk512.img").string();
  // The same NTFS volume on its own: the program reads it as F: inside the partitioned disk, while
  // ntfscat is given the bare volume and needs no offset.
  const std::string volume = (kDisks / "ntfs.img").string();
  const fs::path ours = FreshDir("ntfs");
  ChildResult r = Quillmoor({"--copy", image, "F:\\", ours.string()});
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
  const auto a = Tree(ours);
  std::vector<std::string> names;
  for (const auto& [name, e] : a) names.push_back(name);
  // The list is exact, so a metadata file such as $MFT in the copy would fail it. The Cyrillic
  // name comes last because the map orders by bytes, and its first byte lies above the ASCII
  // letters.
  EXPECT_EQ(names, (std::vector<std::string>{"plain.bin", "sparse.bin", "Документ.txt"}));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ChildResult cat = Tool({"ntfscat", volume, "/" + name});
    ASSERT_TRUE(cat.Ok()) << cat.err;
    EXPECT_TRUE(a.at(name).bytes == cat.out) << a.at(name).bytes.size() << " against " << cat.out.size();
    ChildResult ours2 = Quillmoor({"--cat", image, "F:\\" + name});
    ASSERT_TRUE(ours2.Ok()) << ours2.err;
    EXPECT_TRUE(ours2.out == cat.out);
  }
  // 3 MiB, or 3,145,728 bytes: the holes count towards the length and must come out as zeros, not
  // be left out.
  EXPECT_EQ(a.at("sparse.bin").bytes.size(), 3u * 1048576);
  fs::remove_all(ours);
}

TEST(CopyCommand, StatusesAndMessages) {
  REQUIRE_DISKS();
  const std::string image = (kDisks / "disk512.img").string();
  const fs::path dest = FreshDir("status");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // 2 is for a command line that is incomplete or contradictory, 1 for a run that failed, 0 for
    // success.
    int status;
    std::string says;  // on stderr
  };
  // The order matters, as the rows share dest: the first copy of ONE.BIN makes the file that the
  // next row must refuse to replace and that the --overwrite row then replaces.
  const Case cases[] = {
      {"--cat without a path", {"--cat", image}, 2, "--cat needs X:\\PATH\\FILE"},
      {"--copy without a destination", {"--copy", image, "C:\\ONE.BIN"}, 2, "--copy needs X:\\PATH and DEST"},
      {"--overwrite alone", {"--overwrite", image}, 2, "--overwrite goes with --copy"},
      {"--cat of a folder", {"--cat", image, "C:\\deep"}, 1, "C:\\deep: is a directory"},
      {"--cat of a missing file", {"--cat", image, "C:\\NOPE.BIN"}, 1, "no such file or folder"},
      {"--cat on a letter no partition has", {"--cat", image, "Q:\\A"}, 1, "no partition has the drive letter Q:"},
      {"--copy into a missing folder", {"--copy", image, "C:\\ONE.BIN", (dest / "nope").string()}, 1, "No such file"},
      {"--copy of a file", {"--copy", image, "C:\\ONE.BIN", dest.string()}, 0, ""},
      {"--copy onto it again", {"--copy", image, "C:\\ONE.BIN", dest.string()}, 1,
       "ONE.BIN exists; not replaced (--overwrite replaces it)"},
      {"--copy --overwrite", {"--copy", image, "C:\\ONE.BIN", dest.string(), "--overwrite"}, 0, ""},
      {"--copy of a folder, names in either case", {"--copy", image, "c:/DEEP", dest.string()}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = Quillmoor(c.args);
    EXPECT_EQ(r.status, c.status) << r.how << ": " << r.err;
    // An empty text is found in every string, so it needs a branch of its own; there it demands
    // that nothing at all was written to stderr.
    if (c.says.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  // The row asked for c:/DEEP, yet the folder arrives as "deep": the copy takes the name stored on
  // the volume, not the one typed.
  EXPECT_EQ(ReadAll(dest / "deep/a/b/LEAF.TXT").size(), 5u);
  EXPECT_EQ(ReadAll(dest / "ONE.BIN").size(), 1u);
  // Nothing but the copies: no temporary file is left.
  for (const auto& e : fs::recursive_directory_iterator(dest))
    EXPECT_EQ(e.path().filename().string().find(".quillmoor-"), std::string::npos) << e.path();
  fs::remove_all(dest);
}

// The last name of a path as --cat, --copy and --list take it on a FAT
// volume made by mkfs.fat and filled by mcopy: found as the window's
// navigation finds it, with the case of the ASCII letters ignored and every
// other byte compared exactly. mtools is the oracle wherever it follows that
// rule; it also folds the case of non-ASCII letters in long names, which the
// program's FAT rule does not (those rows say so). The one-letter folder "E"
// is found and listed by its name.
TEST(CopyCommand, FinalPathComponentsOnFatAgainstMtools) {
  const fs::path dir = FreshDir("case");
  const std::string image = (dir / "case.img").string();
  {
    // 40 MiB are 81,920 sectors of 512 bytes, exactly the 2,048 before the partition plus its
    // 79,872.
    ChildResult t = Tool({"truncate", "-s", "40M", image});
    if (!t.Ok()) GTEST_SKIP() << t.err;
  }
  // sfdisk reads the table from its standard input, hence the shell; the status of the pipe is
  // that of sfdisk, its last command.
  ChildResult part = testsupport::RunProgram({"/bin/sh", "-c",
                                              "echo 'start=2048, size=79872, type=6, bootable' | sfdisk --quiet " +
                                                  image});
  if (!part.Ok()) GTEST_SKIP() << "sfdisk: " << part.err;
  // mtools wants the start of the partition in bytes (1,048,576), whereas mkfs.fat below takes it
  // in sectors (2048) and the size in blocks of 1,024 bytes: 39,936 blocks are the 79,872 sectors.
  const std::string volume = image + "@@" + std::to_string(2048 * 512);
  ChildResult mk = Tool({"mkfs.fat", "-F", "16", "-i", "22220001", "--offset", "2048", image, "39936"});
  if (!mk.Ok()) GTEST_SKIP() << "mkfs.fat: " << mk.err;
  // Each file has different contents, so the output of --cat tells which one was opened. The keys
  // are the stored names, which the rows' finds must repeat exactly.
  const std::map<std::string, std::string> files = {
      {"readme.TXT", "readme bytes"}, {"Жук.txt", "beetle"}, {"Äpfel.txt", "apple"}, {"E/inner.txt", "inner"}};
  ASSERT_TRUE(Tool({"mmd", "-i", volume, "::/E"}).Ok());
  for (const auto& [name, bytes] : files) {
    const fs::path local = dir / "blob";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // mcopy reads them.
    std::ofstream(local, std::ios::binary) << bytes;
    ChildResult c = Tool({"mcopy", "-i", volume, local.string(), "::/" + name});
    ASSERT_TRUE(c.Ok()) << name << ": " << c.err;
  }

  struct Row {
    const char* name;
    const char* path;      // below the root, "/"-separated
    const char* finds;     // the file the program opens, "" for none
    bool mtoolsAgrees;     // mtype finds the same (or, with finds "", none)
  };
  const Row rows[] = {
      {"the name itself", "readme.TXT", "readme.TXT", true},
      {"ASCII letters in the other case", "README.TXT", "readme.TXT", true},
      {"ASCII letters mixed", "ReadMe.txt", "readme.TXT", true},
      {"a long Cyrillic name itself", "Жук.txt", "Жук.txt", true},
      {"Ж as ж: no ASCII letter, compared exactly", "жук.txt", "", false},
      {"a Latin-1 long name itself", "Äpfel.txt", "Äpfel.txt", true},
      {"Ä as ä: no ASCII letter, compared exactly", "äpfel.txt", "", false},
      {"only its ASCII letters in the other case", "ÄPFEL.TXT", "Äpfel.txt", true},
      {"in the one-letter folder", "E/inner.txt", "E/inner.txt", true},
      {"in the one-letter folder, other case", "e/INNER.TXT", "E/inner.txt", true},
      {"a missing name", "nothing.txt", "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string dos = std::string("C:\\") + r.path;
    for (char& c : dos)
      if (c == '/') c = '\\';
    ChildResult cat = Quillmoor({"--cat", image, dos});
    ChildResult type = Tool({"mtype", "-i", volume, std::string("::/") + r.path});
    if (*r.finds == '\0') {
      EXPECT_EQ(cat.status, 1) << cat.out;
    } else {
      ASSERT_TRUE(cat.Ok()) << cat.how << ": " << cat.err;
      EXPECT_EQ(cat.out, files.at(r.finds));
    }
    const bool mtypeFound = type.Ok();
    // The left side asks whether mtype's result matches what the program should find. For
    // "жук.txt" the program finds none but mtype opens the file: true == false gives false, which
    // equals the row's flag. A false flag is thus checked too, and fails if mtype comes to agree.
    EXPECT_EQ(mtypeFound == (*r.finds != '\0'), r.mtoolsAgrees) << type.err;
  }

  // The one-letter folder by its real name on --list and --copy too.
  ChildResult list = Quillmoor({"--list", image, "C:\\E\\"});
  ASSERT_TRUE(list.Ok()) << list.how << ": " << list.err;
  // The line feed before and the space after pin the match to a whole name at the start of a line.
  EXPECT_NE(list.out.find("\ninner.txt "), std::string::npos) << list.out;  // its short name in its 8.3 form, case bits applied
  const fs::path out = dir / "out";
  // The destination has to exist beforehand; --copy into a missing folder ends with status 1, as
  // StatusesAndMessages checks.
  fs::create_directories(out);
  ChildResult copy = Quillmoor({"--copy", image, "C:\\e", out.string()});
  ASSERT_TRUE(copy.Ok()) << copy.how << ": " << copy.err;
  // Typed as "e", the folder is still created as "E", its name on the volume.
  EXPECT_EQ(ReadAll(out / "E" / "inner.txt"), "inner");
  fs::remove_all(dir);
}

}  // namespace
