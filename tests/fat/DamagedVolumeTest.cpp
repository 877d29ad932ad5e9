// Damaged and hostile volumes: each fault gives a clean failure of the open
// or an empty or short listing, never a crash, a hang or an overrun.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Concat;
using fattest::Entries;
using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using fattest::Short;
using platform::FakeSession;

constexpr std::uint32_t kDocs = 5, kSub = 7, kFile = 6;

Layout Base() {
  Layout l;
  l.fs = Fs::kFat16;
  l.sectorsPerCluster = 4;
  l.reservedSectors = 1;
  l.fatCount = 2;
  l.rootEntries = 512;
  l.sectorsPerFat = 32;
  return l;
}

// Root: DOCS and FILE.TXT after what comes first. DOCS: its dot entries and SUB.
void Populate(Image& image, std::uint32_t docsCluster = kDocs, const Entries& first = {}) {
  image.WriteRoot(Concat({first, {Short("DOCS", 0x10, docsCluster), Short("FILE    TXT", 0x20, kFile, 10)}}));
  image.WriteCluster(kDocs, {Short(".", 0x10, kDocs), Short("..", 0x10, 0), Short("SUB", 0x10, kSub)});
  image.WriteCluster(kSub, {Short(".", 0x10, kSub), Short("..", 0x10, kDocs)});
  image.Chain({kDocs});
  image.Chain({kFile});
  image.Chain({kSub});
}

Image Sound() {
  Image image(Base());
  Populate(image);
  return image;
}

// A sound volume with one boot sector field changed afterwards.
std::function<Image()> Patched(std::size_t offset, std::uint32_t value, int width) {
  return [=] {
    Image i = Sound();
    if (width == 1) i.Boot8(offset, static_cast<std::uint8_t>(value));
    if (width == 2) i.Boot16(offset, static_cast<std::uint16_t>(value));
    if (width == 4) i.Boot32(offset, value);
    return i;
  };
}

// The names of the directory at path (through the lookup and a chain read).
std::vector<std::string> ListPath(FatVolume* v, const char* path) {
  std::uint32_t cluster = FindPath(v, path);
  if (cluster == 0) return {};
  std::uint32_t blocks = 0;
  auto buffer = ReadChain(v, cluster, &blocks);
  FileItem* list = nullptr;
  DecodeDirectory(v, buffer.get(), blocks, nullptr, &list);
  return fattest::Names(list);
}

using Names = std::vector<std::string>;
const Names kRoot = {"DOCS", "FILE.TXT"};
const Names kDocsNames = {". ", "..", "SUB"};

struct DamageCase {
  const char* name;
  std::function<Image()> build;
  std::function<void(Image&, platform::FakeDrive&)> script;  // may be empty
  bool opens;
  Names root;
  Names docs;
  std::size_t openBoxes = 0;  // boxes shown by the open
};

// A FAT32 volume of 32 KiB clusters whose DOCS chain claims 131,072 clusters,
// 4 GiB. Every entry of its first 65 clusters is a deleted one except: the dot
// entries, FIRST, LAST in the last entry of cluster 64 and BEYOND in the first
// entry of cluster 65. The listing reads the first 1,024 clusters (32 MiB,
// past 65,536 entries) and says that it was cut.
Image HugeDirectory() {
  Layout l;
  l.fs = Fs::kFat32;
  l.sectorsPerCluster = 64;
  l.reservedSectors = 32;
  l.rootEntries = 0;
  l.sectorsPerFat = 1026;  // 131,328 entries
  l.clusters = 131200;
  Image image(l);
  std::vector<std::uint32_t> chain;
  for (std::uint32_t c = 3; c < 3 + 131072; ++c) chain.push_back(c);
  image.Chain(chain);
  for (std::uint32_t i = 0; i < 65; ++i) image.FillCluster(3 + i, 0xE5);
  image.WriteCluster(3, {Short(".", 0x10, 3), Short("..", 0x10, 0), Short("FIRST", 0x20)});
  image.WriteCluster(3 + 63, {Short("LAST", 0x20)}, 1023);
  image.WriteCluster(3 + 64, {Short("BEYOND", 0x20)});
  image.WriteRoot({Short("DOCS", 0x10, 3)});
  return image;
}

TEST(DamagedVolumeTest, EachFaultFailsCleanly) {
  const DamageCase cases[] = {
      {"sound volume", Sound, nullptr, true, kRoot, kDocsNames},
      // Chains.
      {"FAT cycle in a directory chain",
       [] {
         Image i = Sound();
         i.Chain({kDocs, 8});
         i.SetEntry(8, kDocs);
         return i;
       },
       nullptr, true, kRoot, kDocsNames},  // the clusters before the loop are listed
      {"chain leaving the FAT copy",
       [] {
         Image i = Sound();
         i.SetEntry(kDocs, 0xFFF0);  // the copy holds 8,192 entries
         return i;
       },
       nullptr, true, kRoot, kDocsNames},  // the cluster before the break is listed
      {"first cluster 0",
       [] {
         Image i(Base());
         Populate(i, 0);
         return i;
       },
       nullptr, true, kRoot, {}},
      {"first cluster 1",
       [] {
         Image i(Base());
         Populate(i, 1);
         return i;
       },
       nullptr, true, kRoot, {}},
      {"first cluster beyond the last",
       [] {
         Image i(Base());
         Populate(i, 5002);  // 5,000 clusters: 2 to 5,001
         return i;
       },
       nullptr, true, kRoot, {}},
      {"FAT32 root chain in a loop",
       [] {
         Layout l = Base();
         l.fs = Fs::kFat32;
         l.rootEntries = 0;
         l.sectorsPerFat = 600;
         Image i(l);
         i.Chain({2, 3});
         i.SetEntry(3, 2);
         return i;
       },
       nullptr, true, {}, {}},
      // Boot sectors that make no sense.
      {"0 sectors per cluster", Patched(13, 0, 1), nullptr, false, {}, {}},
      {"0 reserved sectors", Patched(14, 0, 2), nullptr, false, {}, {}},
      {"FAT count 0", Patched(16, 0, 1), nullptr, false, {}, {}},
      {"0 sectors per FAT", Patched(22, 0, 2), nullptr, false, {}, {}},
      // Two FATs of 60,000 sectors on a volume of 20,097.
      {"FAT larger than the volume", Patched(22, 60000, 2), nullptr, false, {}, {}},
      {"total sector count 0",
       [] {
         Image i = Sound();
         i.Boot16(19, 0);
         i.Boot32(32, 0);
         return i;
       },
       nullptr, false, {}, {}},
      // Three sectors after the root region, for clusters of four.
      {"no data cluster after the root region", Patched(19, 1 + 64 + 32 + 3, 2), nullptr, false, {}, {}},
      {"FAT32 sectors per FAT beyond what can be read",
       [] {
         Layout l = Base();
         l.fs = Fs::kFat32;
         l.rootEntries = 0;
         l.sectorsPerFat = 600;
         Image i(l);
         i.Boot32(36, 0x00300000);  // 1.5 GiB
         i.Boot32(32, 0x00800000);
         return i;
       },
       nullptr, false, {}, {}},
      // A few sectors of image whose boot sector claims a FAT of 1 GiB: it
      // ends past the device, which fails the open at once and without a
      // message, before anything near that size is allocated.
      {"FAT32 FAT of 1 GiB claimed by a small image",
       [] {
         Layout l = Base();
         l.fs = Fs::kFat32;
         l.rootEntries = 0;
         Image i(l);
         i.Boot32(36, 0x00200000);  // 2^21 sectors of 512 bytes
         i.Boot32(32, 0xFFFFFFFF);
         i.Truncate(i.Offset(64));
         return i;
       },
       nullptr, false, {}, {}, 0},
      // Sector sizes reported for the drive.
      {"sector size 0 (the query fails)", Sound,
       [](Image&, platform::FakeDrive& d) { d.bytesPerSector = 0; }, false, {}, {}},
      {"sector size 65,536", Sound, [](Image&, platform::FakeDrive& d) { d.bytesPerSector = 65536; }, false, {}, {}},
      {"sector size 256", Sound, [](Image&, platform::FakeDrive& d) { d.bytesPerSector = 256; }, false, {}, {}},
      {"sector size 3,000", Sound, [](Image&, platform::FakeDrive& d) { d.bytesPerSector = 3000; }, false, {}, {}},
      // Images cut short: reads that begin past the end fail with their box;
      // the fixed root region and the block after it are one read, which
      // begins inside the image and reads zeros past its end.
      {"image truncated before the data region",
       [] {
         Image i = Sound();
         i.Truncate(i.Offset(i.ClusterSector(2)));
         return i;
       },
       nullptr, true, kRoot, {}, 0},
      {"image truncated in the data region",
       [] {
         Image i = Sound();
         i.Truncate(i.Offset(i.ClusterSector(3)));
         return i;
       },
       nullptr, true, kRoot, {}, 0},
      // Directory contents.
      // The pieces are passed over; the entries after them go by their names.
      {"60 long-name entries without an end piece",
       [] {
         Image i(Base());
         Entries pieces;
         for (int p = 60; p >= 1; --p)
           pieces.push_back(fattest::Piece(static_cast<std::uint8_t>(p), u"aaaaaaaaaaaaa", 0));
         Populate(i, kDocs, pieces);
         return i;
       },
       nullptr, true, kRoot, kDocsNames},
      {"a directory chain claiming 4 GiB", HugeDirectory, nullptr, true, {"DOCS"}, {". ", "..", "FIRST", "LAST", "BEYOND"}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession s;
    Image image = c.build();
    platform::FakeDrive drive = image.Drive();
    if (c.script) c.script(image, drive);
    fattest::VolumePtr v = fattest::OpenDrive(s, drive);
    EXPECT_EQ(v != nullptr, c.opens);
    EXPECT_EQ(s.boxes.size(), c.openBoxes);
    if (v == nullptr) continue;
    EXPECT_EQ(fattest::Names(ListRoot(v.get())), c.root);
    EXPECT_EQ(ListPath(v.get(), "DOCS"), c.docs);
    EXPECT_EQ(FindPath(v.get(), "DOCS\\SUB"), c.docs == kDocsNames ? kSub : 0u);
  }
}

TEST(DamagedVolumeTest, NamesWithBackslashesAndControlCharactersAreListedAsTheyStand) {
  FakeSession s;
  Image image(Base());
  Populate(image);
  image.WriteRoot(Concat({{Short("A\\B", 0x10, kDocs), Short("C\x01" "D     TXT", 0x20, kFile)},
                          fattest::LongName(u"x\\y\tz", Short("XYZ~1", 0x10, kDocs)),
                          {Short("DOCS", 0x10, kDocs)}}));
  fattest::VolumePtr v = fattest::OpenImage(s, image);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(fattest::Names(ListRoot(v.get())), (Names{"A\\B", "C\x01" "D.TXT", "x\\y\tz", "DOCS"}));
  // A "\" in a name cannot be looked up: it separates components.
  EXPECT_EQ(FindPath(v.get(), "A\\B"), 0u);
  EXPECT_EQ(FindPath(v.get(), "x\\y\tz"), 0u);
  EXPECT_EQ(FindPath(v.get(), "DOCS\\SUB"), kSub);
  EXPECT_TRUE(s.boxes.empty());
}

}  // namespace
