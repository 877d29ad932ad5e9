// quillmoor --list run as a program: exit statuses and messages, the drive
// table of the sample disk, and every FAT directory of the sample disk
// against what mtools reports for it.
#include <gtest/gtest.h>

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

// A disk whose 4,200 boot sectors lie past its end: the first failures on
// stderr as they come, then one line with the count of the others, and the
// drive table (the chain read to its bound of 1,024 EBRs) on stdout.
TEST(ListCommand, ScanFailuresAfterTheFirstAreCountedInOneLine) {
  const std::string img = std::string(QM_BINARY_DIR) + "/tests/manager/boot-sectors-past-the-end.img";
  ASSERT_TRUE(hostile::WriteDiskFile(img, hostile::EbrChainDisk(1400, hostile::DataEntries::kPastTheEnd)));
  ChildResult r = Quillmoor({"--list", img});
  std::remove(img.c_str());
  ASSERT_TRUE(r.Ok()) << r.how << ": " << r.err;
  std::vector<std::string> expected(16, "#Quillmoor#:  (38) Read starts at or beyond the end of the device");
  expected.push_back("#Quillmoor#: # Остальные ошибки диска 0 не показаны: 3056");
  EXPECT_EQ(Lines(r.err), expected);
  EXPECT_EQ(Lines(r.out).size(), 1u + 3 * 1024);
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

}  // namespace
