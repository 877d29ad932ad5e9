// Conformance with real tools: FAT12, FAT16 and FAT32 images made by mkfs.fat
// and filled by mtools, read back by the reader. For every directory of every
// image the listing equals what mtools reports (same entries in the same
// order, names, sizes and attribute bytes), every chain matches mshowfat, the
// geometry matches minfo and the free space matches mdir's free bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "platform/CodePage.h"
#include "platform/FakePlatform.h"
#include "platform/SectorDevice.h"
#include "tests/fat/FatFixture.h"
#include "tests/support/Child.h"

namespace {

namespace fs = std::filesystem;

// --- running the tools -------------------------------------------------------

// Runs argv (argv[0] a full path) with mtools' drive check off and a UTF-8
// locale, so that long names pass as UTF-8. No shell is involved.
testsupport::ChildResult RunTool(const std::vector<std::string>& argv) {
  testsupport::ChildOptions o;
  o.env = {"LC_*", "LANG", "MTOOLS*", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
  return testsupport::RunProgram(argv, o);
}

struct Tools {
  std::string mkfs, mmd, mcopy, mdir, mattrib, mdel, mshowfat, minfo;
  std::string missing;  // names of the tools not found
  Tools() {
    const std::pair<std::string*, const char*> all[] = {{&mkfs, "mkfs.fat"}, {&mmd, "mmd"},     {&mcopy, "mcopy"},
                                                        {&mdir, "mdir"},     {&mattrib, "mattrib"}, {&mdel, "mdel"},
                                                        {&mshowfat, "mshowfat"}, {&minfo, "minfo"}};
    for (auto [field, name] : all) {
      *field = testsupport::FindTool(name);
      if (field->empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
    }
  }
};

// --- what mtools reports -----------------------------------------------------

struct ToolEntry {
  std::string shortBase, shortExt;  // as mdir shows them (case flags applied), blanks trimmed
  std::string longName;             // empty when the entry has none
  bool directory = false;
  std::uint32_t size = 0;
  std::uint32_t attributes = 0;     // from mattrib and mdir's <DIR>
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // mshowfat's cluster runs

  // The name mtools shows for the entry in paths.
  std::string PathName() const {
    if (!longName.empty()) return longName;
    return shortExt.empty() ? shortBase : shortBase + "." + shortExt;
  }
  // The name the reader gives: the long name, or the short name as mdir
  // shows it in paths (its 8.3 form, case flags applied); the "." entry is
  // ". " in the panels.
  std::string ReaderName() const {
    if (!longName.empty()) return longName;
    return PathName() == "." ? ". " : PathName();
  }
};

struct ToolDirectory {
  std::string path;  // "" for the root, else "a/b/c"
  std::vector<ToolEntry> entries;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Byte offset of code point n of a UTF-8 line (mdir's columns count characters).
std::size_t CodePointOffset(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t cp = 0; cp < n && i < s.size(); ++cp) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::uint64_t Digits(const std::string& s) {
  std::uint64_t v = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// mdir -/ -a: a section per directory, "Directory for ::/path", then one line
// per entry: 8 characters of base name, a blank, 3 of extension, the size or
// <DIR>, date, time, and the long name after two blanks. The last line gives
// the free bytes.
std::vector<ToolDirectory> ParseMdir(const std::string& out, std::uint64_t* freeBytes) {
  static const std::regex kEntryTail(R"(^ +(<DIR>|\d+) +\d{4}-\d\d-\d\d +\d{1,2}:\d\d(.*)$)");
  static const std::regex kFree(R"(^ *([\d ]+) bytes free$)");
  std::vector<ToolDirectory> dirs;
  for (const std::string& line : Lines(out)) {
    std::smatch m;
    if (line.rfind("Directory for ::/", 0) == 0) {
      dirs.push_back({line.substr(std::strlen("Directory for ::/")), {}});
      continue;
    }
    if (std::regex_match(line, m, kFree)) {
      *freeBytes = Digits(m[1]);
      continue;
    }
    if (dirs.empty()) continue;
    std::size_t base = CodePointOffset(line, 8), ext = CodePointOffset(line, 12);
    if (ext >= line.size() || line[base] != ' ') continue;
    std::string tail = line.substr(ext);
    if (!std::regex_match(tail, m, kEntryTail)) continue;
    ToolEntry e;
    e.shortBase = TrimRight(line.substr(0, base));
    e.shortExt = TrimRight(line.substr(base + 1, ext - base - 1));
    e.directory = m[1] == "<DIR>";
    e.size = e.directory ? 0 : static_cast<std::uint32_t>(Digits(m[1]));
    std::string rest = m[2];
    if (rest.size() > 2) {
      EXPECT_EQ(rest.substr(0, 2), "  ") << line;
      e.longName = rest.substr(2);
    }
    dirs.back().entries.push_back(e);
  }
  return dirs;
}

// minfo's boot sector fields, by the names it prints them with.
std::map<std::string, std::string> ParseMinfo(const std::string& out) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(out)) {
    std::size_t sep = line.find(": ");
    if (sep == std::string::npos) sep = line.find('=');
    if (sep == std::string::npos) continue;
    std::string key = line.substr(0, sep);
    std::string value = line.substr(sep + (line[sep] == '=' ? 1 : 2));
    fields.emplace(key, value);
  }
  return fields;
}

// --- the image ---------------------------------------------------------------

struct Variant {
  const char* name;
  std::vector<std::string> mkfsOptions;
  unsigned kib;
  const char* diskType;  // minfo's disk type
  std::uint32_t sectorBytes = 512;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class ToolConformanceTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (!tools_.missing.empty()) GTEST_SKIP() << "tools not installed: " << tools_.missing;
    char tmpl[] = "/tmp/qm-fat-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = (dir_ / "volume.img").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Mtools(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {tool, "-i", image_});
    testsupport::ChildResult o = RunTool(args);
    EXPECT_TRUE(o.Ok()) << args[0] << " " << (args.size() > 3 ? args[3] : "") << ": " << o.err;
    return o.out;
  }

  // Local files to copy, with their names as they are to appear.
  std::string Stage(const std::string& where, const std::string& name, std::size_t bytes) {
    fs::path d = dir_ / "stage" / where;
    fs::create_directories(d);
    fs::path f = d / name;
    std::ofstream out(f, std::ios::binary);
    for (std::size_t i = 0; i < bytes; ++i) out.put(static_cast<char>('a' + i % 26));
    return f.string();
  }

  void CopyInto(const std::string& target, const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-o"};  // no question on a clash
    args.insert(args.end(), files.begin(), files.end());
    args.push_back("::/" + target);
    Mtools(tools_.mcopy, args);
  }

  void Populate(std::uint32_t clusterBytes);

  static Tools tools_;
  fs::path dir_;
  std::string image_;
};

Tools ToolConformanceTest::tools_;

void ToolConformanceTest::Populate(std::uint32_t clusterBytes) {
  Mtools(tools_.mmd, {"::/DOCS", "::/Long dir name", "::/Long dir name/inner.dir", "::/Папка", "::/a", "::/a/b",
                      "::/a/b/c", "::/a/b/c/d", "::/a/b/c/d/e", "::/a/b/c/d/e/f", "::/BIG", "::/FRAG"});
  // The root: 8.3 names in both cases, long names with blanks and dots,
  // non-ASCII names, names of exactly 13 and 26 characters, a long one.
  const std::pair<const char*, std::size_t> root[] = {
      {"README.TXT", 1234},           {"readme2.txt", 0},          {"ABCDEFGH.TXT", 512},
      {"A.B", 1},                     {"x", 513},                  {"Quarterly report.doc", 70000},
      {"my.file.name.txt", 5},        {"a b c.d e f", 6},          {"name with  two  blanks.txt", 7},
      {".profile", 8},                {"Отчёт за год.txt", 4096},  {"naïve café.txt", 9},
      {"日本語のファイル.txt", 10},   {"Ελληνικά", 11},            {"abcdefghijklm", 13},
      {"ABCDEFGHIJKLM", 14},          {"abcdefghijklmnopqrstuvwxyz", 26},
  };
  std::vector<std::string> files;
  for (auto [name, size] : root) files.push_back(Stage("root", name, size));
  files.push_back(Stage("root", std::string(200, 'L') + ".txt", 200));
  CopyInto("", files);

  CopyInto("DOCS", {Stage("docs", "Report 2024.final.pdf", 3000), Stage("docs", "NOTES.TXT", 100)});
  CopyInto("Long dir name/inner.dir", {Stage("inner", "inner file", 1)});
  CopyInto("Папка", {Stage("cyr", "Документ.txt", 2), Stage("cyr", "ЁЖЗ", 3)});
  CopyInto("a/b/c/d/e/f", {Stage("deep", "deep file.txt", 9000)});

  // A directory of several hundred long-named entries over many clusters,
  // with every seventh file deleted again.
  files.clear();
  for (int i = 0; i < 300; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "file number %03d with a long name.txt", i);
    files.push_back(Stage("big", name, static_cast<std::size_t>(i * 37 % 3000)));
  }
  CopyInto("BIG", files);
  std::vector<std::string> gone;
  for (int i = 0; i < 300; i += 7) {
    char name[80];
    std::snprintf(name, sizeof name, "::/BIG/file number %03d with a long name.txt", i);
    gone.push_back(name);
  }
  Mtools(tools_.mdel, gone);

  Mtools(tools_.mattrib, {"+h", "+s", "::/README.TXT"});
  Mtools(tools_.mattrib, {"+r", "::/Quarterly report.doc"});
  Mtools(tools_.mattrib, {"+h", "::/DOCS"});
  Mtools(tools_.mattrib, {"-a", "::/A.B"});

  // Fragmented files: fill the volume up to 40 free clusters, put 20 files of
  // one cluster in FRAG, delete every other one and write a file of 25
  // clusters, which has to take the holes.
  std::uint64_t freeBytes = 0;
  ParseMdir(Mtools(tools_.mdir, {"-a", "::/"}), &freeBytes);
  ASSERT_GT(freeBytes, 200ull * clusterBytes);
  CopyInto("", {Stage("fill", "filler.bin", static_cast<std::size_t>(freeBytes - 40ull * clusterBytes))});
  files.clear();
  for (int i = 0; i < 20; ++i) files.push_back(Stage("frag", "piece" + std::to_string(i), clusterBytes));
  CopyInto("FRAG", files);
  gone.clear();
  for (int i = 0; i < 20; i += 2) gone.push_back("::/FRAG/piece" + std::to_string(i));
  Mtools(tools_.mdel, gone);
  CopyInto("FRAG", {Stage("frag2", "fragmented.bin", 25ull * clusterBytes)});
}

TEST_P(ToolConformanceTest, ListingsChainsGeometryAndFreeSpaceMatchMtools) {
  const Variant& variant = GetParam();
  std::vector<std::string> mkfs = {tools_.mkfs, "-C", "-i", "1234ABCD", "-n", "QMLABEL"};
  mkfs.insert(mkfs.end(), variant.mkfsOptions.begin(), variant.mkfsOptions.end());
  mkfs.push_back(image_);
  mkfs.push_back(std::to_string(variant.kib));
  testsupport::ChildResult made = RunTool(mkfs);
  ASSERT_TRUE(made.Ok()) << made.how << ": " << made.err;

  // Geometry, as minfo prints it.
  std::map<std::string, std::string> info = ParseMinfo(Mtools(tools_.minfo, {"::"}));
  const std::uint32_t sectorBytes = static_cast<std::uint32_t>(Digits(info["sector size"]));
  const std::uint32_t spc = static_cast<std::uint32_t>(Digits(info["cluster size"]));
  const std::uint32_t reserved = static_cast<std::uint32_t>(Digits(info["reserved (boot) sectors"]));
  const std::uint32_t fats = static_cast<std::uint32_t>(Digits(info["fats"]));
  const std::uint32_t rootSlots = static_cast<std::uint32_t>(Digits(info["max available root directory slots"]));
  std::uint32_t spf = static_cast<std::uint32_t>(Digits(info["sectors per fat"]));
  if (spf == 0) spf = static_cast<std::uint32_t>(Digits(info["Big fatlen"]));
  std::uint32_t total = static_cast<std::uint32_t>(Digits(info["small size"]));
  if (total == 0) total = static_cast<std::uint32_t>(Digits(info["big size"]));
  ASSERT_EQ(sectorBytes, variant.sectorBytes);
  ASSERT_NE(spc, 0u);
  const std::uint32_t clusterBytes = spc * sectorBytes;
  const std::uint32_t dataStart = reserved + fats * spf + (rootSlots * 32 + sectorBytes - 1) / sectorBytes;
  const std::uint32_t clusters = (total - dataStart) / spc;
  EXPECT_NE(info["disk type"].find(variant.diskType), std::string::npos) << info["disk type"];

  Populate(clusterBytes);
  if (HasFatalFailure()) return;

  std::uint64_t freeBytes = 0;
  std::vector<ToolDirectory> dirs = ParseMdir(Mtools(tools_.mdir, {"-/", "-a", "::/"}), &freeBytes);
  ASSERT_GE(dirs.size(), 13u);

  // Attribute bytes (mattrib, in directory order) and cluster runs (mshowfat).
  static const std::regex kRun(R"(<(\d+)(?:-(\d+))?>)");
  for (ToolDirectory& d : dirs) {
    std::string prefix = d.path.empty() ? "::/" : "::/" + d.path + "/";
    std::vector<std::string> lines = Lines(Mtools(tools_.mattrib, {prefix + "*"}));
    ASSERT_EQ(lines.size(), d.entries.size()) << "mattrib " << prefix;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ToolEntry& e = d.entries[i];
      std::size_t at = lines[i].find("::/");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(lines[i].substr(at), prefix + e.PathName());
      std::string flags = lines[i].substr(0, at);
      e.attributes = (e.directory ? 0x10u : 0u) | (flags.find('A') != std::string::npos ? 0x20u : 0u) |
                     (flags.find('S') != std::string::npos ? 0x04u : 0u) |
                     (flags.find('H') != std::string::npos ? 0x02u : 0u) |
                     (flags.find('R') != std::string::npos ? 0x01u : 0u);
      if (e.PathName() != "." && e.PathName() != "..") paths.push_back(prefix + e.PathName());
    }
    if (paths.empty()) continue;
    std::vector<std::string> chains;
    for (std::string& line : Lines(Mtools(tools_.mshowfat, paths)))
      if (!line.empty()) chains.push_back(std::move(line));  // an empty file's line is followed by a blank one
    ASSERT_EQ(chains.size(), paths.size()) << "mshowfat " << prefix;
    std::size_t k = 0;
    for (ToolEntry& e : d.entries) {
      if (e.PathName() == "." || e.PathName() == "..") continue;
      const std::string& line = chains[k];
      EXPECT_EQ(line.rfind(paths[k], 0), 0u) << line;
      ++k;
      for (std::sregex_iterator it(line.begin() + static_cast<std::ptrdiff_t>(paths[k - 1].size()), line.end(), kRun),
           end;
           it != end; ++it) {
        std::uint32_t from = static_cast<std::uint32_t>(std::stoul((*it)[1]));
        std::uint32_t to = (*it)[2].matched ? static_cast<std::uint32_t>(std::stoul((*it)[2])) : from;
        e.runs.emplace_back(from, to);
      }
    }
  }

  platform::FakeSession session;
  platform::FakeDrive drive;
  drive.medium.source = platform::OpenReadOnlySource(image_.c_str());
  ASSERT_NE(drive.medium.source, nullptr);
  drive.medium.sectorSize = sectorBytes;
  drive.bytesPerSector = sectorBytes;
  fattest::VolumePtr v = fattest::OpenDrive(session, drive);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(session.boxes.empty());

  EXPECT_EQ(v->SectorsPerCluster, spc);
  EXPECT_EQ(v->ReservedSectors, reserved);
  EXPECT_EQ(v->FatCount, fats);
  EXPECT_EQ(static_cast<std::uint32_t>(v->SectorsPerFat), spf);
  EXPECT_EQ(v->TotalSectors, total);
  EXPECT_EQ(v->ClusterCount, clusters);
  const std::string diskType = variant.diskType;
  EXPECT_EQ(v->Type, diskType == "FAT12" ? FatType::Fat12 : diskType == "FAT16" ? FatType::Fat16 : FatType::Fat32);
  if (HasFixedRoot(*v)) {
    EXPECT_EQ(v->RootEntries, rootSlots);
  }

  // Free space: the free clusters 2 to clusters + 1, as mtools counts them.
  EXPECT_EQ(CountFreeMb(v.get()), static_cast<double>(freeBytes) / 1048576.0) << "free bytes " << freeBytes;

  // The reader's path of every directory, from the names the reader lists:
  // a short name loses its extension ("inner.dir" stored as INNER DIR is
  // INNER), so the path is made of the listed names, as a panel makes it.
  std::map<std::string, std::string> readerPath = {{"", ""}};
  for (const ToolDirectory& d : dirs) {
    for (const ToolEntry& e : d.entries) {
      if (!e.directory || e.PathName() == "." || e.PathName() == "..") continue;
      std::string child = d.path.empty() ? e.PathName() : d.path + "/" + e.PathName();
      readerPath[child] = readerPath[d.path] + e.ReaderName() + "\\";
    }
  }

  bool sawFragments = false, sawSeveralClusters = false;
  for (const ToolDirectory& d : dirs) {
    SCOPED_TRACE("directory ::/" + d.path);
    FileItem* list = nullptr;
    if (d.path.empty()) {
      list = ListRoot(v.get());
    } else {
      ASSERT_EQ(readerPath.count(d.path), 1u);
      std::uint32_t cluster = FindPath(v.get(), readerPath[d.path].c_str());
      ASSERT_NE(cluster, 0u);
      std::uint32_t blocks = 0;
      auto buffer = ReadChain(v.get(), cluster, &blocks);
      ASSERT_NE(buffer, nullptr);
      if (blocks > 1) sawSeveralClusters = true;
      DecodeDirectory(v.get(), buffer.get(), blocks, nullptr, &list);
    }
    std::vector<FileItem> items = fattest::Items(list);
    ASSERT_EQ(items.size(), d.entries.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      const ToolEntry& e = d.entries[i];
      SCOPED_TRACE(e.PathName());
      EXPECT_EQ(items[i].Name, e.ReaderName());
      EXPECT_EQ(items[i].Size, e.size);
      EXPECT_EQ(items[i].Attributes, e.attributes);
      if (e.PathName() == "." || e.PathName() == "..") continue;
      if (e.runs.empty()) {
        EXPECT_EQ(items[i].FirstCluster, 0u);  // an empty file
        continue;
      }
      EXPECT_EQ(items[i].FirstCluster, e.runs.front().first);
      std::uint32_t last = 0, count = 0, expectCount = 0;
      for (auto [from, to] : e.runs) expectCount += to - from + 1;
      EXPECT_EQ(WalkChain(v.get(), items[i].FirstCluster, &last, &count), static_cast<std::int32_t>(e.runs.size()));
      EXPECT_EQ(count, expectCount);
      EXPECT_EQ(last, e.runs.back().second);
      if (e.runs.size() > 1) sawFragments = true;
    }
  }
  EXPECT_TRUE(sawFragments) << "no fragmented file was made";
  EXPECT_TRUE(sawSeveralClusters) << "no directory took several clusters";
  EXPECT_TRUE(session.boxes.empty());
}

// Short names that mtools writes in its code page, 850: "café.txt" is stored
// as CAF\x90 (É, upper case) with the lower-case flags, "naïve" as NA\xD8VE.
// Read in 850 they come back as mtools wrote them; in the default 866 the
// same bytes are other letters.
TEST(OemShortNameTest, NamesMtoolsWroteInCodePage850) {
  Tools tools;
  if (!tools.missing.empty()) GTEST_SKIP() << "tools not installed: " << tools.missing;
  char tmpl[] = "/tmp/qm-fat-cp850-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string image = (dir / "volume.img").string();
  const fs::path file = dir / "café.txt";
  std::ofstream(file) << "x";
  ASSERT_EQ(RunTool({tools.mkfs, "-C", "-F", "16", image, "20480"}).status, 0);
  ASSERT_EQ(RunTool({tools.mcopy, "-i", image, file.string(), "::/"}).status, 0);
  ASSERT_EQ(RunTool({tools.mmd, "-i", image, "::/naïve"}).status, 0);
  const testsupport::ChildResult listing = RunTool({tools.mdir, "-a", "-i", image, "::/"});
  EXPECT_NE(listing.out.find("café     txt"), std::string::npos) << listing.out;  // one byte, no long name

  platform::FakeSession session;
  platform::FakeDrive drive;
  drive.medium.source = platform::OpenReadOnlySource(image.c_str());
  ASSERT_NE(drive.medium.source, nullptr);
  fattest::VolumePtr v = fattest::OpenDrive(session, drive);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(platform::SelectOemCodePage(850, nullptr));
  // mcopy and mmd set the entries' case bits: they lower the ASCII letters.
  EXPECT_EQ(fattest::Names(ListRoot(v.get())), (std::vector<std::string>{"cafÉ.txt", "naÏve"}));
  EXPECT_NE(FindPath(v.get(), "naÏve"), 0u);
  ASSERT_TRUE(platform::SelectOemCodePage(platform::kDefaultOemCodePage, nullptr));
  EXPECT_EQ(fattest::Names(ListRoot(v.get())), (std::vector<std::string>{"cafР.txt", "na╪ve"}));
  EXPECT_EQ(FindPath(v.get(), "NAÏVE"), 0u);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Images, ToolConformanceTest,
    ::testing::Values(Variant{"Fat12", {"-F", "12"}, 6144, "FAT12"},
                      Variant{"Fat12Sectors4096", {"-F", "12", "-S", "4096", "-s", "1"}, 11264, "FAT12", 4096},
                      Variant{"Fat16", {"-F", "16", "-s", "2"}, 20480, "FAT16"},
                      Variant{"Fat32", {"-F", "32", "-s", "1"}, 40000, "FAT32"}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
