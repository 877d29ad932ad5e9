// quillmoor --list run as a program: exit statuses and messages, the drive
// table of the sample disk, and every FAT directory of the sample disk
// against what mtools reports for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "volume/FileItem.h"
#include "panels/Render.h"
#include "tests/support/Child.h"
#include "tests/support/HostileTables.h"

namespace {

using testsupport::ChildResult;

ChildResult Quillmoor(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QM_QUILLMOOR};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

const std::string kSample = QM_SAMPLE_DISK;

// Skips when the sample disk could not be made, with the fixture's reason.
#define REQUIRE_SAMPLE()                                                         \
  do {                                                                           \
    if (!std::ifstream(kSample)) {                                               \
      std::ifstream why(kSample + ".skip");                                      \
      std::string reason((std::istreambuf_iterator<char>(why)), {});             \
      GTEST_SKIP() << (reason.empty() ? "the sample disk is missing" : reason);  \
    }                                                                            \
  } while (0)

TEST(ListCommand, StatusesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on stdout or stderr
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: quillmoor"},
      {{"--version", "--bogus"}, 0, "quillmoor "},
      {{"--bogus", "x.img"}, 2, "unknown option '--bogus'"},
      {{"--list", "/nonexistent/disk.img"}, 2, "cannot read the image '/nonexistent/disk.img'"},
      {{"--list", "--sector-size", "1000", "x.img"}, 2, "bad sector size"},
      {{"--codepage", "99999", "--list", "x.img"}, 2, "unknown code page 99999"},
      {{"--codepage", "932", "x.img"}, 2, "code page 932 cannot be used for short names"},
      {{"--codepage", "866x", "--list", "x.img"}, 2, "bad code page"},
      {{"--info", "x.img"}, 2, "--info needs the drive"},
  };
  for (const Case& c : cases) {
    ChildResult r = Quillmoor(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << ": " << r.how;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << testing::PrintToString(c.args) << ": " << r.out << r.err;
  }
}

// A disk whose 4,200 logical partitions would start past its end: none of
// them is a partition, so that no read of their boot sectors fails and
// nothing goes to stderr; the drive table holds the primary partition alone.
TEST(ListCommand, PartitionsPastTheEndOfTheDiskAreLeftOutWithoutAMessage) {
  const std::string img = std::string(QM_BINARY_DIR) + "/tests/manager/boot-sectors-past-the-end.img";
  ASSERT_TRUE(hostile::WriteDiskFile(img, hostile::EbrChainDisk(1400, hostile::DataEntries::kPastTheEnd)));
  ChildResult r = Quillmoor({"--list", img});
  std::remove(img.c_str());
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
}

TEST(ListCommand, SampleDriveTable) {
  REQUIRE_SAMPLE();
  ChildResult r = Quillmoor({"--list", kSample});
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "0\tC\t+\t6\t2048\t65536\t32\t16A70001\tFAT  \t");
  EXPECT_EQ(lines[1], "0\tD\t-\t12\t67584\t98304\t48\t3232F002\tFAT32 \t");
  EXPECT_EQ(lines[2], "0\tE\t-\t1\t165888\t4096\t2\t1212F003\tFAT  \t");
  EXPECT_EQ(lines[3], "0\tF\t-\t6\t172032\t32768\t16\t16B70005\tFAT  \t");
  // NTFS: mkntfs picks the serial; the letter comes from it all the same.
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("0\tG\t-\t7\t206848\t32768\t16\t[0-9A-F]{8}\tNTFS  \t")))
      << lines[4];
}

// A path with ".." lists the directory it names: the root too.
TEST(ListCommand, DotDotNamesTheDirectoryItLeadsTo) {
  REQUIRE_SAMPLE();
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Level1\\..\\", "C:\\"},
      {"C:\\Level1\\Level2\\..\\", "C:\\Level1\\"},
      {"C:\\Level1\\.\\Level2\\..\\..\\Many", "C:\\Many\\"},
      {"G:\\..\\", "G:\\"},
  };
  for (const auto& [dots, plain] : cases) {
    ChildResult a = Quillmoor({"--list", kSample, dots});
    ChildResult b = Quillmoor({"--list", kSample, plain});
    ASSERT_TRUE(a.Ok()) << dots << ": " << a.how << ": " << a.err;
    ASSERT_TRUE(b.Ok()) << plain << ": " << b.err;
    EXPECT_FALSE(a.out.empty()) << dots;
    EXPECT_EQ(a.out, b.out) << dots;
  }
}

TEST(ListCommand, InfoOfADriveThatCannotBeOpened) {
  REQUIRE_SAMPLE();
  ChildResult r = Quillmoor({"--info", kSample, "Z:"});
  EXPECT_EQ(r.status, 1) << r.how;
  EXPECT_NE(r.err.find("no partition has the drive letter Z:"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(ListCommand, DirectoryThatCannotBeListed) {
  REQUIRE_SAMPLE();
  for (const char* dir : {"Z:\\", "C:\\NOWHERE\\", "C:\\README.TXT\\"}) {
    ChildResult r = Quillmoor({"--list", kSample, dir});
    EXPECT_EQ(r.status, 1) << dir;
    EXPECT_NE(r.err.find("quillmoor: "), std::string::npos) << r.out << r.err;
  }
}

// One entry as mdir shows it.
struct MtoolsEntry {
  std::string shortName;  // the 11 name bytes: 8 of base, 3 of extension
  std::string longName;   // empty when there is none
  bool dir = false;
  std::uint32_t size = 0;
  std::uint32_t attributes = 0;  // from mattrib, with 0x10 for a directory
};

// The name the FAT reader gives an entry without a long name: its 8.3 form
// as mdir shows it (base, a dot and the extension when there is one, the
// case flags applied); the "." entry is ". " in the panels.
std::string EightDotThree(const std::string& raw) {
  auto trimmed = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  };
  const std::string base = trimmed(raw.substr(0, 8));
  const std::string ext = trimmed(raw.size() > 8 ? raw.substr(8) : std::string());
  if (base == "." && ext.empty()) return ". ";
  return ext.empty() ? base : base + "." + ext;
}

// mdir and mattrib of one directory, in directory order.
std::vector<MtoolsEntry> Mtools(const std::string& image, std::uint64_t offset, const std::string& path) {
  const std::string drive = image + "@@" + std::to_string(offset);
  testsupport::ChildOptions o;
  o.env = {"LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  const ChildResult dir = testsupport::RunProgram({"mdir", "-a", "-i", drive, "::" + path}, o);
  const ChildResult attr =
      testsupport::RunProgram({"mattrib", "-i", drive, "::" + path + (path == "/" ? "*" : "/*")}, o);
  EXPECT_TRUE(dir.Ok()) << path << ": " << dir.how << " " << dir.err;

  static const std::regex line(R"(^(.{8}) (.{3}) +(<DIR>|[0-9]+) +[0-9]{4}-[0-9]{2}-[0-9]{2} +[0-9]+:[0-9]{2} (?: (.+))?$)");
  std::vector<MtoolsEntry> entries;
  for (const std::string& l : Lines(dir.out)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    MtoolsEntry e;
    e.shortName = m[1].str() + m[2].str();
    e.longName = m[4].str();
    e.dir = m[3] == "<DIR>";
    e.size = e.dir ? 0 : static_cast<std::uint32_t>(std::stoul(m[3].str()));
    entries.push_back(e);
  }
  // mattrib: "  A  SHR     ::/path", one line per entry in the same order.
  const std::vector<std::string> attrs = Lines(attr.out);
  EXPECT_EQ(attrs.size(), entries.size()) << path << "\n" << attr.out;
  for (std::size_t i = 0; i < entries.size() && i < attrs.size(); ++i) {
    const std::string& a = attrs[i];
    std::uint32_t v = entries[i].dir ? 0x10 : 0;
    if (a.size() > 7) {
      if (a[2] == 'A') v |= 0x20;
      if (a[5] == 'S') v |= 0x04;
      if (a[6] == 'H') v |= 0x02;
      if (a[7] == 'R') v |= 0x01;
    }
    entries[i].attributes = v;
  }
  return entries;
}

// Every FAT directory of every FAT partition of image, breadth first, listed
// by quillmoor and by mtools; the directories compared go to *visited.
void CompareWithMtools(const std::string& image, std::uint32_t sectorSize, std::vector<std::string>* visited) {
  const std::vector<std::string> args = {"--list", "--sector-size", std::to_string(sectorSize), image};
  ChildResult table = Quillmoor(args);
  ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
  for (const std::string& row : Lines(table.out)) {
    const std::vector<std::string> f = Split(row, '\t');
    ASSERT_GE(f.size(), 9u) << row;
    if (f[8].rfind("FAT", 0) != 0) continue;
    const std::string letter = f[1];
    const std::uint64_t offset = std::stoull(f[4]) * sectorSize;

    // Breadth first from the root: the mtools path ("/A/B") and ours ("\A\B\").
    std::deque<std::pair<std::string, std::string>> todo = {{"/", "\\"}};
    // Bounded: the disk's tree is finite and "." and ".." are not followed.
    while (!todo.empty()) {
      auto [mpath, ours] = todo.front();
      todo.pop_front();
      const std::vector<MtoolsEntry> want = Mtools(image, offset, mpath);
      std::vector<std::string> listArgs = args;
      listArgs.push_back(letter + ":" + ours);
      ChildResult got = Quillmoor(listArgs);
      ASSERT_EQ(got.status, want.empty() ? got.status : 0) << letter << ":" << ours;
      const std::vector<std::string> lines = Lines(got.out);
      ASSERT_EQ(lines.size(), want.size()) << letter << ":" << ours << "\n" << got.out;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const MtoolsEntry& e = want[i];
        FileItem item;
        item.Name = e.longName.empty() ? EightDotThree(e.shortName) : e.longName;
        item.Attributes = e.attributes;
        item.Size = e.size;
        const std::string expected = *PanelLine(item);
        // Short names too, case and all: mdir applies the case flags, and so
        // does the FAT reader.
        EXPECT_EQ(lines[i], expected) << letter << ":" << ours << " line " << i;
        if (e.dir && item.Name != ". " && item.Name != "..")
          todo.push_back({(mpath == "/" ? "/" : mpath + "/") + item.Name, ours + item.Name + "\\"});
      }
      visited->push_back(letter + ":" + ours);
    }
  }
}

TEST(ListCommand, FatDirectoriesMatchMtools) {
  REQUIRE_SAMPLE();
  if (testsupport::FindTool("mdir").empty() || testsupport::FindTool("mattrib").empty())
    GTEST_SKIP() << "mtools is not installed";
  std::vector<std::string> visited;
  CompareWithMtools(kSample, 512, &visited);
  for (const char* dir : {"C:\\Many\\", "C:\\Level1\\Level2\\Level3\\Level4\\Level5\\", "C:\\Документы\\",
                          "D:\\Photos\\2024\\Summer\\", "D:\\Музыка\\", "E:\\DOS\\", "F:\\Archive\\2023\\"})
    EXPECT_NE(std::find(visited.begin(), visited.end(), dir), visited.end()) << dir << " was not compared";
}

// A GPT disk made by the image tests' helper (sfdisk, mkfs.fat, mtools): an
// EFI system partition (FAT32) and a basic data partition (FAT16). Its path,
// or empty with the reason in *skip.
std::string MakeGptDisk(std::uint32_t sectorSize, std::string* skip) {
  const std::string img = std::string(QM_BINARY_DIR) + "/tests/manager/gpt-" + std::to_string(sectorSize) + ".img";
  const ChildResult r = testsupport::RunProgram(
      {std::string(QM_SOURCE_DIR) + "/tests/image/make-image", "gpt-sample", img, std::to_string(sectorSize)});
  if (r.status == 77) {
    *skip = r.err;
    return "";
  }
  EXPECT_TRUE(r.Ok()) << r.how << ": " << r.out << r.err;
  return r.Ok() ? img : "";
}

TEST(ListCommand, GptFatDirectoriesMatchMtools) {
  if (testsupport::FindTool("mdir").empty() || testsupport::FindTool("mattrib").empty() ||
      testsupport::FindTool("mmd").empty())
    GTEST_SKIP() << "mtools is not installed";
  for (std::uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    std::string skip;
    const std::string img = MakeGptDisk(sectorSize, &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_FALSE(img.empty());
    ChildResult table = Quillmoor({"--list", "--sector-size", std::to_string(sectorSize), img});
    const std::vector<std::string> lines = Lines(table.out);
    ASSERT_EQ(lines.size(), 2u) << table.out;
    EXPECT_EQ(Split(lines[0], '\t').back(), "EFI");
    EXPECT_EQ(Split(lines[1], '\t').back(), "data");
    std::vector<std::string> visited;
    CompareWithMtools(img, sectorSize, &visited);
    EXPECT_EQ(visited, (std::vector<std::string>{"C:\\", "C:\\EFI\\", "C:\\Длинное имя каталога\\", "C:\\EFI\\BOOT\\",
                                                 "D:\\", "D:\\EFI\\", "D:\\Длинное имя каталога\\",
                                                 "D:\\EFI\\BOOT\\"}));
    std::remove(img.c_str());
  }
}


// ---- Disks without a partition table, and sector sizes found ----

// One line of the oracle's manifest (tests/layout/make-layout-image).
struct ManifestLine {
  bool dir = false;
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;  // from the root, "/"-separated
};

std::vector<ManifestLine> ReadManifest(const std::string& file) {
  std::vector<ManifestLine> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) {
    const std::vector<std::string> f = Split(l, '\t');
    if (f.size() != 4) continue;
    lines.push_back({f[0] == "d", std::stoull(f[1]), f[2], f[3]});
  }
  return lines;
}

// Made by make-layout-image: the path to open (the image, or its loop
// device) and the manifest; empty with the reason in *skip when the machine
// cannot make it.
struct LayoutDisk {
  std::string open;
  std::string image;
  std::string device;  // a loop device to detach at the end, or empty
  std::vector<ManifestLine> manifest;
  ~LayoutDisk() {
    if (!device.empty()) testsupport::RunProgram({"losetup", "-d", device});
    if (!image.empty()) {
      std::remove(image.c_str());
      std::remove((image + ".manifest").c_str());
      std::remove((image + ".device").c_str());
    }
  }
};

bool MakeLayoutDisk(const std::string& kind, LayoutDisk* disk, std::string* skip) {
  // One name per process: tests that make the same kind may run at once.
  const std::string img =
      std::string(QM_BINARY_DIR) + "/tests/manager/layout-" + kind + "-" + std::to_string(::getpid()) + ".img";
  const ChildResult r =
      testsupport::RunProgram({std::string(QM_SOURCE_DIR) + "/tests/layout/make-layout-image", kind, img});
  if (r.status == 77) {
    *skip = kind + ": this machine cannot make it (tools, root, loop devices or FUSE)";
    std::remove(img.c_str());
    return false;
  }
  EXPECT_TRUE(r.Ok()) << kind << ": " << r.how << ": " << r.out << r.err;
  if (!r.Ok()) return false;
  disk->image = img;
  disk->open = img;
  std::ifstream dev(img + ".device");
  if (std::getline(dev, disk->device)) disk->open = disk->device;
  disk->manifest = ReadManifest(img + ".manifest");
  return true;
}

// What one panel line shows: the name, a directory or not, the size.
struct ShownEntry {
  std::string name;
  bool dir = false;
  std::uint64_t size = 0;
  bool operator<(const ShownEntry& o) const { return name < o.name; }
  bool operator==(const ShownEntry& o) const { return name == o.name && dir == o.dir && size == o.size; }
};
void PrintTo(const ShownEntry& e, std::ostream* os) { *os << e.name << (e.dir ? " <DIR>" : " ") << e.size; }

// A panel line taken apart from its right end: the attribute, the size or
// <DIR>, and the name with its padding (and a directory's brackets) removed.
ShownEntry ParseShown(const std::string& line) {
  std::string rest = line;
  auto cutLastWord = [&rest]() {
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    const std::size_t blank = rest.rfind(' ');
    std::string word = rest.substr(blank == std::string::npos ? 0 : blank + 1);
    rest.resize(blank == std::string::npos ? 0 : blank);
    return word;
  };
  cutLastWord();  // the attribute
  const std::string size = cutLastWord();
  ShownEntry e;
  e.dir = size == "<DIR>";
  e.size = e.dir ? 0 : std::stoull(size);
  while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  if (e.dir && rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
  }
  e.name = rest;
  return e;
}

void CompareFileBytes(const std::vector<std::string>& open, const std::vector<ManifestLine>& manifest);

// Every directory of the manifest listed by quillmoor (names, kinds and
// sizes, in any order; "." and ".." aside) and every file read with --cat.
void CompareWithManifest(const std::vector<std::string>& open, const std::vector<ManifestLine>& manifest) {
  std::vector<std::string> dirs = {""};
  for (const ManifestLine& m : manifest)
    if (m.dir) dirs.push_back(m.path);
  for (const std::string& dir : dirs) {
    std::vector<ShownEntry> want;
    for (const ManifestLine& m : manifest) {
      const std::size_t slash = m.path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : m.path.substr(0, slash);
      if (parent == dir) want.push_back({m.path.substr(slash == std::string::npos ? 0 : slash + 1), m.dir, m.size});
    }
    std::string ours = "C:\\" + dir + (dir.empty() ? "" : "\\");
    std::replace(ours.begin(), ours.end(), '/', '\\');
    std::vector<std::string> args = {"--list"};
    args.insert(args.end(), open.begin(), open.end());
    args.push_back(ours);
    const ChildResult got = Quillmoor(args);
    ASSERT_TRUE(got.Ok()) << ours << ": " << got.how << ": " << got.err;
    std::vector<ShownEntry> shown;
    for (const std::string& line : Lines(got.out)) {
      ShownEntry e = ParseShown(line);
      if (e.name != "." && e.name != "..") shown.push_back(e);
    }
    std::sort(want.begin(), want.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, want) << ours << "\n" << got.out;
  }
  CompareFileBytes(open, manifest);
}

// Every file of the manifest read with --cat, its bytes as the oracle read them.
void CompareFileBytes(const std::vector<std::string>& open, const std::vector<ManifestLine>& manifest) {
  for (const ManifestLine& m : manifest) {
    if (m.dir) continue;
    std::string ours = "C:\\" + m.path;
    std::replace(ours.begin(), ours.end(), '/', '\\');
    std::string script = "'" + std::string(QM_QUILLMOOR) + "' --cat";
    for (const std::string& a : open) script += " '" + a + "'";
    script += " '" + ours + "' | sha256sum";
    const ChildResult r = testsupport::RunShell(script);
    ASSERT_TRUE(r.Ok()) << ours << ": " << r.how << r.err;
    EXPECT_EQ(r.out.substr(0, 64), m.sha256) << ours << ": " << r.err;
  }
}

struct LayoutCase {
  const char* kind;
  // The one drive-table row read without --sector-size, up to the serial and
  // from the name on: "0\tC\t-\t6\t0\t65536\t32\t" and "FAT  \t".
  const char* rowStart;
  const char* rowEnd;
  std::uint32_t sectorSize;  // the disk's
  bool noted;                // stderr tells the sector size found
};

// Disks made by mkfs.fat, mkfs.exfat, mkntfs and mkfs.ext2/3/4 on whole files
// and on a whole loop device, and 4K disks partitioned by sfdisk on a loop
// device of 4,096-byte sectors: each opens without --sector-size as the tools
// read it.
TEST(ListCommand, DisksWithoutATableAnd4KDisksMatchTheTools) {
  const LayoutCase cases[] = {
      {"fat12", "0\tC\t-\t1\t0\t8192\t4\t", "\tFAT  \t", 512, false},
      {"fat16", "0\tC\t-\t6\t0\t65536\t32\t", "\tFAT  \t", 512, false},
      {"fat32", "0\tC\t-\t12\t0\t131072\t64\t", "\tFAT32 \t", 512, false},
      {"exfat", "0\tC\t-\t7\t0\t65536\t32\t", "\texFAT \t", 512, false},
      {"ntfs", "0\tC\t-\t7\t0\t65536\t32\t", "\tNTFS  \t", 512, false},
      {"loop-fat16", "0\tC\t-\t6\t0\t131072\t64\t", "\tFAT  \t", 512, false},
      // The device's logical block size, asked of the kernel: nothing to tell.
      {"loop4k-fat16", "0\tC\t-\t6\t0\t16384\t64\t", "\tFAT  \t", 4096, false},
      {"gpt4k", "0\tC\t-\t14\t256\t16384\t64\t", "\tFAT  \tdata", 4096, true},
      {"dos4k", "0\tC\t-\t6\t256\t16384\t64\t", "\tFAT  \t", 4096, true},
      // ext keeps no boot sector: its superblock tells a whole disk, and where
      // 4,096-byte sectors put it, that size.
      {"ext2", "0\tC\t-\t131\t0\t65536\t32\t", "\text2  \t", 512, false},
      {"ext3", "0\tC\t-\t131\t0\t65536\t32\t", "\text3  \t", 512, false},
      {"ext4", "0\tC\t-\t131\t0\t65536\t32\t", "\text4  \t", 512, false},
      {"dos4k-ext4", "0\tC\t-\t131\t256\t8192\t32\t", "\text4  \t", 4096, true},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.kind);
    LayoutDisk disk;
    std::string skip;
    if (!MakeLayoutDisk(c.kind, &disk, &skip)) {
      if (!skip.empty()) std::printf("skipped: %s\n", skip.c_str());
      continue;
    }
    const ChildResult table = Quillmoor({"--list", disk.open});
    ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
    const std::vector<std::string> rows = Lines(table.out);
    ASSERT_EQ(rows.size(), std::string(c.kind) == "dos4k-ext4" ? 2u : 1u) << table.out;
    EXPECT_EQ(rows[0].rfind(c.rowStart, 0), 0u) << rows[0];
    EXPECT_EQ(rows[0].substr(rows[0].size() - std::string(c.rowEnd).size()), c.rowEnd) << rows[0];
    const std::string note = "quillmoor: disk image \"" + disk.open + "\" is read with 4096-byte sectors";
    if (c.noted) {
      // Said once, on stderr, and nothing else there.
      EXPECT_EQ(Lines(table.err).size(), 1u) << table.err;
      EXPECT_EQ(table.err.rfind(note, 0), 0u) << table.err;
    } else {
      EXPECT_EQ(table.err, "");
    }
    if (std::string(c.rowEnd).rfind("\tFAT", 0) == 0) {
      if (testsupport::FindTool("mdir").empty() || testsupport::FindTool("mattrib").empty()) continue;
      std::vector<std::string> visited;
      CompareWithMtools(disk.open, c.sectorSize, &visited);
      EXPECT_GE(visited.size(), 5u);
      CompareFileBytes({disk.open}, disk.manifest);
    } else {
      CompareWithManifest({disk.open}, disk.manifest);
    }
  }
}

// --sector-size still wins over what the image's bytes tell: the 4K GPT read
// in 512-byte sectors is its protective MBR's one record, as before.
TEST(ListCommand, GivenSectorSizeWins) {
  LayoutDisk disk;
  std::string skip;
  if (!MakeLayoutDisk("gpt4k", &disk, &skip)) GTEST_SKIP() << skip;
  const ChildResult table = Quillmoor({"--list", "--sector-size", "512", disk.open});
  ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
  EXPECT_EQ(table.err, "");
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 1u) << table.out;
  EXPECT_EQ(rows[0].rfind("0\t?\t-\t238\t1\t", 0), 0u) << rows[0];
}

// A sparse disk of 3 TiB in 4,096-byte sectors with one exFAT partition of
// 3 TiB at sector 256: its volume spans the whole partition, read in the
// disk's own sector size, so it lists and reads.
TEST(ListCommand, ThreeTebibyteExfatOn4KSectorsListsAndReads) {
  LayoutDisk disk;
  std::string skip;
  if (!MakeLayoutDisk("big4k-exfat", &disk, &skip)) GTEST_SKIP() << skip;
  const ChildResult table = Quillmoor({"--list", disk.open});
  ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 1u) << table.out;
  EXPECT_EQ(rows[0].rfind("0\tC\t-\t7\t256\t805306368\t3145728\t", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find("\texFAT \t"), std::string::npos) << rows[0];
  CompareWithManifest({disk.open}, disk.manifest);
}


// A FAT32 volume by mkfs.fat with a directory of 70,000 files, its entries
// written here (mtools takes minutes to add that many): listed whole, as
// mdir lists it, not cut at 65,536 entries.
TEST(ListCommand, DirectoryOf70000EntriesMatchesMdir) {
  if (testsupport::FindTool("mkfs.fat").empty() || testsupport::FindTool("mdir").empty() ||
      testsupport::FindTool("mattrib").empty())
    GTEST_SKIP() << "dosfstools or mtools is not installed";
  const std::string img =
      std::string(QM_BINARY_DIR) + "/tests/manager/directory-70000-" + std::to_string(::getpid()) + ".img";
  std::remove(img.c_str());
  // 512 MiB in clusters of 4 KiB: enough clusters for FAT32 as mtools counts them.
  ASSERT_TRUE(testsupport::RunProgram({"truncate", "-s", "512M", img}).Ok());
  const ChildResult mkfs = testsupport::RunProgram({"mkfs.fat", "-F", "32", "-s", "8", "-S", "512", img});
  ASSERT_TRUE(mkfs.Ok()) << mkfs.how << mkfs.err;

  std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<std::uint8_t> boot(512);
  f.read(reinterpret_cast<char*>(boot.data()), 512);
  auto u16 = [&](std::size_t at) { return std::uint32_t{boot[at]} | std::uint32_t{boot[at + 1]} << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::uint32_t spc = boot[13], reserved = u16(14), fats = boot[16], fatSectors = u32(36), root = u32(44);
  ASSERT_EQ(spc, 8u);
  const std::uint64_t dataStart = reserved + std::uint64_t{fats} * fatSectors;
  auto clusterAt = [&](std::uint32_t c) { return (dataStart + std::uint64_t{c - 2} * spc) * 512; };
  auto put = [&](std::uint64_t at, const std::vector<std::uint8_t>& bytes) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  auto entry = [](const std::string& name11, std::uint8_t attr, std::uint32_t cluster) {
    std::vector<std::uint8_t> e(32, 0);
    std::copy(name11.begin(), name11.end(), e.begin());
    e[11] = attr;
    e[20] = static_cast<std::uint8_t>(cluster >> 16);
    e[21] = static_cast<std::uint8_t>(cluster >> 24);
    e[26] = static_cast<std::uint8_t>(cluster);
    e[27] = static_cast<std::uint8_t>(cluster >> 8);
    e[22] = 0x00; e[23] = 0x60;  // 12:00
    e[24] = 0x21; e[25] = 0x58;  // 2024-01-01
    return e;
  };
  constexpr std::uint32_t kFiles = 70000;
  const std::uint32_t first = root + 1;
  const std::uint32_t entries = kFiles + 2;
  const std::uint32_t clusters = (entries * 32 + spc * 512 - 1) / (spc * 512);
  // The directory's bytes: ".", "..", then the files.
  std::vector<std::uint8_t> dir;
  auto append = [&](const std::vector<std::uint8_t>& e) { dir.insert(dir.end(), e.begin(), e.end()); };
  append(entry(".          ", 0x10, first));
  append(entry("..         ", 0x10, 0));
  for (std::uint32_t i = 1; i <= kFiles; ++i) {
    char name[12];
    std::snprintf(name, sizeof name, "F%07uTXT", i);
    append(entry(name, 0x20, 0));
  }
  put(clusterAt(first), dir);
  put(clusterAt(root), entry("BIG        ", 0x10, first));
  // Its chain in every FAT: first, first + 1, ..., then the end mark.
  for (std::uint32_t copy = 0; copy < fats; ++copy) {
    std::vector<std::uint8_t> links;
    for (std::uint32_t i = 0; i < clusters; ++i) {
      const std::uint32_t next = i + 1 == clusters ? 0x0FFFFFFF : first + i + 1;
      for (int b = 0; b < 4; ++b) links.push_back(static_cast<std::uint8_t>(next >> (8 * b)));
    }
    put((reserved + std::uint64_t{copy} * fatSectors) * 512 + std::uint64_t{first} * 4, links);
  }
  f.close();

  std::vector<std::string> visited;
  CompareWithMtools(img, 512, &visited);
  EXPECT_EQ(visited, (std::vector<std::string>{"C:\\", "C:\\BIG\\"}));
  const ChildResult big = Quillmoor({"--list", img, "C:\\BIG\\"});
  EXPECT_EQ(Lines(big.out).size(), kFiles + 2);
  EXPECT_EQ(big.err, "");
  std::remove(img.c_str());
}

}  // namespace

namespace {

// A FAT16 volume made whole by mkfs.fat with the given volume id, holding
// one file named after the image; "" when the tools are missing.
std::string FatImage(const std::string& name, const char* id) {
  if (testsupport::FindTool("mkfs.fat").empty() || testsupport::FindTool("mcopy").empty()) return "";
  const std::string path = std::string(QM_BINARY_DIR) + "/tests/manager/" + std::to_string(::getpid()) + "-" + name;
  std::remove(path.c_str());
  if (!testsupport::RunProgram({"truncate", "-s", "16M", path}).Ok()) return "";
  if (!testsupport::RunProgram({"mkfs.fat", "-F", "16", "-i", id, path}).Ok()) return "";
  const std::string text = path + ".txt";
  std::ofstream(text) << name;
  if (!testsupport::RunProgram({"mcopy", "-i", path, text, "::/" + name + ".TXT"}).Ok()) return "";
  std::remove(text.c_str());
  return path;
}

}  // namespace

// A disk image and its copy carry one serial, and a volume may carry serial
// 0: each is a drive of its own, with its own letter, and each lists its own
// files (not the first one's).
TEST(ListCommand, EveryVolumeIsADriveWhateverItsSerial) {
  const std::string a = FatImage("A", "1234ABCD");
  const std::string b = FatImage("B", "1234ABCD");
  const std::string z = FatImage("Z", "00000000");
  if (a.empty() || b.empty() || z.empty()) GTEST_SKIP() << "mkfs.fat or mtools is missing";
  const ChildResult table = Quillmoor({"--list", a, b, z});
  ASSERT_TRUE(table.Ok()) << table.how << ": " << table.err;
  const std::vector<std::string> rows = Lines(table.out);
  ASSERT_EQ(rows.size(), 3u) << table.out;
  EXPECT_EQ(rows[0].rfind("0\tC\t", 0), 0u) << rows[0];
  EXPECT_EQ(rows[1].rfind("1\tD\t", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2].rfind("2\tE\t", 0), 0u) << rows[2];
  EXPECT_NE(rows[0].find("\t1234ABCD\t"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("\t1234ABCD\t"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("\t00000000\t"), std::string::npos) << rows[2];
  const struct {
    const char* drive;
    const char* file;
  } listed[] = {{"C:\\", "A.TXT"}, {"D:\\", "B.TXT"}, {"E:\\", "Z.TXT"}};
  for (const auto& l : listed) {
    SCOPED_TRACE(l.drive);
    const ChildResult got = Quillmoor({"--list", a, b, z, l.drive});
    ASSERT_TRUE(got.Ok()) << got.how << ": " << got.err;
    const std::vector<std::string> lines = Lines(got.out);
    ASSERT_EQ(lines.size(), 1u) << got.out;
    EXPECT_EQ(lines[0].rfind(l.file, 0), 0u) << lines[0];
  }
  for (const std::string& p : {a, b, z}) std::remove(p.c_str());
}
