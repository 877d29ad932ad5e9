// Path lookup from the root buffer, and the root listing, on every variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "platform/CodePage.h"
#include "tests/fat/FatFixture.h"
#include "volume/FindByListing.h"

namespace {

using fattest::Concat;
using fattest::Entries;
using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using fattest::LongName;
using fattest::Short;
using platform::FakeSession;

const char* FsName(Fs fs) { return fs == Fs::kFat12 ? "FAT12" : fs == Fs::kFat16 ? "FAT16" : "FAT32"; }

// Clusters of the tree below.
constexpr std::uint32_t kDocs = 5, kSub = 6, kDeep = 7, kProg = 8, kBroken = 9, kCyr = 10, kReadme = 11;

// Root: DOCS, "Program Files" (alias PROGRA~1), BROKEN (a chain that reaches
// a free entry), "Отчёты", FILE.TXT. DOCS: SUB and README.TXT; SUB: DEEP.
Image Tree(Fs fs) {
  Layout l;
  l.fs = fs;
  l.sectorsPerCluster = 1;
  l.rootEntries = fs == Fs::kFat32 ? 0 : 64;
  l.sectorsPerFat = fs == Fs::kFat32 ? 600 : 32;
  Image image(l);
  image.WriteRoot(Concat({{Short("DOCS", 0x10, kDocs)},
                          LongName(u"Program Files", Short("PROGRA~1", 0x10, kProg)),
                          {Short("BROKEN", 0x10, kBroken)},
                          LongName(u"Отчёты", Short("______~1", 0x10, kCyr)),
                          {Short("FILE    TXT", 0x20, 12, 3)}}));
  image.WriteCluster(kDocs, {Short(".", 0x10, kDocs), Short("..", 0x10, 0), Short("SUB", 0x10, kSub),
                             Short("README  TXT", 0x20, kReadme, 10)});
  image.WriteCluster(kSub, {Short(".", 0x10, kSub), Short("..", 0x10, kDocs), Short("DEEP", 0x10, kDeep)});
  image.WriteCluster(kDeep, {Short(".", 0x10, kDeep), Short("..", 0x10, kSub)});
  image.WriteCluster(kProg, {Short(".", 0x10, kProg), Short("..", 0x10, 0)});
  image.WriteCluster(kCyr, {Short(".", 0x10, kCyr), Short("..", 0x10, 0)});
  image.WriteCluster(kBroken, {Short(".", 0x10, kBroken), Short("..", 0x10, 0), Short("X", 0x10, 13)});
  for (std::uint32_t c : {kDocs, kSub, kDeep, kProg, kCyr, kReadme}) image.Chain({c});
  image.Chain({12});
  image.SetEntry(kBroken, 14);  // 14 is free: the chain of BROKEN is broken
  return image;
}

TEST(FindPathTest, ResolvesPathsComponentByComponent) {
  const struct {
    const char* path;
    std::uint32_t expect;
  } cases[] = {
      {"DOCS\\SUB\\", kSub},
      {"DOCS\\SUB", kSub},
      {"docs\\sub\\", kSub},
      {"DOCS\\SUB\\DEEP", kDeep},
      {"DOCS", kDocs},
      {"DOCS\\README", 0},       // a file, not a directory
      {"FILE", 0},
      {"DOCS\\SUB\\..\\", kDocs},  // from the ".." entry of SUB
      {"DOCS\\SUB\\DEEP\\..\\..", kDocs},
      {"DOCS\\..\\", 0},         // ".." of a child of the root holds 0
      {"DOCS\\\\SUB\\", 0},      // an empty component
      {"", 0},
      {"\\", 0},
      {"\\DOCS\\", 0},           // a leading "\" is an empty first component
      {"DOCS\\.\\SUB", 0},       // "." decodes as a dot and a blank
      {"DOCS\\. \\SUB", kSub},
      {"Program Files", kProg},
      {"program files\\", kProg},
      {"PROGRA~1", 0},           // its long name is its name
      {"Отчёты", kCyr},
      {"отчёты", 0},
      {"MISSING\\SUB", 0},
      {"BROKEN", kBroken},       // the last directory's chain is the caller's to read
      {"BROKEN\\X", 13},         // a broken chain on the way: its clusters before the break are searched
  };
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    FakeSession s;
    Image image = Tree(fs);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr) << FsName(fs);
    ASSERT_NE(v->Root, nullptr);
    for (const auto& c : cases) EXPECT_EQ(FindPath(v.get(), c.path), c.expect) << FsName(fs) << ": " << c.path;
    EXPECT_TRUE(s.boxes.empty()) << FsName(fs);
  }
}

TEST(FindPathTest, ReadsOneChainPerDirectoryOnTheWayAndKeepsTheRoot) {
  FakeSession s;
  Image image = Tree(Fs::kFat16);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  const std::uint8_t* root = v->Root.get();
  std::vector<std::uint8_t> rootBytes(root, root + v->RootClusters * v->ClusterBytes);
  std::size_t before = s.fake.reads.size();
  EXPECT_EQ(FindPath(v.get(), "DOCS\\SUB\\DEEP\\"), kDeep);
  // The FAT's one block, when the first chain needs it; DOCS and SUB are read;
  // the root comes from the volume, DEEP is the caller's.
  EXPECT_EQ(fattest::ReadSectors(s.fake, before),
            (std::vector<std::uint64_t>{image.FatSector(0), image.ClusterSector(kDocs), image.ClusterSector(kSub)}));
  EXPECT_EQ(v->Root.get(), root);
  EXPECT_EQ(std::vector<std::uint8_t>(root, root + rootBytes.size()), rootBytes);
  before = s.fake.reads.size();
  EXPECT_EQ(FindPath(v.get(), "DOCS"), kDocs);
  EXPECT_EQ(s.fake.reads.size(), before);  // the first step costs no disk access
}

TEST(ListRootTest, ListsTheRootWithoutDotEntries) {
  for (Fs fs : {Fs::kFat12, Fs::kFat16, Fs::kFat32}) {
    SCOPED_TRACE(FsName(fs));
    FakeSession s;
    Image image = Tree(fs);
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(fattest::Names(ListRoot(v.get())),
              (std::vector<std::string>{"DOCS", "Program Files", "BROKEN", "Отчёты", "FILE.TXT"}));
    // The same again: the root buffer is decoded at every listing.
    EXPECT_EQ(fattest::Names(ListRoot(v.get())).size(), 5u);
  }
}

TEST(ListRootTest, Fat32RootChainOfSeveralClusters) {
  FakeSession s;
  Layout l;
  l.fs = Fs::kFat32;
  l.sectorsPerCluster = 1;
  l.sectorsPerFat = 600;
  l.rootEntries = 0;
  Image image(l);
  image.Chain({2, 9, 4});
  Entries first, second, third;
  for (int i = 0; i < 16; ++i) first.push_back(Short("A" + std::to_string(i), 0x20));
  for (int i = 0; i < 16; ++i) second.push_back(Short("B" + std::to_string(i), 0x20));
  third.push_back(Short("C0", 0x20));
  image.WriteCluster(2, first);
  image.WriteCluster(9, second);
  image.WriteCluster(4, third);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->RootClusters, 3u);
  std::vector<std::string> names = fattest::Names(ListRoot(v.get()));
  ASSERT_EQ(names.size(), 33u);
  EXPECT_EQ(names[15], "A15");
  EXPECT_EQ(names[16], "B0");
  EXPECT_EQ(names[32], "C0");
}

TEST(ListRootTest, AFixedRootHoldsItsRootEntriesOnly) {
  // The root buffer is the region and what follows it up to a whole block:
  // cluster 2, which here holds entry-like data (a directory JUNK among it).
  // Its bytes are never root entries, in a listing or a lookup, even when
  // every entry of the region is in use.
  const struct {
    const char* name;
    std::uint16_t rootEntries;
    std::uint8_t sectorsPerCluster;
    int used;  // entries of the region in use, the last of them the directory LAST
    std::uint32_t blocks;
  } cases[] = {
      {"16 entries, a 0x00 entry in the region", 16, 1, 15, 2},
      {"16 entries, all in use", 16, 1, 16, 2},
      {"512 entries, all in use, 2,048-byte clusters", 512, 4, 512, 9},
      {"512 entries, all in use, the block holds half of cluster 2", 512, 64, 512, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    l.fs = Fs::kFat16;
    l.sectorsPerCluster = c.sectorsPerCluster;
    l.rootEntries = c.rootEntries;
    l.sectorsPerFat = 32;
    FakeSession s;
    Image image(l);
    Entries region;
    for (int i = 0; i + 1 < c.used; ++i) region.push_back(Short("R" + std::to_string(i), 0x20));
    region.push_back(Short("LAST", 0x10, 7));
    image.WriteRoot(region);
    image.WriteCluster(2, {Short("JUNK", 0x10, 5), Short("AFTER", 0x20)});
    image.Chain({2});
    image.Chain({5});
    image.Chain({7});
    fattest::VolumePtr v = fattest::OpenImage(s, image);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->RootClusters, c.blocks);
    std::vector<std::string> names = fattest::Names(ListRoot(v.get()));
    ASSERT_EQ(names.size(), static_cast<std::size_t>(c.used));
    EXPECT_EQ(names.back(), "LAST");
    EXPECT_EQ(FindPath(v.get(), "LAST"), 7u);
    EXPECT_EQ(FindPath(v.get(), "JUNK"), 0u);
    EXPECT_EQ(FindPath(v.get(), "AFTER"), 0u);
  }
}

// Short names in the OEM code page: listed and looked up by their UTF-8
// names, in the code page selected.
TEST(FindPathTest, ShortNamesInTheOemCodePage) {
  Layout l;
  l.fs = Fs::kFat16;
  l.sectorsPerCluster = 1;
  l.rootEntries = 64;
  l.sectorsPerFat = 32;
  FakeSession s;
  Image image(l);
  image.WriteRoot({Short("\x8F\x90\x88\x82\x85\x92", 0x10, 5),    // ПРИВЕТ in 866: 0x8F first
                   Short("\x8E\x92\x97\xF0\x92", 0x10, 6),        // ОТЧЁТ, Ё = 0xF0
                   Short("\x05" "ABC", 0x10, 7),                     // a first byte 0xE5: хABC
                   Short("\x8F\x88\x91\x9C\x8C\x8E  TXT", 0x20, 8, 3)});  // ПИСЬМО.TXT
  image.WriteCluster(5, {Short(".", 0x10, 5), Short("..", 0x10, 0), Short("\x8F\x80\x8F\x8A\x80", 0x10, 9)});
  for (std::uint32_t c : {5u, 6u, 7u, 8u, 9u}) image.Chain({c});
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(fattest::Names(ListRoot(v.get())), (std::vector<std::string>{"ПРИВЕТ", "ОТЧЁТ", "хABC", "ПИСЬМО.TXT"}));
  const struct {
    const char* path;
    std::uint32_t expect;
  } cases[] = {
      {"ПРИВЕТ", 5}, {"ОТЧЁТ\\", 6}, {"хABC", 7}, {"хabc", 7},  // ASCII letters in either case
      {"привет", 0},                                          // Cyrillic case exact
      {"ПРИВЕТ\\ПАПКА", 9}, {"ПИСЬМО.TXT", 0},               // a file is no directory
  };
  for (const auto& c : cases) EXPECT_EQ(FindPath(v.get(), c.path), c.expect) << c.path;

  // The same bytes in code page 850.
  ASSERT_TRUE(platform::SelectOemCodePage(850, nullptr));
  EXPECT_EQ(fattest::Names(ListRoot(v.get())),
            (std::vector<std::string>{"ÅÉêéàÆ", "ÄÆù\u00ADÆ", "ÕABC", "Åêæ£îÄ.TXT"}));
  EXPECT_EQ(FindPath(v.get(), "ÅÉêéàÆ"), 5u);
  EXPECT_EQ(FindPath(v.get(), "ПРИВЕТ"), 0u);
  EXPECT_TRUE(platform::SelectOemCodePage(platform::kDefaultOemCodePage, nullptr));
}

TEST(ListSubdirectoryTest, BeginsWithTheDotEntries) {
  FakeSession s;
  Image image = Tree(Fs::kFat16);
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  std::uint32_t cluster = FindPath(v.get(), "DOCS\\");
  std::uint32_t blocks = 0;
  auto buffer = ReadChain(v.get(), cluster, &blocks);
  ASSERT_NE(buffer, nullptr);
  FileItem* list = nullptr;
  DecodeDirectory(v.get(), buffer.get(), blocks, nullptr, &list);
  std::vector<FileItem> items = fattest::Items(list);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].Name, ". ");
  EXPECT_EQ(items[1].Name, "..");
  EXPECT_EQ(items[0].Attributes & 0x10, 0x10u);
  EXPECT_EQ(items[1].Attributes & 0x10, 0x10u);
  EXPECT_EQ(items[3].Name, "README.TXT");
  EXPECT_EQ(items[3].Size, 10u);
  EXPECT_EQ(items[3].FirstCluster, kReadme);
}

// The lookup by listings that the deleted view (and other readers) take: a
// name not found in a folder read only in part says what was lost, so that a
// file lost with a bad sector is not taken for one that never was.
TEST(FindByListingTest, ANameMissingFromAFolderReadInPartNamesTheDamage) {
  const struct {
    const char* name;
    const char* path;
    const char* damage;  // of \DOCS\'s listing
    const char* error;   // "" when found
  } cases[] = {
      {"found in a sound folder", "\\DOCS\\A.TXT", "", ""},
      {"missing from a sound folder", "\\DOCS\\B.TXT", "", "no such file or folder"},
      {"found in a folder read in part", "\\DOCS\\A.TXT",
       "bytes 0 to 511 (512 bytes) cannot be read: Input/output error", ""},
      {"missing from a folder read in part", "\\DOCS\\B.TXT",
       "bytes 0 to 511 (512 bytes) cannot be read: Input/output error",
       "no such file or folder (the folder \\DOCS\\ was read only in part: bytes 0 to 511 (512 bytes) cannot be read: "
       "Input/output error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = [&c](const std::string& directory) {
      ListResult r;
      r.items.reset(new FileItem);
      if (directory == "\\") {
        r.items->Name = "DOCS";
        r.items->Attributes = attr::kDirectory;
      } else {
        r.items->Name = "A.TXT";
        r.damage = c.damage;
      }
      return r;
    };
    std::string directory, error;
    FileItem item;
    const bool found = FindByListing(list, c.path, &directory, &item, &error,
                                     [](const FileItem&, std::string_view) { return false; });
    EXPECT_EQ(found, *c.error == 0);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
