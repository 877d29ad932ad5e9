/*
 * Parses the extent lines of a VMDK descriptor and serves the disk they describe as one byte
 * source. The caller opens the files named by ParseVmdkExtents and passes them to OpenVmdkSource,
 * which checks sparse headers through OpenSparse and lays the extents end to end from byte 0.
 * VmdkSource then splits a read by extent, and in a sparse extent by grain, going from grain
 * directory to grain table to grain, or to the parent where nothing is stored. Sparse extents keep
 * caches that change during reads, so one lock covers a whole ReadAt.
 */
#include "containers/VmdkSource.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "containers/FileReads.h"
#include "format/LittleEndian.h"

namespace containers {

// The device layer's error codes and byte sources.
using namespace platform;

namespace {

constexpr std::uint64_t kSector = 512;
// Sparse extent header fields ("KDMV", little-endian).
constexpr std::size_t kVersion = 4, kFlags = 8, kCapacity = 12, kGrainSize = 20, kNumGTEsPerGT = 44, kGdOffset = 56,
                      kCompressAlgorithm = 77;
constexpr std::uint32_t kFlagZeroedGrain = 1u << 2;
constexpr std::uint32_t kFlagCompressed = 1u << 16;
constexpr std::uint32_t kFlagMarkers = 1u << 17;
constexpr std::uint64_t kGdAtEnd = ~std::uint64_t{0};  // the footer before the end-of-stream marker holds it
constexpr std::uint32_t kZeroedGrain = 1;
constexpr std::uint64_t kMaxGdBytes = 64u << 20;
// Counted per sparse extent, not per disk. With 512 entries a table, 64 tables take 128 KiB; with
// the largest tables allowed, 65536 entries, 16 MiB.
constexpr std::size_t kCachedTables = 64;
constexpr std::size_t kMaxExtents = 4096;

// What OpenSparse learns from one sparse file, plus two caches filled by reads: recent grain
// tables and the last inflated grain. Each key in tables has one node in order, and the stored
// iterator points at that node, so the two must change together.
struct Sparse {
  std::uint64_t grainBytes = 0;
  std::uint32_t gtes = 0;
  bool zeroedGrains = false;
  bool compressed = false;
  bool markers = false;
  std::vector<std::uint32_t> gd;  // sector of each grain table, 0: none
  std::unordered_map<std::uint32_t, std::pair<std::vector<std::uint32_t>, std::list<std::uint32_t>::iterator>> tables;
  std::list<std::uint32_t> order;  // most recently used first
  // Zero can mean none because ReadExtent sends entry 0 to the parent and so does not ask for it
  // to be inflated.
  std::uint64_t inflatedGrain = 0;  // file sector of the grain in inflated, 0: none
  std::vector<std::uint8_t> inflated;
};

// Closes nothing by itself: OpenVmdkSource closes fd while opening can still fail, VmdkSource's
// destructor afterwards. sparse is set for sparse extents alone.
struct Extent {
  VmdkExtentLine line;
  int fd = -1;
  std::uint64_t fileSize = 0;
  std::uint64_t start = 0;  // disk byte of its first byte
  std::uint64_t bytes = 0;
  std::unique_ptr<Sparse> sparse;
};

std::string Named(const std::string& label, const std::string& text) {
  return label.empty() ? text : "'" + label + "': " + text;
}

// The sparse header of fd, its grain directory, every grain table checked to
// lie inside the file.
bool OpenSparse(const VmdkExtentFile& f, Sparse* s, std::uint64_t* capacity, std::string* why) {
  std::vector<std::uint8_t> head(kSector);
  if (f.fileSize < kSector || !ReadFull(f.fd, 0, head.data(), head.size()) || std::memcmp(head.data(), "KDMV", 4) != 0) {
    *why = Named(f.label, "no sparse extent header (KDMV)");
    return false;
  }
  // Taken from the header at the front of the file; the fields from flags on come from the footer
  // when the file is a stream.
  const std::uint32_t version = le::U32(head, kVersion);
  if (version < 1 || version > 3) {
    *why = Named(f.label, "sparse extent version " + std::to_string(version) + " is not 1, 2 or 3");
    return false;
  }
  std::uint64_t gdOffset = le::U64(head, kGdOffset);
  if (gdOffset == kGdAtEnd) {
    // A stream: the header again in the footer, 1 KiB before the file's end.
    if (f.fileSize < 3 * kSector || !ReadFull(f.fd, f.fileSize - 2 * kSector, head.data(), head.size()) ||
        std::memcmp(head.data(), "KDMV", 4) != 0) {
      *why = Named(f.label, "the grain directory lies at the end of the stream, which has no footer");
      return false;
    }
    // head now holds the footer, so the fields read below are the footer's too. If it also gives
    // the at-end value, the bounds check on the directory refuses it.
    gdOffset = le::U64(head, kGdOffset);
  }
  const std::uint32_t flags = le::U32(head, kFlags);
  const std::uint64_t grain = le::U64(head, kGrainSize);
  const std::uint32_t gtes = le::U32(head, kNumGTEsPerGT);
  *capacity = le::U64(head, kCapacity);
  // Zero needs its own test, as it passes the bit test and is a divisor later. The upper limit
  // makes a grain at most 512 MiB, which keeps the buffer sizes in ReadCompressed within zlib's
  // 32-bit counts.
  if (grain == 0 || (grain & (grain - 1)) != 0 || grain > (1u << 20)) {
    *why = Named(f.label, "grain size " + std::to_string(grain) + " sectors is not a power of two up to 1048576");
    return false;
  }
  if (gtes == 0 || gtes > 65536) {
    *why = Named(f.label, std::to_string(gtes) + " entries per grain table is not 1 to 65536");
    return false;
  }
  if (*capacity > (~std::uint64_t{0} / kSector)) {
    *why = Named(f.label, "capacity of " + std::to_string(*capacity) + " sectors is too large");
    return false;
  }
  // The algorithm field counts only when the flag is set; otherwise its value is ignored.
  if ((flags & kFlagCompressed) && le::U16(head, kCompressAlgorithm) != 1) {
    *why = Named(f.label, "grains compressed by algorithm " + std::to_string(le::U16(head, kCompressAlgorithm)) +
                              ", which is not read (only deflate, 1)");
    return false;
  }
  s->grainBytes = grain * kSector;
  s->gtes = gtes;
  s->zeroedGrains = (flags & kFlagZeroedGrain) != 0;
  s->compressed = (flags & kFlagCompressed) != 0;
  s->markers = (flags & kFlagMarkers) != 0;
  const std::uint64_t perTable = grain * gtes;  // sectors one grain table maps
  // Rounds up, so a partly used last table gets its entry. Grains of 128 sectors and 512 entries
  // map 65536 sectors a table: a capacity of 4194304 sectors needs 64 entries, 4194305 needs 65.
  const std::uint64_t entries = *capacity / perTable + (*capacity % perTable != 0);
  if (entries * 4 > kMaxGdBytes) {
    *why = Named(f.label, "the grain directory of " + std::to_string(entries) + " entries is larger than 64 MiB");
    return false;
  }
  const std::uint64_t gdAt = gdOffset * kSector;
  // Compared in sectors first, because gdAt may have wrapped for a huge gdOffset; the subtraction
  // is reached only when gdAt is within the file.
  if (gdOffset > f.fileSize / kSector || f.fileSize - gdAt < entries * 4) {
    *why = Named(f.label, "the grain directory lies at byte " + std::to_string(gdAt) +
                              ", past the end of the file (" + std::to_string(f.fileSize) + " bytes)");
    return false;
  }
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(entries * 4));
  // A capacity of 0 gives an empty directory, with nothing to read.
  if (!raw.empty() && !ReadFull(f.fd, gdAt, raw.data(), raw.size())) {
    *why = Named(f.label, "the grain directory cannot be read");
    return false;
  }
  s->gd.resize(static_cast<std::size_t>(entries));
  const std::uint64_t tableBytes = std::uint64_t{gtes} * 4;
  for (std::size_t i = 0; i < s->gd.size(); ++i) {  // bound: the directory's entries
    s->gd[i] = le::U32(raw, i * 4);
    const std::uint64_t at = std::uint64_t{s->gd[i]} * kSector;
    // Entry 0 stands for no table and has no place to check. Table relies on this test and reads
    // without a bounds check of its own.
    if (s->gd[i] != 0 && (at > f.fileSize || f.fileSize - at < tableBytes)) {
      *why = Named(f.label, "grain table of grain directory entry " + std::to_string(i) + " lies at byte " +
                                std::to_string(at) + ", past the end of the file (" + std::to_string(f.fileSize) +
                                " bytes)");
      return false;
    }
  }
  return true;
}

// Expects its extents in disk order, the first at byte 0, each starting where the one before ends,
// none empty, and size as their sum. OpenVmdkSource builds them that way, and the search in ReadAt
// depends on it.
class VmdkSource final : public ByteSource {
 public:
  VmdkSource(std::vector<Extent> extents, std::uint64_t size, std::shared_ptr<ByteSource> parent)
      : extents_(std::move(extents)), size_(size), parent_(std::move(parent)) {}
  ~VmdkSource() override {
    // Closes once per extent, so two extents that read the same file must each bring their own
    // descriptor.
    for (const Extent& e : extents_)
      if (e.fd >= 0) ::close(e.fd);
  }
  std::uint64_t Size() const override { return size_; }
  bool DescriptorsComplete() const override { return parent_ == nullptr || parent_->DescriptorsComplete(); }
  std::vector<int> Descriptors() const override {
    std::vector<int> fds;
    for (const Extent& e : extents_)
      if (e.fd >= 0 && std::find(fds.begin(), fds.end(), e.fd) == fds.end()) fds.push_back(e.fd);
    if (parent_) {
      const std::vector<int> more = parent_->Descriptors();
      fds.insert(fds.end(), more.begin(), more.end());
    }
    return fds;
  }

  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    if (offset >= size_ || n == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    auto* out = static_cast<std::uint8_t*>(buf);
    // Held for the whole request, reads from the parent included, since Table and ReadCompressed
    // change the caches and hand out data that lives in them.
    std::lock_guard<std::mutex> hold(lock_);
    // The extent holding offset, then the ones after it: at most every extent once.
    auto it = std::upper_bound(extents_.begin(), extents_.end(), offset,
                               [](std::uint64_t o, const Extent& e) { return o < e.start; });
    // Stays inside the list: offset is below size_, so there is an extent, and the first starts at
    // 0. With starts at 0, 1 MiB and 3 MiB, offset 2 MiB finds the third and steps back to the
    // second.
    --it;
    for (std::size_t done = 0; done < want; ++it) {  // bound: the extents after the first
      if (it == extents_.end()) {
        *code = kErrorIoDevice;
        return -1;
      }
      const std::uint64_t at = offset + done;
      if (at - it->start >= it->bytes) continue;
      // A piece ends with the request or with its extent, so the loop's step to the next extent is
      // right after each piece.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(it->bytes - (at - it->start), want - done));
      if (!ReadExtent(*it, at, out + done, piece, code)) return -1;
      done += piece;
    }
    return static_cast<std::int64_t>(want);
  }

 private:
  bool Fail(std::uint32_t* code) {
    *code = kErrorIoDevice;
    return false;
  }

  // Fills piece bytes that lie wholly in e. at is a position on the disk, while within counts from
  // the extent's start; the files are addressed by within, the parent by at.
  bool ReadExtent(Extent& e, std::uint64_t at, std::uint8_t* out, std::size_t piece, std::uint32_t* code) {
    const std::uint64_t within = at - e.start;
    switch (e.line.kind) {
      case VmdkExtentLine::Kind::kZero:
        std::memset(out, 0, piece);
        return true;
      case VmdkExtentLine::Kind::kFlat: {
        // The extent's bytes begin at its sector offset in the file; past the
        // file's end there are none, which is damage, not zeros.
        const std::uint64_t from = e.line.offsetSectors * kSector + within;
        if (from > e.fileSize || e.fileSize - from < piece) return Fail(code);
        return ReadFull(e.fd, from, out, piece) || Fail(code);
      }
      case VmdkExtentLine::Kind::kSparse:
        break;
    }
    Sparse& s = *e.sparse;
    // bound: one pass per grain of the piece
    for (std::size_t done = 0; done < piece;) {
      // With 64 KiB grains and 512 entries a table, byte 40000000 is in grain 610 at 23040, which
      // is entry 98 of table 1.
      const std::uint64_t byte = within + done;
      const std::uint64_t grain = byte / s.grainBytes;
      const std::uint64_t inGrain = byte % s.grainBytes;
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(s.grainBytes - inGrain, piece - done));
      std::uint32_t entry = 0;
      const std::uint64_t table = grain / s.gtes;
      // The extent line may give more sectors than the header's capacity. Grains beyond the
      // directory keep entry 0 and read from beneath, like grains without a table.
      if (table < s.gd.size() && s.gd[table] != 0) {
        const std::vector<std::uint32_t>* gt = Table(e, s.gd[table]);
        if (gt == nullptr) return Fail(code);
        entry = (*gt)[grain % s.gtes];
      }
      std::uint8_t* to = out + done;
      // The order of these cases matters: entry 1 means a zeroed grain only if the header's flag
      // says so, and is otherwise an ordinary sector number.
      if (entry == 0) {
        // Returns without Fail, so a code set by the read beneath is not overwritten.
        if (!ReadBeneath(at + done, to, part, code)) return false;
      } else if (entry == kZeroedGrain && s.zeroedGrains) {
        std::memset(to, 0, part);
      } else if (s.compressed) {
        if (!ReadCompressed(e, entry, inGrain, to, part)) return Fail(code);
      } else {
        const std::uint64_t from = std::uint64_t{entry} * kSector + inGrain;
        if (from > e.fileSize || e.fileSize - from < part || !ReadFull(e.fd, from, to, part)) return Fail(code);
      }
      done += part;
    }
    return true;
  }

  // A cluster never written: the parent's bytes, zeros past its end or without one.
  bool ReadBeneath(std::uint64_t at, std::uint8_t* out, std::size_t piece, std::uint32_t* code) {
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // parent.
    return containers::ReadBeneath(parent_.get(), at, out, piece, code);
  }

  // A compressed grain: with markers, its disk sector (8 bytes) and stored
  // size (4 bytes) before the zlib stream; without, the stream alone.
  bool ReadCompressed(Extent& e, std::uint32_t entry, std::uint64_t inGrain, std::uint8_t* out, std::size_t part) {
    Sparse& s = *e.sparse;
    // The last grain stays inflated, so reading a 64 KiB grain in 4 KiB steps inflates it once and
    // not 16 times.
    if (s.inflatedGrain != entry) {
      // Cleared before the buffer is touched and set again after success. Otherwise a failed grain
      // would leave damaged bytes under the old sector's number.
      s.inflatedGrain = 0;
      const std::uint64_t at = std::uint64_t{entry} * kSector;
      if (at >= e.fileSize) return false;
      std::uint64_t skip = 0;
      // Without markers the stored size is unknown, so this reads the most that is accepted,
      // 131584 bytes for a 64 KiB grain, or what the file has left; inflate finds the stream's end
      // itself.
      std::uint64_t stored = std::min<std::uint64_t>(2 * s.grainBytes + kSector, e.fileSize - at);
      if (s.markers) {
        std::uint8_t marker[12];
        if (e.fileSize - at < sizeof marker || !ReadFull(e.fd, at, marker, sizeof marker)) return false;
        skip = sizeof marker;
        stored = le::U32(std::span<const std::uint8_t>(marker, sizeof marker), 8);
        // The marker was read whole, so at + skip is within the file and the subtraction cannot
        // wrap.
        if (stored == 0 || stored > 2 * s.grainBytes + kSector || e.fileSize - at - skip < stored) return false;
      }
      std::vector<std::uint8_t> in(static_cast<std::size_t>(stored));
      if (!ReadFull(e.fd, at + skip, in.data(), in.size())) return false;
      // Filled with zeros first, so a short last grain reads as zeros after its data.
      s.inflated.assign(s.grainBytes, 0);
      z_stream z{};
      if (inflateInit(&z) != Z_OK) return false;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = s.inflated.data();
      z.avail_out = static_cast<uInt>(s.inflated.size());
      const int r = inflate(&z, Z_FINISH);
      inflateEnd(&z);
      // A grain stores its whole size, but the last grain of a disk may be short.
      if (r != Z_STREAM_END && !(r == Z_BUF_ERROR && z.avail_out == 0)) return false;
      s.inflatedGrain = entry;
    }
    std::memcpy(out, s.inflated.data() + inGrain, part);
    return true;
  }

  // Returns the grain table at sector, from the cache or the file, null when it cannot be read.
  // The pointer holds until a later call for the same extent evicts the table, so ReadExtent takes
  // its entry at once. Call with lock_ held.
  const std::vector<std::uint32_t>* Table(Extent& e, std::uint32_t sector) {
    Sparse& s = *e.sparse;
    auto it = s.tables.find(sector);
    if (it != s.tables.end()) {
      // splice moves the node without invalidating iterators, so the one stored in tables still
      // fits.
      s.order.splice(s.order.begin(), s.order, it->second.second);
      return &it->second.first;
    }
    std::vector<std::uint8_t> raw(std::size_t{s.gtes} * 4);
    // Read before the cache is changed, so a failure leaves the cache as it was.
    if (!ReadFull(e.fd, std::uint64_t{sector} * kSector, raw.data(), raw.size())) return nullptr;
    std::vector<std::uint32_t> table(s.gtes);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = le::U32(raw, i * 4);  // bound: the table's entries
    if (s.tables.size() >= kCachedTables) {
      // The map entry goes first, as its key is read from the list node that is removed next.
      s.tables.erase(s.order.back());
      s.order.pop_back();
    }
    s.order.push_front(sector);
    auto& slot = s.tables[sector];
    slot.first = std::move(table);
    slot.second = s.order.begin();
    return &slot.first;
  }

  std::vector<Extent> extents_;
  std::uint64_t size_;
  std::shared_ptr<ByteSource> parent_;
  std::mutex lock_;
};

std::string Trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool ParseNumber(const std::string& text, std::uint64_t* out) {
  // 19 digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot overflow.
  // A number of 20 digits is refused even if it would fit.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {  // bound: at most 19 digits
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The lines of a descriptor (at most 1 MiB), each trimmed.
std::vector<std::string> Lines(const std::string& descriptor) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < descriptor.size()) {  // bound: each pass moves past one line
    std::size_t eol = descriptor.find('\n', from);
    if (eol == std::string::npos) eol = descriptor.size();
    // Trimming also drops the carriage return of a CRLF line. A final newline adds no empty line.
    lines.push_back(Trimmed(descriptor.substr(from, eol - from)));
    from = eol + 1;
  }
  return lines;
}

}  // namespace

// The first line with the key wins. The key must match exactly, case included, and the line is
// split at its first '=', so the value may hold more of them. An empty value looks the same as a
// missing key.
std::string VmdkDescriptorValue(const std::string& descriptor, const std::string& key) {
  for (const std::string& line : Lines(descriptor)) {  // bound: the descriptor's lines
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || Trimmed(line.substr(0, eq)) != key) continue;
    std::string value = Trimmed(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

bool ParseVmdkExtents(const std::string& descriptor, std::vector<VmdkExtentLine>* out, std::string* why) {
  out->clear();
  for (const std::string& line : Lines(descriptor)) {  // bound: the descriptor's lines
    const std::size_t sp = line.find_first_of(" \t");
    if (sp == std::string::npos) continue;
    const std::string access = line.substr(0, sp);
    // Lines that do not start with an access word, such as comments and key=value pairs, are
    // passed over and not taken as errors.
    if (access != "RW" && access != "RDONLY" && access != "NOACCESS") continue;
    // access sectors type ["name" [offset]]
    std::string rest = Trimmed(line.substr(sp));
    const std::size_t sp2 = rest.find_first_of(" \t");
    VmdkExtentLine e;
    if (sp2 == std::string::npos || !ParseNumber(rest.substr(0, sp2), &e.sectors)) {
      *why = "extent line '" + line + "' gives no sector count";
      return false;
    }
    rest = Trimmed(rest.substr(sp2));
    const std::size_t sp3 = rest.find_first_of(" \t");
    // Without a further blank sp3 is npos and substr takes the rest, so a line such as RW 2048
    // ZERO is complete here.
    const std::string type = rest.substr(0, sp3);
    rest = sp3 == std::string::npos ? std::string() : Trimmed(rest.substr(sp3));
    if (type == "FLAT" || type == "VMFS") {
      e.kind = VmdkExtentLine::Kind::kFlat;
    } else if (type == "SPARSE") {
      e.kind = VmdkExtentLine::Kind::kSparse;
    } else if (type == "ZERO") {
      e.kind = VmdkExtentLine::Kind::kZero;
    } else {
      *why = "extents of type " + type + " are not read here";
      return false;
    }
    if (e.kind != VmdkExtentLine::Kind::kZero) {
      const std::size_t close = rest.size() > 1 && rest[0] == '"' ? rest.find('"', 1) : std::string::npos;
      // A close of 1 is an empty name, "". Searching for the closing quote lets a name contain
      // blanks.
      if (close == std::string::npos || close == 1) {
        *why = "extent line '" + line + "' names no file";
        return false;
      }
      e.name = rest.substr(1, close - 1);
      const std::string offset = Trimmed(rest.substr(close + 1));
      if (!offset.empty() && !ParseNumber(offset, &e.offsetSectors)) {
        *why = "extent line '" + line + "' gives an offset that is no number";
        return false;
      }
      // The limit is 2^54 - 1 sectors, so the byte offset computed in ReadExtent stays below 2^63.
      if (e.offsetSectors > ~std::uint64_t{0} / kSector / 2) {
        *why = "extent line '" + line + "' gives an offset past any file";
        return false;
      }
    }
    if (out->size() >= kMaxExtents) {
      *why = "the descriptor has more than " + std::to_string(kMaxExtents) + " extents";
      return false;
    }
    out->push_back(e);
  }
  if (out->empty()) {
    *why = "the descriptor names no extent";
    return false;
  }
  return true;
}

std::shared_ptr<ByteSource> OpenVmdkSource(std::vector<VmdkExtentFile> files, std::shared_ptr<ByteSource> parent,
                                           std::string* why) {
  std::vector<Extent> extents;
  // Closes from the current file on. With the loop over extents, which covers the earlier ones
  // kept, each descriptor is closed once; empty extents were closed when dropped.
  auto closeRest = [&files](std::size_t from) {
    for (std::size_t i = from; i < files.size(); ++i)
      if (files[i].fd >= 0) ::close(files[i].fd);
  };
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {  // bound: the extents given
    Extent e;
    e.line = files[i].line;
    e.fd = files[i].fd;
    e.fileSize = files[i].fileSize;
    e.start = start;
    std::uint64_t sectors = e.line.sectors;
    if (e.line.kind == VmdkExtentLine::Kind::kSparse) {
      e.sparse = std::make_unique<Sparse>();
      std::uint64_t capacity = 0;
      if (!OpenSparse(files[i], e.sparse.get(), &capacity, why)) {
        for (const Extent& done : extents)
          if (done.fd >= 0) ::close(done.fd);
        closeRest(i);
        return nullptr;
      }
      // A count given in the line takes precedence over the header's capacity.
      if (sectors == 0) sectors = capacity;
    }
    // Divides instead of multiplying, so the test itself cannot overflow; the product and the sum
    // below then fit in 64 bits.
    if (sectors > (~std::uint64_t{0} - start) / kSector) {
      *why = "the extents add up to more than 2^64 bytes";
      for (const Extent& done : extents)
        if (done.fd >= 0) ::close(done.fd);
      closeRest(i);
      return nullptr;
    }
    e.bytes = sectors * kSector;
    start += e.bytes;
    // Empty extents are left out, so no two extents share a start, and their descriptors are
    // closed here because no source will hold them.
    if (e.bytes != 0) {
      extents.push_back(std::move(e));
    } else if (e.fd >= 0) {
      ::close(e.fd);
    }
  }
  return std::make_shared<VmdkSource>(std::move(extents), start, std::move(parent));
}

}  // namespace containers
