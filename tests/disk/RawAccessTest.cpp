/*
 * Checks the lowest layer of disk access against disks held in memory: reading one sector while
 * finding out its size, seeking to a sector number, and turning error codes into message boxes. A
 * FakeSession supplies the disks and records the reads and boxes, and Opened ties a handle to a
 * DiskInfo. The DiskInfo carries state between calls: a successful read stores the sector size and
 * shift, a later read starts from that size, and a seek uses the shift. The session must therefore
 * exist before the handle is opened.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/RawAccess.h"
#include "platform/FakePlatform.h"

namespace {

using platform::FakePlatform;
using platform::FakeSession;

// Fills each sector with its own index, so that one byte of a buffer tells which sector was read.
// The index is cut to a byte and repeats after 256 sectors; the largest disk here has 128.
std::vector<std::uint8_t> Numbered(std::size_t bytes, std::size_t sector) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(i / sector);
  return v;
}

// Declared after the FakeSession in each test, so it is destroyed first and the handle is closed
// while the session still exists.
struct Opened {
  DiskInfo disk;
  explicit Opened(const char* path) { disk.Handle = platform::CreateFileA(path); }
  ~Opened() { platform::CloseHandle(disk.Handle); }
};

// expectCounts lists the byte counts asked of the device, in order, with the refused ones
// included.
struct ProbeCase {
  const char* name;
  std::uint32_t sectorSize;
  std::uint32_t expectSize;
  std::int32_t expectShift;
  std::vector<std::uint32_t> expectCounts;
};

// Probing starts at 512 and doubles until the device accepts: a disk of 4,096-byte sectors refuses
// 512, 1,024 and 2,048 first. The shift is the base-2 logarithm of the size found, 12 for 4,096.
TEST(ReadDiskSectorTest, ProbesTheSectorSize) {
  const ProbeCase cases[] = {
      {"512-byte sectors", 512, 512, 9, {512}},
      {"4096-byte sectors", 4096, 4096, 12, {512, 1024, 2048, 4096}},
      {"32768-byte sectors", 32768, 32768, 15, {512, 1024, 2048, 4096, 8192, 16384, 32768}},
  };
  for (const ProbeCase& c : cases) {
    FakeSession s;
    s.fake.disks.push_back(FakePlatform::Memory(Numbered(c.sectorSize * 4, c.sectorSize), c.sectorSize));
    Opened o("\\\\.\\PHYSICALDRIVE0");
    ASSERT_NE(o.disk.Handle, nullptr) << c.name;
    SectorBuffer b = ReadDiskSector(&o.disk);
    ASSERT_NE(b, nullptr) << c.name;
    EXPECT_EQ(o.disk.SectorSize, c.expectSize) << c.name;
    EXPECT_EQ(o.disk.SectorShift, c.expectShift) << c.name;
    std::vector<std::uint32_t> counts;
    for (const auto& r : s.fake.reads) counts.push_back(r.count);
    EXPECT_EQ(counts, c.expectCounts) << c.name;
    EXPECT_TRUE(s.boxes.empty()) << c.name;
    // The next read asks for the stored size at once, at the next sector.
    s.fake.reads.clear();
    SectorBuffer b2 = ReadDiskSector(&o.disk);
    ASSERT_NE(b2, nullptr);
    ASSERT_EQ(s.fake.reads.size(), 1u);
    EXPECT_EQ(s.fake.reads[0].count, c.expectSize);
    // The second sector is filled with 1. Getting it shows that the refused attempts did not move
    // the position and that the accepted read moved it by one sector.
    EXPECT_EQ(b2[0], 1);
  }
}

TEST(ReadDiskSectorTest, EverySizeRefusedGivesOneBoxWithoutPrefix) {
  FakeSession s;
  auto m = FakePlatform::Memory(Numbered(65536, 512));
  // This code means that the length was refused, so the probe goes on: seven sizes, from 512 to
  // 32,768. The box appears once, after the last of them.
  m.readError = platform::kErrorInvalidParameter;
  s.fake.disks.push_back(m);
  Opened o("\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(ReadDiskSector(&o.disk), nullptr);
  ASSERT_EQ(s.fake.reads.size(), 7u);
  EXPECT_EQ(s.fake.reads.front().count, 512u);
  EXPECT_EQ(s.fake.reads.back().count, 32768u);
  ASSERT_EQ(s.boxes.size(), 1u);
  EXPECT_EQ(s.boxes[0].title, "#Quillmoor#");
  EXPECT_EQ(s.boxes[0].text, " (87) Invalid argument");
  // Size and shift are not touched by a failed probe, so a later read starts from the beginning
  // again.
  EXPECT_EQ(o.disk.SectorSize, 0u);
  EXPECT_EQ(o.disk.SectorShift, 0);
}

TEST(ReadDiskSectorTest, OtherCodeFailsAtOnce) {
  FakeSession s;
  auto m = FakePlatform::Memory(Numbered(4096, 512));
  m.readError = platform::kErrorIoDevice;
  s.fake.disks.push_back(m);
  Opened o("\\\\.\\PHYSICALDRIVE0");
  EXPECT_EQ(ReadDiskSector(&o.disk), nullptr);
  // A code other than the refusal of a length says nothing about the sector size, so no larger
  // read is tried.
  EXPECT_EQ(s.fake.reads.size(), 1u);
  ASSERT_EQ(s.boxes.size(), 1u);
  EXPECT_EQ(s.boxes[0].text, " (1117) Input/output error");
}

TEST(ReadDiskSectorTest, StoredSizeGrowsButNeverShrinks) {
  FakeSession s;
  auto m = FakePlatform::Memory(Numbered(65536, 512));
  s.fake.disks.push_back(m);
  Opened o("\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(ReadDiskSector(&o.disk), nullptr);
  EXPECT_EQ(o.disk.SectorSize, 512u);
  // The device now refuses 512 and 1024: the probe doubles on from the stored size.
  s.fake.disks[0].refusedCounts = {512, 1024};
  // Only the handle is replaced; the DiskInfo keeps its stored 512. The read then tries 512, 1,024
  // and 2,048, and Opened closes the new handle at the end.
  platform::CloseHandle(o.disk.Handle);
  o.disk.Handle = platform::CreateFileA("\\\\.\\PHYSICALDRIVE0");
  ASSERT_NE(ReadDiskSector(&o.disk), nullptr);
  EXPECT_EQ(o.disk.SectorSize, 2048u);
  EXPECT_EQ(o.disk.SectorShift, 11);
}

// result is the low half of the offset as a signed number, so it can be 0 or negative after a good
// seek.
struct SeekCase {
  std::uint64_t sector;
  std::int32_t shift;
  std::uint64_t offset;
  std::int32_t result;
};

// Sector 0xFFFFFFFF with shift 9 gives the low half 0xFFFFFE00, which is -512 and no error. It
// cannot be mistaken for the -1 of a failure, since an offset shifted by 9 or more ends in zero
// bits. The offsets lie far past the 4,096 bytes of the disk, and the seek still succeeds.
TEST(SeekDiskSectorTest, OffsetsAreSixtyFourBit) {
  const SeekCase cases[] = {
      {1, 9, 512, 512},
      {8388608, 9, 4294967296ull, 0},           // low half 0, high half 1
      {8388609, 9, 4294967808ull, 512},
      {0xFFFFFFFFu, 9, 0xFFFFFFFFull << 9, static_cast<std::int32_t>(0xFFFFFE00u)},
      {1048576, 12, 4294967296ull, 0},
      {3, 12, 12288, 12288},
      // GPT sector numbers are 64-bit.
      {std::uint64_t{1} << 33, 9, std::uint64_t{1} << 42, 0},
      {(std::uint64_t{1} << 32) + 1, 12, (std::uint64_t{1} << 44) + 4096, 4096},
  };
  for (const SeekCase& c : cases) {
    FakeSession s;
    s.fake.disks.push_back(FakePlatform::Memory(Numbered(4096, 512)));
    Opened o("\\\\.\\PHYSICALDRIVE0");
    // Set by hand because no read has probed the disk yet.
    o.disk.SectorShift = c.shift;
    EXPECT_EQ(SeekDiskSector(&o.disk, c.sector), c.result) << c.sector;
    EXPECT_EQ(o.disk.Handle->Position(), c.offset) << c.sector;
  }
}

TEST(SeekDiskSectorTest, OffsetPastSixtyFourBitsFailsWithoutABox) {
  FakeSession s;
  s.fake.disks.push_back(FakePlatform::Memory(Numbered(4096, 512)));
  Opened o("\\\\.\\PHYSICALDRIVE0");
  o.disk.SectorShift = 9;
  // 2^55 times 512 is 2^64, which would wrap to offset 0. The position is 0 in either case, so it
  // is the -1 that tells the refusal from a seek to the start.
  EXPECT_EQ(SeekDiskSector(&o.disk, std::uint64_t{1} << 55), -1);
  EXPECT_EQ(o.disk.Handle->Position(), 0u);
  EXPECT_TRUE(s.boxes.empty());
}

TEST(SeekDiskSectorTest, FailureShowsBoxOnlyWithACode) {
  for (std::uint32_t code : {0u, platform::kErrorIoDevice}) {
    FakeSession s;
    auto m = FakePlatform::Memory(Numbered(4096, 512));
    // Code 0 still makes the seek fail, but there is no system error to report.
    m.seekError = code;
    s.fake.disks.push_back(m);
    Opened o("\\\\.\\PHYSICALDRIVE0");
    o.disk.SectorShift = 9;
    EXPECT_EQ(SeekDiskSector(&o.disk, 3), -1);
    EXPECT_EQ(s.boxes.size(), code ? 1u : 0u);
    if (code) {
      EXPECT_EQ(s.boxes[0].text.rfind(" (1117) ", 0), 0u);
    }
  }
}

// The code part brings its own leading space, so a prefix that ends in a space gives two. For a
// code without system text, the message ends after the bracket and a space.
TEST(ShowSystemErrorTest, MessageForms) {
  struct Case {
    const char* prefix;
    std::uint32_t code;
    const char* text;
  } cases[] = {
      {nullptr, 87, " (87) Invalid argument"},
      {"# Error at CreateFile: ", 5, "# Error at CreateFile:  (5) Permission denied"},
      {"# Error at ReadFile: ", 424242, "# Error at ReadFile:  (424242) "},  // no system text
  };
  for (const Case& c : cases) {
    FakeSession s;
    ShowSystemError(c.prefix, c.code);
    ASSERT_EQ(s.boxes.size(), 1u);
    EXPECT_EQ(s.boxes[0].title, "#Quillmoor#");
    EXPECT_EQ(s.boxes[0].text, c.text);
  }
}

TEST(ShowSystemErrorTest, MessageIsCutToTheBuffer) {
  std::string prefix(2000, 'x');
  std::string m = SystemErrorMessage(prefix.c_str(), 5);
  // 1,024 bytes less the terminator. The prefix alone is longer than that, so the code and its
  // text are cut off entirely.
  EXPECT_EQ(m.size(), 1023u);
}

}  // namespace
