#include "containers/ImageFormats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "format/BigEndian.h"
#include "format/LittleEndian.h"
#include "platform/BoundedSource.h"
#include "platform/LoadedLibrary.h"
#include "containers/Qcow2Source.h"
#include "containers/VhdSource.h"
#include "containers/VmdkSource.h"


namespace containers {

// The device layer's error codes and byte sources.
using namespace platform;

namespace {

// --- the libraries, loaded when an image needs them ---------------------------
//
// The libyal libraries (and what they bring) are loaded when the first image
// of their format is opened, not at the program's start, which they made
// slower for every run, most of which open raw images only. Each is the
// system's own library, found by its name as the loader finds a linked one.

#define QM_EWF_CALLS(X) X(libewf_error_backtrace_sprint) X(libewf_error_free) X(libewf_glob) X(libewf_glob_free) \
  X(libewf_handle_close) X(libewf_handle_free) X(libewf_handle_get_bytes_per_sector) \
  X(libewf_handle_get_media_size) X(libewf_handle_initialize) X(libewf_handle_open) X(libewf_handle_read_random) \
  X(libewf_handle_segment_files_corrupted) X(libewf_handle_get_number_of_checksum_errors) \
  X(libewf_handle_get_checksum_error)
QM_LOADED_LIBRARY(EwfCalls, Ewf, "libewf.so.2", QM_EWF_CALLS)

#define QM_QCOW_CALLS(X) X(libqcow_error_backtrace_sprint) X(libqcow_error_free) X(libqcow_file_close) \
  X(libqcow_file_free) X(libqcow_file_get_media_size) X(libqcow_file_get_utf8_backing_filename) \
  X(libqcow_file_get_utf8_backing_filename_size) X(libqcow_file_initialize) X(libqcow_file_open) \
  X(libqcow_file_read_buffer_at_offset) X(libqcow_file_set_parent_file)
QM_LOADED_LIBRARY(QcowCalls, Qcow, "libqcow.so.1", QM_QCOW_CALLS)

#define QM_VMDK_CALLS(X) X(libvmdk_error_backtrace_sprint) X(libvmdk_error_free) \
  X(libvmdk_extent_descriptor_free) X(libvmdk_extent_descriptor_get_utf8_filename) \
  X(libvmdk_extent_descriptor_get_utf8_filename_size) X(libvmdk_handle_close) X(libvmdk_handle_free) \
  X(libvmdk_handle_get_content_identifier) X(libvmdk_handle_get_extent_descriptor) \
  X(libvmdk_handle_get_media_size) X(libvmdk_handle_get_number_of_extents) \
  X(libvmdk_handle_get_parent_content_identifier) X(libvmdk_handle_initialize) X(libvmdk_handle_open) \
  X(libvmdk_handle_open_extent_data_files) X(libvmdk_handle_read_buffer_at_offset) \
  X(libvmdk_handle_set_extent_data_files_path) X(libvmdk_handle_set_parent_handle)
QM_LOADED_LIBRARY(VmdkCalls, Vmdk, "libvmdk.so.1", QM_VMDK_CALLS)

#define QM_VHDI_CALLS(X) X(libvhdi_error_backtrace_sprint) X(libvhdi_error_free) X(libvhdi_file_close) \
  X(libvhdi_file_free) X(libvhdi_file_get_bytes_per_sector) X(libvhdi_file_get_disk_type) \
  X(libvhdi_file_get_identifier) X(libvhdi_file_get_media_size) X(libvhdi_file_get_parent_identifier) \
  X(libvhdi_file_get_utf8_parent_filename) X(libvhdi_file_get_utf8_parent_filename_size) \
  X(libvhdi_file_initialize) X(libvhdi_file_open) X(libvhdi_file_read_buffer_at_offset) \
  X(libvhdi_file_set_parent_file)
QM_LOADED_LIBRARY(VhdiCalls, Vhdi, "libvhdi.so.1", QM_VHDI_CALLS)



// --- bytes of the headers ---------------------------------------------------
//
// Loads over a byte view that read 0 past its end (format/LittleEndian.h,
// format/BigEndian.h); qcow and VHD store their fields big-endian.

bool StartsWith(std::span<const std::uint8_t> b, std::size_t at, const char* text, std::size_t n) {
  return at <= b.size() && b.size() - at >= n && std::memcmp(b.data() + at, text, n) == 0;
}

std::string Hex32(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

std::string Hex64(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
  return buf;
}

// CRC-32C (Castagnoli), reflected, as VHDX headers carry it.
std::uint32_t Crc32c(std::span<const std::uint8_t> bytes, std::size_t skipAt, std::size_t skipLen) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < bytes.size(); ++i) {  // bound: the bytes given (a header, a region table)
    const std::uint8_t b = (i >= skipAt && i < skipAt + skipLen) ? 0 : bytes[i];
    crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

constexpr char kEwfSignature[] = "EVF\x09\x0D\x0A\xFF\x00";
constexpr char kLefSignature[] = "LVF\x09\x0D\x0A\xFF\x00";
constexpr char kEwf2Signature[] = "EVF2\x0D\x0A\x81\x00";
constexpr char kQcowMagic[] = "QFI\xFB";
constexpr char kVmdkSparseMagic[] = "KDMV";
constexpr char kVmdkCowdMagic[] = "COWD";
constexpr char kVmdkDescriptor[] = "# Disk DescriptorFile";
constexpr char kVhdxSignature[] = "vhdxfile";
constexpr char kVhdCookie[] = "conectix";
constexpr std::size_t kVhdFooterBytes = 512;
constexpr std::size_t kVhdxHeaderAt[] = {64 * 1024, 128 * 1024};
constexpr std::size_t kVhdxHeaderBytes = 4096;

std::string CheckEwf(std::span<const std::uint8_t> head) {
  // After the signature: fields start (1), the segment number (16 bits), fields end (0).
  if (head.size() < 13) return "the file header is cut short";
  if (head[8] != 1) return "the file header's fields start with " + std::to_string(head[8]) + ", not 1";
  const std::uint16_t segment = le::U16(head, 9);
  if (segment != 1)
    return "this is segment " + std::to_string(segment) + " of an acquisition: open its first segment (.E01)";
  return std::string();
}

std::string CheckQcow(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  const std::uint32_t version = be::U32(head, 4);
  if (version < 1 || version > 3) return "header version " + std::to_string(version) + " is not 1, 2 or 3";
  if (head.size() < 72) return "the header is cut short";
  const std::uint64_t backingAt = be::U64(head, 8);
  const std::uint32_t backingLen = be::U32(head, 16);
  std::uint32_t clusterBits = 0;
  std::uint32_t crypt = 0;
  if (version == 1) {
    clusterBits = head[32];
    crypt = be::U32(head, 36);
    if (clusterBits < 9 || clusterBits > 16) return "cluster bits " + std::to_string(clusterBits) + " are not 9 to 16";
  } else {
    clusterBits = be::U32(head, 20);
    crypt = be::U32(head, 32);
    if (clusterBits < 9 || clusterBits > 21) return "cluster bits " + std::to_string(clusterBits) + " are not 9 to 21";
  }
  if (crypt != 0) return "the image is encrypted (method " + std::to_string(crypt) + ") and cannot be read without its key";
  if (backingLen > 1023) return "the backing file name of " + std::to_string(backingLen) + " bytes is longer than 1023";
  if (backingLen != 0 && (backingAt > fileSize || fileSize - backingAt < backingLen))
    return "the backing file name lies outside the file";
  if (version == 3) {
    if (head.size() < 104) return "the header is cut short";
    const std::uint64_t incompatible = be::U64(head, 72);
    if (incompatible & 2) return "the image is marked corrupt";
    if (incompatible & 4) return "the image keeps its data in an external file, which is not read";
    if (incompatible & 8) return "the image is compressed with zstd, which is not read (only zlib)";
    if (incompatible & ~std::uint64_t{1}) return "unknown incompatible features " + Hex64(incompatible);
  }
  return std::string();
}

std::string CheckVmdkSparse(std::span<const std::uint8_t> head) {
  const std::uint32_t version = le::U32(head, 4);
  if (version < 1 || version > 3) return "sparse extent version " + std::to_string(version) + " is not 1, 2 or 3";
  const std::uint64_t grain = le::U64(head, 20);
  if (grain == 0 || (grain & (grain - 1)) != 0 || grain > (1u << 20))
    return "grain size " + std::to_string(grain) + " sectors is not a power of two up to 1048576";
  return std::string();
}

bool LooksLikeVmdkDescriptor(std::span<const std::uint8_t> head) {
  constexpr std::size_t n = sizeof kVmdkDescriptor - 1;
  if (head.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)  // bound: the marker's length
    if (std::tolower(head[i]) != std::tolower(static_cast<unsigned char>(kVmdkDescriptor[i]))) return false;
  return true;
}

std::string CheckVmdkDescriptor(std::span<const std::uint8_t> head) {
  const std::string text(head.begin(), head.end());
  if (text.find("createType") == std::string::npos) return "the descriptor names no createType";
  return std::string();
}

std::string CheckVhdFooter(std::span<const std::uint8_t> footer) {
  if (footer.size() < kVhdFooterBytes) return "the footer is cut short";
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kVhdFooterBytes; ++i)  // bound: the footer's 512 bytes
    if (i < 64 || i >= 68) sum += footer[i];
  const std::uint32_t stored = be::U32(footer, 64);
  if (~sum != stored) return "footer checksum " + Hex32(stored) + " does not match its bytes (" + Hex32(~sum) + ")";
  const std::uint32_t version = be::U32(footer, 12);
  if (version != 0x00010000) return "footer version " + Hex32(version) + " is not 1.0";
  const std::uint32_t type = be::U32(footer, 60);
  if (type < 2 || type > 4) return "disk type " + std::to_string(type) + " is not fixed (2), dynamic (3) or differencing (4)";
  return std::string();
}

// A GUID as it is written for people, from its 16 bytes on disk (the first
// three fields little-endian).
std::string GuidText(std::span<const std::uint8_t> g) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", le::U32(g, 0), le::U16(g, 4), le::U16(g, 6),
                g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// VHDX header: signature "head" (0), CRC-32C (4), SequenceNumber (8),
// FileWriteGuid (16), DataWriteGuid (32), LogGuid (48), LogVersion (64),
// Version (66). Of two headers that hold, the one of the higher sequence
// number is the current one.
constexpr std::size_t kVhdxSequenceAt = 8;
constexpr std::size_t kVhdxLogGuidAt = 48;
constexpr std::size_t kVhdxVersionAt = 66;

std::string CheckVhdx(std::span<const std::uint8_t> head) {
  std::span<const std::uint8_t> current;
  for (std::size_t at : kVhdxHeaderAt) {
    if (head.size() < at + kVhdxHeaderBytes) continue;
    std::span<const std::uint8_t> h = head.subspan(at, kVhdxHeaderBytes);
    if (!StartsWith(h, 0, "head", 4)) continue;
    if (Crc32c(h, 4, 4) != le::U32(h, 4)) continue;
    if (current.empty() || le::U64(h, kVhdxSequenceAt) > le::U64(current, kVhdxSequenceAt)) current = h;
  }
  if (current.empty()) return "neither header (at 64 KiB and 128 KiB) has its signature and a matching CRC-32C";
  if (le::U16(current, kVhdxVersionAt) != 1)
    return "header version " + std::to_string(le::U16(current, kVhdxVersionAt)) + " is not 1";
  // A log that is not empty holds writes that did not reach their places:
  // read without them, the disk would be the one before those writes.
  const std::span<const std::uint8_t> log = current.subspan(kVhdxLogGuidAt, 16);
  if (std::any_of(log.begin(), log.end(), [](std::uint8_t b) { return b != 0; }))
    return "its log must be replayed first (log GUID " + GuidText(log) + "); qemu-img check -r all replays it";
  return std::string();
}

// VHDX region table: at 192 KiB, its copy at 256 KiB, 64 KiB each: signature
// "regi" (0), CRC-32C of the 64 KiB (4), EntryCount (8, at most 2,047);
// entries of 32 bytes from 16: Guid (0), FileOffset (16), Length (24),
// Required (bit 0 of 28).
constexpr std::uint64_t kVhdxRegionTableAt[] = {192 * 1024, 256 * 1024};
constexpr std::size_t kVhdxRegionTableBytes = 64 * 1024;
constexpr std::uint32_t kVhdxMaxRegions = 2047;
constexpr std::uint8_t kVhdxBatGuid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                           0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
constexpr std::uint8_t kVhdxMetadataGuid[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                                0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};

// VHDX metadata items: file parameters (BlockSize, then flags), the virtual
// disk size, the logical sector size.
constexpr std::uint8_t kVhdxFileParametersGuid[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                                      0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr std::uint8_t kVhdxDiskSizeGuid[16] = {0x24, 0x42, 0xA5, 0x2F, 0x1B, 0xCD, 0x76, 0x48,
                                                0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8};
constexpr std::uint8_t kVhdxSectorSizeGuid[16] = {0x1D, 0xBF, 0x41, 0x81, 0x6F, 0xA9, 0x09, 0x47,
                                                  0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F};
constexpr std::uint64_t kVhdxMaxMetadataBytes = 1u << 20;
constexpr std::uint64_t kVhdxMaxBatBytes = 64u << 20;  // 8 Mi entries: 256 TiB of 32 MiB blocks
constexpr std::uint64_t kVhdxBatUnit = 1u << 20;       // FileOffsetMB counts MiB

// Every payload block the BAT marks present lies inside the file: one that
// does not is told now, with its place, rather than as a failed read of
// whatever file needs it. Empty when they do, or when the metadata cannot
// be read (left to libvhdi, which refuses it).
std::string CheckVhdxBat(ByteSource& file, std::uint64_t batAt, std::uint64_t batBytes, std::uint64_t metaAt,
                         std::uint64_t metaBytes) {
  if (metaBytes < 32 || metaBytes > kVhdxMaxMetadataBytes || batBytes > kVhdxMaxBatBytes) return std::string();
  std::vector<std::uint8_t> meta(static_cast<std::size_t>(metaBytes));
  std::uint32_t code = 0;
  if (file.ReadAt(metaAt, meta.data(), meta.size(), &code) != static_cast<std::int64_t>(meta.size()))
    return std::string();
  const std::span<const std::uint8_t> m(meta);
  if (!StartsWith(m, 0, "metadata", 8)) return std::string();
  // Metadata table: EntryCount (10); entries of 32 bytes from 32: ItemId (0),
  // Offset from the region's start (16), Length (20).
  std::uint64_t blockBytes = 0, diskBytes = 0, sectorBytes = 0;
  const std::uint32_t count = le::U16(m, 10);
  for (std::uint32_t i = 0; i < count && 32 + std::size_t{i} * 32 + 32 <= m.size(); ++i) {  // bound: the entries the region read holds
    const std::span<const std::uint8_t> e = m.subspan(32 + std::size_t{i} * 32, 32);
    const std::uint32_t at = le::U32(e, 16);
    if (std::memcmp(e.data(), kVhdxFileParametersGuid, 16) == 0) blockBytes = le::U32(m, at);
    if (std::memcmp(e.data(), kVhdxDiskSizeGuid, 16) == 0) diskBytes = le::U64(m, at);
    if (std::memcmp(e.data(), kVhdxSectorSizeGuid, 16) == 0) sectorBytes = le::U32(m, at);
  }
  // Block sizes of 1 to 256 MiB, sectors of 512 or 4096 bytes, as the format allows.
  if (blockBytes < (1u << 20) || blockBytes > (256u << 20) || (blockBytes & (blockBytes - 1)) != 0) return std::string();
  if (sectorBytes != 512 && sectorBytes != 4096) return std::string();
  // One sector bitmap entry follows each chunkRatio payload entries.
  const std::uint64_t chunkRatio = (std::uint64_t{1} << 23) * sectorBytes / blockBytes;
  const std::uint64_t blocks = diskBytes / blockBytes + (diskBytes % blockBytes != 0);
  std::vector<std::uint8_t> bat(static_cast<std::size_t>(batBytes));
  if (file.ReadAt(batAt, bat.data(), bat.size(), &code) != static_cast<std::int64_t>(bat.size())) return std::string();
  const std::uint64_t fileSize = file.Size();
  constexpr std::uint64_t kFullyPresent = 6, kPartiallyPresent = 7;
  for (std::uint64_t b = 0; b < blocks; ++b) {  // bound: the disk's blocks, each entry inside the BAT read
    const std::uint64_t index = b + b / chunkRatio;
    if (index >= bat.size() / 8) break;
    const std::uint64_t entry = le::U64(bat, static_cast<std::size_t>(index * 8));
    const std::uint64_t state = entry & 7;
    if (state != kFullyPresent && state != kPartiallyPresent) continue;
    const std::uint64_t at = (entry >> 20) * kVhdxBatUnit;  // below 2^64: 44 bits of MiB
    const std::uint64_t used = std::min(blockBytes, diskBytes - b * blockBytes);
    if (at > fileSize || fileSize - at < used)
      return "block " + std::to_string(b) + " of its BAT lies at byte " + std::to_string(at) +
             ", past the end of the file (" + std::to_string(fileSize) + " bytes)";
  }
  return std::string();
}

// The region table of a VHDX file holds only regions this program knows
// (the BAT, the metadata) among those marked required: a required region it
// does not know may change what every byte means; and its BAT points inside
// the file (CheckVhdxBat). Empty when so, or when neither copy of the table
// holds (left to libvhdi, which refuses it).
std::string CheckVhdxRegions(ByteSource& file) {
  std::vector<std::uint8_t> table(kVhdxRegionTableBytes);
  for (std::uint64_t at : kVhdxRegionTableAt) {
    std::uint32_t code = 0;
    if (file.ReadAt(at, table.data(), table.size(), &code) != static_cast<std::int64_t>(table.size())) continue;
    const std::span<const std::uint8_t> t(table);
    if (!StartsWith(t, 0, "regi", 4) || Crc32c(t, 4, 4) != le::U32(t, 4)) continue;
    const std::uint32_t count = le::U32(t, 8);
    if (count > kVhdxMaxRegions)
      return "its region table claims " + std::to_string(count) + " entries, more than " +
             std::to_string(kVhdxMaxRegions);
    std::uint64_t batAt = 0, batBytes = 0, metaAt = 0, metaBytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {  // bound: at most 2,047 entries
      const std::span<const std::uint8_t> e = t.subspan(16 + std::size_t{i} * 32, 32);
      if (std::memcmp(e.data(), kVhdxBatGuid, 16) == 0) {
        batAt = le::U64(e, 16);
        batBytes = le::U32(e, 24);
        continue;
      }
      if (std::memcmp(e.data(), kVhdxMetadataGuid, 16) == 0) {
        metaAt = le::U64(e, 16);
        metaBytes = le::U32(e, 24);
        continue;
      }
      if ((le::U32(e, 28) & 1) == 0) continue;
      return "its region table marks region " + GuidText(e.subspan(0, 16)) +
             " as required, which this program does not know (its bytes may change what the disk holds)";
    }
    return CheckVhdxBat(file, batAt, batBytes, metaAt, metaBytes);
  }
  return std::string();
}

// --- sources ----------------------------------------------------------------

// The system's text for an errno, as the rest of the image backend words it.
std::string ReasonOfErrno(int err) {
  const std::uint32_t code = CodeFromErrno(err);
  std::string text = ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Raw bytes in one or more files one after another (a split image).
class SegmentedSource final : public ByteSource {
 public:
  struct Segment {
    int fd;
    std::uint64_t start;
    std::uint64_t size;
  };
  explicit SegmentedSource(std::vector<Segment> segments) : segments_(std::move(segments)) {
    for (const Segment& s : segments_) size_ = std::max(size_, s.start + s.size);
  }
  ~SegmentedSource() override {
    for (const Segment& s : segments_) ::close(s.fd);
  }
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    // The segment holding offset, then the ones after it: at most every segment once.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), offset,
                               [](std::uint64_t o, const Segment& s) { return o < s.start; });
    if (it == segments_.begin()) return 0;
    for (--it; it != segments_.end() && done < n; ++it) {
      const std::uint64_t at = offset + done;
      if (at < it->start || at - it->start >= it->size) break;
      const std::uint64_t within = at - it->start;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, it->size - within));
      std::size_t got = 0;
      while (got < want) {  // bound: each pass reads at least one byte or ends
        ssize_t r = ::pread(it->fd, out + done + got, want - got, static_cast<off_t>(within + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          *code = CodeFromErrno(errno);
          return -1;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
      }
      done += got;
      if (got < want) break;  // a segment shorter than it was: the rest is missing
    }
    return static_cast<std::int64_t>(done);
  }
  std::uint64_t Size() const override { return size_; }
  std::vector<int> Descriptors() const override {
    std::vector<int> fds;
    for (const Segment& s : segments_) fds.push_back(s.fd);
    return fds;
  }
  bool ConcurrentReads() const override { return true; }

 private:
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
};

// One libyal handle read under a lock (the libraries keep a position and
// caches inside the handle). Read does the library's positioned read of the
// handle at the back of the chain's list (the image itself).
template <typename Handle, typename Error>
struct LibraryCalls {
  ssize_t (*read)(Handle*, void*, size_t, off64_t, Error**);
  int (*close)(Handle*, Error**);
  int (*free)(Handle**, Error**);
  void (*freeError)(Error**);
  // When set: true when bytes [offset, offset + n) that the read just gave
  // hold damage the library papered over (E01: a chunk that failed its
  // checksum, read as zeros); the read then fails.
  bool (*damaged)(Handle*, std::uint64_t offset, std::uint64_t n) = nullptr;
};

//
// The libraries read their files by seeking and reading a descriptor, whose
// position a forked child (the NTFS lister's) shares with this process: a
// process other than the one that opened the handles opens its own at its
// first read, through reopen.
template <typename Handle, typename Error>
class LibrarySource final : public ByteSource {
 public:
  // The library opens the image's files itself.
  bool DescriptorsComplete() const override { return false; }
  using Reopen = std::function<std::vector<Handle*>()>;
  // chain: the image last, each file before the one that reads through it.
  LibrarySource(LibraryCalls<Handle, Error> calls, std::vector<Handle*> chain, std::uint64_t size, Reopen reopen)
      : calls_(calls), chain_(std::move(chain)), size_(size), reopen_(std::move(reopen)), owner_(::getpid()) {}
  ~LibrarySource() override { Drop(); }
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    if (offset >= size_ || n == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    std::lock_guard<std::mutex> hold(lock_);
    if (::getpid() != owner_) {
      // Opened before the inherited ones are closed: the new descriptors
      // never take their numbers.
      std::vector<Handle*> fresh = reopen_();
      Drop();
      chain_ = std::move(fresh);
      owner_ = ::getpid();
    }
    if (chain_.empty()) {
      *code = kErrorIoDevice;
      return -1;
    }
    auto* out = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < want) {  // bound: each pass reads at least one byte or ends
      Error* error = nullptr;
      ssize_t r = calls_.read(chain_.back(), out + done, want - done, static_cast<off64_t>(offset + done), &error);
      if (error != nullptr) calls_.freeError(&error);
      if (r < 0) {
        *code = kErrorIoDevice;
        return -1;
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    if (calls_.damaged != nullptr && done > 0 && calls_.damaged(chain_.back(), offset, done)) {
      *code = kErrorIoDevice;
      return -1;
    }
    return static_cast<std::int64_t>(done);
  }
  std::uint64_t Size() const override { return size_; }

 private:
  void Drop() {
    // The image first, then its parents.
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      Handle* h = *it;
      calls_.close(h, nullptr);
      calls_.free(&h, nullptr);
    }
    chain_.clear();
  }

  LibraryCalls<Handle, Error> calls_;
  std::vector<Handle*> chain_;
  std::uint64_t size_;
  Reopen reopen_;
  pid_t owner_;
  std::mutex lock_;
};

// The last line of a libyal error, the one that says what failed; frees it.
// With lines, every line of it, the innermost (the fault itself) first.
template <typename Error>
std::string LibraryError(Error** error, int (*sprint)(Error*, char*, size_t), void (*freeError)(Error**),
                         std::vector<std::string>* lines = nullptr) {
  if (error == nullptr || *error == nullptr) return "unknown error";
  char buf[4096] = {};
  sprint(*error, buf, sizeof buf);
  freeError(error);
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (lines != nullptr) {
    std::size_t at = 0;
    while (at < text.size()) {  // bound: the text's length
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) lines->push_back(std::move(line));
      at = nl + 1;
    }
  }
  const std::size_t nl = text.rfind('\n');
  if (nl != std::string::npos) text = text.substr(nl + 1);
  return text.empty() ? "unknown error" : text;
}

// Adapters: the libraries' error types differ only in name.
int EwfSprint(libewf_error_t* e, char* b, size_t n) { return Ewf().libewf_error_backtrace_sprint(e, b, n); }
void EwfFree(libewf_error_t** e) { Ewf().libewf_error_free(e); }
int QcowSprint(libqcow_error_t* e, char* b, size_t n) { return Qcow().libqcow_error_backtrace_sprint(e, b, n); }
void QcowFree(libqcow_error_t** e) { Qcow().libqcow_error_free(e); }
int VmdkSprint(libvmdk_error_t* e, char* b, size_t n) { return Vmdk().libvmdk_error_backtrace_sprint(e, b, n); }
void VmdkFree(libvmdk_error_t** e) { Vmdk().libvmdk_error_free(e); }
int VhdiSprint(libvhdi_error_t* e, char* b, size_t n) { return Vhdi().libvhdi_error_backtrace_sprint(e, b, n); }
void VhdiFree(libvhdi_error_t** e) { Vhdi().libvhdi_error_free(e); }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name another file gives for a file beside it: relative names count from
// the naming file's folder.
std::string Beside(const std::string& namingFile, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  const std::string dir = DirectoryOf(namingFile);
  return dir == "." ? name : dir + "/" + name;
}

// The bytes at the start and end of a file, read once to tell its format.
struct Peek {
  std::vector<std::uint8_t> head;
  std::vector<std::uint8_t> tail;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file as it was read, bounded, and its descriptor (owned by it): a
  // raw disk goes on reading through it, so that a read that stalled here
  // is not waited for again.
  std::shared_ptr<ByteSource> source;
  int fd = -1;
};

// The head read at first: every signature lies in it.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kLongHeadBytes = 132 * 1024;  // up to the second VHDX header and past it
constexpr std::size_t kPeekSector = 512;

// The bytes of source from offset up to the first that cannot be read, n at
// most, into buf: a failing sector in a disk's head costs only what lies
// from it on, never the disk. A piece that fails is read again in halves down
// to one sector; one that does not answer in time is not (each half would
// wait as long).
std::size_t ReadPrefix(ByteSource& source, std::uint64_t offset, std::uint8_t* buf, std::size_t n) {
  std::uint32_t code = 0;
  const std::int64_t got = source.ReadAt(offset, buf, n, &code);
  if (got >= 0) return static_cast<std::size_t>(got);
  if (n <= kPeekSector || code == kErrorTimeout) return 0;
  // Bound: each level halves the piece, down to one sector.
  const std::size_t half = (n / 2 + kPeekSector - 1) / kPeekSector * kPeekSector;
  const std::size_t first = ReadPrefix(source, offset, buf, half);
  if (first < half) return first;
  return half + ReadPrefix(source, offset + half, buf + half, n - half);
}

bool PeekFile(const std::string& path, Peek* p, std::string* error) {
  // Non-blocking: a name that leads to a FIFO must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = ReasonOfErrno(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = ReasonOfErrno(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    *error = "not a regular file or block device";
    ::close(fd);
    return false;
  }
  p->dev = st.st_dev;
  p->ino = st.st_ino;
  p->size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    p->size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  // The reads are held to the read bound, as the disk's own will be.
  const std::shared_ptr<ByteSource> source = Bounded(std::make_shared<FdSource>(fd, p->size));
  p->source = source;
  p->fd = fd;
  p->head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kHeadBytes, p->size)));
  p->head.resize(ReadPrefix(*source, 0, p->head.data(), p->head.size()));
  if (p->size >= kVhdFooterBytes) {
    p->tail.resize(kVhdFooterBytes);
    std::uint32_t code = 0;
    if (source->ReadAt(p->size - kVhdFooterBytes, p->tail.data(), kVhdFooterBytes, &code) !=
        static_cast<std::int64_t>(kVhdFooterBytes))
      p->tail.clear();
  }
  // A container's header may run on (a VHDX's second header, a long VMDK
  // descriptor): its head is read further. A raw disk's is not needed.
  std::string failed;
  if (p->head.size() == kHeadBytes && DetectImageFormat(p->head, p->tail, p->size, &failed) != ImageFormat::kRaw) {
    p->head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kLongHeadBytes, p->size)));
    p->head.resize(kHeadBytes +
                   ReadPrefix(*source, kHeadBytes, p->head.data() + kHeadBytes, p->head.size() - kHeadBytes));
  }
  return true;
}

// The files of a backing or parent chain met so far, by device and inode.
class ChainGuard {
 public:
  // False with the reason when the file comes again or the chain is too long.
  bool Enter(const Peek& p, const std::string& path, std::string* error) {
    if (!seen_.insert({p.dev, p.ino}).second) {
      *error = "backing file loop: " + Quoted(path) + " comes again in its own chain";
      return false;
    }
    if (seen_.size() > kMaxBackingChain) {
      *error = "the chain of backing files is longer than " + std::to_string(kMaxBackingChain) + " files";
      return false;
    }
    return true;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
};

// --- raw and split raw --------------------------------------------------------

// The name of segment `index` (0 for the first) after a first segment whose
// suffix is digits (".001", ".000") or letters (".aa"); empty when the
// suffix cannot count that far.
std::string SegmentName(const std::string& stem, const std::string& firstSuffix, std::size_t index) {
  const bool digits = std::isdigit(static_cast<unsigned char>(firstSuffix[0])) != 0;
  std::string s = firstSuffix;
  std::size_t carry = index;
  for (std::size_t i = s.size(); i-- > 0 && carry > 0;) {  // bound: the suffix's characters
    const std::size_t base = digits ? 10 : 26;
    const std::size_t d = static_cast<std::size_t>(s[i] - (digits ? '0' : 'a')) + carry;
    s[i] = static_cast<char>((digits ? '0' : 'a') + d % base);
    carry = d / base;
  }
  if (carry != 0) return std::string();
  return stem + s;
}

// The split of a raw file name: the stem up to and with the dot (or, for
// letters, the stem as split names them) and the first segment's suffix;
// false when the name is no first segment.
bool FirstSegmentSuffix(const std::string& path, std::string* stem, std::string* suffix) {
  const std::string base = BaseName(path);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot + 1 >= base.size()) return false;
  const std::string s = base.substr(dot + 1);
  if (s.size() < 2 || s.size() > 4) return false;
  const bool allDigits = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool allA = std::all_of(s.begin(), s.end(), [](char c) { return c == 'a'; });
  if (allDigits) {
    const int value = std::stoi(s);
    if (value != 0 && value != 1) return false;
  } else if (!allA) {
    return false;
  }
  *stem = path.substr(0, path.size() - s.size());
  *suffix = s;
  return true;
}

bool OpenRaw(const std::string& path, const Peek& peek, OpenedImage* out, std::string* error) {
  std::vector<std::string> names = {path};
  std::string stem, suffix;
  if (FirstSegmentSuffix(path, &stem, &suffix)) {
    for (std::size_t i = 1; i < kMaxRawSegments; ++i) {  // bound: kMaxRawSegments names
      const std::string next = SegmentName(stem, suffix, i);
      if (next.empty() || ::access(next.c_str(), F_OK) != 0) break;
      names.push_back(next);
    }
    // A gap in the numbering is a lost segment, not the end.
    if (names.size() < kMaxRawSegments) {
      const std::string after = SegmentName(stem, suffix, names.size() + 1);
      if (!after.empty() && ::access(after.c_str(), F_OK) == 0) {
        *error = "split raw: segment " + Quoted(SegmentName(stem, suffix, names.size())) + " is missing (" +
                 Quoted(after) + " exists)";
        return false;
      }
    }
  }
  std::vector<SegmentedSource::Segment> segments;
  auto closeAll = [&segments] {
    for (const auto& s : segments) ::close(s.fd);
  };
  std::uint64_t start = 0;
  for (const std::string& name : names) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      *error = (names.size() > 1 ? "split raw: segment " + Quoted(name) + ": " : std::string()) + ReasonOfErrno(errno);
      if (fd >= 0) ::close(fd);
      closeAll();
      return false;
    }
    // The path may have been replaced since it was looked at.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      ::close(fd);
      closeAll();
      *error = (names.size() > 1 ? "split raw: segment " + Quoted(name) + ": " : std::string()) +
               "not a regular file or block device";
      return false;
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
      off_t end = ::lseek(fd, 0, SEEK_END);
      size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
    }
    if (names.size() > 1 && size == 0) {
      ::close(fd);
      closeAll();
      *error = "split raw: segment " + Quoted(name) + " is empty";
      return false;
    }
    segments.push_back({fd, start, size});
    start += size;
  }
  // Every segment but the last is as long as the longest of them: one cut
  // short would move every byte after it to a wrong offset.
  if (segments.size() > 1) {
    const auto longest = std::max_element(segments.begin(), segments.end() - 1,
                                          [](const auto& a, const auto& b) { return a.size < b.size; });
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {  // bound: the segments
      if (segments[i].size >= longest->size) continue;
      *error = "split raw: segment " + Quoted(names[i]) + " is " + std::to_string(segments[i].size) +
               " bytes, shorter than segment " + Quoted(names[longest - segments.begin()]) + " of " +
               std::to_string(longest->size) + " bytes: the bytes after it would be read out of place";
      closeAll();
      return false;
    }
  }
  out->files = names;
  if (segments.size() == 1 && peek.source && peek.size == segments[0].size) {
    // The descriptor the head was read through: what stalled there is
    // known to the reads after it.
    ::close(segments[0].fd);
    out->rawFd = peek.fd;
    out->source = peek.source;
  } else if (segments.size() == 1) {
    out->rawFd = segments[0].fd;
    out->source = std::make_shared<FdSource>(segments[0].fd, segments[0].size);
  } else {
    out->source = std::make_shared<SegmentedSource>(std::move(segments));
  }
  return true;
}

// --- E01 ----------------------------------------------------------------------

// libewf reads a chunk that fails its checksum (or does not decompress) as
// zeros and succeeds, only adding its sectors to the handle's list of
// checksum errors: true when a range of that list meets bytes [offset,
// offset + n). The list holds the chunks read so far, so one read earlier
// still counts for a later read of the same chunk from the library's cache.
bool EwfChecksumErrorIn(libewf_handle_t* handle, std::uint64_t offset, std::uint64_t n) {
  std::uint32_t count = 0;
  if (Ewf().libewf_handle_get_number_of_checksum_errors(handle, &count, nullptr) != 1 || count == 0) return false;
  std::uint32_t bytesPerSector = 0;
  if (Ewf().libewf_handle_get_bytes_per_sector(handle, &bytesPerSector, nullptr) != 1 || bytesPerSector == 0)
    bytesPerSector = 512;
  // Bound: the list's entries, at most one per chunk read.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t first = 0;
    std::uint64_t sectors = 0;
    if (Ewf().libewf_handle_get_checksum_error(handle, i, &first, &sectors, nullptr) != 1) continue;
    // Sector numbers of a media size below 2^64 bytes: the products stay below it.
    const std::uint64_t start = first * bytesPerSector;
    const std::uint64_t end = start + sectors * bytesPerSector;
    if (start < offset + n && end > offset) return true;
  }
  return false;
}

// Segments tried one more at a time to find the one whose section fails to
// open: beyond these the message names no segment.
constexpr std::size_t kMaxEwfSegmentsSearched = 128;

// Why libewf refused to open files, from its backtrace (lines, innermost
// first; last, its outermost): the section it names ("unable to read
// section: data") and the segment that holds it, the first one whose
// opening together with those before it fails (libewf opens a run that
// lacks later segments, marking it incomplete), then libewf's own words.
std::string EwfOpenFault(const std::vector<std::string>& files, const std::vector<std::string>& lines,
                         const std::string& last) {
  std::string section;
  constexpr char kSectionSays[] = "unable to read section: ";
  for (const std::string& line : lines) {  // bound: the backtrace's lines
    const std::size_t at = line.find(kSectionSays);
    if (at == std::string::npos) continue;
    section = line.substr(at + sizeof kSectionSays - 1);
    while (!section.empty() && section.back() == '.') section.pop_back();
    break;
  }
  std::string segment;
  // Bound: the segments, at most kMaxEwfSegmentsSearched of them.
  for (std::size_t k = 1; k <= files.size() && k <= kMaxEwfSegmentsSearched && segment.empty(); ++k) {
    libewf_handle_t* h = nullptr;
    if (Ewf().libewf_handle_initialize(&h, nullptr) != 1) break;
    std::vector<std::string> names(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(k));
    std::vector<char*> args;
    for (std::string& f : names) args.push_back(f.data());
    if (Ewf().libewf_handle_open(h, args.data(), static_cast<int>(args.size()), LIBEWF_OPEN_READ, nullptr) == 1)
      Ewf().libewf_handle_close(h, nullptr);
    else
      segment = files[k - 1];
    Ewf().libewf_handle_free(&h, nullptr);
  }
  std::string text;
  if (!section.empty() && !segment.empty())
    text = "segment file " + Quoted(segment) + " fails at its " + Quoted(section) + " section";
  else if (!segment.empty())
    text = "segment file " + Quoted(segment) + " fails to open";
  else if (!section.empty())
    text = "a segment file fails at its " + Quoted(section) + " section";
  else
    text = "the segment files do not open";
  std::string words = lines.empty() ? last : lines.front();
  if (!lines.empty() && lines.front() != last) {
    if (!words.empty() && words.back() == '.') words.pop_back();
    words += "; " + last;
  }
  return text + ": " + words;
}

bool OpenEwf(const std::string& path, OpenedImage* out, std::string* error) {
  if (!Ewf().loaded) {
    *error = "E01: read through libewf, which does not load: " + Ewf().why;
    return false;
  }
  libewf_error_t* err = nullptr;
  char** names = nullptr;
  int count = 0;
  if (Ewf().libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &err) != 1 || count < 1) {
    *error = "E01: the segment files cannot be found: " + LibraryError(&err, EwfSprint, EwfFree);
    return false;
  }
  std::vector<std::string> files(names, names + count);
  Ewf().libewf_glob_free(names, count, nullptr);
  // Ewf().libewf_glob stops at the first name missing; a later segment that
  // exists shows the gap.
  {
    const std::string& last = files.back();
    std::string next = last;
    // .E01 ... .E99, then .EAA ...: only the numbered run is checked here.
    const std::size_t n = next.size();
    if (n >= 2 && std::isdigit(static_cast<unsigned char>(next[n - 1])) && std::isdigit(static_cast<unsigned char>(next[n - 2]))) {
      const int number = (next[n - 2] - '0') * 10 + (next[n - 1] - '0');
      if (number < 98) {
        std::string after = next;
        after[n - 2] = static_cast<char>('0' + (number + 2) / 10);
        after[n - 1] = static_cast<char>('0' + (number + 2) % 10);
        next[n - 2] = static_cast<char>('0' + (number + 1) / 10);
        next[n - 1] = static_cast<char>('0' + (number + 1) % 10);
        if (::access(after.c_str(), F_OK) == 0) {
          *error = "E01: segment file " + Quoted(next) + " is missing (" + Quoted(after) + " exists)";
          return false;
        }
      }
    }
  }
  libewf_handle_t* handle = nullptr;
  if (Ewf().libewf_handle_initialize(&handle, &err) != 1) {
    *error = "E01: " + LibraryError(&err, EwfSprint, EwfFree);
    return false;
  }
  std::vector<char*> argv;
  for (std::string& f : files) argv.push_back(f.data());
  if (Ewf().libewf_handle_open(handle, argv.data(), static_cast<int>(argv.size()), LIBEWF_OPEN_READ, &err) != 1) {
    std::vector<std::string> lines;
    const std::string last = LibraryError(&err, EwfSprint, EwfFree, &lines);
    Ewf().libewf_handle_free(&handle, nullptr);
    *error = "E01: " + EwfOpenFault(files, lines, last);
    return false;
  }
  auto fail = [&](std::string text) {
    *error = "E01: " + std::move(text);
    Ewf().libewf_handle_close(handle, nullptr);
    Ewf().libewf_handle_free(&handle, nullptr);
    return false;
  };
  if (Ewf().libewf_handle_segment_files_corrupted(handle, nullptr) == 1)
    return fail("the segment files are incomplete or damaged (a segment is missing or cut short)");
  size64_t media = 0;
  std::uint32_t bytesPerSector = 0;
  if (Ewf().libewf_handle_get_media_size(handle, &media, &err) != 1) return fail(LibraryError(&err, EwfSprint, EwfFree));
  if (Ewf().libewf_handle_get_bytes_per_sector(handle, &bytesPerSector, &err) != 1)
    return fail(LibraryError(&err, EwfSprint, EwfFree));
  if (bytesPerSector != 0 && media % bytesPerSector != 0)
    out->note = "E01: the media size of " + std::to_string(media) + " bytes is not a whole number of " +
                std::to_string(bytesPerSector) + "-byte sectors: its last sector holds " +
                std::to_string(media % bytesPerSector) + " bytes, the rest of it reads as zeros";
  LibraryCalls<libewf_handle_t, libewf_error_t> calls{
      [](libewf_handle_t* h, void* b, size_t n, off64_t o, libewf_error_t** e) -> ssize_t {
        return Ewf().libewf_handle_read_random(h, b, n, o, e);
      },
      Ewf().libewf_handle_close, Ewf().libewf_handle_free, EwfFree, EwfChecksumErrorIn};
  auto reopen = [files]() -> std::vector<libewf_handle_t*> {
    libewf_handle_t* h = nullptr;
    if (Ewf().libewf_handle_initialize(&h, nullptr) != 1) return {};
    std::vector<std::string> names = files;
    std::vector<char*> args;
    for (std::string& f : names) args.push_back(f.data());
    if (Ewf().libewf_handle_open(h, args.data(), static_cast<int>(args.size()), LIBEWF_OPEN_READ, nullptr) != 1) {
      Ewf().libewf_handle_free(&h, nullptr);
      return {};
    }
    return {h};
  };
  out->source =
      std::make_shared<LibrarySource<libewf_handle_t, libewf_error_t>>(calls, std::vector{handle}, media, reopen);
  out->sectorSize = bytesPerSector;
  out->files = std::move(files);
  return true;
}

// --- qcow2 ----------------------------------------------------------------------

// Opens path and, under it, its backing files; the chain is appended to
// *chain, deepest backing file first. False with the reason.
bool OpenQcowChain(const std::string& path, ChainGuard* guard, std::vector<libqcow_file_t*>* chain,
                   std::vector<std::string>* files, std::string* error) {
  if (!Qcow().loaded) {
    *error = "read through libqcow, which does not load: " + Qcow().why;
    return false;
  }
  Peek peek;
  if (!PeekFile(path, &peek, error)) return false;
  if (!guard->Enter(peek, path, error)) return false;
  std::string failed;
  if (DetectImageFormat(peek.head, peek.tail, peek.size, &failed) != ImageFormat::kQcow) {
    *error = "backing file " + Quoted(path) + " is no qcow2 image (only qcow2 backing files are read)";
    return false;
  }
  if (!failed.empty()) {
    *error = Quoted(path) + ": " + failed;
    return false;
  }
  libqcow_error_t* err = nullptr;
  libqcow_file_t* file = nullptr;
  if (Qcow().libqcow_file_initialize(&file, &err) != 1) {
    *error = LibraryError(&err, QcowSprint, QcowFree);
    return false;
  }
  if (Qcow().libqcow_file_open(file, path.c_str(), LIBQCOW_OPEN_READ, &err) != 1) {
    *error = Quoted(path) + " does not open: " + LibraryError(&err, QcowSprint, QcowFree);
    Qcow().libqcow_file_free(&file, nullptr);
    return false;
  }
  auto drop = [&file] {
    Qcow().libqcow_file_close(file, nullptr);
    Qcow().libqcow_file_free(&file, nullptr);
  };
  files->push_back(path);
  size_t nameSize = 0;
  if (Qcow().libqcow_file_get_utf8_backing_filename_size(file, &nameSize, nullptr) == 1 && nameSize > 1) {
    std::vector<char> name(nameSize + 1, '\0');
    if (Qcow().libqcow_file_get_utf8_backing_filename(file, reinterpret_cast<uint8_t*>(name.data()), nameSize, &err) != 1) {
      *error = Quoted(path) + ": its backing file name cannot be read: " + LibraryError(&err, QcowSprint, QcowFree);
      drop();
      return false;
    }
    const std::string backing = Beside(path, name.data());
    if (::access(backing.c_str(), F_OK) != 0) {
      *error = "backing file " + Quoted(backing) + " of " + Quoted(path) + " is missing";
      drop();
      return false;
    }
    if (!OpenQcowChain(backing, guard, chain, files, error)) {
      drop();
      return false;
    }
    if (Qcow().libqcow_file_set_parent_file(file, chain->back(), &err) != 1) {
      *error = Quoted(path) + ": its backing file cannot be used: " + LibraryError(&err, QcowSprint, QcowFree);
      drop();
      return false;
    }
  }
  chain->push_back(file);
  return true;
}

// A qcow2 file (version 2 or 3) over its backing chain, read by our own
// reader: libqcow 20201213 reads a cluster marked zero as the data at its
// offset (the image's header for an overlay's zero cluster), so only the
// older qcow (version 1) goes through it.
std::shared_ptr<ByteSource> OpenQcow2Chain(const std::string& path, ChainGuard* guard, std::vector<std::string>* files,
                                           std::string* error) {
  Peek peek;
  if (!PeekFile(path, &peek, error)) return nullptr;
  if (!guard->Enter(peek, path, error)) return nullptr;
  std::string failed;
  const ImageFormat format = DetectImageFormat(peek.head, peek.tail, peek.size, &failed);
  if (format != ImageFormat::kQcow) {
    *error = "backing file " + Quoted(path) + " is a " + FormatName(format) +
             " image: only qcow2 and raw backing files are read";
    return nullptr;
  }
  Qcow2Header header;
  if (failed.empty()) (void)ParseQcow2Header(peek.head, peek.size, &header, &failed);
  if (!failed.empty()) {
    *error = (files->empty() ? std::string() : Quoted(path) + ": ") + failed;
    return nullptr;
  }
  files->push_back(path);
  std::shared_ptr<ByteSource> backing;
  if (header.backingLength != 0) {
    std::string name(header.backingLength, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::pread(fd, name.data(), name.size(), static_cast<off_t>(header.backingOffset)) ==
                                     static_cast<ssize_t>(name.size());
    if (fd >= 0) ::close(fd);
    if (!read) {
      *error = Quoted(path) + ": its backing file name cannot be read";
      return nullptr;
    }
    name.resize(std::strlen(name.c_str()));
    const std::string under = Beside(path, name);
    if (::access(under.c_str(), F_OK) != 0) {
      *error = "backing file " + Quoted(under) + " of " + Quoted(path) + " is missing";
      return nullptr;
    }
    Peek below;
    if (!PeekFile(under, &below, error)) {
      *error = "backing file " + Quoted(under) + ": " + *error;
      return nullptr;
    }
    std::string belowFailed;
    if (DetectImageFormat(below.head, below.tail, below.size, &belowFailed) == ImageFormat::kRaw) {
      if (!guard->Enter(below, under, error)) return nullptr;
      OpenedImage raw;
      if (!OpenRaw(under, below, &raw, error)) {
        *error = "backing file " + Quoted(under) + ": " + *error;
        return nullptr;
      }
      files->insert(files->end(), raw.files.begin(), raw.files.end());
      backing = raw.source;
    } else {
      backing = OpenQcow2Chain(under, guard, files, error);
      if (!backing) return nullptr;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = Quoted(path) + ": " + ReasonOfErrno(errno);
    return nullptr;
  }
  std::string why;
  std::shared_ptr<ByteSource> source = OpenQcow2Source(fd, peek.size, header, std::move(backing), &why);
  if (!source) *error = Quoted(path) + ": " + why;
  return source;
}

bool OpenQcow(const std::string& path, const Peek& peek, OpenedImage* out, std::string* error) {
  if (be::U32(peek.head, 4) != 1) {
    ChainGuard guard;
    std::vector<std::string> files;
    std::string why;
    std::shared_ptr<ByteSource> source = OpenQcow2Chain(path, &guard, &files, &why);
    if (!source) {
      *error = "qcow2: " + why;
      return false;
    }
    out->source = std::move(source);
    out->files = std::move(files);
    return true;
  }
  ChainGuard guard;
  std::vector<libqcow_file_t*> chain;
  std::vector<std::string> files;
  std::string why;
  auto closeChain = [&chain] {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Qcow().libqcow_file_close(*it, nullptr);
      Qcow().libqcow_file_free(&*it, nullptr);
    }
  };
  if (!OpenQcowChain(path, &guard, &chain, &files, &why)) {
    closeChain();
    *error = "qcow2: " + why;
    return false;
  }
  size64_t media = 0;
  libqcow_error_t* err = nullptr;
  if (Qcow().libqcow_file_get_media_size(chain.back(), &media, &err) != 1) {
    *error = "qcow2: " + LibraryError(&err, QcowSprint, QcowFree);
    closeChain();
    return false;
  }
  LibraryCalls<libqcow_file_t, libqcow_error_t> calls{Qcow().libqcow_file_read_buffer_at_offset, Qcow().libqcow_file_close,
                                                       Qcow().libqcow_file_free, QcowFree};
  auto reopen = [path]() -> std::vector<libqcow_file_t*> {
    ChainGuard again;
    std::vector<libqcow_file_t*> handles;
    std::vector<std::string> names;
    std::string ignored;
    if (OpenQcowChain(path, &again, &handles, &names, &ignored)) return handles;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      Qcow().libqcow_file_close(*it, nullptr);
      Qcow().libqcow_file_free(&*it, nullptr);
    }
    return {};
  };
  out->source =
      std::make_shared<LibrarySource<libqcow_file_t, libqcow_error_t>>(calls, std::move(chain), media, reopen);
  out->files = std::move(files);
  return true;
}

// --- VMDK -----------------------------------------------------------------------

// The parentFileNameHint of a descriptor, empty when it has none.
std::string VmdkParentHint(const std::string& descriptor) {
  const std::string key = "parentFileNameHint";
  const std::size_t at = descriptor.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t open = descriptor.find('"', at + key.size());
  const std::size_t eol = descriptor.find('\n', at);
  if (open == std::string::npos || (eol != std::string::npos && open > eol)) return std::string();
  const std::size_t close = descriptor.find('"', open + 1);
  if (close == std::string::npos || (eol != std::string::npos && close > eol)) return std::string();
  return descriptor.substr(open + 1, close - open - 1);
}

// The descriptor text of a VMDK file: the file itself, or the one embedded in
// a sparse extent (at most 1 MiB of it).
std::string VmdkDescriptor(const std::string& path, const Peek& peek) {
  if (LooksLikeVmdkDescriptor(peek.head)) {
    const auto nul = std::find(peek.head.begin(), peek.head.end(), 0);
    return std::string(peek.head.begin(), nul);
  }
  if (!StartsWith(peek.head, 0, kVmdkSparseMagic, 4)) return std::string();
  const std::uint64_t at = le::U64(peek.head, 28) * 512;
  const std::uint64_t len = std::min<std::uint64_t>(le::U64(peek.head, 36) * 512, 1u << 20);
  if (at == 0 || len == 0) return std::string();
  std::string text(static_cast<std::size_t>(len), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  const ssize_t r = ::pread(fd, text.data(), text.size(), static_cast<off_t>(at));
  ::close(fd);
  text.resize(r < 0 ? 0 : static_cast<std::size_t>(r));
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool OpenVmdkChain(const std::string& path, ChainGuard* guard, std::vector<libvmdk_handle_t*>* chain,
                   std::vector<std::string>* files, std::string* error) {
  if (!Vmdk().loaded) {
    *error = "read through libvmdk, which does not load: " + Vmdk().why;
    return false;
  }
  Peek peek;
  if (!PeekFile(path, &peek, error)) return false;
  if (!guard->Enter(peek, path, error)) return false;
  std::string failed;
  if (DetectImageFormat(peek.head, peek.tail, peek.size, &failed) != ImageFormat::kVmdk) {
    *error = "parent " + Quoted(path) + " is no VMDK image";
    return false;
  }
  if (!failed.empty()) {
    *error = Quoted(path) + ": " + failed;
    return false;
  }
  libvmdk_error_t* err = nullptr;
  libvmdk_handle_t* handle = nullptr;
  if (Vmdk().libvmdk_handle_initialize(&handle, &err) != 1) {
    *error = LibraryError(&err, VmdkSprint, VmdkFree);
    return false;
  }
  auto drop = [&handle] {
    Vmdk().libvmdk_handle_close(handle, nullptr);
    Vmdk().libvmdk_handle_free(&handle, nullptr);
  };
  if (Vmdk().libvmdk_handle_open(handle, path.c_str(), LIBVMDK_OPEN_READ, &err) != 1) {
    *error = Quoted(path) + " does not open: " + LibraryError(&err, VmdkSprint, VmdkFree);
    Vmdk().libvmdk_handle_free(&handle, nullptr);
    return false;
  }
  files->push_back(path);
  // Extent files are named relative to the descriptor's folder.
  const std::string dir = DirectoryOf(path);
  Vmdk().libvmdk_handle_set_extent_data_files_path(handle, dir.c_str(), dir.size(), nullptr);
  int extents = 0;
  if (Vmdk().libvmdk_handle_get_number_of_extents(handle, &extents, nullptr) == 1) {
    for (int i = 0; i < extents && i < 4096; ++i) {  // bound: the descriptor's extents, at most 4,096
      libvmdk_extent_descriptor_t* extent = nullptr;
      if (Vmdk().libvmdk_handle_get_extent_descriptor(handle, i, &extent, nullptr) != 1) continue;
      size_t size = 0;
      if (Vmdk().libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, nullptr) == 1 && size > 1) {
        std::vector<char> name(size + 1, '\0');
        if (Vmdk().libvmdk_extent_descriptor_get_utf8_filename(extent, reinterpret_cast<uint8_t*>(name.data()), size,
                                                        nullptr) == 1) {
          const std::string file = Beside(path, name.data());
          if (file != path && std::find(files->begin(), files->end(), file) == files->end()) {
            if (::access(file.c_str(), F_OK) != 0) {
              Vmdk().libvmdk_extent_descriptor_free(&extent, nullptr);
              *error = "extent file " + Quoted(file) + " of " + Quoted(path) + " is missing";
              drop();
              return false;
            }
            files->push_back(file);
          }
        }
      }
      Vmdk().libvmdk_extent_descriptor_free(&extent, nullptr);
    }
  }
  if (Vmdk().libvmdk_handle_open_extent_data_files(handle, &err) != 1) {
    *error = Quoted(path) + ": its extent files do not open: " + LibraryError(&err, VmdkSprint, VmdkFree);
    drop();
    return false;
  }
  const std::string hint = VmdkParentHint(VmdkDescriptor(path, peek));
  if (!hint.empty()) {
    const std::string parent = Beside(path, hint);
    if (::access(parent.c_str(), F_OK) != 0) {
      *error = "parent " + Quoted(parent) + " of " + Quoted(path) + " is missing";
      drop();
      return false;
    }
    if (!OpenVmdkChain(parent, guard, chain, files, error)) {
      drop();
      return false;
    }
    std::uint32_t wanted = 0, actual = 0;
    if (Vmdk().libvmdk_handle_get_parent_content_identifier(handle, &wanted, nullptr) == 1 &&
        Vmdk().libvmdk_handle_get_content_identifier(chain->back(), &actual, nullptr) == 1 && wanted != actual) {
      *error = "parent " + Quoted(parent) + " is another disk (content id " + Hex32(actual) + ", " + Quoted(path) +
               " was made over " + Hex32(wanted) + ")";
      drop();
      return false;
    }
    if (Vmdk().libvmdk_handle_set_parent_handle(handle, chain->back(), &err) != 1) {
      *error = Quoted(path) + ": its parent cannot be used: " + LibraryError(&err, VmdkSprint, VmdkFree);
      drop();
      return false;
    }
  }
  chain->push_back(handle);
  return true;
}

// A VMDK disk through libvmdk, for what our own reader does not read (ESX
// sparse extents, raw device mappings): the chain opened under guard.
std::shared_ptr<ByteSource> OpenVmdkThroughLibrary(const std::string& path, ChainGuard* guard,
                                                   std::vector<std::string>* files, std::string* error) {
  std::vector<libvmdk_handle_t*> chain;
  auto closeChain = [&chain] {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Vmdk().libvmdk_handle_close(*it, nullptr);
      Vmdk().libvmdk_handle_free(&*it, nullptr);
    }
  };
  if (!OpenVmdkChain(path, guard, &chain, files, error)) {
    closeChain();
    return nullptr;
  }
  size64_t media = 0;
  libvmdk_error_t* err = nullptr;
  if (Vmdk().libvmdk_handle_get_media_size(chain.back(), &media, &err) != 1) {
    *error = LibraryError(&err, VmdkSprint, VmdkFree);
    closeChain();
    return nullptr;
  }
  LibraryCalls<libvmdk_handle_t, libvmdk_error_t> calls{Vmdk().libvmdk_handle_read_buffer_at_offset, Vmdk().libvmdk_handle_close,
                                                         Vmdk().libvmdk_handle_free, VmdkFree};
  auto reopen = [path]() -> std::vector<libvmdk_handle_t*> {
    ChainGuard again;
    std::vector<libvmdk_handle_t*> handles;
    std::vector<std::string> names;
    std::string ignored;
    if (OpenVmdkChain(path, &again, &handles, &names, &ignored)) return handles;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      Vmdk().libvmdk_handle_close(*it, nullptr);
      Vmdk().libvmdk_handle_free(&*it, nullptr);
    }
    return {};
  };
  return std::make_shared<LibrarySource<libvmdk_handle_t, libvmdk_error_t>>(calls, std::move(chain), media, reopen);
}

// A content id of a descriptor (CID, parentCID: eight hex digits); false
// when it has none or it is no number.
bool VmdkContentId(const std::string& descriptor, const std::string& key, std::uint32_t* out) {
  const std::string text = VmdkDescriptorValue(descriptor, key);
  if (text.empty() || text.size() > 8) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// A file an extent line names, open read-only; -1 with the reason.
int OpenExtentFile(const std::string& file, const std::string& naming, std::uint64_t* size, std::string* error) {
  if (::access(file.c_str(), F_OK) != 0) {
    *error = "extent file " + Quoted(file) + " of " + Quoted(naming) + " is missing";
    return -1;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *error = "extent file " + Quoted(file) + " of " + Quoted(naming) + " does not open: " + ReasonOfErrno(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    *error = "extent file " + Quoted(file) + " of " + Quoted(naming) + " is not a regular file or block device";
    ::close(fd);
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    *size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  return fd;
}

// The disk of the VMDK at path over its parents, read by our own reader
// (VmdkSource.h) where it reads every extent, else through libvmdk. A sparse
// file with its descriptor inside is its own one extent: the extent its
// descriptor names is the file's name when it was made, which a copy or a
// rename leaves behind. Extent and parent names count from the folder of
// the file that names them. *cid: the disk's content id, when it has one.
std::shared_ptr<ByteSource> OpenVmdkDisk(const std::string& path, bool given, ChainGuard* guard,
                                         std::vector<std::string>* files, std::string* cid, std::string* error) {
  Peek peek;
  if (!PeekFile(path, &peek, error)) return nullptr;
  std::string failed;
  if (DetectImageFormat(peek.head, peek.tail, peek.size, &failed) != ImageFormat::kVmdk) {
    *error = "parent " + Quoted(path) + " is no VMDK image";
    return nullptr;
  }
  if (!failed.empty()) {
    *error = Quoted(path) + ": " + failed;
    return nullptr;
  }
  const bool sparse = StartsWith(peek.head, 0, kVmdkSparseMagic, 4);
  const std::string descriptor = VmdkDescriptor(path, peek);
  std::vector<VmdkExtentLine> lines;
  std::string notRead;
  // An ESX sparse file (COWD) has no descriptor text and goes to libvmdk too.
  if (!sparse && !ParseVmdkExtents(descriptor, &lines, &notRead)) {
    if (!Vmdk().loaded) {
      *error = Quoted(path) + ": " + notRead;
      return nullptr;
    }
    return OpenVmdkThroughLibrary(path, guard, files, error);
  }
  if (!guard->Enter(peek, path, error)) return nullptr;
  files->push_back(path);
  std::vector<VmdkExtentFile> extents;
  auto closeAll = [&extents] {
    for (const VmdkExtentFile& e : extents)
      if (e.fd >= 0) ::close(e.fd);
  };
  if (sparse) {
    VmdkExtentFile self;
    self.line.kind = VmdkExtentLine::Kind::kSparse;
    self.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (self.fd < 0) {
      *error = Quoted(path) + ": " + ReasonOfErrno(errno);
      return nullptr;
    }
    self.fileSize = peek.size;
    self.label = given ? std::string() : path;
    extents.push_back(self);
  } else {
    for (const VmdkExtentLine& line : lines) {  // bound: the descriptor's extents (at most 4,096)
      VmdkExtentFile e;
      e.line = line;
      if (line.kind != VmdkExtentLine::Kind::kZero) {
        const std::string file = Beside(path, line.name);
        e.fd = OpenExtentFile(file, path, &e.fileSize, error);
        if (e.fd < 0) {
          closeAll();
          return nullptr;
        }
        e.label = file;
        if (std::find(files->begin(), files->end(), file) == files->end()) files->push_back(file);
      }
      extents.push_back(e);
    }
  }
  *cid = VmdkDescriptorValue(descriptor, "CID");
  std::shared_ptr<ByteSource> parent;
  const std::string hint = VmdkParentHint(descriptor);
  if (!hint.empty()) {
    const std::string under = Beside(path, hint);
    if (::access(under.c_str(), F_OK) != 0) {
      *error = "parent " + Quoted(under) + " of " + Quoted(path) + " is missing";
      closeAll();
      return nullptr;
    }
    std::string parentCid;
    parent = OpenVmdkDisk(under, false, guard, files, &parentCid, error);
    if (!parent) {
      closeAll();
      return nullptr;
    }
    std::uint32_t wanted = 0, actual = 0;
    if (VmdkContentId(descriptor, "parentCID", &wanted) && VmdkContentId("CID=" + parentCid, "CID", &actual) &&
        wanted != actual) {
      *error = "parent " + Quoted(under) + " is another disk (content id " + Hex32(actual) + ", " + Quoted(path) +
               " was made over " + Hex32(wanted) + ")";
      closeAll();
      return nullptr;
    }
  }
  std::string why;
  std::shared_ptr<ByteSource> source = OpenVmdkSource(std::move(extents), std::move(parent), &why);
  if (!source) *error = given || why.starts_with("'") ? why : Quoted(path) + ": " + why;
  return source;
}

bool OpenVmdk(const std::string& path, OpenedImage* out, std::string* error) {
  ChainGuard guard;
  std::vector<std::string> files;
  std::string why, cid;
  std::shared_ptr<ByteSource> source = OpenVmdkDisk(path, true, &guard, &files, &cid, &why);
  if (!source) {
    *error = "VMDK: " + why;
    return false;
  }
  out->source = std::move(source);
  out->files = std::move(files);
  return true;
}

// --- VHD and VHDX -----------------------------------------------------------------

// Where a differencing disk's parent is, from the name it keeps (a Windows
// path, absolute or relative): the name itself relative to the child's
// folder, else its last component beside the child.
std::string VhdParentPath(const std::string& child, std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool windowsAbsolute = name.size() >= 2 && name[1] == ':';
  if (!windowsAbsolute) {
    std::string rel = name;
    if (rel.rfind("./", 0) == 0) rel = rel.substr(2);
    const std::string there = Beside(child, rel);
    if (::access(there.c_str(), F_OK) == 0) return there;
  }
  return Beside(child, BaseName(name));
}

bool OpenVhdiChain(const std::string& path, ImageFormat format, ChainGuard* guard,
                   std::vector<libvhdi_file_t*>* chain, std::vector<std::string>* files, std::string* error) {
  if (!Vhdi().loaded) {
    *error = "read through libvhdi, which does not load: " + Vhdi().why;
    return false;
  }
  Peek peek;
  if (!PeekFile(path, &peek, error)) return false;
  if (!guard->Enter(peek, path, error)) return false;
  std::string failed;
  const ImageFormat found = DetectImageFormat(peek.head, peek.tail, peek.size, &failed);
  if (found != format) {
    *error = "parent " + Quoted(path) + " is no " + FormatName(format) + " image";
    return false;
  }
  if (!failed.empty()) {
    *error = Quoted(path) + ": " + failed;
    return false;
  }
  if (format == ImageFormat::kVhdx) {
    const std::string regions = CheckVhdxRegions(*peek.source);
    if (!regions.empty()) {
      *error = Quoted(path) + ": " + regions;
      return false;
    }
  }
  libvhdi_error_t* err = nullptr;
  libvhdi_file_t* file = nullptr;
  if (Vhdi().libvhdi_file_initialize(&file, &err) != 1) {
    *error = LibraryError(&err, VhdiSprint, VhdiFree);
    return false;
  }
  if (Vhdi().libvhdi_file_open(file, path.c_str(), LIBVHDI_OPEN_READ, &err) != 1) {
    *error = Quoted(path) + " does not open: " + LibraryError(&err, VhdiSprint, VhdiFree);
    Vhdi().libvhdi_file_free(&file, nullptr);
    return false;
  }
  auto drop = [&file] {
    Vhdi().libvhdi_file_close(file, nullptr);
    Vhdi().libvhdi_file_free(&file, nullptr);
  };
  files->push_back(path);
  std::uint32_t type = 0;
  if (Vhdi().libvhdi_file_get_disk_type(file, &type, nullptr) == 1 && type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    size_t size = 0;
    std::vector<char> name;
    if (Vhdi().libvhdi_file_get_utf8_parent_filename_size(file, &size, nullptr) == 1 && size > 1) {
      name.assign(size + 1, '\0');
      if (Vhdi().libvhdi_file_get_utf8_parent_filename(file, reinterpret_cast<uint8_t*>(name.data()), size, nullptr) != 1)
        name.clear();
    }
    if (name.empty() || name[0] == '\0') {
      *error = Quoted(path) + " is a differencing disk that names no parent";
      drop();
      return false;
    }
    const std::string parent = VhdParentPath(path, name.data());
    if (::access(parent.c_str(), F_OK) != 0) {
      *error = "parent " + Quoted(parent) + " of " + Quoted(path) + " is missing";
      drop();
      return false;
    }
    if (!OpenVhdiChain(parent, format, guard, chain, files, error)) {
      drop();
      return false;
    }
    std::uint8_t wanted[16] = {}, actual[16] = {};
    if (Vhdi().libvhdi_file_get_parent_identifier(file, wanted, sizeof wanted, nullptr) == 1 &&
        Vhdi().libvhdi_file_get_identifier(chain->back(), actual, sizeof actual, nullptr) == 1 &&
        std::memcmp(wanted, actual, sizeof wanted) != 0) {
      *error = "parent " + Quoted(parent) + " is another disk than the one " + Quoted(path) + " was made from";
      drop();
      return false;
    }
    if (Vhdi().libvhdi_file_set_parent_file(file, chain->back(), &err) != 1) {
      *error = Quoted(path) + ": its parent cannot be used: " + LibraryError(&err, VhdiSprint, VhdiFree);
      drop();
      return false;
    }
  }
  chain->push_back(file);
  return true;
}

bool OpenVhdi(const std::string& path, const Peek& peek, ImageFormat format, OpenedImage* out, std::string* error) {
  if (format == ImageFormat::kVhd) {
    // Fixed and dynamic disks by our own reader, differencing ones through libvhdi.
    std::span<const std::uint8_t> footer = StartsWith(peek.head, 0, kVhdCookie, 8)
                                               ? std::span<const std::uint8_t>(peek.head).subspan(0, kVhdFooterBytes)
                                               : std::span<const std::uint8_t>(peek.tail);
    if (be::U32(footer, 60) != 4) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        *error = "VHD: " + ReasonOfErrno(errno);
        return false;
      }
      std::string why;
      out->source = OpenVhdSource(fd, peek.size, footer, &why);
      if (!out->source) {
        *error = "VHD: " + why;
        return false;
      }
      out->files = {path};
      return true;
    }
  }
  ChainGuard guard;
  std::vector<libvhdi_file_t*> chain;
  std::vector<std::string> files;
  std::string why;
  auto closeChain = [&chain] {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Vhdi().libvhdi_file_close(*it, nullptr);
      Vhdi().libvhdi_file_free(&*it, nullptr);
    }
  };
  const std::string name = FormatName(format);
  if (!OpenVhdiChain(path, format, &guard, &chain, &files, &why)) {
    closeChain();
    *error = name + ": " + why;
    return false;
  }
  size64_t media = 0;
  std::uint32_t bytesPerSector = 0;
  libvhdi_error_t* err = nullptr;
  if (Vhdi().libvhdi_file_get_media_size(chain.back(), &media, &err) != 1) {
    *error = name + ": " + LibraryError(&err, VhdiSprint, VhdiFree);
    closeChain();
    return false;
  }
  // A VHDX records its logical sector size; a VHD has none of its own (512).
  if (format != ImageFormat::kVhdx || Vhdi().libvhdi_file_get_bytes_per_sector(chain.back(), &bytesPerSector, nullptr) != 1)
    bytesPerSector = 0;
  LibraryCalls<libvhdi_file_t, libvhdi_error_t> calls{Vhdi().libvhdi_file_read_buffer_at_offset, Vhdi().libvhdi_file_close,
                                                       Vhdi().libvhdi_file_free, VhdiFree};
  auto reopen = [path, format]() -> std::vector<libvhdi_file_t*> {
    ChainGuard again;
    std::vector<libvhdi_file_t*> handles;
    std::vector<std::string> names;
    std::string ignored;
    if (OpenVhdiChain(path, format, &again, &handles, &names, &ignored)) return handles;
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
      Vhdi().libvhdi_file_close(*it, nullptr);
      Vhdi().libvhdi_file_free(&*it, nullptr);
    }
    return {};
  };
  out->source =
      std::make_shared<LibrarySource<libvhdi_file_t, libvhdi_error_t>>(calls, std::move(chain), media, reopen);
  out->sectorSize = bytesPerSector;
  out->files = std::move(files);
  return true;
}

}  // namespace

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRaw: return "raw";
    case ImageFormat::kE01: return "E01";
    case ImageFormat::kQcow: return "qcow2";
    case ImageFormat::kVmdk: return "VMDK";
    case ImageFormat::kVhd: return "VHD";
    case ImageFormat::kVhdx: return "VHDX";
  }
  return "raw";
}

ImageFormat DetectImageFormat(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                              std::uint64_t fileSize, std::string* failed) {
  failed->clear();
  if (StartsWith(head, 0, kEwfSignature, 8)) {
    *failed = CheckEwf(head);
    return ImageFormat::kE01;
  }
  if (StartsWith(head, 0, kLefSignature, 8)) {
    *failed = "a logical evidence file (L01) holds files, not a disk";
    return ImageFormat::kE01;
  }
  if (StartsWith(head, 0, kEwf2Signature, 8)) {
    *failed = "version 2 (Ex01) files are not read";
    return ImageFormat::kE01;
  }
  if (StartsWith(head, 0, kQcowMagic, 4)) {
    *failed = CheckQcow(head, fileSize);
    return ImageFormat::kQcow;
  }
  if (StartsWith(head, 0, kVmdkSparseMagic, 4)) {
    *failed = CheckVmdkSparse(head);
    return ImageFormat::kVmdk;
  }
  if (StartsWith(head, 0, kVmdkCowdMagic, 4)) {
    const std::uint32_t version = le::U32(head, 4);
    if (version != 1) *failed = "ESX sparse extent version " + std::to_string(version) + " is not 1";
    return ImageFormat::kVmdk;
  }
  if (LooksLikeVmdkDescriptor(head)) {
    *failed = CheckVmdkDescriptor(head);
    return ImageFormat::kVmdk;
  }
  if (StartsWith(head, 0, kVhdxSignature, 8)) {
    *failed = CheckVhdx(head);
    return ImageFormat::kVhdx;
  }
  // A dynamic or differencing VHD begins with a copy of its footer; a fixed
  // one is raw bytes with the footer after them.
  if (StartsWith(head, 0, kVhdCookie, 8)) {
    *failed = CheckVhdFooter(head.subspan(0, std::min(head.size(), kVhdFooterBytes)));
    return ImageFormat::kVhd;
  }
  if (StartsWith(tail, 0, kVhdCookie, 8)) {
    *failed = CheckVhdFooter(tail);
    return ImageFormat::kVhd;
  }
  return ImageFormat::kRaw;
}

bool OpenImageFile(const std::string& path, OpenedImage* out, std::string* error) {
  *out = OpenedImage();
  Peek peek;
  if (!PeekFile(path, &peek, error)) return false;
  std::string failed;
  const ImageFormat format = DetectImageFormat(peek.head, peek.tail, peek.size, &failed);
  if (!failed.empty()) {
    *error = std::string(FormatName(format)) + ": " + failed;
    return false;
  }
  out->format = format;
  switch (format) {
    case ImageFormat::kRaw: return OpenRaw(path, peek, out, error);
    case ImageFormat::kE01: return OpenEwf(path, out, error);
    case ImageFormat::kQcow: return OpenQcow(path, peek, out, error);
    case ImageFormat::kVmdk: return OpenVmdk(path, out, error);
    case ImageFormat::kVhd:
    case ImageFormat::kVhdx: return OpenVhdi(path, peek, format, out, error);
  }
  return false;
}

}  // namespace containers
