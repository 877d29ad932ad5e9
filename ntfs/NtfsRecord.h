// One record of the NTFS master file table, decoded from its bytes (after
// the update sequence fixups): what a deleted file leaves behind in it, and
// the label that the $Volume record keeps.
//
// A record no longer in use keeps its attributes as they were: the file name
// with the reference of its parent directory, the standard information, and
// the unnamed data attribute, either the data itself (resident) or the runs
// of clusters that held it. Every field is read through bounds-checked loads;
// a damaged record gives what can be read of it, never more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ntfs {

// Clusters lcn .. lcn + length - 1 hold the file's clusters vcn .. vcn +
// length - 1; an lcn of -1 is a hole (reads as zeros, takes no cluster).
struct DataRun {
  std::int64_t vcn = 0;
  std::int64_t lcn = -1;
  std::uint64_t length = 0;
};

struct Record {
  bool inUse = false;
  bool directory = false;
  bool base = true;            // not an extension record of another file
  std::uint16_t sequence = 0;

  bool haveName = false;       // a $FILE_NAME (the long one where there are several)
  std::u16string name;
  std::uint64_t parent = 0;    // reference: record in the low 48 bits, sequence in the high 16
  std::uint32_t fileAttributes = 0;  // the standard information's, else the file name's
  std::int64_t writeTime = 0;  // NTFS time of the last data change; 0 when none

  bool haveData = false;       // an unnamed $DATA attribute
  bool resident = false;
  std::vector<std::uint8_t> residentBytes;
  std::vector<DataRun> runs;   // non-resident: its runs, in order
  bool runsOk = true;          // the mapping pairs decoded to their end mark
  std::uint64_t dataSize = 0;
  std::uint64_t initializedSize = 0;  // bytes after it read as zeros
  std::uint64_t allocatedSize = 0;    // non-resident: the clusters its runs span, in bytes
  std::uint8_t compressionUnit = 0;   // non-resident: log2 of the clusters of a compression block
  bool compressed = false;
  bool encrypted = false;

  bool haveVolumeName = false;  // a $VOLUME_NAME (the $Volume record's): the label
  std::u16string volumeName;
};

// Undoes the update sequence of a record as read from the volume: the last
// two bytes of each 512-byte block hold the sequence number, and the array
// at the offset of the header's field keeps the bytes that belong there.
// False, the bytes as they were, when the array does not lie inside the
// record, covers more blocks than the record has, or a block does not end in
// the number (a record torn by an interrupted write).
bool ApplyFixups(std::span<std::uint8_t> record);

// Decodes a record of at most a few KiB (the volume's record size). False
// when it is no file record ("FILE" signature, an attribute offset inside
// the record).
bool ParseRecord(std::span<const std::uint8_t> bytes, Record* out);

// The runs of a mapping-pairs array (lengths and signed lcn deltas, each
// preceded by a byte that tells their widths), from lowestVcn on. ok is false
// when the array runs past its bytes, a width exceeds 8 bytes, or a length or
// lcn leaves the 63-bit range.
std::vector<DataRun> DecodeMappingPairs(std::span<const std::uint8_t> pairs, std::int64_t lowestVcn, bool* ok);

// The record number and the sequence number of a reference.
inline std::uint64_t RecordOf(std::uint64_t reference) { return reference & 0x0000FFFFFFFFFFFFull; }
inline std::uint16_t SequenceOf(std::uint64_t reference) { return static_cast<std::uint16_t>(reference >> 48); }

}  // namespace ntfs
