// quillmoor --list, --copy and --cat over disks whose exFAT partition sits
// under each table the volume is found under (MBR types 0x07, 0x0C and 0x83,
// a GPT Linux data entry), on 512- and 4,096-byte sectors, filled through the
// FUSE exFAT driver (make-exfat-disk): the partition gets its letter, a
// folder and the whole root copied out equal the mount's tree (names, kinds,
// bytes, modification times), and every final path component finds what the
// mount opens under it. Skips where the machine cannot mount.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/exfat/ExfatFixture.h"
#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;

struct Variant {
  const char* name;
  const char* sector;
  const char* table;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// What the test looks up below the root, with the file each should find on a
// volume whose names compare through its up-case table (mkfs.exfat's, as
// exfat-fuse reads it); the mount's answer is the oracle, the expectation
// only documents it.
struct Lookup {
  const char* name;
  const char* path;  // "/"-separated, as the mount takes it
  const char* finds;  // the entry's own name, or "" for none
};
const Lookup kLookups[] = {
    {"the name itself", "readme.TXT", "readme.TXT"},
    {"ASCII letters in the other case", "README.TXT", "readme.TXT"},
    {"ASCII letters mixed", "ReadMe.txt", "readme.TXT"},
    {"Cyrillic in lower case", "жук.txt", "Жук.txt"},
    {"Cyrillic in upper case", "ЖУК.TXT", "Жук.txt"},
    {"Latin-1 in lower case", "äpfel.txt", "Äpfel.txt"},
    {"Latin-1 in upper case", "ÄPFEL.TXT", "Äpfel.txt"},
    {"dotless i itself", "ıi.txt", "ıi.txt"},
    {"dotless i as I", "Ii.txt", ""},
    {"dotless i, all upper", "II.TXT", ""},
    {"fullwidth a itself", "ａbc.txt", "ａbc.txt"},
    {"fullwidth a in upper case", "Ａbc.txt", "ａbc.txt"},
    {"fullwidth a as ASCII", "abc.txt", ""},
    {"in a one-letter folder", "E/inner.txt", "E/inner.txt"},
    {"in a one-letter folder, other case", "e/INNER.TXT", "E/inner.txt"},
    {"a missing name", "nothing.txt", ""},
};

// One entry of a tree on the host.
struct Entry {
  char type = 'f';
  std::string bytes;
  std::int64_t mtime = 0;
};

std::map<std::string, Entry> Tree(const fs::path& root) {
  std::map<std::string, Entry> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {  // bound: the test's own tree
    Entry x;
    x.type = e.is_directory() ? 'd' : e.is_regular_file() ? 'f' : 'o';
    if (x.type == 'f') {
      std::ifstream in(e.path(), std::ios::binary);
      x.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) x.mtime = st.st_mtim.tv_sec;
    out[fs::relative(e.path(), root).string()] = std::move(x);
  }
  return out;
}

void ExpectSameTree(const fs::path& ours, const fs::path& theirs) {
  const auto a = Tree(ours), b = Tree(theirs);
  std::vector<std::string> names, theirNames;
  for (const auto& [name, e] : a) names.push_back(name);
  for (const auto& [name, e] : b) theirNames.push_back(name);
  EXPECT_EQ(names, theirNames);
  for (const auto& [name, e] : b) {
    auto it = a.find(name);
    if (it == a.end()) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(it->second.type, e.type);
    EXPECT_TRUE(it->second.bytes == e.bytes) << it->second.bytes.size() << " bytes against " << e.bytes.size();
    if (e.type == 'f') {
      EXPECT_EQ(it->second.mtime, e.mtime);
    }
  }
}

testsupport::ChildResult Quillmoor(const Variant& v, std::vector<std::string> args) {
  args.insert(args.begin(), {QM_QUILLMOOR});
  // --sector-size goes before the image, which is the second argument.
  args.insert(args.begin() + 2, {"--sector-size", v.sector});
  testsupport::ChildOptions o;
  o.env = {"TZ=UTC"};
  return testsupport::RunProgram(args, o);
}

std::string DosPath(const std::string& path) {
  std::string p = "C:\\" + path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

class ExfatCopyCommandTest : public ::testing::TestWithParam<Variant> {};

TEST_P(ExfatCopyCommandTest, TheVolumeHasItsLetterAndCopiesOutAsTheMountShowsIt) {
  const Variant& v = GetParam();
  const fs::path dir = exfattest::ScratchPath(std::string("copy-") + v.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string image = (dir / "disk.img").string();
  std::vector<std::string> argv = {std::string(QM_SOURCE_DIR) + "/tests/exfat/make-exfat-disk", image, v.sector,
                                   v.table};
  for (const Lookup& l : kLookups) argv.push_back(l.path);
  const int status = exfattest::Run(argv);
  if (status == 77) GTEST_SKIP() << "this machine cannot mount exFAT through FUSE on a loop device";
  ASSERT_EQ(status, 0) << "make-exfat-disk failed";
  const std::string before = exfattest::Sha256(exfattest::ReadAll(image));
  const fs::path mount = image + ".tree";

  // The drive table: one partition, exFAT, with its letter.
  const testsupport::ChildResult table = Quillmoor(v, {"--list", image});
  ASSERT_TRUE(table.Ok()) << table.how << table.err;
  EXPECT_EQ(table.out.rfind("0\tC\t", 0), 0u) << table.out;
  EXPECT_NE(table.out.find("\texFAT"), std::string::npos) << table.out;

  // A nested folder with Cyrillic names, then the whole root.
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  const testsupport::ChildResult one = Quillmoor(v, {"--copy", image, "C:\\Документы", folder.string()});
  ASSERT_TRUE(one.Ok()) << one.how << ": " << one.err;
  EXPECT_EQ(one.err, "");
  ExpectSameTree(folder / "Документы", mount / "Документы");
  const fs::path whole = dir / "whole";
  fs::create_directories(whole);
  const testsupport::ChildResult all = Quillmoor(v, {"--copy", image, "C:\\", whole.string()});
  ASSERT_TRUE(all.Ok()) << all.how << ": " << all.err;
  ExpectSameTree(whole, mount);

  // Each final path component against what the mount opened under it.
  std::ifstream lookups(image + ".lookups");
  for (const Lookup& l : kLookups) {
    SCOPED_TRACE(l.name);
    std::string oracle;
    ASSERT_TRUE(std::getline(lookups, oracle));
    EXPECT_EQ(oracle != "-", *l.finds != '\0') << "the mount's answer for " << l.path;
    const testsupport::ChildResult cat = Quillmoor(v, {"--cat", image, DosPath(l.path)});
    if (oracle == "-") {
      EXPECT_EQ(cat.status, 1) << cat.out;
      continue;
    }
    ASSERT_TRUE(cat.Ok()) << cat.how << ": " << cat.err;
    EXPECT_EQ(exfattest::Sha256(std::vector<std::uint8_t>(cat.out.begin(), cat.out.end())), oracle);
  }

  EXPECT_EQ(exfattest::Sha256(exfattest::ReadAll(image)), before);
}

INSTANTIATE_TEST_SUITE_P(Tables, ExfatCopyCommandTest,
                         ::testing::Values(Variant{"mbr07_sectors_512", "512", "mbr07"},
                                           Variant{"mbr0c_sectors_512", "512", "mbr0c"},
                                           Variant{"mbr83_sectors_512", "512", "mbr83"},
                                           Variant{"gpt_linux_data_sectors_512", "512", "gpt"},
                                           Variant{"mbr07_sectors_4096", "4096", "mbr07"},
                                           Variant{"mbr83_sectors_4096", "4096", "mbr83"},
                                           Variant{"gpt_linux_data_sectors_4096", "4096", "gpt"}),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
