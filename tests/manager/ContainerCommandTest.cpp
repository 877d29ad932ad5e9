// quillmoor run over the sample disk kept in containers (qemu-img: qcow2, a
// qcow2 overlay, VMDK, VHD, VHDX; split; ewfacquire: E01): the drive table,
// the listing of every directory and every file copied out are those of the
// raw sample disk; and nothing is opened for writing while it reads them
// (strace), nor does anything appear beside the images.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildResult;

const std::string kSample = QM_SAMPLE_DISK;

ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv);
}

bool HaveTool(const std::string& name) { return testsupport::RunShell("command -v " + name + " >/dev/null").Ok(); }

// A folder of this process's own, removed at exit.
struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "qm-containers.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const std::string& Work() {
  static Folder folder;
  return folder.path;
}

struct Container {
  const char* name;
  std::string script;  // makes $DIR/ from $RAW with the tools; the image to open is $DIR/$OPEN
  const char* open;
};

const Container kContainers[] = {
    {"Qcow2", "qemu-img convert -O qcow2 \"$RAW\" \"$DIR/disk.qcow2\"", "disk.qcow2"},
    {"Qcow2Overlay",
     "qemu-img convert -O qcow2 -c \"$RAW\" \"$DIR/base.qcow2\" && "
     "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 \"$DIR/top.qcow2\"",
     "top.qcow2"},
    {"VmdkStreamOptimized", "qemu-img convert -O vmdk -o subformat=streamOptimized \"$RAW\" \"$DIR/disk.vmdk\"",
     "disk.vmdk"},
    {"VmdkSplitFlat", "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentFlat \"$RAW\" \"$DIR/disk.vmdk\"",
     "disk.vmdk"},
    {"Vhd", "qemu-img convert -O vpc -o force_size=on \"$RAW\" \"$DIR/disk.vhd\"", "disk.vhd"},
    {"Vhdx", "qemu-img convert -O vhdx \"$RAW\" \"$DIR/disk.vhdx\"", "disk.vhdx"},
    {"SplitRaw", "split -b 40M -d -a 3 --numeric-suffixes=1 \"$RAW\" \"$DIR/disk.\"", "disk.001"},
    {"E01", "ewfacquire -u -q -S 40MiB -t \"$DIR/disk\" \"$RAW\" >/dev/null", "disk.E01"},
};

// The container made once per test program; empty with a failure when a tool failed.
std::string Made(const Container& c) {
  static std::map<std::string, std::string> made;
  auto it = made.find(c.name);
  if (it != made.end()) return it->second;
  const std::string dir = Work() + "/" + c.name;
  fs::create_directories(dir);
  testsupport::ChildOptions o;
  o.env = {"RAW=" + kSample, "DIR=" + dir};
  const ChildResult r = testsupport::RunShell(c.script, o);
  std::string path;
  if (r.Ok()) path = dir + "/" + c.open;
  else ADD_FAILURE() << c.name << ": " << r.how << "\n" << r.err;
  made[c.name] = path;
  return path;
}

#define REQUIRE_SAMPLE_AND_TOOLS()                                                         \
  do {                                                                                     \
    if (!std::ifstream(kSample)) GTEST_SKIP() << "the sample disk is missing";            \
    for (const char* tool : {"qemu-img", "ewfacquire", "split"})                           \
      if (!HaveTool(tool)) GTEST_SKIP() << "missing tool: " << tool;                       \
  } while (0)

std::vector<char> Letters(const std::string& table) {
  std::vector<char> letters;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && tab + 1 < line.size() && std::isupper(static_cast<unsigned char>(line[tab + 1])))
      letters.push_back(line[tab + 1]);
  }
  return letters;
}

// The directories of a copied tree, as paths of the drive ("" for the root, "A\B").
std::vector<std::string> Directories(const std::string& root) {
  std::vector<std::string> dirs = {""};
  for (const auto& e : fs::recursive_directory_iterator(root)) {  // bound: the copy's entries
    if (!e.is_directory()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    for (char& c : rel)
      if (c == '/') c = '\\';
    dirs.push_back(rel);
  }
  return dirs;
}

void PrintTo(const Container& c, std::ostream* os) { *os << c.name; }

class SampleInContainer : public ::testing::TestWithParam<Container> {};

TEST_P(SampleInContainer, ReadsAsTheRawDisk) {
  REQUIRE_SAMPLE_AND_TOOLS();
  const std::string image = Made(GetParam());
  ASSERT_FALSE(image.empty());

  const ChildResult rawTable = Quillmoor({"--list", kSample});
  ASSERT_TRUE(rawTable.Ok()) << rawTable.err;
  const ChildResult table = Quillmoor({"--list", image});
  ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
  EXPECT_EQ(table.out, rawTable.out);
  EXPECT_EQ(table.err, "");

  const std::vector<char> letters = Letters(rawTable.out);
  ASSERT_FALSE(letters.empty());
  for (char letter : letters) {
    SCOPED_TRACE(std::string(1, letter) + ":");
    const std::string drive = std::string(1, letter) + ":\\";
    const std::string want = Work() + "/copy-raw-" + letter;
    const std::string got = Work() + "/copy-" + GetParam().name + "-" + letter;
    if (!fs::exists(want)) {
      fs::create_directories(want);
      const ChildResult r = Quillmoor({"--copy", kSample, drive, want});
      ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
    }
    fs::create_directories(got);
    const ChildResult copy = Quillmoor({"--copy", image, drive, got});
    ASSERT_TRUE(copy.Ok()) << copy.how << ": " << copy.err;
    // Every file with its bytes and every folder (diff), each with its time.
    const ChildResult diff = testsupport::RunProgram({"diff", "-r", want, got});
    EXPECT_TRUE(diff.Ok()) << diff.out << diff.err;
    testsupport::ChildOptions both;
    both.env = {"A=" + want, "B=" + got};
    const ChildResult times = testsupport::RunShell(
        "cd \"$A\" && find . -type f -printf '%p %T@\\n' | sort > \"$A.times\" && "
        "cd \"$B\" && find . -type f -printf '%p %T@\\n' | sort | cmp - \"$A.times\"",
        both);
    EXPECT_TRUE(times.Ok()) << times.out << times.err;
    // And every directory's listing, line by line.
    for (const std::string& dir : Directories(want)) {
      const std::string path = drive + dir + (dir.empty() ? "" : "\\");
      const ChildResult a = Quillmoor({"--list", kSample, path});
      const ChildResult b = Quillmoor({"--list", image, path});
      ASSERT_TRUE(a.Ok()) << path << ": " << a.err;
      ASSERT_TRUE(b.Ok()) << path << ": " << b.how << ": " << b.err;
      EXPECT_EQ(b.out, a.out) << path;
    }
  }
}

// strace sees every open of quillmoor and its children (the NTFS lister's
// among them): none asks for writing, and the image's folder holds the same
// files afterwards (no cache or lock file beside the image).
TEST_P(SampleInContainer, OpensNothingForWriting) {
  REQUIRE_SAMPLE_AND_TOOLS();
  if (!HaveTool("strace")) GTEST_SKIP() << "missing tool: strace";
  const std::string image = Made(GetParam());
  ASSERT_FALSE(image.empty());
  const fs::path folder = fs::path(image).parent_path();
  auto names = [&] {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(folder)) s.insert(e.path().filename().string() + " " +
                                                                   std::to_string(fs::last_write_time(e).time_since_epoch().count()));
    return s;
  };
  const std::set<std::string> before = names();
  const std::string log = Work() + "/strace-" + GetParam().name + ".log";
  // The leak checker of a sanitized build cannot run under ptrace.
  testsupport::ChildOptions traced;
  traced.env = {"ASAN_OPTIONS=detect_leaks=0"};
  for (const char* what : {"C:\\", "G:\\"}) {
    const ChildResult r = testsupport::RunProgram({"strace", "-f", "-qq", "-o", log, "-e",
                                                   "trace=open,openat,openat2,creat,truncate,rename,renameat,"
                                                   "renameat2,unlink,unlinkat,mkdir,mkdirat,link,linkat,symlink",
                                                   QM_QUILLMOOR, "--list", image, what},
                                                  traced);
    if (r.err.find("ptrace") != std::string::npos && !r.Ok()) GTEST_SKIP() << "strace is not allowed here: " << r.err;
    ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
    std::ifstream in(log);
    std::string line;
    int opens = 0;
    const std::regex writing(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|\bcreat\(|truncate\(|rename|unlink|mkdir|link\()");
    while (std::getline(in, line)) {  // bound: the log's lines
      if (line.find("open") != std::string::npos) ++opens;
      if (!std::regex_search(line, writing)) continue;
      ADD_FAILURE() << what << ": " << line;
    }
    EXPECT_GT(opens, 0) << "strace saw no open";
  }
  EXPECT_EQ(names(), before);
}

INSTANTIATE_TEST_SUITE_P(Containers, SampleInContainer, ::testing::ValuesIn(kContainers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
