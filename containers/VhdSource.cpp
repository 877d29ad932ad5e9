/*
 * Checks the structures of a VHD and returns a byte source for the disk inside it. OpenVhdSource
 * goes from the footer to the dynamic header, the block table and the place of each allocated
 * block, and at the first check that fails it closes the descriptor and gives the reason. A fixed
 * disk goes to FdSource, a dynamic one to DynamicVhd, which keeps the whole table in memory and
 * looks up one entry per block read. Its reads change no member, so it has no lock.
 */
#include "containers/VhdSource.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "containers/FileReads.h"
#include "format/BigEndian.h"

namespace containers {

// The device layer's error codes and byte sources.
using namespace platform;

namespace {

constexpr std::uint32_t kFixed = 2;
constexpr std::uint32_t kDynamic = 3;
constexpr std::uint32_t kUnallocated = 0xFFFFFFFFu;
constexpr std::size_t kDynamicHeaderBytes = 1024;
constexpr std::uint64_t kMaxBatEntries = 1u << 24;  // 64 MiB of table: 32 TiB of 2 MiB blocks


class DynamicVhd final : public ByteSource {
 public:
  DynamicVhd(int fd, std::uint64_t fileSize, std::uint64_t size, std::uint64_t blockBytes,
             std::vector<std::uint32_t> bat)
      : fd_(fd), fileSize_(fileSize), size_(size), blockBytes_(blockBytes), bat_(std::move(bat)) {
    // Each block begins with its sector bitmap, padded to whole sectors.
    const std::uint64_t bitmap = blockBytes_ / 512 / 8;
    // Rounded up to whole sectors: a 2 MiB block has 4096 sectors and so 512 bytes of bitmap, a 16
    // MiB block 32768 sectors and 4096 bytes.
    bitmapBytes_ = (bitmap + 511) / 512 * 512;
  }
  ~DynamicVhd() override { ::close(fd_); }
  std::uint64_t Size() const override { return size_; }
  std::vector<int> Descriptors() const override { return {fd_}; }

  // With 2 MiB blocks, 4096 bytes at offset 2096640 take 512 bytes from block 0 and 3584 from
  // block 1. A failure in a later block returns -1 for the whole request, though buf may already
  // hold the earlier pieces.
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    if (offset >= size_ || n == 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    auto* out = static_cast<std::uint8_t*>(buf);
    // bound: one pass per block of the request
    for (std::size_t done = 0; done < want;) {
      const std::uint64_t at = offset + done;
      const std::uint64_t block = at / blockBytes_;
      const std::uint64_t within = at % blockBytes_;
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes_ - within, want - done));
      const std::uint32_t sector = block < bat_.size() ? bat_[block] : kUnallocated;
      if (sector == kUnallocated) {
        std::memset(out + done, 0, piece);
      } else {
        // Widened before multiplying, since a 32-bit sector times 512 could wrap. Sector 5, a
        // 512-byte bitmap and within 1000 give 2560 + 512 + 1000 = 4072.
        const std::uint64_t host = std::uint64_t{sector} * 512 + bitmapBytes_ + within;
        if (host > fileSize_ || !ReadFull(fd_, host, out + done, piece)) {
          *code = kErrorIoDevice;
          return -1;
        }
      }
      done += piece;
    }
    return static_cast<std::int64_t>(want);
  }

 private:
  int fd_;
  std::uint64_t fileSize_;
  std::uint64_t size_;
  std::uint64_t blockBytes_;
  std::uint64_t bitmapBytes_ = 0;
  std::vector<std::uint32_t> bat_;
};

}  // namespace

std::shared_ptr<ByteSource> OpenVhdSource(int fd, std::uint64_t fileSize, std::span<const std::uint8_t> footer,
                                          std::string* why) {
  auto fail = [&](std::string text) -> std::shared_ptr<ByteSource> {
    *why = std::move(text);
    ::close(fd);
    return nullptr;
  };
  const std::uint64_t size = be::U64(footer, 48);
  const std::uint32_t type = be::U32(footer, 60);
  if (type == kFixed) {
    // The first test keeps fileSize - 512 from wrapping.
    if (fileSize < 512 || size > fileSize - 512)
      return fail("the disk of " + std::to_string(size) + " bytes does not fit before the footer");
    return std::make_shared<FdSource>(fd, size);
  }
  if (type != kDynamic) return fail("disk type " + std::to_string(type) + " is not fixed or dynamic");
  const std::uint64_t headerAt = be::U64(footer, 16);
  std::vector<std::uint8_t> header(kDynamicHeaderBytes);
  if (headerAt > fileSize || fileSize - headerAt < header.size() || !ReadFull(fd, headerAt, header.data(), header.size()))
    return fail("the dynamic disk header at " + std::to_string(headerAt) + " lies outside the file");
  if (std::memcmp(header.data(), "cxsparse", 8) != 0) return fail("the dynamic disk header has no cxsparse cookie");
  // The checksum is the complement of the byte sum, without the four bytes at 36 that hold it: a
  // sum of 0x3E8 must be stored as 0xFFFFFC17.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i)  // bound: the header's 1,024 bytes
    if (i < 36 || i >= 40) sum += header[i];
  if (~sum != be::U32(header, 36)) return fail("the dynamic disk header's checksum does not match");
  const std::uint64_t batAt = be::U64(header, 16);
  const std::uint64_t entries = be::U32(header, 28);
  const std::uint64_t blockBytes = be::U32(header, 32);
  // Zero would pass the power-of-two test, and DynamicVhd divides by this value, so the lower
  // bound is needed.
  if (blockBytes < 512 || (blockBytes & (blockBytes - 1)) != 0 || blockBytes > (256u << 20))
    return fail("block size " + std::to_string(blockBytes) + " is not a power of two from 512 bytes to 256 MiB");
  // At most 2^24 entries of at most 2^28 bytes keep the product within 2^52. A 10 GiB disk in 2
  // MiB blocks needs 5120 entries.
  if (entries > kMaxBatEntries || entries * blockBytes < size)
    return fail("the block table of " + std::to_string(entries) + " entries does not map the disk of " +
                std::to_string(size) + " bytes");
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(entries * 4));
  if (batAt > fileSize || fileSize - batAt < raw.size() || !ReadFull(fd, batAt, raw.data(), raw.size()))
    return fail("the block table at " + std::to_string(batAt) + " lies outside the file");
  std::vector<std::uint32_t> bat(static_cast<std::size_t>(entries));
  for (std::size_t i = 0; i < bat.size(); ++i) bat[i] = be::U32(raw, i * 4);  // bound: entries
  // Each allocated block, its bitmap and the part of it that holds the
  // disk, lies inside the file: one that does not is told now, with its place.
  const std::uint64_t bitmapBytes = (blockBytes / 512 / 8 + 511) / 512 * 512;
  for (std::size_t i = 0; i < bat.size(); ++i) {  // bound: entries
    if (bat[i] == kUnallocated) continue;
    const std::uint64_t first = std::uint64_t{i} * blockBytes;
    if (first >= size) continue;  // maps no byte of the disk
    const std::uint64_t at = std::uint64_t{bat[i]} * 512;  // below 2^41
    // The last block counts just as far as the disk uses it: for a 3 MiB disk in 2 MiB blocks,
    // block 1 needs its 512-byte bitmap and 1 MiB. bitmapBytes must follow the formula in
    // DynamicVhd's constructor, or the range checked is not the range read.
    const std::uint64_t end = at + bitmapBytes + std::min(blockBytes, size - first);
    if (end > fileSize)
      return fail("block " + std::to_string(i) + " of the block table lies at byte " + std::to_string(at) +
                  ", past the end of the file (" + std::to_string(fileSize) + " bytes)");
  }
  return std::make_shared<DynamicVhd>(fd, fileSize, size, blockBytes, std::move(bat));
}

}  // namespace containers
