// MBR and EBR partition tables: the scan of one disk into its PartInfo list
// (a disk whose MBR is protective goes to the GPT reader, disk/Gpt.h).
#pragma once

#include <cstdint>
#include <span>

#include "disk/DriveTable.h"

// The EBR walk reads at most this many EBRs; it also stops at an EBR sector
// it has already read. No real disk comes near it: partitioning tools keep a
// few dozen logical partitions, and Linux itself reads no more than 100 EBRs.
// Ten times that still shows every partition of a table made by hand, and a
// hostile chain costs at most 1,024 EBRs and 3,072 boot sectors.
inline constexpr std::uint32_t kMaxExtendedBootRecords = 1024;

// 1 when bytes 510 and 511 of sector hold 0x55 and 0xAA, else 0 (also for a
// view shorter than 512 bytes).
std::int32_t HasBootSignature(std::span<const std::uint8_t> sector);

// True when one of the four MBR entries has type 0xEE: the disk is GPT
// (a protective MBR, or a hybrid one beside the GPT).
bool HasGptEntry(std::span<const std::uint8_t> sector);

// True when every one of the four boot indicators of sector holds 0 or 0x80,
// as a DOS partition table's do; false for boot code that merely ends in
// 0xAA55 (a file system's own first sector with no table in it), whose bytes
// at 446, 462, 478 and 494 are code. The kernel's test for an MBR; an EBR's
// indicators are not tested, as the kernel does not test them.
bool HasTableBootIndicators(std::span<const std::uint8_t> sector);

// Turns the four entries of one MBR or EBR sector (only its first 512 bytes
// are examined) into new PartInfo records, reading each data partition's boot
// sector for its serial number and drive letter. base is added to the first
// sector of every data entry. A data entry that starts at or past the disk's
// end (when the device tells its size) is no partition: it gets no record and
// its boot sector is not read; one that only runs past the end is kept as
// stored. Returns the first new record, or null when the table holds no data
// partition; stores through link the first-sector field of the table's
// extended entry as stored (the last one when there are several; 0 when
// none), and through last the last new record (null when none).
PartInfo* ParsePartitionTable(DiskInfo* disk, std::span<const std::uint8_t> sector, std::uint32_t base,
                              std::uint32_t* link, PartInfo** last);

// Reads the MBR and the EBR chain of a freshly opened disk (positioned at byte
// 0, SectorSize not yet probed) and stores the head of its new partition list
// through head (null when none). An MBR with an 0xEE entry is followed by the
// GPT (ScanGpt) and, only when no GPT header holds, read as any other MBR. An
// MBR whose boot indicators are not a table's (HasTableBootIndicators) is boot
// code and gives no partitions. A sector 0 that cannot be read leaves the
// GPT to be tried (1 when it holds). The EBR chain is followed whenever the MBR has
// an extended entry, also when that is its only entry; ExtendedBase is set
// then. Returns 1 when the tables were read to their end, 0 when a read
// failed, sector 0 held no table (no signature, or boot code), an EBR lacked
// its signature, or the EBR chain looped or ran past kMaxExtendedBootRecords;
// the records built before that stay in the list.
std::int32_t ScanPartitions(DiskInfo* disk, PartInfo** head);
