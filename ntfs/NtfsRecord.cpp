/*
 * Turns one raw file record into a Record in two separate calls, which share nothing but the
 * record's bytes. ApplyFixups comes first and writes into the buffer, because ParseRecord takes
 * the bytes as they stand and would otherwise read sequence numbers where data belongs.
 * ParseRecord then walks the attribute list once, filling the Record as it goes, and hands the
 * mapping pairs of a non-resident data attribute to DecodeMappingPairs. Multi-byte fields go
 * through Le, so one that does not fit reads as 0 and the range checks after it must cope with
 * that value.
 */
#include "ntfs/NtfsRecord.h"

#include <limits>

#include "format/LittleEndian.h"

namespace ntfs {
namespace {

using le::Bytes;
using le::Fits;

// A little-endian value of width bytes (1 to 8), 0 when it does not lie
// inside b.
std::uint64_t Le(Bytes b, std::size_t offset, std::size_t width) {
  if (!Fits(b, offset, width)) return 0;
  std::uint64_t v = 0;
  // Runs from the highest byte down, so the bytes 34 12 give 0x1234.
  for (std::size_t i = width; i-- > 0;) v = (v << 8) | b[offset + i];
  return v;
}

// Record header.
constexpr std::size_t kUsaOffset = 0x04;
constexpr std::size_t kUsaCount = 0x06;
constexpr std::size_t kAttrsOffset = 0x14;
constexpr std::size_t kFlags = 0x16;
constexpr std::size_t kBytesInUse = 0x18;
constexpr std::size_t kSequence = 0x10;
constexpr std::size_t kBaseReference = 0x20;
constexpr std::uint16_t kInUse = 0x0001;
constexpr std::uint16_t kIsDirectory = 0x0002;

// Attribute header.
constexpr std::uint32_t kEndMark = 0xFFFFFFFF;
constexpr std::uint32_t kStandardInformation = 0x10;
constexpr std::uint32_t kFileName = 0x30;
constexpr std::uint32_t kVolumeName = 0x60;
constexpr std::uint32_t kData = 0x80;
constexpr std::size_t kAttrLength = 4;
constexpr std::size_t kNonResident = 8;
constexpr std::size_t kNameLength = 9;
constexpr std::size_t kAttrFlags = 12;
constexpr std::uint16_t kCompressedMask = 0x00FF;
constexpr std::uint16_t kEncrypted = 0x4000;
constexpr std::size_t kValueLength = 16;  // resident
constexpr std::size_t kValueOffset = 20;
constexpr std::size_t kLowestVcn = 16;    // non-resident
constexpr std::size_t kMappingPairsOffset = 32;
constexpr std::size_t kCompressionUnit = 34;
constexpr std::size_t kAllocatedSize = 40;
constexpr std::size_t kDataSize = 48;
constexpr std::size_t kInitializedSize = 56;
// Every attribute view is at least this long, which is what lets ParseRecord index kNonResident
// and kNameLength directly. Fields of the longer non-resident header still need their own check.
constexpr std::size_t kMinAttribute = 24;

// $STANDARD_INFORMATION and $FILE_NAME values.
constexpr std::size_t kSiLastDataChange = 0x08;
constexpr std::size_t kSiFileAttributes = 0x20;
constexpr std::size_t kFnParent = 0x00;
constexpr std::size_t kFnFileAttributes = 0x38;
constexpr std::size_t kFnNameLength = 0x40;
constexpr std::size_t kFnNamespace = 0x41;
constexpr std::size_t kFnName = 0x42;
constexpr std::uint8_t kDosNamespace = 2;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The update sequence protects blocks of this many bytes, whatever the
// volume's sector size.
constexpr std::size_t kFixupBlock = 512;

}  // namespace

bool ApplyFixups(std::span<std::uint8_t> record) {
  const std::size_t at = static_cast<std::size_t>(Le(record, kUsaOffset, 2));
  const std::size_t count = static_cast<std::size_t>(Le(record, kUsaCount, 2));  // the number, then one per block
  // A count below 2 covers no block. A 1,024-byte record has two blocks, so its count may be 3 at
  // most.
  if (count < 2 || (count - 1) > record.size() / kFixupBlock || !Fits(record, at, 2 * count)) return false;
  const std::uint64_t number = Le(record, at, 2);
  // Bound: count - 1 blocks, each inside the record (checked above).
  for (std::size_t block = 1; block < count; ++block)
    if (Le(record, block * kFixupBlock - 2, 2) != number) return false;
  // Writing starts only after every block has matched; a single combined loop could fail halfway
  // and leave the record partly changed.
  for (std::size_t block = 1; block < count; ++block) {
    record[block * kFixupBlock - 2] = record[at + 2 * block];
    record[block * kFixupBlock - 1] = record[at + 2 * block + 1];
  }
  return true;
}

// Walks the pairs with a running vcn and lcn. lowestVcn must not be negative, or kMax - vcn below
// would overflow; ParseRecord checks this before calling. On failure the runs decoded so far are
// still returned, so the caller has to look at ok.
std::vector<DataRun> DecodeMappingPairs(std::span<const std::uint8_t> pairs, std::int64_t lowestVcn, bool* ok) {
  std::vector<DataRun> runs;
  *ok = false;
  std::size_t at = 0;
  std::int64_t vcn = lowestVcn;
  std::int64_t lcn = 0;
  // Bound: every pair takes at least one byte of the array.
  while (at < pairs.size()) {
    const std::uint8_t head = pairs[at++];
    if (head == 0) {
      *ok = true;
      return runs;
    }
    // The low half of the head is the width of the length, the high half that of the delta: 0x21
    // means one length byte, then two delta bytes.
    const std::size_t lengthBytes = head & 0x0F;
    const std::size_t offsetBytes = head >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || pairs.size() - at < lengthBytes + offsetBytes)
      return runs;
    const std::uint64_t length = Le(pairs, at, lengthBytes);
    at += lengthBytes;
    if (length == 0 || length > static_cast<std::uint64_t>(kMax - vcn)) return runs;
    DataRun run;
    run.vcn = vcn;
    run.length = length;
    if (offsetBytes == 0) {
      // A hole leaves lcn alone, so the next delta counts from the last run that has clusters.
      run.lcn = -1;  // a hole
    } else {
      std::uint64_t raw = Le(pairs, at, offsetBytes);
      at += offsetBytes;
      // Extends the sign of a short delta: the single byte F0 has its top bit set and becomes -16.
      // Eight bytes already fill the value, and shifting by 64 would be undefined.
      if (offsetBytes < 8 && (raw >> (8 * offsetBytes - 1)) != 0) raw |= ~std::uint64_t{0} << (8 * offsetBytes);
      const std::int64_t delta = static_cast<std::int64_t>(raw);
      // lcn is never negative here, so adding a negative delta cannot overflow; only the positive
      // side needs checking before the sum.
      if ((delta > 0 && lcn > kMax - delta) || (delta < 0 && lcn + delta < 0)) return runs;
      lcn += delta;
      if (static_cast<std::uint64_t>(lcn) > static_cast<std::uint64_t>(kMax) - length) return runs;
      run.lcn = lcn;
    }
    runs.push_back(run);
    vcn += static_cast<std::int64_t>(length);
  }
  // The bytes ended without a zero head, so ok stays false even if every pair was well formed.
  return runs;
}

bool ParseRecord(std::span<const std::uint8_t> bytes, Record* out) {
  *out = Record{};
  if (bytes.size() < 0x30 || bytes[0] != 'F' || bytes[1] != 'I' || bytes[2] != 'L' || bytes[3] != 'E') return false;
  const std::uint16_t flags = static_cast<std::uint16_t>(Le(bytes, kFlags, 2));
  out->inUse = (flags & kInUse) != 0;
  out->directory = (flags & kIsDirectory) != 0;
  out->sequence = static_cast<std::uint16_t>(Le(bytes, kSequence, 2));
  out->base = Le(bytes, kBaseReference, 8) == 0;
  std::size_t used = static_cast<std::size_t>(Le(bytes, kBytesInUse, 4));
  // A used size of zero or beyond the view is replaced by the whole view, so the walk can still
  // find attributes.
  if (used > bytes.size() || used == 0) used = bytes.size();
  std::size_t at = static_cast<std::size_t>(Le(bytes, kAttrsOffset, 2));
  // The header fields read above remain in out although the result is false.
  if (at >= used) return false;

  bool siAttributes = false;
  std::uint8_t nameSpace = 0;
  // Bound: every attribute takes at least kMinAttribute bytes of the record.
  while (Fits(bytes.first(used), at, kMinAttribute)) {
    const std::uint32_t type = static_cast<std::uint32_t>(Le(bytes, at, 4));
    if (type == kEndMark) break;
    const std::size_t length = static_cast<std::size_t>(Le(bytes, at + kAttrLength, 4));
    // A bad length hides where the next attribute starts, so the walk ends here; what was gathered
    // stands and the result is still true.
    if (length < kMinAttribute || length > used - at) break;
    const Bytes attr = bytes.subspan(at, length);
    // Moves on before the attribute is handled, so each continue below goes to the next one
    // instead of looping on this one.
    at += length;
    const bool nonResident = attr[kNonResident] != 0;
    const bool named = attr[kNameLength] != 0;
    Bytes value;
    if (!nonResident) {
      const std::size_t valueLength = static_cast<std::size_t>(Le(attr, kValueLength, 4));
      const std::size_t valueOffset = static_cast<std::size_t>(Le(attr, kValueOffset, 2));
      // Comparing with what remains after the offset avoids a sum. A value that does not fit stays
      // empty.
      if (valueOffset <= attr.size() && valueLength <= attr.size() - valueOffset)
        value = attr.subspan(valueOffset, valueLength);
    }
    if (type == kStandardInformation && !nonResident && Fits(value, kSiFileAttributes, 4)) {
      out->writeTime = static_cast<std::int64_t>(Le(value, kSiLastDataChange, 8));
      out->fileAttributes = static_cast<std::uint32_t>(Le(value, kSiFileAttributes, 4));
      // Keeps a later file name from replacing these attributes; an earlier one has just been
      // overwritten, so the order of the two does not matter.
      siAttributes = true;
    } else if (type == kFileName && !nonResident && Fits(value, kFnName, 0)) {
      const std::size_t units = value[kFnNameLength];
      const std::uint8_t ns = value[kFnNamespace];
      if (!Fits(value, kFnName, 2 * units) || units == 0) continue;
      // The long name wins over a DOS alias; the first of each kind stands.
      if (out->haveName && !(nameSpace == kDosNamespace && ns != kDosNamespace)) continue;
      out->haveName = true;
      nameSpace = ns;
      out->parent = Le(value, kFnParent, 8);
      out->name.clear();
      for (std::size_t u = 0; u < units; ++u) out->name.push_back(static_cast<char16_t>(Le(value, kFnName + 2 * u, 2)));
      if (!siAttributes) out->fileAttributes = static_cast<std::uint32_t>(Le(value, kFnFileAttributes, 4));
    } else if (type == kVolumeName && !nonResident && !out->haveVolumeName) {
      out->haveVolumeName = true;
      // Bound: the value's units, inside the attribute (checked where value was cut).
      for (std::size_t u = 0; u + 1 < value.size(); u += 2)
        out->volumeName.push_back(static_cast<char16_t>(Le(value, u, 2)));
    } else if (type == kData && !named && !out->haveData) {
      // Set before the contents are looked at, so later unnamed data attributes are ignored even
      // when this one's runs do not decode.
      out->haveData = true;
      const std::uint16_t attrFlags = static_cast<std::uint16_t>(Le(attr, kAttrFlags, 2));
      out->compressed = (attrFlags & kCompressedMask) != 0;
      out->encrypted = (attrFlags & kEncrypted) != 0;
      if (!nonResident) {
        out->resident = true;
        out->residentBytes.assign(value.begin(), value.end());
        out->dataSize = value.size();
        out->initializedSize = value.size();
        continue;
      }
      out->dataSize = Le(attr, kDataSize, 8);
      out->allocatedSize = Le(attr, kAllocatedSize, 8);
      // Indexed directly, and offset 34 lies beyond the 24 bytes guaranteed.
      out->compressionUnit = attr.size() > kCompressionUnit ? attr[kCompressionUnit] : 0;
      out->initializedSize = Le(attr, kInitializedSize, 8);
      if (out->initializedSize > out->dataSize) out->initializedSize = out->dataSize;
      const std::int64_t lowest = static_cast<std::int64_t>(Le(attr, kLowestVcn, 8));
      const std::size_t pairsAt = static_cast<std::size_t>(Le(attr, kMappingPairsOffset, 2));
      if (pairsAt >= attr.size() || lowest < 0) {
        out->runsOk = false;
        continue;
      }
      out->runs = DecodeMappingPairs(attr.subspan(pairsAt), lowest, &out->runsOk);
    }
  }
  return true;
}

}  // namespace ntfs
