// Partition tables that attack the start of the program rather than a
// reader: an EBR chain long enough to stall whatever walks it, and a chain
// whose data entries all point past the end of the disk (no partitions, whose
// boot sectors are never read, though the chain is walked). Both are made in
// memory at test time (the long chain is 34 MB); nothing of them is kept in
// the repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

// What the data entries of every EBR name.
enum class DataEntries {
  kInsideTheChain,  // three partitions of type 0x83 at the EBR's next sectors
  kPastTheEnd,      // three partitions of type 0x06 far past the disk's end
};

// The first sector of the extended partition; the EBRs follow it one a sector.
inline constexpr std::uint32_t kChainStart = 2048;
// The active primary partition before the chain: sectors [63, 2048).
inline constexpr std::uint32_t kPrimaryStart = 63;
inline constexpr std::uint32_t kPrimarySectors = kChainStart - kPrimaryStart;

// A disk of 512-byte sectors: an MBR with the active FAT16 primary (type 6)
// and an extended partition (type 0x0F) at kChainStart, whose chain has links
// EBRs in consecutive sectors, each with three data entries and (except the
// last) the link to the next. primary, when given, is written at the primary
// partition's first sector (at most kPrimarySectors sectors of it).
std::vector<std::uint8_t> EbrChainDisk(std::uint32_t links, DataEntries data,
                                       const std::vector<std::uint8_t>& primary = {});

// Writes bytes to a new file at path; false when that fails.
bool WriteDiskFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace hostile
