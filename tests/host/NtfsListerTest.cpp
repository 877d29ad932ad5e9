// NTFS listings over volumes made at test time by mkntfs, ntfscp and
// ntfstruncate, checked against what the Windows enumeration would report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "tests/host/Listing.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"

namespace {

using platform::FindData;
using ntfs::NtfsLister;

// The tests pass this both to MakeVolume and to ListerOn, so the lister's range is the whole
// image; a change of one without the other would break that.
constexpr std::uint64_t kVolumeBytes = 64ull << 20;
// More than 32 bits can hold and more than the 64 MiB volume has room for, so the file must be
// sparse. A listing splits it into a high half of 1 and a low half of 0x40000000 (1 × 4 GiB + 1
// GiB).
constexpr std::uint64_t kFiveGiB = 5ull << 30;

using hosttest::Entry;
using hosttest::Listing;
using hosttest::ListAll;

// Keeps the listing's order, so comparing two results checks the order as well as the names.
std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> names;
  for (const Entry& e : l.entries) names.push_back(e.name);
  return names;
}

// A file that cannot be opened comes back as an empty string, not as an error.
std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces what the file held before; the damage test relies on this to start each row from fresh
// bytes under one file name.
bool WriteFile(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// Patches bytes of a file in place.
bool Patch(const std::string& file, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  // Update mode keeps the bytes around the patch and needs an existing file; a plain write mode
  // would empty the image first.
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a failed seek or write, and a failed
  // flush counts as a failure too.
  return std::fclose(f) == 0 && ok;
}

// Null means the image file could not be opened. A damaged volume still gives a lister; its
// failure shows at the first listing or free-space query.
std::unique_ptr<NtfsLister> ListerOn(const std::string& file, std::uint64_t offset, std::uint64_t length,
                                     std::size_t maxEntries = NtfsLister::kMaxEntries) {
  std::shared_ptr<platform::FdSource> src = platform::OpenReadOnlySource(file.c_str());
  if (!src) return nullptr;
  return std::make_unique<NtfsLister>(src, offset, length, maxEntries);
}

const std::string kCyrillic = "Документ с длинным именем файла — отчёт за 2024 год.txt";
// 205 characters. The leading Z puts it behind the other ASCII names of the root and before the
// Cyrillic ones.
const std::string kLongAscii = "Z" + std::string(200, 'n') + ".dat";
const std::string kFolder = "Папка";

// One volume for the whole suite; the tests only read it.
class NtfsListerTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests and reports through made_. The steps are chained by ok, so
  // after a failure the later ones that test it are not run. Without the tools it leaves dir_ null
  // and made_ false.
  static void SetUpTestSuite() {
    if (!ntfsfix::HaveTools()) return;
    dir_ = new ntfsfix::TempDir();
    image_ = *dir_ / "volume.ntfs";
    std::string hello = *dir_ / "hello.txt";
    std::string empty = *dir_ / "empty";
    bool ok = ntfsfix::MakeVolume(image_, kVolumeBytes) && WriteFile(hello, "hello\n") && WriteFile(empty, "");
    // Files through ntfscp, created out of order.
    for (const char* n : {"cherry", "apple", "Banana"}) ok = ok && ntfsfix::Copy(image_, empty, n);
    ok = ok && ntfsfix::Copy(image_, hello, kCyrillic) && ntfsfix::Copy(image_, hello, kLongAscii) &&
         ntfsfix::Copy(image_, hello, "big.bin");
    // Written in a child process: libntfs-3g loses an inode when it gives a
    // file a DOS alias, and the child's leak stays out of the test's leak check.
    ok = ok && testsupport::RunFunction([] {
                 ntfsfix::Writer w(image_);
                 // The attribute values are sums of Windows bits: 0x26 is archive (0x20), system
                 // (4) and hidden (2); 0x21 is archive and read-only (1). Plain gets 0 to check
                 // that the listing reports a file without attributes as 0x80.
                 const bool written =
                     w.Ok() && w.Mkdir(kFolder) && w.Mkdir(kFolder + "/Sub") && w.CreateFile("Hidden.sys") &&
                     w.SetAttributes("Hidden.sys", 0x26) && w.CreateFile("ReadOnly.txt") &&
                     w.SetAttributes("ReadOnly.txt", 0x21) && w.CreateFile("Plain") && w.SetAttributes("Plain", 0) &&
                     w.CreateFile("Long Name With Alias.txt") &&
                     w.SetDosName("Long Name With Alias.txt", "LONGNA~1.TXT");
                 return written ? 0 : 1;
               }).Ok();
    // Truncate takes the file's record number, not its name. The temporary Writer is destroyed at
    // the end of this statement, before ntfscp and the truncation work on the same image.
    std::int64_t bigRecord = ntfsfix::Writer(image_).Record("big.bin");
    // Has to follow the child process, which makes the folder this file goes into.
    ok = ok && ntfsfix::Copy(image_, hello, kFolder + "/inner.txt");
    // 5 GiB of which only the first 6 bytes are data: the rest is a hole.
    ok = ok && bigRecord > 0 && ntfsfix::Truncate(image_, bigRecord, kFiveGiB);
    // Set last, so it is true when all the steps above succeeded; SetUp fails each test otherwise.
    made_ = ok;
  }
  // Also right when the tools were missing: dir_ is then null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The tools are checked before made_, because made_ is false in both cases: missing tools skip
  // the test, a volume that could not be made fails it. Each test gets a lister of its own, so no
  // mount state passes from one test to the next.
  void SetUp() override {
    if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools (mkntfs, ntfscp, ntfstruncate, ntfsinfo) are not installed";
    ASSERT_TRUE(made_) << "the test volume could not be made";
    lister_ = ListerOn(image_, 0, kVolumeBytes);
    ASSERT_NE(lister_, nullptr);
  }

  static ntfsfix::TempDir* dir_;
  // Path of the image inside dir_, static because the suite's setup and the child's function use
  // it without a test object.
  static std::string image_;
  static bool made_;
  std::unique_ptr<NtfsLister> lister_;
};

ntfsfix::TempDir* NtfsListerTest::dir_ = nullptr;
std::string NtfsListerTest::image_;
bool NtfsListerTest::made_ = false;

// A file's unnamed data stream by its listed name: the bytes, all 64 bits of
// the size, holes as zeros; what is no file fails with its code.
TEST_F(NtfsListerTest, OpensFilesByTheirListedNames) {
  std::unique_ptr<platform::File> big = lister_->OpenFile("X:\\", "big.bin");
  ASSERT_NE(big, nullptr) << platform::LastError();
  EXPECT_EQ(big->Size(), 5ull << 30);
  // Two bytes longer than the 6 bytes of data, so that one read crosses from the data into the
  // hole.
  char head[8] = {};
  EXPECT_EQ(big->ReadAt(0, head, sizeof head), 8);
  EXPECT_EQ(std::string(head, 6), "hello\n");
  EXPECT_EQ(std::string(head + 6, 2), std::string(2, '\0'));  // the hole after the data
  // Filled with x first, so that the zeros counted below must come from the read and not from the
  // buffer.
  std::vector<char> far(4096, 'x');
  EXPECT_EQ(big->ReadAt((4ull << 30) + 123, far.data(), far.size()), 4096);
  EXPECT_EQ(std::count(far.begin(), far.end(), '\0'), 4096);
  // A read that starts exactly at the end returns 0 bytes, not an error.
  EXPECT_EQ(big->ReadAt(5ull << 30, far.data(), far.size()), 0);
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  EXPECT_TRUE(big->WriteTime(&seconds, &nanos));
  // Counted from 1970, this is July 2017; a file written while the test runs is later.
  EXPECT_GT(seconds, 1500000000);

  std::unique_ptr<platform::File> inner = lister_->OpenFile("X:\\" + kFolder + "\\", "inner.txt");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Size(), 6u);
  std::unique_ptr<platform::File> ru = lister_->OpenFile("X:\\", kCyrillic);
  ASSERT_NE(ru, nullptr);

  // A missing name in an existing folder and a missing folder have different codes. $MFT exists on
  // the volume but must fail just like a missing file, and a folder is refused as access denied.
  struct Bad {
    const char* what;
    std::string directory, name;
    std::uint32_t code;
  } bad[] = {
      {"a folder", "X:\\", kFolder, platform::kErrorAccessDenied},
      {"a missing file", "X:\\", "nope", platform::kErrorFileNotFound},
      {"a missing folder", "X:\\nope\\", "inner.txt", platform::kErrorPathNotFound},
      {"a system file", "X:\\", "$MFT", platform::kErrorFileNotFound},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(lister_->OpenFile(b.directory, b.name), nullptr) << b.what;
    // Must be checked before the next OpenFile, whose failure would replace the code.
    EXPECT_EQ(platform::LastError(), b.code) << b.what;
  }
}

TEST_F(NtfsListerTest, RootListsUserFilesInIndexOrderWithoutSystemFilesOrDots) {
  Listing l = ListAll(*lister_, "X:\\*");
  ASSERT_TRUE(l.ok) << l.error;
  // ok says that the enumeration started, error how it ended. A complete listing therefore has ok
  // true and still carries the no-more-files code.
  EXPECT_EQ(l.error, platform::kErrorNoMoreFiles);
  // Upcased order: APPLE, BANANA, BIG.BIN, CHERRY, HIDDEN.SYS, LONG..., PLAIN,
  // READONLY.TXT, ZNNN..., then the Cyrillic names (code points above ASCII).
  const std::vector<Entry> expected = {
      {"apple", 0x20, 0, 0},
      {"Banana", 0x20, 0, 0},
      {"big.bin", 0x220, 0x40000000, 1},  // 5 GiB modulo 2^32, sparse
      {"cherry", 0x20, 0, 0},
      {"Hidden.sys", 0x26, 0, 0},
      {"Long Name With Alias.txt", 0x20, 0, 0},  // its alias LONGNA~1.TXT is not listed
      {"Plain", 0x80, 0, 0},                     // no attribute at all: reported as normal
      {"ReadOnly.txt", 0x21, 0, 0},
      {kLongAscii, 0x20, 6, 0},
      {kCyrillic, 0x20, 6, 0},
      {kFolder, 0x30, 0, 0},  // libntfs-3g creates directories with the archive bit
  };
  EXPECT_EQ(l.entries, expected);
  // Already implied by the comparison above when it passes; when it fails, this names the system
  // file that slipped in.
  for (const Entry& e : l.entries) EXPECT_NE(e.name[0], '$') << e.name;
}

TEST_F(NtfsListerTest, SubdirectoryStartsWithDotAndDotDot) {
  // The literal holds two backslashes after the drive, so this also checks that a doubled
  // separator counts as one.
  Listing l = ListAll(*lister_, "X:\\\\" + kFolder + "\\*");
  ASSERT_TRUE(l.ok) << l.error;
  const std::vector<Entry> expected = {
      {".", 0x30, 0, 0},   // the folder itself
      {"..", 0x36, 0, 0},  // the root, which mkntfs makes hidden, system and archive
      {"inner.txt", 0x20, 6, 0},
      {"Sub", 0x30, 0, 0},
  };
  EXPECT_EQ(l.entries, expected);
  Listing sub = ListAll(*lister_, "X:\\\\" + kFolder + "\\Sub\\*");
  ASSERT_TRUE(sub.ok) << sub.error;
  // An empty folder still lists its two dot entries, unlike the root, which has none.
  EXPECT_EQ(Names(sub), (std::vector<std::string>{".", ".."}));
}

TEST_F(NtfsListerTest, PathsAreNormalisedAndNeverClimbAboveTheRoot) {
  const std::vector<std::string> root = Names(ListAll(*lister_, "X:\\*"));
  const std::vector<std::string> folder = Names(ListAll(*lister_, "X:\\\\" + kFolder + "\\*"));
  // A failed listing has no names either; without this check, two empty lists would compare equal
  // in the rows that expect the root.
  ASSERT_FALSE(root.empty());
  struct Row {
    const char* what;
    std::string pattern;
    // Points at the lists above, which outlive the table; rows that reach the same folder share
    // one expected list.
    const std::vector<std::string>* expected;
  } rows[] = {
      {"up from a subdirectory", "X:\\\\" + kFolder + "\\..\\*", &root},
      {"up from two levels", "X:\\\\" + kFolder + "\\Sub\\..\\*", &folder},
      {"up from the root", "X:\\..\\*", &root},
      {"up twice from the root", "X:\\\\..\\..\\" + kFolder + "\\*", &folder},
      {"dot components", "X:\\.\\" + kFolder + "\\.\\*", &folder},
      {"forward slashes", "X:\\/" + kFolder + "/*", &folder},
  };
  for (const Row& r : rows) {
    Listing l = ListAll(*lister_, r.pattern);
    EXPECT_TRUE(l.ok) << r.what << ": " << l.error;
    EXPECT_EQ(Names(l), *r.expected) << r.what;
  }
}

TEST_F(NtfsListerTest, BadPathsFailWithACode) {
  // Two kinds of failure: a well-formed pattern whose directory part names no listable folder
  // gives path-not-found, while a pattern without a drive or without a final component that is
  // just the wildcard gives invalid-parameter.
  struct Row {
    const char* what;
    std::string pattern;
    std::uint32_t code;
  } rows[] = {
      {"missing directory", "X:\\\\Nope\\*", platform::kErrorPathNotFound},
      {"a file taken for a directory", "X:\\\\big.bin\\*", platform::kErrorPathNotFound},
      {"a system file", "X:\\\\$Extend\\*", platform::kErrorPathNotFound},
      {"the DOS alias of a file", "X:\\\\LONGNA~1.TXT\\*", platform::kErrorPathNotFound},
      {"no wildcard", "X:\\\\" + kFolder, platform::kErrorInvalidParameter},
      {"wildcard inside a name", "X:\\\\Pa*", platform::kErrorInvalidParameter},
      {"no drive", "\\*", platform::kErrorInvalidParameter},
  };
  for (const Row& r : rows) {
    Listing l = ListAll(*lister_, r.pattern);
    EXPECT_FALSE(l.ok) << r.what;
    EXPECT_EQ(l.error, r.code) << r.what;
  }
}

TEST_F(NtfsListerTest, FreeSpaceAgreesWithNtfsinfo) {
  std::optional<ntfsfix::InfoFigures> info = ntfsfix::Info(image_);
  ASSERT_TRUE(info.has_value());
  platform::FreeSpace fs;
  ASSERT_TRUE(lister_->DiskFreeSpace(&fs));
  // ntfsinfo counts in clusters and the lister answers in bytes, hence the factor.
  EXPECT_EQ(fs.TotalFree, info->freeClusters * info->clusterSize);
  EXPECT_EQ(fs.FreeToCaller, fs.TotalFree);
  EXPECT_EQ(fs.TotalBytes, info->volumeClusters * info->clusterSize);
  // Strictly less, because the volume's own metadata and the suite's files take up clusters.
  EXPECT_LT(fs.TotalFree, fs.TotalBytes);
}

TEST_F(NtfsListerTest, ListingNeverChangesTheImage) {
  std::string before = ReadWhole(image_);
  {
    // A separate lister instead of lister_, because it has to be gone before the image is read
    // again: a write made while unmounting would then show up in the comparison.
    std::unique_ptr<NtfsLister> lister = ListerOn(image_, 0, kVolumeBytes);
    ListAll(*lister, "X:\\*");
    ListAll(*lister, "X:\\\\" + kFolder + "\\Sub\\*");
    platform::FreeSpace fs;
    lister->DiskFreeSpace(&fs);
  }  // unmounted here
  // Compared as a bool so that a failure does not print two 64 MiB strings.
  EXPECT_TRUE(ReadWhole(image_) == before);
}

TEST_F(NtfsListerTest, EntryLimitEndsTheEnumerationWithACode) {
  // A limit of 3 is well below the root's 11 entries, so the enumeration must stop early. It
  // starts normally and delivers the three entries; the shortage shows in the closing code, which
  // keeps a cut listing apart from a complete one.
  std::unique_ptr<NtfsLister> lister = ListerOn(image_, 0, kVolumeBytes, 3);
  Listing l = ListAll(*lister, "X:\\*");
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.entries.size(), 3u);
  EXPECT_EQ(l.error, platform::kErrorNotEnoughMemory);
}

TEST(NtfsListerLargeDirectoryTest, AllEntriesOfAMultiBlockIndexInCollationOrder) {
  if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools are not installed";
  ntfsfix::TempDir dir;
  std::string image = dir / "big-dir.ntfs";
  ASSERT_TRUE(ntfsfix::MakeVolume(image, kVolumeBytes));
  // 600 names spill the index over many index blocks (the root holds a few).
  std::vector<std::string> names;
  // 337 and 600 share no factor, so the numbers 0 to 599 come up once each, in scattered order: i
  // = 1 gives Name0337_file, i = 2 gives name0074_file (674 - 600). Odd numbers get the capital N,
  // so a plain byte order would put all of them first and fail the test.
  for (int i = 0; i < 600; ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%04d_file", (i % 2) ? "Name" : "name", (i * 337) % 600);
    names.push_back(buf);
  }
  {
    // The block ends the writer's life before the lister opens the image.
    ntfsfix::Writer w(image);
    ASSERT_TRUE(w.Ok());
    ASSERT_TRUE(w.Mkdir("many"));
    for (const std::string& n : names) ASSERT_TRUE(w.CreateFile("many/" + n)) << n;
  }
  std::unique_ptr<NtfsLister> lister = ListerOn(image, 0, kVolumeBytes);
  Listing l = ListAll(*lister, "X:\\\\many\\*");
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.error, platform::kErrorNoMoreFiles);
  // The two extra entries are the dot entries of the folder.
  ASSERT_EQ(l.entries.size(), names.size() + 2);
  // Expected: case-insensitive order of the ASCII names, ties by the exact
  // name (uppercase sorts before lowercase).
  std::vector<std::string> expected = names;
  // Folds copies to upper case and compares those, then falls back to the names as they are. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    std::string ua = a, ub = b;
    for (char& c : ua) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : ub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ua != ub ? ua < ub : a < b;
  });
  // Added after the sort, since the dot entries come first by rule and not by collation.
  expected.insert(expected.begin(), {".", ".."});
  EXPECT_EQ(Names(l), expected);
}

// A partition inside an MBR disk image, opened at its offset.
TEST(NtfsListerPartitionTest, ListsAPartitionAtItsOffsetInsideADiskImage) {
  if (!ntfsfix::HaveTools() || testsupport::FindTool("sfdisk").empty())
    GTEST_SKIP() << "mkntfs, ntfscp or sfdisk missing";
  ntfsfix::TempDir dir;
  std::string disk = dir / "disk.img";
  std::string part = dir / "part.ntfs";
  std::string hello = dir / "hello.txt";
  // In sectors of 512 bytes: the partition starts at 1 MiB and is 65,536 sectors long, so it ends
  // at 33 MiB, inside the 40 MiB disk.
  const std::uint64_t start = 2048, sectors = (32ull << 20) / 512;
  ASSERT_TRUE(ntfsfix::Runs({"truncate", "-s", "40M", disk}));
  ASSERT_TRUE(ntfsfix::Runs({"sfdisk", "-q", disk},
                            "start=" + std::to_string(start) + ", size=" + std::to_string(sectors) + ", type=7\n"));
  ASSERT_TRUE(ntfsfix::MakeVolume(part, sectors * 512));
  ASSERT_TRUE(WriteFile(hello, "hello\n"));
  ASSERT_TRUE(ntfsfix::Copy(part, hello, "Файл на разделе.txt"));
  // seek counts blocks of bs, so with 512-byte blocks the start sector can be used as it is.
  // Without notrunc, dd would cut the disk file at the seek position first and lose the space
  // behind the partition.
  ASSERT_TRUE(ntfsfix::Runs({"dd", "if=" + part, "of=" + disk, "bs=512", "seek=" + std::to_string(start),
                             "conv=notrunc", "status=none"}));

  std::shared_ptr<platform::FdSource> src = platform::OpenReadOnlySource(disk.c_str());
  ASSERT_NE(src, nullptr);
  // The last argument is the file system's name: anything but NTFS, here vfat, yields no lister
  // even though the range holds an NTFS volume.
  EXPECT_EQ(ntfs::MakeNtfsLister(src, start * 512, sectors * 512, "vfat"), nullptr);
  std::unique_ptr<child::VolumeLister> lister = ntfs::MakeNtfsLister(src, start * 512, sectors * 512, "ntfs");
  ASSERT_NE(lister, nullptr);
  Listing l = ListAll(*lister, "D:\\*");
  ASSERT_TRUE(l.ok) << l.error;
  EXPECT_EQ(l.entries, (std::vector<Entry>{{"Файл на разделе.txt", 0x20, 6, 0}}));
  platform::FreeSpace fs;
  ASSERT_TRUE(lister->DiskFreeSpace(&fs));
  EXPECT_GT(fs.TotalFree, 0u);
  EXPECT_LE(fs.TotalBytes, sectors * 512);
  // The MBR in front of the partition is no NTFS volume.
  std::unique_ptr<child::VolumeLister> wrong = ntfs::MakeNtfsLister(src, 0, sectors * 512, "ntfs");
  // The factory goes by the name and not by the disk's content, so this lister exists and the
  // wrong offset shows when it lists.
  EXPECT_FALSE(ListAll(*wrong, "D:\\*").ok);
}

// The byte offset of the MFT named by a boot sector.
std::uint64_t MftOffset(const std::string& boot) {
  // Goes through unsigned char so that bytes from 0x80 up are not sign-extended, and widens to 64
  // bits before the shifts.
  auto u8 = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(boot[at])); };
  std::uint64_t bytesPerSector = u8(11) | u8(12) << 8;
  std::uint64_t cluster = bytesPerSector * u8(13);
  std::uint64_t lcn = 0;
  // Starts at the highest byte, 55, and shifts it up as the lower ones follow.
  for (int i = 7; i >= 0; --i) lcn = lcn << 8 | u8(48 + static_cast<std::size_t>(i));
  return lcn * cluster;
}

// Bytes of a fixed pseudo-random sequence.
std::vector<std::uint8_t> Scramble(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The seed is fixed, so each run damages the MFT in the same way, and it must not be zero:
  // shifts and xors of zero give zero for ever.
  std::uint32_t x = 2463534242u;
  for (std::uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Counts the bytes read through it.
class CountingSource final : public platform::ByteSource {
 public:
  explicit CountingSource(std::shared_ptr<platform::ByteSource> inner) : inner_(std::move(inner)) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    // Counts calls, whatever their length and even if they fail, so a retry that reads nothing
    // useful is noticed too. Size() is not counted.
    ++reads;
    return inner_->ReadAt(offset, buf, n, code);
  }
  std::uint64_t Size() const override { return inner_->Size(); }
  std::size_t reads = 0;

 private:
  std::shared_ptr<platform::ByteSource> inner_;
};

// Damaged volumes fail the listing and the free-space query with a code. The
// failed mount is remembered: asked again, the lister fails at once with the
// same code and reads nothing (and, under the leak checker, loses nothing).
TEST(NtfsListerDamageTest, DamagedVolumesFailCleanly) {
  if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools are not installed";
  ntfsfix::TempDir dir;
  std::string pristine = dir / "pristine.ntfs";
  ASSERT_TRUE(ntfsfix::MakeVolume(pristine, 16ull << 20));
  const std::string bytes = ReadWhole(pristine);
  struct Row {
    // A row overwrites the bytes at offset with patch, or cuts the image to keep bytes; keep 0
    // leaves the full length, and an empty patch changes nothing.
    const char* what;
    std::uint64_t offset;
    std::vector<std::uint8_t> patch;
    std::uint64_t keep;  // bytes of the image kept; the lister still sees 16 MiB
  } rows[] = {
      {"OEM id cleared", 3, std::vector<std::uint8_t>(8, 0), 0},
      {"bytes per sector zero", 11, {0, 0}, 0},
      {"sectors per cluster zero", 13, {0}, 0},
      {"MFT cluster beyond the volume", 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 0},
      {"clusters per MFT record nonsense", 64, {0x7F}, 0},
      {"boot sector all zeros", 0, std::vector<std::uint8_t>(512, 0), 0},
      {"image cut after the boot sector", 0, {}, 512},
      {"MFT scrambled", MftOffset(bytes), Scramble(64 << 10), 0},
  };
  for (const Row& r : rows) {
    std::string file = dir / "damaged.ntfs";
    // Always taken from the undamaged bytes in memory, so the damage of one row does not carry
    // over to the next.
    std::string content = r.keep ? bytes.substr(0, r.keep) : bytes;
    ASSERT_TRUE(WriteFile(file, content)) << r.what;
    if (!r.patch.empty()) {
      ASSERT_TRUE(Patch(file, r.offset, r.patch)) << r.what;
    }
    std::shared_ptr<platform::FdSource> fd = platform::OpenReadOnlySource(file.c_str());
    ASSERT_NE(fd, nullptr) << r.what;
    auto counted = std::make_shared<CountingSource>(fd);
    // The length stays 16 MiB for the cut image as well, so the lister is promised more than the
    // file has.
    NtfsLister lister(counted, 0, 16ull << 20);
    Listing l = ListAll(lister, "X:\\*");
    EXPECT_FALSE(l.ok) << r.what;
    EXPECT_NE(l.error, 0u) << r.what;
    // Taken after the first listing, so it includes the reads of the failed mount; the hundred
    // rounds below must not add to it.
    const std::size_t readsOfTheMount = counted->reads;
    for (int again = 0; again < 100; ++again) {
      platform::FreeSpace fs;
      // Clears the code, so that one left over from the round before cannot pass for the answer of
      // this call.
      platform::SetLastError(0);
      EXPECT_FALSE(lister.DiskFreeSpace(&fs)) << r.what;
      EXPECT_EQ(platform::LastError(), l.error) << r.what;
      // The volume has no such folder, yet the expected code is the mount's: the remembered
      // failure has to be reported before the path is looked up.
      Listing sub = ListAll(lister, "X:\\DOCS\\*");
      EXPECT_FALSE(sub.ok) << r.what;
      EXPECT_EQ(sub.error, l.error) << r.what;
    }
    EXPECT_EQ(counted->reads, readsOfTheMount) << r.what;
  }
}

}  // namespace
