/*
 * Serves byte ranges of the disk inside a qcow2 file by translating them, cluster by cluster,
 * through two levels of big-endian tables. ParseQcow2Header must accept the header first;
 * OpenQcow2Source then loads and checks the L1 table and hands it, with the descriptor, to
 * Qcow2Source. ReadAt splits a request at cluster borders, and ReadPiece looks up each cluster's
 * entry and takes the bytes from the file, from inflated data, from zeros or from the backing
 * source. One mutex covers the L2 cache and the last inflated cluster, which all reads share.
 */
#include "containers/Qcow2Source.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "containers/FileReads.h"
#include "format/BigEndian.h"

namespace containers {

// The device layer's error codes and byte sources.
using namespace platform;

namespace {

constexpr std::uint64_t kOffsetMask = 0x00FFFFFFFFFFFE00ull;  // of L1 and standard L2 entries
constexpr std::uint64_t kCompressed = 1ull << 62;
constexpr std::uint64_t kZeroFlag = 1;  // version 3, standard clusters
constexpr std::uint64_t kMaxL1Bytes = 32u << 20;  // an L1 table of 32 MiB maps 2 PiB of 64 KiB clusters
// With 64 KiB clusters the cache holds at most 4 MiB and reaches 32 GiB of disk; with 2 MiB
// clusters it can grow to 128 MiB.
constexpr std::size_t kCachedL2Tables = 64;


// Owns fd_ and closes it when destroyed, so the number Descriptors() gives for it holds only while
// this object lives.
class Qcow2Source final : public ByteSource {
 public:
  Qcow2Source(int fd, std::uint64_t fileSize, const Qcow2Header& h, std::vector<std::uint64_t> l1,
              std::shared_ptr<ByteSource> backing)
      : fd_(fd), fileSize_(fileSize), h_(h), clusterBytes_(std::uint64_t{1} << h.clusterBits),
        l2Entries_(clusterBytes_ / 8), l1_(std::move(l1)), backing_(std::move(backing)) {}
  ~Qcow2Source() override { ::close(fd_); }

  std::uint64_t Size() const override { return h_.size; }
  bool DescriptorsComplete() const override { return backing_ == nullptr || backing_->DescriptorsComplete(); }
  std::vector<int> Descriptors() const override {
    std::vector<int> fds = {fd_};
    if (backing_) {
      const std::vector<int> more = backing_->Descriptors();
      fds.insert(fds.end(), more.begin(), more.end());
    }
    return fds;
  }

  // Returns the bytes read, cut at the disk's end, or -1 if a cluster fails, even when earlier
  // pieces are already in buf. With 64 KiB clusters, 1000 bytes at 65000 become pieces of 536 and
  // 464.
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    if (offset >= h_.size || n == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, h_.size - offset));
    auto* out = static_cast<std::uint8_t*>(buf);
    // Held for the whole request, since ReadPiece uses a pointer into the L2 cache that another
    // thread's eviction would free.
    std::lock_guard<std::mutex> hold(lock_);
    // bound: one pass per cluster of the request
    for (std::size_t done = 0; done < want;) {
      const std::uint64_t at = offset + done;
      const std::uint64_t within = at & (clusterBytes_ - 1);
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(clusterBytes_ - within, want - done));
      if (!ReadPiece(at, within, out + done, piece, code)) return -1;
      done += piece;
    }
    return static_cast<std::int64_t>(want);
  }

 private:
  bool Fail(std::uint32_t* code) {
    *code = kErrorIoDevice;
    return false;
  }

  // piece bytes at disk offset at (within bytes into its cluster).
  bool ReadPiece(std::uint64_t at, std::uint64_t within, std::uint8_t* out, std::size_t piece, std::uint32_t* code) {
    // With 64 KiB clusters an L2 table has 8192 entries, so disk byte 0x20010000 is cluster 8193:
    // L1 entry 1, L2 entry 1. The entry stays 0, meaning unallocated, where L1 points to no table.
    const std::uint64_t cluster = at >> h_.clusterBits;
    const std::uint64_t l1Index = cluster / l2Entries_;
    std::uint64_t entry = 0;
    if (l1Index < l1_.size() && (l1_[l1Index] & kOffsetMask) != 0) {
      const std::vector<std::uint64_t>* l2 = L2Table(l1_[l1Index] & kOffsetMask);
      if (l2 == nullptr) return Fail(code);
      entry = (*l2)[cluster % l2Entries_];
    }
    // Must come before the zero test: the low bits of a compressed entry belong to a byte address,
    // so bit 0 may be set there without meaning zeros.
    if (entry & kCompressed) return ReadCompressed(entry, within, out, piece, code);
    if (h_.version >= 3 && (entry & kZeroFlag)) {
      std::memset(out, 0, piece);
      return true;
    }
    const std::uint64_t host = entry & kOffsetMask;
    if (host == 0) return ReadBeneath(at, out, piece, code);
    if ((host & (clusterBytes_ - 1)) != 0 || host > fileSize_) return Fail(code);
    if (!ReadFull(fd_, host + within, out, piece)) return Fail(code);
    return true;
  }

  // A cluster never written: the parent's bytes, zeros past its end or without one.
  bool ReadBeneath(std::uint64_t at, std::uint8_t* out, std::size_t piece, std::uint32_t* code) {
    // The qualifier is needed because this member hides the namespace's function of the same name.
    return containers::ReadBeneath(backing_.get(), at, out, piece, code);
  }

  bool ReadCompressed(std::uint64_t entry, std::uint64_t within, std::uint8_t* out, std::size_t piece,
                      std::uint32_t* code) {
    // The cluster size decides where the entry splits: with 16 cluster bits the shift is 54, so
    // bits 0 to 53 are the byte address and bits 54 to 61 the number of further sectors.
    const std::uint32_t shift = 62 - (h_.clusterBits - 8);
    const std::uint64_t host = entry & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t sectors = ((entry & ~kCompressed & ((std::uint64_t{1} << 62) - 1)) >> shift) + 1;
    // Data may start inside a sector that the count includes: host 1000 with a field of 2 gives 3
    // * 512 - 488 = 1048 bytes.
    const std::uint64_t stored = sectors * 512 - (host & 511);
    if (host >= fileSize_ || stored > 2 * clusterBytes_ + 512) return Fail(code);
    if (cachedCompressed_ != entry) {
      std::vector<std::uint8_t> in(static_cast<std::size_t>(std::min(stored, fileSize_ - host)));
      if (!ReadFull(fd_, host, in.data(), in.size())) return Fail(code);
      inflated_.assign(clusterBytes_, 0);
      z_stream z{};
      // Negative window bits select raw deflate, with no zlib header or checksum, and a 4 KiB
      // window.
      if (inflateInit2(&z, -12) != Z_OK) return Fail(code);
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(in.size());
      z.next_out = inflated_.data();
      z.avail_out = static_cast<uInt>(inflated_.size());
      const int r = inflate(&z, Z_FINISH);
      // A full cluster of output decides success, as zlib may return Z_OK or Z_BUF_ERROR once the
      // output is full.
      const bool whole = z.avail_out == 0 && (r == Z_STREAM_END || r == Z_OK || r == Z_BUF_ERROR);
      inflateEnd(&z);
      if (!whole) {
        // inflated_ is already overwritten, so the old key must go, or a read of the earlier
        // cluster would get these bytes.
        cachedCompressed_ = 0;
        return Fail(code);
      }
      cachedCompressed_ = entry;
    }
    std::memcpy(out, inflated_.data() + within, piece);
    return true;
  }

  // Returns the decoded table at a file offset, or null if it is misplaced or unreadable. The
  // pointer is good only until a later call evicts that table.
  const std::vector<std::uint64_t>* L2Table(std::uint64_t offset) {
    auto it = l2_.find(offset);
    if (it != l2_.end()) {
      // Splicing moves the list node without invalidating the iterator kept in the map.
      order_.splice(order_.begin(), order_, it->second.second);
      return &it->second.first;
    }
    // Comparing before subtracting keeps the unsigned difference from wrapping.
    if ((offset & (clusterBytes_ - 1)) != 0 || offset > fileSize_ || fileSize_ - offset < clusterBytes_) return nullptr;
    std::vector<std::uint8_t> raw(clusterBytes_);
    if (!ReadFull(fd_, offset, raw.data(), raw.size())) return nullptr;
    std::vector<std::uint64_t> table(l2Entries_);
    for (std::size_t i = 0; i < table.size(); ++i) table[i] = be::U64(raw, i * 8);  // bound: the table's entries
    if (l2_.size() >= kCachedL2Tables) {
      l2_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(offset);
    auto& slot = l2_[offset];
    slot.first = std::move(table);
    slot.second = order_.begin();
    return &slot.first;
  }

  int fd_;
  std::uint64_t fileSize_;
  Qcow2Header h_;
  // Must stay declared before l2Entries_, which is initialised from it.
  std::uint64_t clusterBytes_;
  std::uint64_t l2Entries_;
  std::vector<std::uint64_t> l1_;
  std::shared_ptr<ByteSource> backing_;
  std::mutex lock_;
  std::unordered_map<std::uint64_t, std::pair<std::vector<std::uint64_t>, std::list<std::uint64_t>::iterator>> l2_;
  std::list<std::uint64_t> order_;  // most recently used first
  // 0 means nothing is cached; a compressed entry has bit 62 set and so is never 0.
  std::uint64_t cachedCompressed_ = 0;
  std::vector<std::uint8_t> inflated_;
};

}  // namespace

// Writes *out only when every check passes. The first four bytes are not looked at here.
bool ParseQcow2Header(std::span<const std::uint8_t> head, std::uint64_t fileSize, Qcow2Header* out, std::string* why) {
  Qcow2Header h;
  h.version = be::U32(head, 4);
  if (h.version != 2 && h.version != 3) {
    *why = "header version " + std::to_string(h.version) + " is not 2 or 3";
    return false;
  }
  if (head.size() < 72) {
    *why = "the header is cut short";
    return false;
  }
  h.backingOffset = be::U64(head, 8);
  h.backingLength = be::U32(head, 16);
  h.clusterBits = be::U32(head, 20);
  h.size = be::U64(head, 24);
  h.l1Size = be::U32(head, 36);
  h.l1Offset = be::U64(head, 40);
  // These bounds also keep ReadCompressed's shift in range, from 61 at 9 bits down to 49 at 21.
  if (h.clusterBits < 9 || h.clusterBits > 21) {
    *why = "cluster bits " + std::to_string(h.clusterBits) + " are not 9 to 21";
    return false;
  }
  const std::uint64_t cluster = std::uint64_t{1} << h.clusterBits;
  const std::uint64_t mapped = cluster * (cluster / 8);  // bytes of disk one L2 table maps
  // Rounds up without an addition that could overflow: at 64 KiB clusters a table maps 512 MiB, so
  // 1 GiB plus one byte needs 3 entries.
  const std::uint64_t needed = h.size / mapped + (h.size % mapped != 0);
  if (h.l1Size < needed) {
    *why = "the L1 table of " + std::to_string(h.l1Size) + " entries maps less than the disk of " +
           std::to_string(h.size) + " bytes";
    return false;
  }
  if (std::uint64_t{h.l1Size} * 8 > kMaxL1Bytes) {
    *why = "the L1 table of " + std::to_string(h.l1Size) + " entries is larger than 32 MiB";
    return false;
  }
  if ((h.l1Offset & (cluster - 1)) != 0 || h.l1Offset > fileSize || fileSize - h.l1Offset < std::uint64_t{h.l1Size} * 8) {
    *why = "the L1 table at " + std::to_string(h.l1Offset) + " does not lie cluster-aligned inside the file";
    return false;
  }
  *out = h;
  return true;
}

// Expects a header that ParseQcow2Header accepted, which limits the L1 allocation to 32 MiB.
std::shared_ptr<ByteSource> OpenQcow2Source(int fd, std::uint64_t fileSize, const Qcow2Header& h,
                                            std::shared_ptr<ByteSource> backing, std::string* why) {
  std::vector<std::uint8_t> raw(std::size_t{h.l1Size} * 8);
  if (!raw.empty() && !ReadFull(fd, h.l1Offset, raw.data(), raw.size())) {
    *why = "its L1 table cannot be read";
    ::close(fd);
    return nullptr;
  }
  std::vector<std::uint64_t> l1(h.l1Size);
  for (std::size_t i = 0; i < l1.size(); ++i) l1[i] = be::U64(raw, i * 8);  // bound: l1Size entries
  // Every L2 table the L1 table points to lies whole inside the file; one
  // that does not is told now, with its place, rather than as a failed read
  // of whatever file needs it.
  const std::uint64_t cluster = std::uint64_t{1} << h.clusterBits;
  for (std::size_t i = 0; i < l1.size(); ++i) {  // bound: l1Size entries
    const std::uint64_t at = l1[i] & kOffsetMask;
    // No L2 table here: the whole range reads from beneath, so there is no place to check.
    if (at == 0) continue;
    if ((at & (cluster - 1)) != 0) {
      *why = "L2 table of L1 entry " + std::to_string(i) + " lies at byte " + std::to_string(at) +
             ", which is not a multiple of the cluster size (" + std::to_string(cluster) + ")";
      ::close(fd);
      return nullptr;
    }
    if (at > fileSize || fileSize - at < cluster) {
      *why = "L2 table of L1 entry " + std::to_string(i) + " lies at byte " + std::to_string(at) +
             ", past the end of the file (" + std::to_string(fileSize) + " bytes)";
      ::close(fd);
      return nullptr;
    }
  }
  return std::make_shared<Qcow2Source>(fd, fileSize, h, std::move(l1), std::move(backing));
}

}  // namespace containers
