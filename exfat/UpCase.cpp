#include "exfat/UpCase.h"

#include "format/LittleEndian.h"
#include "exfat/Chain.h"
#include "exfat/VolumeAccess.h"

namespace exfat {
namespace {

// The default table as runs of units whose upper case lies delta away:
// count units from first, each step units apart (1, or 2 where capital and
// small letters alternate). Every unit outside the runs is its own upper
// case.
//
// Derived from the simple upper-case mapping of the BMP (towupper in the
// C.UTF-8 locale of glibc 2.36), narrowed to what the format's table keeps:
// - no mapping that Unicode added after version 5.0 (U+023F..0240, the IPA
//   letters U+0250..029E given capitals later, U+0371..0377, U+03D7, U+03F3,
//   U+0515..052F, Georgian U+10D0..10FF, Cherokee U+13F8..13FD and
//   U+AB70..ABBF, U+1D79, U+1D8E, U+1EFB..1EFF, U+2C5F, U+2C73,
//   U+2CEC..2CF3, U+2D27..2D2D, U+A640..A7FF, U+AB53);
// - no mapping whose upper case lowers to another unit (micro sign, dotless
//   i, long s, the title-case digraphs, the Greek symbol forms, U+0345,
//   U+1C80..1C88, U+1E9B, U+1FBE), final sigma excepted;
// - U+023A and U+023E go to their small letters U+2C65 and U+2C66, which
//   stay as they are, and U+1FCC and U+1FFC to U+1FC3 and U+1FF3, which
//   stay as they are.
// The table of mkfs.exfat (checksum kDefaultUpCaseChecksum) equals it unit
// for unit (tests/exfat/UpCaseTest.cpp).
struct CaseRun {
  std::uint16_t first;
  std::uint16_t count;
  std::int32_t delta;
  std::uint8_t step;
};

constexpr CaseRun kDefaultRuns[] = {
    {0x0061, 26, -32, 1}, {0x00E0, 23, -32, 1}, {0x00F8, 7, -32, 1}, {0x00FF, 1, 121, 1}, {0x0101, 24, -1, 2},
    {0x0133, 3, -1, 2}, {0x013A, 8, -1, 2}, {0x014B, 23, -1, 2}, {0x017A, 3, -1, 2}, {0x0180, 1, 195, 1},
    {0x0183, 2, -1, 2}, {0x0188, 1, -1, 1}, {0x018C, 1, -1, 1}, {0x0192, 1, -1, 1}, {0x0195, 1, 97, 1},
    {0x0199, 1, -1, 1}, {0x019A, 1, 163, 1}, {0x019E, 1, 130, 1}, {0x01A1, 3, -1, 2}, {0x01A8, 1, -1, 1},
    {0x01AD, 1, -1, 1}, {0x01B0, 1, -1, 1}, {0x01B4, 2, -1, 2}, {0x01B9, 1, -1, 1}, {0x01BD, 1, -1, 1},
    {0x01BF, 1, 56, 1}, {0x01C6, 1, -2, 1}, {0x01C9, 1, -2, 1}, {0x01CC, 1, -2, 1}, {0x01CE, 8, -1, 2},
    {0x01DD, 1, -79, 1}, {0x01DF, 9, -1, 2}, {0x01F3, 1, -2, 1}, {0x01F5, 1, -1, 1}, {0x01F9, 20, -1, 2},
    {0x0223, 9, -1, 2}, {0x023A, 1, 10795, 1}, {0x023C, 1, -1, 1}, {0x023E, 1, 10792, 1}, {0x0242, 1, -1, 1},
    {0x0247, 5, -1, 2}, {0x0253, 1, -210, 1}, {0x0254, 1, -206, 1}, {0x0256, 2, -205, 1},
    {0x0259, 1, -202, 1}, {0x025B, 1, -203, 1}, {0x0260, 1, -205, 1}, {0x0263, 1, -207, 1},
    {0x0268, 1, -209, 1}, {0x0269, 1, -211, 1}, {0x026B, 1, 10743, 1}, {0x026F, 1, -211, 1},
    {0x0272, 1, -213, 1}, {0x0275, 1, -214, 1}, {0x027D, 1, 10727, 1}, {0x0280, 1, -218, 1},
    {0x0283, 1, -218, 1}, {0x0288, 1, -218, 1}, {0x0289, 1, -69, 1}, {0x028A, 2, -217, 1},
    {0x028C, 1, -71, 1}, {0x0292, 1, -219, 1}, {0x037B, 3, 130, 1}, {0x03AC, 1, -38, 1}, {0x03AD, 3, -37, 1},
    {0x03B1, 17, -32, 1}, {0x03C2, 1, -31, 1}, {0x03C3, 9, -32, 1}, {0x03CC, 1, -64, 1}, {0x03CD, 2, -63, 1},
    {0x03D9, 12, -1, 2}, {0x03F2, 1, 7, 1}, {0x03F8, 1, -1, 1}, {0x03FB, 1, -1, 1}, {0x0430, 32, -32, 1},
    {0x0450, 16, -80, 1}, {0x0461, 17, -1, 2}, {0x048B, 27, -1, 2}, {0x04C2, 7, -1, 2}, {0x04CF, 1, -15, 1},
    {0x04D1, 34, -1, 2}, {0x0561, 38, -48, 1}, {0x1D7D, 1, 3814, 1}, {0x1E01, 75, -1, 2}, {0x1EA1, 45, -1, 2},
    {0x1F00, 8, 8, 1}, {0x1F10, 6, 8, 1}, {0x1F20, 8, 8, 1}, {0x1F30, 8, 8, 1}, {0x1F40, 6, 8, 1},
    {0x1F51, 4, 8, 2}, {0x1F60, 8, 8, 1}, {0x1F70, 2, 74, 1}, {0x1F72, 4, 86, 1}, {0x1F76, 2, 100, 1},
    {0x1F78, 2, 128, 1}, {0x1F7A, 2, 112, 1}, {0x1F7C, 2, 126, 1}, {0x1F80, 8, 8, 1}, {0x1F90, 8, 8, 1},
    {0x1FA0, 8, 8, 1}, {0x1FB0, 2, 8, 1}, {0x1FB3, 1, 9, 1}, {0x1FCC, 1, -9, 1}, {0x1FD0, 2, 8, 1},
    {0x1FE0, 2, 8, 1}, {0x1FE5, 1, 7, 1}, {0x1FFC, 1, -9, 1}, {0x214E, 1, -28, 1}, {0x2170, 16, -16, 1},
    {0x2184, 1, -1, 1}, {0x24D0, 26, -26, 1}, {0x2C30, 47, -48, 1}, {0x2C61, 1, -1, 1}, {0x2C68, 3, -1, 2},
    {0x2C76, 1, -1, 1}, {0x2C81, 50, -1, 2}, {0x2D00, 38, -7264, 1}, {0xFF41, 26, -32, 1},
};

}  // namespace

const std::vector<char16_t>& DefaultUpCase() {
  static const std::vector<char16_t> table = [] {
    std::vector<char16_t> t(kUpCaseUnits);
    for (std::uint32_t u = 0; u < kUpCaseUnits; ++u) t[u] = static_cast<char16_t>(u);  // bound: 65,536 units
    for (const CaseRun& r : kDefaultRuns)                                                // bound: the runs
      for (std::uint32_t i = 0; i < r.count; ++i) {                                     // bound: the run's units
        const std::uint32_t unit = r.first + i * std::uint32_t{r.step};
        t[unit] = static_cast<char16_t>(static_cast<std::int32_t>(unit) + r.delta);
      }
    return t;
  }();
  return table;
}

std::uint32_t TableChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  // Rotates the sum right by one bit, then adds the byte, so order counts: 01 02 gives 1, then
  // 0x80000002.
  for (std::uint8_t b : bytes) sum = ((sum & 1) != 0 ? 0x80000000u : 0) + (sum >> 1) + b;
  return sum;
}

std::vector<char16_t> DecodeUpCase(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return {};
  std::vector<char16_t> table(kUpCaseUnits);
  for (std::uint32_t u = 0; u < kUpCaseUnits; ++u) table[u] = static_cast<char16_t>(u);
  const std::size_t units = bytes.size() / 2;
  std::uint32_t at = 0;  // the unit whose upper case comes next
  // Bound: the stored units, each used once.
  for (std::size_t i = 0; i < units; ++i) {
    const std::uint16_t unit = le::U16(bytes, 2 * i);
    // FFFF 0061 0041 skips 97 units and maps unit 0x61 to 0x41. A 0xFFFF with nothing after it is
    // an ordinary mapping.
    if (unit == 0xFFFF && i + 1 < units) {
      at += le::U16(bytes, 2 * (i + 1));  // a run of units mapped to themselves
      ++i;
      // Exactly kUpCaseUnits is allowed: a run may end the table, but no mapping may follow it.
      if (at > kUpCaseUnits) return {};
      continue;
    }
    if (at >= kUpCaseUnits) return {};
    table[at++] = static_cast<char16_t>(unit);
  }
  return table;
}

bool LoadUpCase(ExfatVolume* volume, std::uint32_t expectedChecksum, std::string* why) {
  auto fallBack = [&](const std::string& text) {
    volume->UpCase = DefaultUpCase();
    if (why != nullptr) *why = text;
    return false;
  };
  const Stream& s = volume->UpCaseStream;
  if (s.DataLength == 0 || s.DataLength > kMaxUpCaseBytes)
    return fallBack("has a length of " + std::to_string(s.DataLength) + " bytes, which makes no sense");
  ChainMap map = MapClusters(volume, s.FirstCluster, s.NoFatChain, ClustersFor(volume, s.DataLength));
  std::string unfollowed;
  if (map.end == ChainEnd::kUnreadable) {
    // The format's tools write the table in consecutive clusters; taken so,
    // it is the volume's table only if its checksum says so below.
    unfollowed = ChainEndText(map) + " after " + ClustersText(volume, map.clusters);
    map = MapClusters(volume, s.FirstCluster, true, ClustersFor(volume, s.DataLength));
  }
  if (map.end != ChainEnd::kWhole)
    return fallBack("cannot be followed (" + ChainEndText(map) + " after " + ClustersText(volume, map.clusters) + ")");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(map.clusters << volume->ClusterShift));
  std::uint64_t at = 0;
  for (const Run& run : map.runs) {  // bound: the runs of at most 128 KiB
    const std::uint64_t runBytes = std::uint64_t{run.count} << volume->ClusterShift;
    const std::uint64_t from = ClusterOffset(volume, run.first);
    AroundResult read;
    ReadAroundBytes(volume, from, bytes.data() + at, runBytes, &read);
    // A sector past the table's length, in its last cluster, is not needed.
    for (const UnreadableRange& r : read.bad)  // bound: the run's ranges
      if (at + (r.offset - from) < s.DataLength) return fallBack("cannot be read (" + DescribeUnreadable(read) + ")");
    at += runBytes;
  }
  bytes.resize(static_cast<std::size_t>(s.DataLength));
  if (TableChecksum(bytes) != expectedChecksum)
    return fallBack(unfollowed.empty() ? "fails its checksum" : "cannot be followed (" + unfollowed + ")");
  volume->UpCase = DecodeUpCase(bytes);
  if (volume->UpCase.empty()) return fallBack("runs past 65536 units");
  return true;
}

}  // namespace exfat
