// Containers whose damage a reader that trusts them would turn into wrong
// bytes: an E01 chunk that fails its checksum, a VHDX with a log to replay
// or a required region of an unknown kind, table pointers past a file's end;
// and the sector size a container records against the one given or found.
// Made at test time by ewfacquire, qemu-img and qemu-io, then patched; the
// oracles are ewfverify and the disks the tools were given.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "containers/ImageFormats.h"
#include "containers/ImagePlatform.h"
#include "disk/ImageLayout.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"

namespace {

using namespace platform;
using namespace containers;

namespace fs = std::filesystem;

bool HaveTool(const char* name) {
  return testsupport::RunShell(std::string("command -v ") + name + " >/dev/null").Ok();
}

#define TOOLS_OR_SKIP(...)                                           \
  do {                                                               \
    for (const char* tool : {__VA_ARGS__})                           \
      if (!HaveTool(tool)) GTEST_SKIP() << "missing tool: " << tool; \
  } while (0)

std::string NewFolder(const std::string& name) {
  static int serial = 0;
  const std::string dir = imagefix::WorkDir() + "/ev" + std::to_string(++serial) + "-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs script in dir; false (with a failure recorded) when it fails.
bool RunIn(const std::string& dir, const std::string& script, std::string* out = nullptr) {
  const testsupport::ChildResult r = testsupport::RunShell("cd '" + dir + "' && " + script);
  if (out != nullptr) *out = r.out + r.err;
  EXPECT_TRUE(r.Ok()) << script << ": " << r.how << "\n" << r.err << r.out;
  return r.Ok();
}

std::vector<std::uint8_t> ReadBytes(const std::string& path, std::uint64_t offset, std::size_t n) {
  std::vector<std::uint8_t> b(n);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<std::size_t>(f.gcount()));
  return b;
}

void Poke(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Le(std::uint64_t v, int width) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
std::vector<std::uint8_t> Be(std::uint64_t v, int width) {
  std::vector<std::uint8_t> b = Le(v, width);
  return {b.rbegin(), b.rend()};
}
std::uint64_t LoadLe(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}
std::uint64_t LoadBe(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
  return v;
}

// CRC-32C of bytes whose checksum field (4 bytes at 4) counts as zero.
std::uint32_t Crc32cSkippingField(std::vector<std::uint8_t> bytes) {
  std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return ~crc;
}

// Changes the VHDX structure of size bytes at each of offsets by edit, and
// gives it back its CRC-32C.
void PatchVhdx(const std::string& path, std::initializer_list<std::uint64_t> offsets, std::size_t size,
               const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  for (std::uint64_t at : offsets) {
    std::vector<std::uint8_t> s = ReadBytes(path, at, size);
    ASSERT_EQ(s.size(), size);
    edit(s);
    const std::vector<std::uint8_t> crc = Le(Crc32cSkippingField(s), 4);
    std::copy(crc.begin(), crc.end(), s.begin() + 4);
    Poke(path, at, s);
  }
}

// --- E01: a chunk that fails its checksum -------------------------------------------

constexpr std::uint64_t kEwfDiskBytes = 4u << 20;
constexpr std::size_t kEwfChunkBytes = 64 * 512;  // ewfacquire's default: 64 sectors

// A disk of random bytes acquired in 1 MiB segments (disk.E01 to disk.E05).
bool AcquireRandomDisk(const std::string& dir) {
  return RunIn(dir, "head -c " + std::to_string(kEwfDiskBytes) +
                      " /dev/urandom > raw.bin && ewfacquire -u -q -t disk -S 1MiB raw.bin >/dev/null");
}

// Flips 16 bytes in the middle of a segment: inside one chunk's data.
void FlipInTheMiddle(const std::string& segment) {
  const std::uint64_t size = fs::file_size(segment);
  std::vector<std::uint8_t> b = ReadBytes(segment, size / 2, 16);
  for (std::uint8_t& x : b) x ^= 0xFF;
  Poke(segment, size / 2, b);
}

TEST(EwfChecksum, AChunkThatFailsItsChecksumFailsEveryReadThatTouchesIt) {
  TOOLS_OR_SKIP("ewfacquire", "ewfverify");
  const std::string dir = NewFolder("e01-flipped");
  if (!AcquireRandomDisk(dir)) return;
  FlipInTheMiddle(dir + "/disk.E04");
  // ewfverify names the sectors that fail their checksum.
  const testsupport::ChildResult verify = testsupport::RunShell("cd '" + dir + "' && ewfverify -q disk.E01");
  EXPECT_FALSE(verify.Ok());
  std::smatch m;
  const std::string said = verify.out + verify.err;
  ASSERT_TRUE(std::regex_search(said, m, std::regex(R"(at sector\(s\): (\d+) - (\d+))"))) << said;
  const std::uint64_t badFirst = std::stoull(m[1]) * 512;
  const std::uint64_t badEnd = (std::stoull(m[2]) + 1) * 512;

  OpenedImage opened;
  std::string error;
  ASSERT_TRUE(OpenImageFile(dir + "/disk.E01", &opened, &error)) << error;
  const std::vector<std::uint8_t> raw = ReadBytes(dir + "/raw.bin", 0, kEwfDiskBytes);
  // Twice over: the second pass reads the damaged chunk from libewf's cache.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::uint64_t> failed;
    std::vector<std::uint8_t> buf(kEwfChunkBytes);
    for (std::uint64_t at = 0; at < kEwfDiskBytes; at += kEwfChunkBytes) {
      std::uint32_t code = 0;
      const std::int64_t got = opened.source->ReadAt(at, buf.data(), buf.size(), &code);
      if (got < 0) {
        EXPECT_EQ(code, kErrorIoDevice);
        failed.push_back(at);
        continue;
      }
      ASSERT_EQ(got, static_cast<std::int64_t>(buf.size()));
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), raw.begin() + static_cast<std::ptrdiff_t>(at)))
          << "wrong bytes at " << at << " on pass " << pass;
    }
    EXPECT_EQ(failed, std::vector<std::uint64_t>{badFirst}) << "pass " << pass;
    EXPECT_EQ(badEnd - badFirst, kEwfChunkBytes);
  }
  // A read that only begins before the chunk fails too, and a byte of it alone.
  std::vector<std::uint8_t> wide(3 * kEwfChunkBytes);
  std::uint32_t code = 0;
  EXPECT_LT(opened.source->ReadAt(badFirst - kEwfChunkBytes, wide.data(), wide.size(), &code), 0);
  EXPECT_LT(opened.source->ReadAt(badEnd - 1, wide.data(), 1, &code), 0);
  EXPECT_EQ(opened.source->ReadAt(badEnd, wide.data(), 1, &code), 1);
}

#ifdef QM_QUILLMOOR
// The program over a FAT volume acquired as E01 with one chunk of a file's
// data damaged: the file fails after its good bytes, and --keep-going
// writes zeros for the one chunk and names its range.
TEST(EwfChecksum, AFileOverTheChunkFailsAndKeepGoingZeroesIt) {
  TOOLS_OR_SKIP("ewfacquire", "ewfverify", "mkfs.fat", "mcopy");
  const std::string dir = NewFolder("e01-file");
  if (!RunIn(dir, "truncate -s 8M fat.img && mkfs.fat -F 12 -n DAMAGED fat.img >/dev/null && "
                "head -c 3000000 /dev/urandom > big.bin && mcopy -i fat.img big.bin ::BIG.BIN && "
                "ewfacquire -u -q -t disk -S 2MiB fat.img >/dev/null"))
    return;
  // A quarter into the second segment: media bytes near 2.5 MiB, inside BIG.BIN.
  const std::string segment = dir + "/disk.E02";
  const std::uint64_t at = fs::file_size(segment) / 4;
  std::vector<std::uint8_t> b = ReadBytes(segment, at, 16);
  for (std::uint8_t& x : b) x ^= 0xFF;
  Poke(segment, at, b);
  EXPECT_FALSE(testsupport::RunShell("cd '" + dir + "' && ewfverify -q disk.E01").Ok());

  const std::vector<std::uint8_t> want = ReadBytes(dir + "/big.bin", 0, 3000000);
  const testsupport::ChildResult plain = testsupport::RunShell(
      "cd '" + dir + "' && '" QM_QUILLMOOR "' --cat disk.E01 'C:\\BIG.BIN' > plain.out");
  EXPECT_EQ(plain.status, 1) << plain.how << plain.err;
  const std::uint64_t good = fs::file_size(dir + "/plain.out");
  ASSERT_GT(good, 0u);
  ASSERT_LT(good + kEwfChunkBytes, want.size());
  EXPECT_NE(plain.err.find("read error after " + std::to_string(good) + " of 3000000 bytes"), std::string::npos)
      << plain.err;
  const std::vector<std::uint8_t> prefix = ReadBytes(dir + "/plain.out", 0, static_cast<std::size_t>(good));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), want.begin()));

  const testsupport::ChildResult kept = testsupport::RunShell(
      "cd '" + dir + "' && '" QM_QUILLMOOR "' --keep-going --cat disk.E01 'C:\\BIG.BIN' > kept.out");
  EXPECT_EQ(kept.status, 1) << kept.how << kept.err;
  EXPECT_NE(kept.err.find("bytes " + std::to_string(good) + " to " + std::to_string(good + kEwfChunkBytes - 1) +
                          " (32768 bytes) could not be read"),
            std::string::npos)
      << kept.err;
  std::vector<std::uint8_t> expected = want;
  std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(good), kEwfChunkBytes, 0);
  EXPECT_EQ(ReadBytes(dir + "/kept.out", 0, 4000000), expected);
}
#endif

// --- refused with the reason ----------------------------------------------------

struct RefusalRow {
  const char* name;
  std::vector<const char*> tools;
  // Makes the damaged container in dir; returns the file to open.
  std::function<std::string(const std::string& dir)> make;
  std::vector<std::string> says;  // each in the message
};

std::string VhdxWithData(const std::string& dir) {
  if (!RunIn(dir, "qemu-img create -q -f vhdx disk.vhdx 16M && "
                "qemu-io -f vhdx -c 'write -P 0x5a 0 1M' disk.vhdx >/dev/null"))
    return "";
  return dir + "/disk.vhdx";
}

std::string Qcow2WithData(const std::string& dir) {
  if (!RunIn(dir, "qemu-img create -q -f qcow2 disk.qcow2 16M && "
                "qemu-io -f qcow2 -c 'write -P 0x5a 0 1M' disk.qcow2 >/dev/null"))
    return "";
  return dir + "/disk.qcow2";
}

const RefusalRow kRefusals[] = {
    {"VhdxLogToReplay",
     {"qemu-img", "qemu-io"},
     [](const std::string& dir) {
       const std::string path = VhdxWithData(dir);
       // LogGuid at 48 of both headers.
       PatchVhdx(path, {64 * 1024, 128 * 1024}, 4096, [](std::vector<std::uint8_t>& h) {
         for (int i = 0; i < 16; ++i) h[48 + i] = static_cast<std::uint8_t>(0x11 * (i % 15 + 1));
       });
       return path;
     },
     {"VHDX: its log must be replayed first (log GUID {44332211-6655-8877-99AA-BBCCDDEEFF11}); "
      "qemu-img check -r all replays it"}},
    {"VhdxUnknownRequiredRegion",
     {"qemu-img", "qemu-io"},
     [](const std::string& dir) {
       const std::string path = VhdxWithData(dir);
       // A third entry, required, of a kind no reader knows, in both region tables.
       PatchVhdx(path, {192 * 1024, 256 * 1024}, 64 * 1024, [](std::vector<std::uint8_t>& t) {
         const std::size_t count = static_cast<std::size_t>(LoadLe(t, 8, 4));
         const std::size_t e = 16 + count * 32;
         for (int i = 0; i < 16; ++i) t[e + i] = static_cast<std::uint8_t>(0xA0 + i);
         const std::vector<std::uint8_t> where = Le(1u << 20, 8), length = Le(1u << 20, 4), required = Le(1, 4);
         std::copy(where.begin(), where.end(), t.begin() + static_cast<std::ptrdiff_t>(e + 16));
         std::copy(length.begin(), length.end(), t.begin() + static_cast<std::ptrdiff_t>(e + 24));
         std::copy(required.begin(), required.end(), t.begin() + static_cast<std::ptrdiff_t>(e + 28));
         const std::vector<std::uint8_t> n = Le(count + 1, 4);
         std::copy(n.begin(), n.end(), t.begin() + 8);
       });
       return path;
     },
     {"VHDX: '", "': its region table marks region {A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF} as required"}},
    {"VhdxBlockPastTheEnd",
     {"qemu-img", "qemu-io"},
     [](const std::string& dir) {
       const std::string path = VhdxWithData(dir);
       // The BAT's place from the region table (its GUID 2DC27766-F623-4200-9D64-115E9BFD4A08).
       const std::vector<std::uint8_t> t = ReadBytes(path, 192 * 1024, 64 * 1024);
       const std::vector<std::uint8_t> bat = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                              0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
       for (std::size_t e = 16; e + 32 <= t.size() && e < 16 + 32 * LoadLe(t, 8, 4); e += 32)
         if (std::equal(bat.begin(), bat.end(), t.begin() + static_cast<std::ptrdiff_t>(e)))
           // Block 0 fully present (state 6) at 4,096 MiB.
           Poke(path, LoadLe(t, e + 16, 8), Le((std::uint64_t{4096} << 20) | 6, 8));
       return path;
     },
     {"VHDX: '", "': block 0 of its BAT lies at byte 4294967296, past the end of the file ("}},
    {"Qcow2IncompatibleFeatureBit63",
     {"qemu-img"},
     [](const std::string& dir) {
       if (!RunIn(dir, "qemu-img create -q -f qcow2 -o compat=1.1 disk.qcow2 16M")) return std::string();
       Poke(dir + "/disk.qcow2", 72, Be(std::uint64_t{1} << 63, 8));
       return dir + "/disk.qcow2";
     },
     {"qcow2: unknown incompatible features 0x8000000000000000"}},
    {"Qcow2L2TablePastTheEnd",
     {"qemu-img", "qemu-io"},
     [](const std::string& dir) {
       const std::string path = Qcow2WithData(dir);
       const std::uint64_t l1At = LoadBe(ReadBytes(path, 40, 8), 0, 8);
       // L1 entry 0, the COPIED flag kept, pointed at 1 GiB.
       Poke(path, l1At, Be((std::uint64_t{1} << 63) | (std::uint64_t{1} << 30), 8));
       return path;
     },
     {"qcow2: '", "': L2 table of L1 entry 0 lies at byte 1073741824, past the end of the file ("}},
    {"VhdBlockPastTheEnd",
     {"qemu-img", "qemu-io"},
     [](const std::string& dir) {
       if (!RunIn(dir, "qemu-img create -q -f vpc -o subformat=dynamic disk.vhd 16M && "
                     "qemu-io -f vpc -c 'write -P 0x5a 0 1M' disk.vhd >/dev/null"))
         return std::string();
       const std::string path = dir + "/disk.vhd";
       // The footer's copy at 0 points to the dynamic header, which points to the block table.
       const std::uint64_t headerAt = LoadBe(ReadBytes(path, 16, 8), 0, 8);
       const std::uint64_t batAt = LoadBe(ReadBytes(path, headerAt + 16, 8), 0, 8);
       Poke(path, batAt, Be(0x00800000, 4));  // sector 2^23: byte 4 GiB
       return path;
     },
     {"VHD: block 0 of the block table lies at byte 4294967296, past the end of the file ("}},
    {"E01DamagedSection",
     {"ewfacquire"},
     [](const std::string& dir) {
       if (!AcquireRandomDisk(dir)) return std::string();
       // The media type, first byte of the data section that opens the
       // third segment, made to differ from the first segment's.
       Poke(dir + "/disk.E03", 13 + 76, {0x7F});
       return dir + "/disk.E01";
     },
     {"E01: segment file '", "/disk.E03' fails at its 'data' section: ",
      "unable to open handle using a file IO pool"}},
};

void PrintTo(const RefusalRow& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(Refused, WithTheFaultNamed) {
  for (const char* tool : GetParam().tools)
    if (!HaveTool(tool)) GTEST_SKIP() << "missing tool: " << tool;
  const std::string path = GetParam().make(NewFolder(GetParam().name));
  if (HasFailure()) return;
  OpenedImage opened;
  std::string error;
  EXPECT_FALSE(OpenImageFile(path, &opened, &error));
  for (const std::string& part : GetParam().says) EXPECT_NE(error.find(part), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Containers, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the sector size ------------------------------------------------------------

struct SectorSizeRow {
  const char* name;
  const char* container;  // "vhdx" (qemu-img, recording 512) or "e01-4096" (ewfacquire -P 4096)
  bool given;             // --sector-size stood before the image
  std::uint32_t asked;    // the size given, or the default when none is
  std::uint32_t want;
  const char* note;       // in the one note, or null for no note
};

const SectorSizeRow kSectorSizes[] = {
    {"VhdxOf4KnDiskFoundByItsGpt", "vhdx", false, 512, 4096,
     "is read with 4096-byte sectors: its GPT header stands at byte 4096; the VHDX records 512"},
    {"VhdxOf4KnDiskGiven4096", "vhdx", true, 4096, 4096, nullptr},
    {"VhdxGiven512", "vhdx", true, 512, 512, nullptr},
    {"E01Of4096NotGiven", "e01-4096", false, 512, 4096, nullptr},
    {"E01Of4096Given512", "e01-4096", true, 512, 512, nullptr},
};

void PrintTo(const SectorSizeRow& r, std::ostream* os) { *os << r.name; }

class SectorSize : public ::testing::TestWithParam<SectorSizeRow> {};

// The raw 4Kn GPT disk's container, made once per container kind.
std::string ContainerOf4KnDisk(const std::string& kind, std::string* skip) {
  static std::map<std::string, std::string> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  imagefix::Image raw;
  if (!imagefix::Build("Gpt5Sectors4096-ev", imagefix::Gpt5Sectors4096(), &raw, skip)) return "";
  const std::string dir = NewFolder(kind);
  std::string path;
  if (kind == "vhdx" && RunIn(dir, "qemu-img convert -O vhdx '" + raw.path + "' disk.vhdx")) path = dir + "/disk.vhdx";
  if (kind == "e01-4096" && RunIn(dir, "ewfacquire -u -q -t disk -P 4096 -S 64MiB '" + raw.path + "' >/dev/null"))
    path = dir + "/disk.E01";
  made[kind] = path;
  return path;
}

TEST_P(SectorSize, GivenWinsElseTheTableOverrulesTheRecord) {
  TOOLS_OR_SKIP("qemu-img", "ewfacquire", "sfdisk");
  const SectorSizeRow& row = GetParam();
  std::string skip;
  const std::string path = ContainerOf4KnDisk(row.container, &skip);
  if (path.empty()) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    FAIL() << "the container was not made";
  }
  std::string error;
  auto p = ImagePlatform::Open({{path, row.asked, !row.given}}, &error, DriveTableReader());
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(p->Disks()[0].sectorSize, row.want);
  if (row.note == nullptr) {
    EXPECT_TRUE(p->Notes().empty()) << p->Notes()[0];
  } else {
    ASSERT_EQ(p->Notes().size(), 1u);
    EXPECT_NE(p->Notes()[0].find(row.note), std::string::npos) << p->Notes()[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, SectorSize, ::testing::ValuesIn(kSectorSizes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
