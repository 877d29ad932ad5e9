// The disk inside a VMDK, read by our own code: a disk of extents, each a
// run of the disk's sectors read from
// - a flat file, from a sector offset in it (several extents may share one);
// - a sparse extent ("KDMV"): its grain directory (held in memory, every
//   grain table checked to lie inside the file when it is opened), grain
//   tables (a few cached) and grains, plain or zlib-compressed with their
//   markers (streamOptimized); a grain never written reads from the parent
//   (zeros without one), a zeroed grain (entry 1 where the header allows
//   it) reads as zeros whatever lies beneath;
// - nothing (ZERO): zeros.
// A sparse file holding its own descriptor is read as the one extent it is,
// whatever file its descriptor names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SectorDevice.h"

namespace containers {

using platform::ByteSource;

// One extent line of a descriptor: RW 131072 FLAT "name" 2048.
struct VmdkExtentLine {
  enum class Kind { kFlat, kSparse, kZero };
  Kind kind = Kind::kFlat;
  std::uint64_t sectors = 0;
  std::string name;              // as the descriptor gives it; empty for ZERO
  std::uint64_t offsetSectors = 0;  // of a flat extent's bytes in its file
};

// The extent lines of a descriptor's text. False with the reason in *why
// for a line whose type is not read here (VMFSSPARSE, VMFSRDM, ...) or that
// cannot be read as an extent, and for a descriptor with no extent.
bool ParseVmdkExtents(const std::string& descriptor, std::vector<VmdkExtentLine>* out, std::string* why);

// A descriptor's "key=value" (quotes dropped), empty when it has none.
std::string VmdkDescriptorValue(const std::string& descriptor, const std::string& key);

// An extent with its file open: fd is owned by the source from the call on
// (closed on failure too); -1 for ZERO. label names the file in messages
// (empty for the file given).
struct VmdkExtentFile {
  VmdkExtentLine line;
  int fd = -1;
  std::uint64_t fileSize = 0;
  std::string label;
};

// The disk of extents, over parent (null: none). For a sparse extent whose
// line gives 0 sectors the header's capacity counts. Null with the reason
// naming the structure and the fault when a header, grain directory or grain
// table cannot be used.
std::shared_ptr<ByteSource> OpenVmdkSource(std::vector<VmdkExtentFile> extents, std::shared_ptr<ByteSource> parent,
                                           std::string* why);

}  // namespace containers
