// The image backend over images made by sfdisk, mkfs.fat and mkfs.ntfs:
// the disks it opens, the drive table and the windows of the readers built
// over them, what it refuses, and that it never changes a byte.
#include "containers/ImagePlatform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "disk/ImageLayout.h"
#include "readers/Readers.h"
#include "tests/image/ImageDriveTable.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"
#include "tests/support/HostileTables.h"

namespace {

using namespace platform;
using imagefix::Fs;
using imagefix::Image;
using imagefix::Layout;
using imagefix::Machine;
using imagefix::Part;

// Images are built once per test program.
struct Built {
  // When ok is false, skip tells why: a non-empty text means the image could not be made here and
  // the test is skipped, and an empty one means the build failed and the test must fail.
  bool ok = false;
  std::string skip;
  Image image;
};

// The name alone is the key. A later call with a known name gets the first image whatever layout
// it passes, so one name must stand for one layout in the whole program. A null layout builds the
// truncated image. Failed builds are kept too, so they are not tried again.
const Built& Cached(const std::string& name, const Layout* layout) {
  static std::map<std::string, Built> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    Built b;
    b.ok = layout != nullptr ? imagefix::Build(name, *layout, &b.image, &b.skip)
                             : imagefix::BuildTruncated(&b.image, &b.skip);
    // A std::map does not move its elements when it grows, so the reference returned for one image
    // stays valid while others are added. Tests that hold two images at once rely on this.
    it = cache.emplace(name, std::move(b)).first;
  }
  return it->second;
}

// This has to be a macro, because GTEST_SKIP and FAIL return from the function they stand in,
// which must therefore return void. It expands to several statements and declares both var and
// varBuilt in the caller's scope, so it cannot be the sole body of an if, and two uses in one test
// need different names.
#define IMAGE_OR_SKIP(var, name, layout)                         \
  const Built& var##Built = Cached(name, layout);                \
  if (!var##Built.ok) {                                          \
    if (!var##Built.skip.empty()) GTEST_SKIP() << var##Built.skip; \
    FAIL() << "image " << name << " was not built";              \
  }                                                              \
  const Image& var = var##Built.image

// No table reader is passed to Open, so the disk length comes from the file and not from its
// partition table. A failure is recorded but null is still returned, so callers must assert on the
// result before using it.
std::unique_ptr<ImagePlatform> OpenImages(const std::vector<const Image*>& images) {
  std::string error;
  auto p = ImagePlatform::Open(imagefix::Specs(images), &error);
  EXPECT_NE(p, nullptr) << error;
  return p;
}

// The three helpers give the spellings the backend's calls take: for 'C' they are "C:\", "C:" and
// "\\.\C:".
std::string Root(char letter) { return {letter, ':', '\\'}; }
std::string Dir(char letter) { return {letter, ':'}; }
std::string VolumePath(char letter) { return std::string("\\\\.\\") + letter + ":"; }

// The buffer starts as 0xEE, so a byte the device leaves unwritten shows up when the result is
// compared with zeros or with the file. A refused Seek skips the Read, and then delivered keeps
// its old value. The caller can't tell from ok which of the two refused.
std::vector<std::uint8_t> ReadAt(Device& d, std::uint64_t offset, std::uint32_t count, bool* ok,
                                 std::uint32_t* delivered = nullptr) {
  std::vector<std::uint8_t> buf(count, 0xEE);
  *ok = d.Seek(offset) && d.Read(buf.data(), count, delivered);
  return buf;
}

// The signature sits at bytes 510 and 511 whatever the sector size, so this also serves a
// 4,096-byte sector, where it is not at the end.
bool HasBootSignature(const std::vector<std::uint8_t>& s) { return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA; }
// An empty buffer counts as all zero, so the caller must make sure that the range it passes holds
// the bytes it means to check.
bool AllZero(const std::vector<std::uint8_t>& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// The reader the table of readers gives a file system of the fixture.
const char* ReaderOfKind(Fs fs) {
  // One reader serves every FAT width, so those kinds share the default branch. A new kind added
  // to Fs would land there too unless it gets its own case.
  switch (fs) {
    case Fs::kNtfs:
      return "NTFS";
    case Fs::kExfat:
      return "exFAT";
    case Fs::kNone:
      return "";
    default:
      return "FAT";
  }
}

// The name serves both as the cache key of the image and as the suffix of the test's name, so it
// may hold only characters googletest accepts there. Cases called "Sectors512" and "Sectors4096"
// share their images with the plain tests below that use the same names.
struct LayoutCase {
  const char* name;
  // A function pointer keeps the list of cases cheap: the layout is asked for when a test runs,
  // not when the cases are listed.
  const Layout& (*layout)();
};

// Googletest finds this by argument-dependent lookup and prints the case's name with a failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class ImageDrives : public ::testing::TestWithParam<LayoutCase> {};

// The drive table over the image gives a letter to each FAT or NTFS
// partition, in the table's order, whatever kind of table it is, with the
// partition's serial number, and its reader's bytes are the partition's on
// the image, in the image's sector size; no other letter names a record.
void LettersFollowTheFileSystems(const LayoutCase& c) {
  // A skip or failure in the macro returns from this helper and not from the test that called it.
  // Both callers do nothing afterwards, so that is enough.
  IMAGE_OR_SKIP(img, c.name, &c.layout());
  const Layout& layout = c.layout();
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();

  std::string letters;
  // The same index is used for layout.parts and img.table, so both must list the partitions in the
  // same order, including the entries that get no letter.
  for (std::size_t i = 0; i < layout.parts.size(); ++i) {
    const Part& part = layout.parts[i];
    SCOPED_TRACE(part.line);
    // Letter 0 marks an entry that is to get no drive, such as an extended partition. It is left
    // out of letters, so the second loop covers whatever letter it might have been given by
    // mistake.
    if (part.letter == 0) continue;
    letters += part.letter;
    const PartInfo* p = FindPartitionByLetter(part.letter);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->DiskNumber, 0u);
    EXPECT_EQ(p->Serial, imagefix::Serial32(part));
    EXPECT_STREQ(ReaderName(p->ReaderRow), ReaderOfKind(part.fs));
    EXPECT_EQ(p->StartSector, img.table[i].start);
    // The byte offset depends on the sector size where StartSector does not: sector 2048 is byte
    // 1,048,576 with 512-byte sectors and byte 8,388,608 with 4,096-byte ones. A table read with
    // the wrong size would fail here.
    EXPECT_EQ(p->Range.offset, std::uint64_t{img.table[i].start} * img.sectorSize);
    EXPECT_EQ(p->Range.length, std::uint64_t{img.table[i].size} * img.sectorSize);
    EXPECT_EQ(p->Range.sectorSize, img.sectorSize);
  }
  // The complement of the loop above: A, B, Z and each letter the layout does not name must find
  // no record.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (letters.find(letter) != std::string::npos) continue;
    SCOPED_TRACE(std::string(1, letter));
    EXPECT_EQ(FindPartitionByLetter(letter), nullptr);
  }
  // The message is evaluated only when the check fails, which is when there is a first box to
  // show; front() on an empty list would be undefined.
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
}

TEST_P(ImageDrives, LettersSerialsAndSectorSizeFollowTheFileSystems) { LettersFollowTheFileSystems(GetParam()); }

// A second suite, so that the GPT layouts run the drive table's checks alone. The tests on
// windows, whole disks and drive queries run with the cases given to ImageDrives.
class GptImageDrives : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(GptImageDrives, LettersSerialsAndSectorSizeFollowTheFileSystems) { LettersFollowTheFileSystems(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Layouts, GptImageDrives,
                         ::testing::Values(LayoutCase{"Gpt1", &imagefix::Gpt1}, LayoutCase{"Gpt5", &imagefix::Gpt5},
                                           LayoutCase{"Gpt5Sectors4096", &imagefix::Gpt5Sectors4096},
                                           LayoutCase{"Gpt128", &imagefix::Gpt128}),
                         [](const auto& info) { return std::string(info.param.name); });

// The backend has no drives of its own: every drive query answers as for a
// drive that does not exist, and no "\\.\X:" opens, in either case.
TEST_P(ImageDrives, TheBackendHasNoDrivesOfItsOwn) {
  IMAGE_OR_SKIP(img, GetParam().name, &GetParam().layout());
  auto p = OpenImages({&img});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->LogicalDrives(), 0u);
  for (char upper = 'A'; upper <= 'Z'; ++upper) {
    // Adding the distance from 'A' to 'a' gives the lower-case form, so 'C' is tried as 'C' and
    // then as 'c'.
    for (char letter : {upper, static_cast<char>(upper - 'A' + 'a')}) {
      SCOPED_TRACE(std::string(1, letter));
      EXPECT_EQ(p->DriveType(Root(letter)), kDriveNoRootDir);
      std::uint32_t serial = 0;
      // The error is cleared before each call whose code is checked, so that a code left by an
      // earlier call cannot pass for this one's.
      SetLastError(0);
      EXPECT_FALSE(p->VolumeSerial(Root(letter), &serial));
      EXPECT_EQ(LastError(), kErrorPathNotFound);
      EXPECT_EQ(p->BytesPerSector(Dir(letter)), 0u);
      SetLastError(0);
      EXPECT_EQ(p->OpenDevice(VolumePath(letter)), nullptr);
      // The codes differ by kind of call: a device name that does not exist gives
      // kErrorFileNotFound, while the queries by root or drive give kErrorPathNotFound.
      EXPECT_EQ(LastError(), kErrorFileNotFound);
      FindData first;
      SetLastError(0);
      EXPECT_EQ(p->FindFirst(Root(letter) + "*", &first), nullptr);
      EXPECT_EQ(LastError(), kErrorPathNotFound);
      FreeSpace space;
      SetLastError(0);
      EXPECT_FALSE(p->DiskFreeSpace(Dir(letter), &space));
      EXPECT_EQ(LastError(), kErrorPathNotFound);
      EXPECT_EQ(p->OpenFile(Root(letter), "A.TXT"), nullptr);
      EXPECT_EQ(p->OpenDeleted(Root(letter), "A.TXT"), nullptr);
    }
  }
}

// Expected bytes are read straight from the image file at the partition's offset, so the window is
// checked against the file and not against another path through the backend.
TEST_P(ImageDrives, VolumeWindowsStartAtTheirPartitions) {
  IMAGE_OR_SKIP(img, GetParam().name, &GetParam().layout());
  const Layout& layout = GetParam().layout();
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();
  const std::uint32_t ss = img.sectorSize;
  for (std::size_t i = 0; i < layout.parts.size(); ++i) {
    const Part& part = layout.parts[i];
    if (part.letter == 0) continue;
    SCOPED_TRACE(part.line);
    PartInfo* p = FindPartitionByLetter(part.letter);
    ASSERT_NE(p, nullptr);
    auto dev = RangeOf(*p).Open();
    ASSERT_NE(dev, nullptr);
    const std::uint64_t start = std::uint64_t{img.table[i].start} * ss;
    bool ok = false;
    std::vector<std::uint8_t> boot(ss);
    // A fresh device stands at byte 0: the boot sector.
    ASSERT_TRUE(dev->Read(boot.data(), ss, nullptr));
    EXPECT_TRUE(HasBootSignature(boot));
    EXPECT_EQ(boot, imagefix::FileBytes(img.path, start, ss));
    // Positions count from the start of the window. With 512-byte sectors this seeks to 1,536 and
    // reads 1,024 bytes, which must be those at start + 1,536 in the file. A device that counted
    // from the start of the disk would return other bytes.
    EXPECT_EQ(ReadAt(*dev, 3ull * ss, 2 * ss, &ok), imagefix::FileBytes(img.path, start + 3ull * ss, 2 * ss));
    EXPECT_TRUE(ok);
    // The reader made from the window opens the volume there.
    std::string why;
    EXPECT_TRUE(ReaderOf(p)->Open(&why)) << why;
  }
}

TEST_P(ImageDrives, ReadsStopAtTheWindowEnd) {
  IMAGE_OR_SKIP(img, GetParam().name, &GetParam().layout());
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();
  const std::uint32_t ss = img.sectorSize;
  // C: ends where the next partition begins, whose boot sector the window must not show.
  ASSERT_EQ(img.table[0].start + img.table[0].size, img.table[1].start);
  const std::uint64_t length = std::uint64_t{img.table[0].size} * ss;
  // This makes the later check for zeros meaningful: the sector just past the window is known to
  // hold non-zero bytes, so a window that let them through would be noticed.
  ASSERT_TRUE(HasBootSignature(imagefix::FileBytes(img.path, std::uint64_t{img.table[1].start} * ss, ss)));
  const PartInfo* c = FindPartitionByLetter('C');
  ASSERT_NE(c, nullptr);
  auto dev = RangeOf(*c).Open();
  ASSERT_NE(dev, nullptr);

  bool ok = false;
  std::uint32_t delivered = 0;
  // The read starts one sector before the end and asks for two. With 512-byte sectors that is
  // 1,024 bytes: the call succeeds, delivered says 512, and the second half of the buffer is
  // filled with zeros.
  std::vector<std::uint8_t> tail = ReadAt(*dev, length - ss, 2 * ss, &ok, &delivered);
  ASSERT_TRUE(ok);
  EXPECT_EQ(delivered, ss);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.begin(), tail.begin() + ss),
            imagefix::FileBytes(img.path, std::uint64_t{img.table[0].start} * ss + length - ss, ss));
  EXPECT_TRUE(AllZero(std::vector<std::uint8_t>(tail.begin() + ss, tail.end())));

  // Starting exactly at the end is refused with an end-of-file error, unlike the read above, which
  // starts inside and merely runs over.
  ReadAt(*dev, length, ss, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(LastError(), kErrorHandleEof);

  struct Refusal {
    const char* name;
    std::uint64_t position;
    std::uint32_t count;
  };
  // Position and count must both be whole multiples of the sector size. With 4,096-byte sectors
  // the cases ask for 2,048 bytes, for 6,144 bytes, and for a full sector at position 2,048.
  const Refusal refusals[] = {
      {"half a sector", 0, ss / 2},
      {"a sector and a half", 0, ss + ss / 2},
      {"unaligned position", ss / 2, ss},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ReadAt(*dev, r.position, r.count, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
  }
}

TEST_P(ImageDrives, PhysicalDiskIsTheWholeImage) {
  IMAGE_OR_SKIP(img, GetParam().name, &GetParam().layout());
  auto p = OpenImages({&img});
  ASSERT_NE(p, nullptr);
  const std::uint32_t ss = img.sectorSize;
  auto disk = p->OpenDevice("\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(disk, nullptr);
  std::vector<std::uint8_t> mbr(ss);
  ASSERT_TRUE(disk->Read(mbr.data(), ss, nullptr));
  EXPECT_EQ(mbr, imagefix::FileBytes(img.path, 0, ss));
  bool ok = false;
  // The start of the last table entry lies far into the image, which shows that positions on a
  // whole disk count from the start of the file.
  const std::uint64_t logical = std::uint64_t{img.table.back().start} * ss;
  EXPECT_EQ(ReadAt(*disk, logical, ss, &ok), imagefix::FileBytes(img.path, logical, ss));
  EXPECT_TRUE(ok);
  const std::uint64_t size = std::filesystem::file_size(img.path);
  ReadAt(*disk, size, ss, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(LastError(), kErrorHandleEof);

  // Only disk 0 exists here. ':' is the character after '9', which a plain '0' + index would
  // produce for an eleventh disk, and "10" must not be taken for disk 1 by its first digit.
  for (const char* missing : {"\\\\.\\PHYSICALDRIVE1", "\\\\.\\PHYSICALDRIVE:", "\\\\.\\PHYSICALDRIVE10"}) {
    SCOPED_TRACE(missing);
    SetLastError(0);
    EXPECT_EQ(p->OpenDevice(missing), nullptr);
    EXPECT_EQ(LastError(), kErrorFileNotFound);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageDrives,
                         ::testing::Values(LayoutCase{"Sectors512", &imagefix::Mbr512},
                                           LayoutCase{"Sectors4096", &imagefix::Mbr4096}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePlatform, LettersContinueInDiskOrder) {
  IMAGE_OR_SKIP(first, "Sectors512", &imagefix::Mbr512());
  IMAGE_OR_SKIP(second, "Sectors4096", &imagefix::Mbr4096());
  Machine machine({&first, &second});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();
  std::vector<char> expected;
  for (const Part& part : imagefix::Mbr512().parts)
    if (part.letter != 0) expected.push_back(part.letter);
  // The second disk goes on where the first one stopped: if the first layout had five lettered
  // partitions, its drives would be C to G and this would be 'H'.
  const char firstOfSecond = static_cast<char>('C' + expected.size());
  // Each layout states its letters as if its disk were alone, so those of the second are shifted:
  // its 'C' becomes firstOfSecond, its 'D' the letter after that.
  for (const Part& part : imagefix::Mbr4096().parts)
    if (part.letter != 0) expected.push_back(static_cast<char>(part.letter - 'C' + firstOfSecond));
  std::vector<char> letters;
  // Records outside C to Y have no drive letter and are left out, just as parts with letter 0 are
  // left out of expected.
  for (const imagefix::Record& r : imagefix::TableRecords())
    if (r.letter >= 'C' && r.letter <= 'Y') letters.push_back(r.letter);
  EXPECT_EQ(letters, expected);

  // Each drive is read with the sector size of its own image.
  const PartInfo* c = FindPartitionByLetter('C');
  const PartInfo* next = FindPartitionByLetter(firstOfSecond);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(c->Range.sectorSize, 512u);
  EXPECT_EQ(next->DiskNumber, 1u);
  EXPECT_EQ(next->Range.sectorSize, 4096u);
  EXPECT_EQ(next->Serial, imagefix::Serial32(imagefix::Mbr4096().parts[0]));

  auto disk1 = machine.backend->OpenDevice("\\\\.\\PHYSICALDRIVE1");
  ASSERT_NE(disk1, nullptr);
  std::vector<std::uint8_t> sector(4096);
  // 512 bytes would be a whole sector on the first image but are an eighth of one here, so the
  // read is refused. The next read expects the bytes from 0, so a refusal must not move the
  // position.
  EXPECT_FALSE(disk1->Read(sector.data(), 512, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  ASSERT_TRUE(disk1->Read(sector.data(), 4096, nullptr));
  EXPECT_EQ(sector, imagefix::FileBytes(second.path, 0, 4096));
}

TEST(ImagePlatform, LettersRunOutAfterY) {
  // 24 FAT volumes: three primaries and 21 logicals.
  Layout layout{512, 64ull << 20, {}};
  char next = 'C';
  for (int i = 0; i < 24; ++i) {
    // An MBR has four slots. Three go to primaries, and the fourth is the extended partition that
    // holds the other volumes. It makes no record of its own, so 25 parts give 24 records.
    if (i == 3) layout.parts.push_back({"type=f", Fs::kNone, 0, 0, 0});
    // C to Y are 23 letters: i = 22 takes 'Y' and moves next to 'Z', so i = 23 gets 0.
    const char letter = next <= 'Y' ? next++ : 0;
    layout.parts.push_back({i == 0 ? "start=2048, size=1M, type=1" : "size=1M, type=1", Fs::kFat12,
                            0xA0A00000u + static_cast<std::uint32_t>(i), letter, letter});
  }
  IMAGE_OR_SKIP(img, "ManyVolumes", &layout);
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  machine.Scan();
  EXPECT_EQ(imagefix::TableLetters(), "CDEFGHIJKLMNOPQRSTUVWXY-");
  // The last one is still read, only without a letter.
  const std::vector<imagefix::Record> records = imagefix::TableRecords();
  ASSERT_EQ(records.size(), 24u);
  // The serial is the base plus the index, and the last index, 23, is 0x17. This proves that the
  // volume without a letter was really read.
  EXPECT_EQ(records.back().serial, 0xA0A00017u);
  EXPECT_EQ(records.back().reader, "FAT");
  EXPECT_EQ(FindPartitionByLetter('Z'), nullptr);
}

// A signature another system leaves near a partition's end (an Intel RAID
// member's here) does not take the FAT's drive letter away: the table of
// readers looks at the partition's first bytes, as a Windows system mounts
// the FAT whatever lies at its end.
TEST(ImagePlatform, AForeignSignatureAtThePartitionsEndKeepsItsLetter) {
  Layout layout{512, 64ull << 20, {}};
  layout.parts.push_back({"start=2048, type=c", Fs::kFat32, 0x1234ABCDu, 'C', 'C'});
  IMAGE_OR_SKIP(img, "ForeignSignature", &layout);
  ASSERT_EQ(img.table.size(), 1u);
  // The cached image is shared by name, so the mark goes into a copy of the file. The copied Image
  // keeps the partition table, which is the same for both.
  Image marked = img;
  marked.path = img.path + ".raid";
  std::filesystem::copy_file(img.path, marked.path, std::filesystem::copy_options::overwrite_existing);
  {
    const std::uint64_t end = (img.table[0].start + img.table[0].size) * 512;
    // Opening with in and out together keeps the existing contents, where out alone would truncate
    // the file. The block closes the stream, so the text has reached the file before the machine
    // opens it.
    std::fstream f(marked.path, std::ios::in | std::ios::out | std::ios::binary);
    // 1,024 bytes before the end is the start of the partition's second-last 512-byte sector.
    f.seekp(static_cast<std::streamoff>(end - 1024));
    f << "Intel Raid ISM Cfg Sig. 1.0.00";
  }
  {
    Machine machine({&marked});
    ASSERT_NE(machine.backend, nullptr) << machine.error;
    machine.Scan();
    EXPECT_EQ(imagefix::TableLetters(), "C");
    PartInfo* c = FindPartitionByLetter('C');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Serial, 0x1234ABCDu);
    EXPECT_STREQ(ReaderName(c->ReaderRow), "FAT");
    EXPECT_TRUE(ReaderOf(c)->List("\\").Ok());
  }
  std::filesystem::remove(marked.path);
}

// Opened as the program opens images (with the drive table's reading of
// its table), an image cut short spans its table: the MBR's extended
// partition, whose second EBR was cut away.
TEST(ImagePlatform, TruncatedImageReadsAsZerosToItsTableEnd) {
  IMAGE_OR_SKIP(img, "Truncated", nullptr);
  const Layout& layout = imagefix::Truncated();
  Machine machine({&img});
  ASSERT_NE(machine.backend, nullptr) << machine.error;
  const std::uint64_t fileSize = std::filesystem::file_size(img.path);
  // Entry 1 is the extended partition, whose end is taken as the end of the table. The next check
  // makes sure the cut really falls before it; otherwise the rest would test nothing.
  const std::uint64_t tableEnd = (std::uint64_t{img.table[1].start} + img.table[1].size) * 512;
  ASSERT_LT(fileSize, tableEnd);
  // The two lengths are kept apart: fileSize stays what the file really holds, and diskLength
  // grows to what the table describes.
  EXPECT_EQ(machine.backend->Disks()[0].fileSize, fileSize);
  EXPECT_EQ(machine.backend->Disks()[0].diskLength, tableEnd);

  // The partitions whose file systems survived the cut keep their drives;
  // the one whose EBR was cut away is none, and nothing says so.
  machine.Scan();
  EXPECT_EQ(imagefix::TableLetters(), "CD");
  EXPECT_TRUE(machine.boxes.empty()) << machine.boxes.front();
  const PartInfo* dPart = FindPartitionByLetter('D');
  ASSERT_NE(dPart, nullptr);
  // D is part 2, because part 1 is the extended partition and has no letter.
  EXPECT_EQ(dPart->Serial, imagefix::Serial32(layout.parts[2]));

  bool ok = false;
  std::uint32_t delivered = 0;
  auto d = RangeOf(*dPart).Open();
  ASSERT_NE(d, nullptr);
  const std::uint64_t dLength = std::uint64_t{img.table[2].size} * 512;
  EXPECT_EQ(dPart->Range.length, dLength);
  // The last 4,096 bytes of D lie past the cut. The read succeeds with zeros, while delivered
  // stays 0 because it counts bytes that came from the file.
  EXPECT_TRUE(AllZero(ReadAt(*d, dLength - 4096, 4096, &ok, &delivered)));
  EXPECT_TRUE(ok);
  EXPECT_EQ(delivered, 0u);

  auto disk = machine.backend->OpenDevice("\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(disk, nullptr);
  // Astride the cut: what exists, then zeros.
  std::vector<std::uint8_t> astride = ReadAt(*disk, fileSize - 512, 1024, &ok, &delivered);
  EXPECT_TRUE(ok);
  EXPECT_EQ(delivered, 512u);
  EXPECT_EQ(std::vector<std::uint8_t>(astride.begin(), astride.begin() + 512),
            imagefix::FileBytes(img.path, fileSize - 512, 512));
  EXPECT_TRUE(AllZero(std::vector<std::uint8_t>(astride.begin() + 512, astride.end())));
  // The last sector the table covers still reads as zeros; one sector later the disk has ended and
  // the read is refused.
  EXPECT_TRUE(AllZero(ReadAt(*disk, tableEnd - 512, 512, &ok)));
  EXPECT_TRUE(ok);
  ReadAt(*disk, tableEnd, 512, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(LastError(), kErrorHandleEof);
}

// Without the drive table's reading, the disk is the file.
TEST(ImagePlatform, WithoutATableReaderTheDiskIsTheFile) {
  IMAGE_OR_SKIP(img, "Truncated", nullptr);
  auto p = OpenImages({&img});
  ASSERT_NE(p, nullptr);
  // The same file as in the test above gives a shorter disk here, because OpenImages hands over no
  // reader for the table.
  EXPECT_EQ(p->Disks()[0].diskLength, std::filesystem::file_size(img.path));
}

// bytes and id are both input and expectation: the image is made with them, and the single drive
// must then report that length and that serial number. bytes must be a multiple of sectorSize;
// 1,474,560 is 2,880 sectors of 512.
struct SuperfloppyCase {
  const char* name;
  std::uint64_t bytes;
  std::uint32_t sectorSize;
  int bits;
  std::uint32_t id;
};

void PrintTo(const SuperfloppyCase& c, std::ostream* os) { *os << c.name; }

class Superfloppy : public ::testing::TestWithParam<SuperfloppyCase> {};

TEST_P(Superfloppy, WholeImageIsOneDrive) {
  const SuperfloppyCase& c = GetParam();
  std::string path, skip;
  if (!imagefix::BuildSuperfloppy(c.name, c.bytes, c.sectorSize, c.bits, c.id, &path, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "superfloppy not built";
  }
  // With no partition table in the image, a table reader has nothing to extend the disk by, so
  // both ways of opening must give the same length and the same single record.
  for (bool ownReading : {false, true}) {
    SCOPED_TRACE(ownReading ? "with the drive table's reading" : "without");
    Machine machine({{path, c.sectorSize}}, ownReading ? DriveTableReader() : TableReader{});
    ASSERT_NE(machine.backend, nullptr) << machine.error;
    EXPECT_EQ(machine.backend->Disks()[0].diskLength, c.bytes);
    machine.Scan();
    const std::vector<imagefix::Record> records = imagefix::TableRecords();
    ASSERT_EQ(records.size(), 1u);
    const imagefix::Record& r = records[0];
    EXPECT_EQ(r.letter, 'C');
    EXPECT_EQ(r.startSector, 0u);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.length, c.bytes);
    EXPECT_EQ(r.serial, c.id);
    EXPECT_EQ(r.sectorSize, c.sectorSize);
    EXPECT_EQ(r.reader, "FAT");
    PartInfo* p = FindPartitionByLetter('C');
    ASSERT_NE(p, nullptr);
    auto dev = RangeOf(*p).Open();
    ASSERT_NE(dev, nullptr);
    std::vector<std::uint8_t> boot(c.sectorSize);
    ASSERT_TRUE(dev->Read(boot.data(), c.sectorSize, nullptr));
    EXPECT_EQ(boot, imagefix::FileBytes(path, 0, c.sectorSize));
    EXPECT_TRUE(ReaderOf(p)->List("\\").Ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Superfloppy,
                         ::testing::Values(SuperfloppyCase{"Fat16Sectors512", 16ull << 20, 512, 16, 0x5F5F0016},
                                           SuperfloppyCase{"Floppy1440k", 1474560, 512, 12, 0xF10F1234},
                                           SuperfloppyCase{"Fat12Sectors4096", 8ull << 20, 4096, 12, 0x5F5F4012}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePlatform, ImagesAreOpenedReadOnlyAndStayUnchanged) {
  IMAGE_OR_SKIP(first, "Sectors512", &imagefix::Mbr512());
  IMAGE_OR_SKIP(second, "Sectors4096", &imagefix::Mbr4096());
  std::vector<std::string> copies;
  for (const Image* img : {&first, &second}) {
    copies.push_back(img->path + ".orig");
    // The copy is taken before the backend opens anything, as the reference for the comparison at
    // the end. --sparse=always leaves runs of zeros as holes, so that a mostly empty image takes
    // little room.
    const testsupport::ChildResult cp = testsupport::RunProgram({"cp", "--sparse=always", img->path, copies.back()});
    ASSERT_TRUE(cp.Ok()) << "cp " << img->path << ": " << cp.how << " " << cp.err;
  }
  {
    Machine machine({&first, &second});
    ASSERT_NE(machine.backend, nullptr) << machine.error;
    for (const ImageDisk& d : machine.backend->Disks()) {
      // Without this, a source that reported no descriptors would pass, since the loop below would
      // check nothing.
      ASSERT_FALSE(d.source->Descriptors().empty()) << d.path;
      for (int fd : d.source->Descriptors()) {
        const int flags = ::fcntl(fd, F_GETFL);
        ASSERT_NE(flags, -1);
        // F_GETFL returns the status flags along with the access mode, so the mode has to be
        // masked out before it is compared.
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << d.path;
      }
    }
    // Read every drive's first sectors and root, and both whole disks' tables.
    machine.Scan();
    std::size_t drives = 0;
    // The used entries stand at the front of the table, so the first null ends the walk.
    for (DiskInfo* disk : DiskTable) {
      if (disk == nullptr) break;
      for (PartInfo* p : imagefix::Records(disk)) {
        if (p->Letter < 'C' || p->Letter > 'Y') continue;
        SCOPED_TRACE(std::string(1, p->Letter));
        ++drives;
        auto dev = RangeOf(*p).Open();
        ASSERT_NE(dev, nullptr);
        std::vector<std::uint8_t> buf(16 * p->Range.sectorSize);
        EXPECT_TRUE(dev->Read(buf.data(), static_cast<std::uint32_t>(buf.size()), nullptr));
        EXPECT_TRUE(ReaderOf(p)->List("\\").Ok());
      }
    }
    // Guards the loop above against passing because it found few drives or none: the two images
    // together must give at least 11.
    EXPECT_GT(drives, 10u);
    for (const char* name : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"}) {
      auto disk = machine.backend->OpenDevice(name);
      ASSERT_NE(disk, nullptr);
      // 4,096 bytes is a whole number of sectors on both disks, eight on the first and one on the
      // second, so one size serves both.
      std::vector<std::uint8_t> buf(4096);
      EXPECT_TRUE(disk->Read(buf.data(), 4096, nullptr));
    }
  }
  EXPECT_TRUE(imagefix::SameContent(first.path, copies[0])) << first.path;
  EXPECT_TRUE(imagefix::SameContent(second.path, copies[1])) << second.path;
  for (const std::string& c : copies) std::filesystem::remove(c);
}

TEST(ImagePlatform, OpenRefusesUnusableImages) {
  const std::string dir = imagefix::WorkDir() + "/refusals";
  std::filesystem::create_directories(dir);
  const std::string good = dir + "/good.img", empty = dir + "/empty.img", fifo = dir + "/fifo";
  { std::ofstream(good, std::ios::binary) << std::string(4096, '\0'); }
  { std::ofstream create(empty, std::ios::binary); }
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::vector<ImageSpec> images;
    std::vector<std::string> saying;  // parts of the error text
  };
  // The missing file comes after a usable one, which shows that one bad image makes Open refuse
  // the whole list. Specs given as a path alone use the default sector size.
  const std::vector<Case> cases = {
      {"missing file", {{good}, {dir + "/missing.img"}}, {"missing.img", "No such file or directory"}},
      {"directory", {{dir}}, {dir, "directory"}},
      {"empty file", {{empty}}, {"empty.img", "empty"}},
      // Opening a FIFO for reading would wait for a writer.
      {"fifo", {{fifo}}, {"fifo", "not a regular file or block device"}},
      {"sector size below 512", {{good, 256}}, {"good.img", "sector size 256"}},
      {"sector size not a power of two", {{good, 1000}}, {"sector size 1000"}},
      {"sector size above 32768", {{good, 65536}}, {"sector size 65536"}},
      {"sector size 0", {{good, 0}}, {"sector size 0"}},
      {"eleven images", std::vector<ImageSpec>(11, ImageSpec{good}), {"too many disk images", "11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(ImagePlatform::Open(c.images, &error), nullptr);
    for (const std::string& part : c.saying) EXPECT_NE(error.find(part), std::string::npos) << error;
    // The error text is optional: the same refusal must come back when there is nowhere to write
    // the reason.
    EXPECT_EQ(ImagePlatform::Open(c.images, nullptr), nullptr);
  }

  // These are the powers of two from 512 to 32,768. The file holds 4,096 bytes, so the last three
  // sizes are larger than the whole image and are still accepted.
  for (std::uint32_t size : {512u, 1024u, 2048u, 4096u, 8192u, 16384u, 32768u}) {
    SCOPED_TRACE(size);
    std::string error;
    EXPECT_NE(ImagePlatform::Open({{good, size}}, &error), nullptr) << error;
  }
  // Ten is the largest number of images, one below the refused case above, and the same path may
  // appear more than once.
  EXPECT_NE(ImagePlatform::Open(std::vector<ImageSpec>(10, ImageSpec{good}), nullptr), nullptr);
  EXPECT_NE(ImagePlatform::Open({}, nullptr), nullptr);  // no disks at all
}

TEST(ImagePlatform, OpenRefusesUnreadableFile) {
  const std::string path = imagefix::WorkDir() + "/locked.img";
  { std::ofstream(path, std::ios::binary) << std::string(512, '\0'); }
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root reads the file whatever its mode: the open is tried in a child
  // process that has given root up.
  auto refused = [&path]() {
    // The result is a plain bool and not a googletest check, because a failure recorded in a child
    // process would not reach this one. The child passes it back as its exit code, 0 for refused.
    std::string error;
    return ImagePlatform::Open({{path}}, &error) == nullptr && error.find("Permission denied") != std::string::npos &&
           error.find("locked.img") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
    return;
  }
  testsupport::ChildOptions unprivileged;
  unprivileged.unprivileged = true;
  const testsupport::ChildResult r = testsupport::RunFunction([&refused] { return refused() ? 0 : 1; }, unprivileged);
  // Where root cannot be given up the refusal cannot be tried, so the test is skipped and not
  // failed.
  if (r.ending == testsupport::Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how << ": the image was opened, or the error text lacks the path or the cause";
}

// A FAT volume in the primary partition before an EBR chain of links, short
// or far longer than the drive table follows (kMaxExtendedBootRecords): its
// letter and serial come out alike, and the disk spans the file.
TEST(ImagePlatform, LongEbrChainsStillGiveTheVolumesBeforeThemLetters) {
  std::string volume, skip;
  // The volume is made exactly as large as the primary partition it will be placed in, so its
  // bytes can be used unchanged as that partition's contents.
  if (!imagefix::BuildSuperfloppy("ChainPrimary", std::uint64_t{hostile::kPrimarySectors} * 512, 512, 12,
                                  0x5EC0C4A1, &volume, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the FAT volume was not made";
  }
  const std::vector<std::uint8_t> primary =
      imagefix::FileBytes(volume, 0, std::size_t{hostile::kPrimarySectors} * 512);
  for (std::uint32_t links : {100u, 65536u}) {
    SCOPED_TRACE(links);
    const std::string path = imagefix::WorkDir() + "/chain-" + std::to_string(links) + ".img";
    ASSERT_TRUE(hostile::WriteDiskFile(
        path, hostile::EbrChainDisk(links, hostile::DataEntries::kInsideTheChain, primary)));
    {
      Machine machine({{path, 512}});
      ASSERT_NE(machine.backend, nullptr) << machine.error;
      // A chain of either length must not stretch the disk beyond the file, although the table is
      // read when the image is opened.
      EXPECT_EQ(machine.backend->Disks()[0].diskLength, machine.backend->Disks()[0].fileSize);
      machine.Scan();
      const std::vector<imagefix::Record> records = imagefix::TableRecords();
      ASSERT_FALSE(records.empty());
      // The primary partition comes before the chain in the table's order, so its record is the
      // first one whatever number of links follows.
      const imagefix::Record& c = records[0];
      EXPECT_EQ(c.letter, 'C');
      EXPECT_EQ(c.reader, "FAT");
      EXPECT_EQ(c.offset, std::uint64_t{hostile::kPrimaryStart} * 512);
      EXPECT_EQ(c.serial, 0x5EC0C4A1u);
      // The logical partitions hold no file system, so no other drive.
      for (std::size_t i = 1; i < records.size(); ++i) EXPECT_FALSE(records[i].letter >= 'C' && records[i].letter <= 'Y');
    }
    // Each image is removed before the next is written, after the block has ended the machine that
    // had it open.
    std::filesystem::remove(path);
  }
}

}  // namespace
