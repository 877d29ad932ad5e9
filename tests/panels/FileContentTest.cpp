// Reading a file by its listing item: the FAT side over small volumes laid
// out byte by byte, its messages for damage and for failing reads; the
// shared reads over a failing source in memory: the good bytes exact to the
// sector, and a read that goes on past what does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"

#include "panels/FileContent.h"
#include "tests/fat/FatFixture.h"

#include "tests/support/DriveRange.h"

namespace {

using fattest::Fs;
using fattest::Image;
using fattest::Layout;

// A partition record made from a letter and a type alone. In these tests type 6 is read as a FAT
// volume, while type 7 goes through the system.
struct Part : PartInfo {
  Part(char letter, std::uint32_t type) {
    Letter = letter;
    Type = type;
    // The fake's drive of that letter: its bytes, and for the types the
    // system lists, its mount.
    Range = testsupport::DriveRange(letter);
    // The braces spell a two-character root such as "G:". Other types keep the default MountRoot.
    if (type == 7 || type == 23) MountRoot = {letter, ':'};
  }
};

// One cluster is 2 sectors of 512 bytes, so 1,024 bytes. The byte counts expected below follow
// from that: two sound clusters give 2,048 good bytes.
Layout Fat16() {
  Layout l;
  l.fs = Fs::kFat16;
  l.sectorsPerCluster = 2;
  l.sectorsPerFat = 32;
  return l;
}

// Cluster and size are set independently of the volume, so a test can make an item whose size
// disagrees with its chain. Attribute 0x20 marks an ordinary file; a test that needs a directory
// overwrites it with 0x10.
FileItem FileAt(std::uint32_t cluster, std::uint32_t size, const char* name = "A.TXT") {
  FileItem item;
  item.Name = name;
  item.Attributes = 0x20;
  item.FirstCluster = cluster;
  item.Size = size;
  return item;
}

TEST(FileContentTest, ASoundFileReadsWholeInPieces) {
  platform::FakeSession s;
  Image image(Fat16());
  // The clusters are not neighbours, so a reader that ran straight on from cluster 5 instead of
  // following the FAT would not find the 'b' bytes. Of the 1,500 bytes, 1,024 lie in cluster 5 and
  // 476 in cluster 9.
  image.Chain({5, 9});
  image.FillCluster(5, 'a');
  image.FillCluster(9, 'b');
  s.fake.drives['E'] = image.Drive();
  Part part('E', 6);
  std::string error;
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\DOCS\\", FileAt(5, 1500), &error);
  ASSERT_NE(f, nullptr) << error;
  EXPECT_EQ(f->Size(), 1500u);
  EXPECT_EQ(f->ReadableEnd(), 1500u);
  EXPECT_EQ(f->Damage(), "");
  EXPECT_EQ(f->DisplayName(), "E:\\DOCS\\A.TXT");
  std::vector<char> buffer(4000);
  // The read asks for 4,000 bytes where only 1500 - 1000 = 500 remain; being cut off at the file's
  // end is no failure. It crosses the cluster border after 1024 - 1000 = 24 bytes, hence 24 'a'
  // and then 'b'.
  ReadResult r = f->ReadAt(1000, buffer.data(), buffer.size());
  EXPECT_FALSE(r.failed);
  ASSERT_EQ(r.bytes, 500u);
  EXPECT_EQ(std::string(buffer.data(), 30), std::string(24, 'a') + std::string(6, 'b'));
  // A read that starts exactly at the end stores nothing.
  EXPECT_EQ(f->ReadAt(1500, buffer.data(), 10).bytes, 0u);
}

TEST(FileContentTest, DamageNamesTheFileAndTheGoodBytes) {
  const struct {
    const char* name;
    // Pairs of a cluster and the raw FAT16 value stored for it: the next cluster, 0 for a free
    // entry, 0xFFFF for the end of a chain.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    std::uint32_t size;
    std::string damage;
  } cases[] = {
      {"a chain shorter than the size", {{5, 6}, {6, 0xFFFF}}, 5000,
       "E:\\A.TXT: the cluster chain ends after 2048 of 5000 bytes"},
      {"a free entry", {{5, 6}, {6, 0}}, 5000, "E:\\A.TXT: the cluster chain is broken after 2048 of 5000 bytes"},
      {"a loop", {{5, 6}, {6, 5}}, 5000, "E:\\A.TXT: the cluster chain runs into a loop after 2048 of 5000 bytes"},
      {"a size of 4 GiB", {{5, 0xFFFF}}, 0xFFFFFFFFu,
       "E:\\A.TXT: the cluster chain ends after 1024 of 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeSession s;
    Image image(Fat16());
    // Entries are written one at a time because the broken chains here, such as 5 to 6 and back to
    // 5, are not ones a plain list of clusters describes.
    for (auto [cluster, value] : c.entries) image.SetEntry(cluster, value);
    s.fake.drives['E'] = image.Drive();
    Part part('E', 6);
    // Damage does not keep a file from opening: the content comes back with its good part
    // readable. The error string is optional, so null is passed.
    std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", FileAt(5, c.size), nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Damage(), c.damage);
    // Larger than the 5,000 bytes of the first three cases, so the read has to run past
    // ReadableEnd. It must then store the good bytes and still report failure, with the damage
    // text as its error and no read error wording around it.
    std::vector<char> buffer(8192);
    ReadResult r = f->ReadAt(0, buffer.data(), buffer.size());
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.bytes, f->ReadableEnd());
    EXPECT_EQ(f->Error(), c.damage);
  }
}

TEST(FileContentTest, AFailingReadNamesWhereItStopped) {
  platform::FakeSession s;
  Image image(Fat16());
  image.Chain({5, 6, 7});
  platform::FakeDrive drive = image.Drive();
  // Errors are keyed by byte offset on the drive. This one hits the first sector of the file's
  // first cluster, so no byte comes before it and the message must say 0 of 3000.
  drive.medium.readErrorAt[image.Offset(image.ClusterSector(5))] = platform::kErrorIoDevice;
  s.fake.drives['E'] = drive;
  Part part('E', 6);
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", FileAt(5, 3000), nullptr);
  ASSERT_NE(f, nullptr);
  std::vector<char> buffer(3000);
  ReadResult r = f->ReadAt(0, buffer.data(), buffer.size());
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.bytes, 0u);
  // rfind with position 0 tests only whether the text starts with this prefix. The system's
  // wording of the cause follows it and is left open.
  EXPECT_EQ(f->Error().rfind("E:\\A.TXT: read error after 0 of 3000 bytes: ", 0), 0u) << f->Error();
  // The failure is reported through the result and Error() alone; no message box may appear.
  EXPECT_TRUE(s.boxes.empty());
}

TEST(FileContentTest, WhatDoesNotOpen) {
  platform::FakeSession s;
  Part fat('E', 6);  // no drive E: at all
  Part ntfs('G', 7);
  FileItem dir = FileAt(5, 0, "SUB");
  dir.Attributes = 0x10;
  const struct {
    const char* name;
    PartInfo* partition;
    FileItem item;
    std::string error;
  } cases[] = {
      {"a directory", &ntfs, dir, "G:\\SUB: is a directory"},
      {"a FAT volume that does not open", &fat, FileAt(5, 10), "E:\\A.TXT: the FAT volume E: does not open"},
      {"a system file the backend cannot open", &ntfs, FileAt(0, 10), "G:\\A.TXT: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(OpenFileContent(c.partition, "\\", c.item, &error), nullptr);
    // Only the start is compared, since the last case ends in a reason that comes from the system.
    // The first two texts are given as far as they matter, and anything after them would pass too.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

TEST(FileContentTest, FatWriteTimeIsTheEntrysLocalTime) {
  platform::FakeSession s;
  Image image(Fat16());
  s.fake.drives['E'] = image.Drive();
  Part part('E', 6);
  // An empty file has no cluster, so the first cluster is 0 and the test depends on the directory
  // entry's stamps alone.
  FileItem item = FileAt(0, 0);
  // A FAT date keeps the years since 1980 from bit 9 up, the month in bits 5 to 8 and the day in
  // bits 0 to 4: here 41, 3 and 14.
  item.WriteDate = static_cast<std::uint16_t>((2021 - 1980) << 9 | 3 << 5 | 14);  // 2021-03-14
  // Seconds are stored in units of two, so 26 becomes 13. An odd second could not survive the
  // round trip.
  item.WriteTime = static_cast<std::uint16_t>(15 << 11 | 9 << 5 | 26 / 2);        // 15:09:26
  std::unique_ptr<FileContent> f = OpenFileContent(&part, "\\", item, nullptr);
  ASSERT_NE(f, nullptr);
  std::int64_t seconds = 0;
  // Starts at 1 so that the later check for 0 proves WriteTime stored a value.
  std::uint32_t nanos = 1;
  ASSERT_TRUE(f->WriteTime(&seconds, &nanos));
  std::tm tm{};
  tm.tm_year = 121;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 15;
  tm.tm_min = 9;
  tm.tm_sec = 26;
  // With -1, mktime works out itself whether daylight saving applies, so the expected seconds hold
  // in whatever time zone the test runs. The fields above count years from 1900 and months from 0.
  tm.tm_isdst = -1;
  EXPECT_EQ(seconds, static_cast<std::int64_t>(std::mktime(&tm)));
  EXPECT_EQ(nanos, 0u);
  // A zero date means the entry has no write time. The file still opens, but WriteTime must return
  // false.
  item.WriteDate = 0;
  f = OpenFileContent(&part, "\\", item, nullptr);
  EXPECT_FALSE(f->WriteTime(&seconds, &nanos));
}

// A file in memory whose chosen 512-byte units fail (with EIO) or stall (a
// timeout), read as a reader does: like a child's library, a piece that
// meets a bad unit fails whole; like a raw reader, it keeps the blocks of
// `block` bytes before the bad unit. Every ReadSome is logged.
class MemoryContent final : public FileContent {
 public:
  // bad and stalled hold the start offsets of 512-byte units; an offset that is not a multiple of
  // 512 would never match. A readable end below size plays a chain that ends early, and block 0
  // means that a failing piece keeps nothing.
  MemoryContent(std::uint64_t size, std::uint64_t readable, std::set<std::uint64_t> bad,
                std::set<std::uint64_t> stalled, std::uint64_t block)
      : FileContent("C:\\DIR\\F.BIN", size, readable),
        bad_(std::move(bad)),
        stalled_(std::move(stalled)),
        block_(block) {
    if (readable < size) damage_ = DisplayName() + ": the cluster chain ends after " + Bytes(readable, size);
  }
  // The pattern repeats every 23 bytes, which shares no factor with 512, so bytes taken from a
  // neighbouring sector do not match: offset 0 gives 'a', offset 512 gives 'g'. It never yields
  // zero, which keeps file bytes distinct from zeroed ones.
  static char ByteAt(std::uint64_t at) { return static_cast<char>('a' + at % 23); }
  bool WriteTime(std::int64_t*, std::uint32_t*) const override { return false; }
  std::vector<std::pair<std::uint64_t, std::size_t>> reads;

 protected:
  // Returns n when every unit reads, a shorter count when whole blocks came before the bad unit,
  // and -1 when none did. Both failures set the last error and the cause, so a short count is
  // still recognisable as a failure.
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    reads.emplace_back(offset, n);
    auto* out = static_cast<char*>(buffer);
    for (std::uint64_t at = offset; at < offset + n; ++at) {
      const std::uint64_t unit = at / 512 * 512;
      const bool stall = stalled_.count(unit) != 0;
      if (stall || bad_.count(unit) != 0) {
        platform::SetLastError(stall ? platform::kErrorTimeout : platform::kErrorIoDevice);
        *cause = stall ? "timed out" : "Input/output error";
        // Rounds the good bytes down to whole blocks. With blocks of 65,536 and a bad unit at
        // 307,200, four blocks are kept, 262,144 bytes, and the caller must find the other 45,056
        // good bytes by itself.
        const std::uint64_t kept = block_ == 0 ? 0 : (at - offset) / block_ * block_;
        return kept == 0 ? -1 : static_cast<std::int64_t>(kept);
      }
      out[at - offset] = ByteAt(at);
    }
    return static_cast<std::int64_t>(n);
  }

 private:
  std::set<std::uint64_t> bad_, stalled_;
  std::uint64_t block_;
};

constexpr std::uint64_t kMiB = 1u << 20;

TEST(FileContentReads, TheGoodBytesBeforeABadSectorAreExactToTheSector) {
  const struct {
    const char* name;
    std::uint64_t block;   // what the source keeps of a failing piece
    std::uint64_t offset;  // where the read starts
    std::set<std::uint64_t> bad, stalled;
    std::size_t bytes;       // good bytes stored
    std::uint32_t code;
  } cases[] = {
      {"a child's read that fails whole", 0, 0, {4096}, {}, 4096, platform::kErrorIoDevice},
      {"a device read that keeps whole runs", 65536, 0, {300 * 1024}, {}, 300 * 1024, platform::kErrorIoDevice},
      {"the first sector", 0, 0, {0}, {}, 0, platform::kErrorIoDevice},
      {"the last sector of the piece", 0, 0, {kMiB - 512}, {}, kMiB - 512, platform::kErrorIoDevice},
      {"a read from the middle of a sector", 0, 100, {1024}, {}, 924, platform::kErrorIoDevice},
      {"two bad sectors: the first counts", 0, 0, {8192, 4096}, {}, 4096, platform::kErrorIoDevice},
      {"a stall is not split", 0, 0, {}, {4096}, 0, platform::kErrorTimeout},
  };
  // A piece of 1 MiB holds 2,048 sectors, and 11 halvings bring that down to one, which is what
  // the limit of 13 reads below rests on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryContent f(8 * kMiB, 8 * kMiB, c.bad, c.stalled, c.block);
    std::vector<char> buffer(kMiB);
    const ReadResult r = f.ReadAt(c.offset, buffer.data(), buffer.size());
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.code, c.code);
    // The narrowing makes further reads after the first failure, yet the last error must still be
    // the code of that failure.
    EXPECT_EQ(platform::LastError(), c.code);
    // The message counts from the start of the file, not of the read: a read from 100 with 924
    // good bytes stops at 1024.
    EXPECT_EQ(f.Error(), "C:\\DIR\\F.BIN: read error after " + std::to_string(c.offset + c.bytes) + " of 8388608 bytes: " +
                             f.Cause());
    for (std::size_t i = 0; i < r.bytes; ++i) {
      if (buffer[i] != MemoryContent::ByteAt(c.offset + i)) {
        ADD_FAILURE() << "byte " << i << " differs";
        // One differing byte is enough; going on could report up to a million of them.
        break;
      }
    }
    if (c.code == platform::kErrorTimeout) EXPECT_EQ(f.reads.size(), 1u);
    // The narrowing halves the piece: a few reads, never one per sector.
    EXPECT_LE(f.reads.size(), 13u);
  }
}

TEST(FileContentReads, ASoundReadIsOneRead) {
  MemoryContent f(8 * kMiB, 8 * kMiB, {}, {}, 0);
  std::vector<char> buffer(kMiB);
  const ReadResult r = f.ReadAt(kMiB, buffer.data(), buffer.size());
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.bytes, kMiB);
  EXPECT_EQ(f.reads.size(), 1u);
}

// The whole file through ReadOrZero in pieces of 1 MiB, as the copy reads it.
std::vector<LostRange> ReadAllOrZero(MemoryContent& f, std::string* bytes) {
  // One list serves all calls, so a loss that continues into the next piece can extend the range
  // before it. The case of a bad range across pieces expects a single range of 1,024 bytes for
  // that reason.
  std::vector<LostRange> lost;
  std::vector<char> buffer(kMiB);
  bytes->clear();
  for (std::uint64_t at = 0; at < f.Size();) {  // bound: each call stores at least one byte
    const std::size_t got = f.ReadOrZero(at, buffer.data(), buffer.size(), &lost);
    // Ends the loop should a call store nothing; the size check in the caller then fails instead
    // of the test hanging.
    if (got == 0) break;
    bytes->append(buffer.data(), got);
    at += got;
  }
  return lost;
}

TEST(FileContentReads, KeepingGoingZeroesExactlyWhatDoesNotRead) {
  // The odd 1,000 bytes leave one full sector and a last one of 488 bytes, so a loss there must
  // stop at the file's end.
  const std::uint64_t size = 3 * kMiB + 1000;
  const struct {
    const char* name;
    std::uint64_t readable;
    std::set<std::uint64_t> bad, stalled;
    std::vector<LostRange> lost;
  } cases[] = {
      {"one bad sector", size, {4096}, {}, {{4096, 512, "Input/output error"}}},
      {"three bad sectors in a row", size, {4096, 4608, 5120}, {}, {{4096, 1536, "Input/output error"}}},
      {"two ranges in two pieces", size, {4096, kMiB + 8192}, {}, {{4096, 512, "Input/output error"}, {kMiB + 8192, 512, "Input/output error"}}},
      {"a bad range across pieces", size, {kMiB - 512, kMiB}, {}, {{kMiB - 512, 1024, "Input/output error"}}},
      {"the file's last, short sector", size, {3 * kMiB + 512}, {}, {{3 * kMiB + 512, 488, "Input/output error"}}},
      // The piece is not narrowed (each half would stall again): all of it goes.
      {"a stall gives up its piece", size, {}, {kMiB + 4096}, {{kMiB, kMiB, "timed out"}}},
      {"a chain that ends early", 2 * kMiB + 100, {}, {}, {{2 * kMiB + 100, kMiB + 900, "the cluster chain ends after 2097252 of 3146728 bytes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryContent f(size, c.readable, c.bad, c.stalled, 0);
    std::string bytes;
    const std::vector<LostRange> lost = ReadAllOrZero(f, &bytes);
    ASSERT_EQ(bytes.size(), size);
    ASSERT_EQ(lost.size(), c.lost.size());
    for (std::size_t i = 0; i < lost.size(); ++i) {
      EXPECT_EQ(lost[i].offset, c.lost[i].offset) << i;
      EXPECT_EQ(lost[i].length, c.lost[i].length) << i;
      EXPECT_EQ(lost[i].cause, c.lost[i].cause) << i;
    }
    // Zeros exactly where a range is lost, the file's bytes everywhere else.
    std::uint64_t wrong = 0;
    // Mismatches are counted and checked once, because one expectation per byte would mean over
    // three million of them.
    for (std::uint64_t at = 0; at < size; ++at) {
      const bool isLost = std::any_of(lost.begin(), lost.end(), [&](const LostRange& r) {
        return at >= r.offset && at < r.offset + r.length;
      });
      if (bytes[at] != (isLost ? '\0' : MemoryContent::ByteAt(at))) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(FileContentReads, TheLostRangeMessage) {
  // The last byte named is inclusive: 4096 + 4096 - 1 = 8191.
  EXPECT_EQ(LostRangeMessage("C:\\DIR\\F.BIN", {4096, 4096, "Input/output error"}),
            "C:\\DIR\\F.BIN: bytes 4096 to 8191 (4096 bytes) could not be read: Input/output error; written as zeros");
}

}  // namespace
