/*
 * Loads the volume's up-case table: maps its clusters, reads them run by run, checks the sum over
 * the exact stored bytes and expands them to one upper case per unit. The table is stored in the
 * volume only once the checksum matches, and a table that does not decode leaves UpCase empty.
 */
#include "exfat/UpCase.h"

#include "format/LittleEndian.h"
#include "exfat/Chain.h"
#include "exfat/VolumeAccess.h"

namespace exfat {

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

bool LoadUpCase(ExfatVolume* volume, std::uint32_t expectedChecksum) {
  const Stream& s = volume->UpCaseStream;
  if (s.DataLength == 0 || s.DataLength > kMaxUpCaseBytes) return false;
  ChainMap map = MapClusters(volume, s.FirstCluster, s.NoFatChain, ClustersFor(volume, s.DataLength));
  if (map.end != ChainEnd::kWhole) return false;
  // Sized in whole clusters because ReadBytes takes only whole sectors; the tail past DataLength
  // is cut off before the checksum.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(map.clusters << volume->ClusterShift));
  std::uint64_t at = 0;
  for (const Run& run : map.runs) {  // bound: the runs of at most 128 KiB
    const std::uint64_t runBytes = std::uint64_t{run.count} << volume->ClusterShift;
    if (!ReadBytes(volume, ClusterOffset(volume, run.first), bytes.data() + at, runBytes)) return false;
    at += runBytes;
  }
  bytes.resize(static_cast<std::size_t>(s.DataLength));
  if (TableChecksum(bytes) != expectedChecksum) return false;
  volume->UpCase = DecodeUpCase(bytes);
  return !volume->UpCase.empty();
}

}  // namespace exfat
