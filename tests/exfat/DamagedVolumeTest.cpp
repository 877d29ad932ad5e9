// Damaged volumes: each a clean failure. A boot region or a system entry that
// makes no sense fails the open; a set that fails its checks is passed over
// and the rest of its directory still lists; an up-case table that fails its
// checksum gives way to the default table, named in the root's damage; a
// directory whose chain loops keeps the clusters before the loop and names
// it; a directory or file whose clusters cannot be followed at all gives no
// listing or no data. Nothing hangs or crashes.
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "exfat/BootSector.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

using exfattest::Builder;

// Where the base volume keeps what the rows damage.
struct Base {
  std::uint64_t fileSet = 0;     // "file.bin", contiguous
  std::uint64_t chainedSet = 0;  // "chained.bin", 4 clusters along the FAT
  std::uint64_t longSet = 0;     // "twenty-units-name.txt" (21 units, two name entries)
  std::uint64_t dirSet = 0;      // "dir", one cluster
  std::uint32_t chained = 0;     // first cluster of chained.bin
  std::uint64_t bitmapEntry = 0;
  std::uint64_t upCaseEntry = 0;
};

enum class Expect {
  kOpenFails,
  kSetSkipped,
  kRootDamaged,       // every name listed, the root's damage is `told`
  kDirectoryFails,
  kDirectoryDamaged,  // \dir\ lists inner.txt, its damage is `told`
  kFileBroken,
  kFileLoops,
  kFileShort,
};

struct Row {
  const char* name;
  std::function<void(Builder&, const Base&)> damage;
  Expect expect;
  const char* missing = nullptr;  // kSetSkipped: the name no longer listed
  const char* told = nullptr;     // kRootDamaged, kDirectoryDamaged: the damage
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> RootNames(ExfatVolume* v) {
  std::vector<std::string> names;
  FileItem* list = ListExfatDirectory(v, "");
  for (FileItem* p = list; p != nullptr; p = p->Next) names.push_back(p->Name);
  FreeFileList(list);
  return names;
}

const std::vector<std::string> kAll = {"dir", "file.bin", "chained.bin", "twenty-units-name.txt", "last.txt"};

// Sets a boot sector field and rewrites the boot checksum, so that the field
// itself is what the open meets.
std::function<void(Builder&, const Base&)> Boot32(std::uint64_t at, std::uint32_t value) {
  return [=](Builder& b, const Base&) {
    b.Put32(at, value);
    b.ResealBoot();
  };
}
std::function<void(Builder&, const Base&)> Boot8(std::uint64_t at, std::uint8_t value) {
  return [=](Builder& b, const Base&) {
    b.Put8(at, value);
    b.ResealBoot();
  };
}

class DamagedExfatTest : public ::testing::TestWithParam<Row> {};

TEST_P(DamagedExfatTest, FailsCleanly) {
  const Row& row = GetParam();
  Builder b(16 << 20, 4096);
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  Base base;
  for (std::uint64_t at = b.ClusterOffset(b.RootCluster());; at += 32) {
    const std::uint8_t type = b.Bytes()[at];
    if (type == 0) break;
    if (type == 0x81) base.bitmapEntry = at;
    if (type == 0x82) base.upCaseEntry = at;
  }
  const std::uint32_t dir = b.AddDirectory(b.RootCluster(), u"dir");
  base.dirSet = b.ClusterOffset(b.RootCluster());
  while (b.Bytes()[base.dirSet] != 0x85) base.dirSet += 32;
  b.AddFile(dir, u"inner.txt", std::vector<std::uint8_t>(100, 'i'), false);
  base.fileSet = b.AddFile(b.RootCluster(), u"file.bin", std::vector<std::uint8_t>(5000, 'f'), false);
  base.chainedSet = b.AddFile(b.RootCluster(), u"chained.bin", std::vector<std::uint8_t>(3 * 4096 + 5, 'c'), true);
  base.chained = b.Get32(base.chainedSet + 32 + 20);
  base.longSet = b.AddFile(b.RootCluster(), u"twenty-units-name.txt", {}, false);
  b.AddFile(b.RootCluster(), u"last.txt", std::vector<std::uint8_t>(10, 'l'), false);

  {
    // The base volume is sound.
    exfattest::Drive drive(b.Bytes(), 512);
    auto v = drive.Open();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(RootNames(v.get()), kAll);
  }

  row.damage(b, base);
  exfattest::Drive drive(b.Bytes(), 512);
  auto v = drive.Open();
  EXPECT_TRUE(drive.Session().boxes.empty());  // damage shows no message
  if (row.expect == Expect::kOpenFails) {
    EXPECT_EQ(v, nullptr);
    return;
  }
  ASSERT_NE(v, nullptr);
  if (row.expect == Expect::kSetSkipped) {
    std::vector<std::string> expected;
    for (const std::string& n : kAll)
      if (n != row.missing) expected.push_back(n);
    EXPECT_EQ(RootNames(v.get()), expected);
    return;
  }
  if (row.expect == Expect::kRootDamaged) {
    std::string damage;
    FreeFileList(ListExfatDirectory(v.get(), "", &damage));
    EXPECT_EQ(damage, row.told);
    EXPECT_EQ(RootNames(v.get()), kAll);
    return;
  }
  if (row.expect == Expect::kDirectoryFails) {
    EXPECT_EQ(ListExfatDirectory(v.get(), "\\dir\\"), nullptr);
    EXPECT_EQ(RootNames(v.get()), kAll);
    return;
  }
  if (row.expect == Expect::kDirectoryDamaged) {
    std::string damage;
    FileItem* list = ListExfatDirectory(v.get(), "\\dir\\", &damage);
    std::vector<std::string> names;
    for (FileItem* p = list; p != nullptr; p = p->Next) names.push_back(p->Name);
    FreeFileList(list);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "inner.txt"}));
    EXPECT_EQ(damage, row.told);
    return;
  }
  exfat::Target t;
  ASSERT_TRUE(exfat::FindPath(v.get(), "\\chained.bin", &t));
  exfat::FileMap map = exfat::MapFile(v.get(), t.Set.Data);
  const exfat::ChainEnd expected = row.expect == Expect::kFileBroken ? exfat::ChainEnd::kBroken
                                   : row.expect == Expect::kFileLoops ? exfat::ChainEnd::kLoop
                                                                      : exfat::ChainEnd::kShort;
  EXPECT_EQ(map.end, expected);
  EXPECT_LT(map.readable, map.size);
  if (row.expect == Expect::kFileLoops) {
    // The three clusters before the chain comes back to its first are good
    // bytes, as on FAT; the fourth is not read.
    EXPECT_EQ(map.readable, 3u * 4096);
    std::vector<std::uint8_t> bytes(map.size), scratch;
    EXPECT_EQ(exfat::ReadMapped(v.get(), map, 0, bytes.data(), bytes.size(), scratch), 3 * 4096);
    EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 3 * 4096, 'c'), 3 * 4096);
  }
}

constexpr std::uint64_t kSector11 = 11 * 512;
constexpr std::uint64_t kBackup = 12 * 512;  // the backup boot region

INSTANTIATE_TEST_SUITE_P(
    Rows, DamagedExfatTest,
    ::testing::Values(
        // The boot region.
        Row{"name_not_exfat", Boot8(3, 'N'), Expect::kOpenFails},
        // In both the main region and its backup (a wrong main region alone
        // opens from the backup: BackupBootRegionTest).
        Row{"boot_checksum_wrong",
            [](Builder& b, const Base&) {
              b.Put32(kSector11, b.Get32(kSector11) + 1);
              b.Put32(kBackup + kSector11, b.Get32(kBackup + kSector11) + 1);
            },
            Expect::kOpenFails},
        Row{"boot_code_changed_without_checksum",
            [](Builder& b, const Base&) {
              b.Put8(200, 0x42);
              b.Put8(kBackup + 200, 0x42);
            },
            Expect::kOpenFails},
        Row{"sector_shift_8", Boot8(108, 8), Expect::kOpenFails},
        Row{"sector_shift_13", Boot8(108, 13), Expect::kOpenFails},
        Row{"cluster_over_32_mib", Boot8(109, 17), Expect::kOpenFails},
        Row{"no_fat", Boot8(110, 0), Expect::kOpenFails},
        Row{"fat_inside_boot_regions", Boot32(80, 12), Expect::kOpenFails},
        Row{"fat_runs_into_heap", Boot32(84, 1u << 20), Expect::kOpenFails},
        Row{"fat_too_short_for_clusters", Boot32(84, 1), Expect::kOpenFails},
        Row{"more_clusters_than_the_volume", Boot32(92, 1u << 20), Expect::kOpenFails},
        Row{"root_cluster_1", Boot32(96, 1), Expect::kOpenFails},
        Row{"root_cluster_past_heap", Boot32(96, 1u << 20), Expect::kOpenFails},
        Row{"volume_longer_than_device", Boot32(72, 1u << 30), Expect::kOpenFails},
        // The system entries of the root.
        Row{"bitmap_missing", [](Builder& b, const Base& o) { b.Put8(o.bitmapEntry, 0x01); }, Expect::kOpenFails},
        Row{"up_case_missing", [](Builder& b, const Base& o) { b.Put8(o.upCaseEntry, 0x02); }, Expect::kOpenFails},
        Row{"up_case_checksum_wrong",
            [](Builder& b, const Base& o) { b.Put32(o.upCaseEntry + 4, b.Get32(o.upCaseEntry + 4) ^ 1); },
            Expect::kRootDamaged, nullptr, "the up-case table fails its checksum; names fold by the default table"},
        Row{"bitmap_shorter_than_the_heap", [](Builder& b, const Base& o) { b.Put32(o.bitmapEntry + 24, 1); },
            Expect::kOpenFails},
        Row{"bitmap_past_heap", [](Builder& b, const Base& o) { b.Put32(o.bitmapEntry + 20, 1u << 30); },
            Expect::kOpenFails},
        Row{"root_chain_loops",
            [](Builder& b, const Base&) { b.Put32(b.FatEntryOffset(b.RootCluster()), b.RootCluster()); },
            Expect::kRootDamaged, nullptr, "the cluster chain runs into a loop after 1 cluster (4096 bytes)"},
        // Entry sets.
        Row{"set_checksum_wrong", [](Builder& b, const Base& o) { b.Put16(o.fileSet + 2, 0xBEEF); },
            Expect::kSetSkipped, "file.bin"},
        Row{"secondary_count_too_large", [](Builder& b, const Base& o) { b.Put8(o.fileSet + 1, 5); },
            Expect::kSetSkipped, "file.bin"},
        Row{"secondary_count_too_large_resealed",
            [](Builder& b, const Base& o) {
              b.Put8(o.fileSet + 1, 19);
              b.Reseal(o.fileSet);
            },
            Expect::kSetSkipped, "file.bin"},
        Row{"secondary_count_too_small_resealed",
            [](Builder& b, const Base& o) {
              b.Put8(o.fileSet + 1, 1);
              b.Reseal(o.fileSet);
            },
            Expect::kSetSkipped, "file.bin"},
        Row{"name_longer_than_the_stream_says",
            [](Builder& b, const Base& o) {
              b.Put8(o.longSet + 32 + 3, 10);  // 21 units in two name entries, the stream says 10
              b.Reseal(o.longSet);
            },
            Expect::kSetSkipped, "twenty-units-name.txt"},
        Row{"name_shorter_than_the_stream_says",
            [](Builder& b, const Base& o) {
              b.Put8(o.longSet + 32 + 3, 40);
              b.Reseal(o.longSet);
            },
            Expect::kSetSkipped, "twenty-units-name.txt"},
        Row{"name_length_0",
            [](Builder& b, const Base& o) {
              b.Put8(o.longSet + 32 + 3, 0);
              b.Reseal(o.longSet);
            },
            Expect::kSetSkipped, "twenty-units-name.txt"},
        Row{"no_stream_extension",
            [](Builder& b, const Base& o) {
              b.Put8(o.fileSet + 32, 0xC2);
              b.Reseal(o.fileSet);
            },
            Expect::kSetSkipped, "file.bin"},
        Row{"secondary_deleted",
            [](Builder& b, const Base& o) {
              b.Put8(o.fileSet + 64, 0x41);
              b.Reseal(o.fileSet);
            },
            Expect::kSetSkipped, "file.bin"},
        Row{"set_deleted", [](Builder& b, const Base& o) { b.Put8(o.fileSet, 0x05); }, Expect::kSetSkipped,
            "file.bin"},
        // Directories.
        Row{"directory_cluster_past_heap",
            [](Builder& b, const Base& o) {
              b.Put32(o.dirSet + 32 + 20, b.ClusterCount() + 2);
              b.Reseal(o.dirSet);
            },
            Expect::kDirectoryFails},
        Row{"directory_longer_than_256_mib",
            [](Builder& b, const Base& o) {
              b.Put64(o.dirSet + 32 + 24, std::uint64_t{512} << 20);
              b.Reseal(o.dirSet);
            },
            Expect::kDirectoryFails},
        Row{"directory_chain_loops",
            [](Builder& b, const Base& o) {
              // Three clusters along the FAT, the second pointing back at the first.
              const std::uint32_t first = b.Get32(o.dirSet + 32 + 20);
              const std::uint32_t second = b.Allocate({}, 1, false);
              b.Put8(o.dirSet + 32 + 1, 0x01);
              b.Put64(o.dirSet + 32 + 24, 3 * 4096);
              b.Put64(o.dirSet + 32 + 8, 3 * 4096);
              b.Put32(b.FatEntryOffset(first), second);
              b.Put32(b.FatEntryOffset(second), first);
              b.Reseal(o.dirSet);
            },
            Expect::kDirectoryDamaged, nullptr, "the cluster chain runs into a loop after 2 clusters (8192 bytes)"},
        // Files.
        Row{"chain_loops",
            [](Builder& b, const Base& o) { b.Put32(b.FatEntryOffset(o.chained + 2), o.chained); },
            Expect::kFileLoops},
        Row{"chain_to_a_cluster_past_heap",
            [](Builder& b, const Base& o) { b.Put32(b.FatEntryOffset(o.chained + 1), b.ClusterCount() + 2); },
            Expect::kFileBroken},
        Row{"chain_to_a_bad_cluster",
            [](Builder& b, const Base& o) { b.Put32(b.FatEntryOffset(o.chained + 1), 0xFFFFFFF7); },
            Expect::kFileBroken},
        Row{"chain_to_a_free_cluster",
            [](Builder& b, const Base& o) { b.Put32(b.FatEntryOffset(o.chained + 1), 0); }, Expect::kFileBroken},
        Row{"chain_ends_early",
            [](Builder& b, const Base& o) { b.Put32(b.FatEntryOffset(o.chained + 1), 0xFFFFFFFF); },
            Expect::kFileShort},
        Row{"contiguous_run_past_heap",
            [](Builder& b, const Base& o) {
              b.Put8(o.chainedSet + 32 + 1, 0x03);
              b.Put32(o.chainedSet + 32 + 20, b.ClusterCount());
              b.Reseal(o.chainedSet);
            },
            Expect::kFileBroken},
        Row{"more_clusters_than_the_heap",
            [](Builder& b, const Base& o) {
              b.Put64(o.chainedSet + 32 + 24, std::uint64_t{1} << 40);
              b.Reseal(o.chainedSet);
            },
            Expect::kFileBroken},
        // A length whose cluster count would overflow 64 bits when rounded up.
        Row{"data_length_near_2_64",
            [](Builder& b, const Base& o) {
              b.Put64(o.chainedSet + 32 + 8, ~std::uint64_t{0});
              b.Put64(o.chainedSet + 32 + 24, ~std::uint64_t{0});
              b.Reseal(o.chainedSet);
            },
            Expect::kFileBroken}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });


// A main boot region whose checksum fails opens from its backup (sectors 12
// to 23), which mkfs.exfat writes equal to it; nothing is written to the
// volume. A main region whose checksum holds is used as it stands, even
// when its backup is damaged.
TEST(BackupBootRegionTest, AWrongMainRegionOpensFromTheBackup) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> damage;
    bool opens;
  } cases[] = {
      {"main checksum sector wrong", [](Builder& b) { b.Put32(kSector11, b.Get32(kSector11) + 1); }, true},
      {"main boot code changed", [](Builder& b) { b.Put8(200, 0x42); }, true},
      // A field of the main boot sector changed without its checksum: the
      // backup's value is the one used (the root cluster here).
      {"main root cluster changed", [](Builder& b) { b.Put32(96, b.Get32(96) + 1); }, true},
      {"backup damaged, main sound", [](Builder& b) { b.Put32(kBackup + kSector11, 0); }, true},
      {"both damaged",
       [](Builder& b) {
         b.Put8(200, 0x42);
         b.Put8(kBackup + 200, 0x42);
       },
       false},
      // The backup's checksum holds over a boot sector that makes no sense.
      {"main wrong, backup sound but naming no file system",
       [](Builder& b) {
         b.Put8(200, 0x42);
         b.Put8(kBackup + 3, 'N');
         const std::uint32_t sum = exfat::BootChecksum(
             std::span<const std::uint8_t>(b.Bytes()).subspan(kBackup, 11 * 512), 512);
         for (std::uint64_t at = kBackup + kSector11; at < kBackup + kSector11 + 512; at += 4) b.Put32(at, sum);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b(16 << 20, 4096);
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    b.AddFile(b.RootCluster(), u"kept.txt", std::vector<std::uint8_t>(10, 'k'), false);
    c.damage(b);
    exfattest::Drive drive(b.Bytes(), 512);
    auto v = drive.Open();
    EXPECT_EQ(v != nullptr, c.opens);
    EXPECT_TRUE(drive.Session().boxes.empty());
    if (v != nullptr) {
      EXPECT_EQ(RootNames(v.get()), std::vector<std::string>{"kept.txt"});
    }
  }
}

}  // namespace
