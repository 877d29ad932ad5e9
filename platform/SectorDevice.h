// A read-only window onto a byte source that behaves like a raw disk device:
// reads must be whole sectors at sector-aligned positions, as on a physical
// disk opened without buffering.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Platform.h"

namespace platform {

// Random-access bytes: an image file, a block device, a buffer in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes at offset into buf; returns the count read (short only
  // at the end), or -1 with the cause in *code.
  virtual std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) = 0;
  virtual std::uint64_t Size() const = 0;
  // Device::WillNeed for the source's bytes; nothing by default.
  virtual void WillNeed(std::uint64_t /*offset*/, std::uint64_t /*n*/) {}
  // Device::SendTo for the source's bytes; nothing is moved by default.
  virtual std::uint64_t SendTo(int /*out*/, std::uint64_t /*offset*/, std::uint64_t /*n*/) { return 0; }
  // The descriptors of the files read directly (for checks of how they are
  // open); none for memory, or where a library holds its own.
  virtual std::vector<int> Descriptors() const { return {}; }
  // True when Descriptors() names every descriptor the source reads through;
  // false where a library opened files of its own.
  virtual bool DescriptorsComplete() const { return true; }
  // True when reads may enter the source from several threads at once
  // (pread on descriptors, memory); false for a library's handle, which
  // keeps a position and caches of its own.
  virtual bool ConcurrentReads() const { return false; }
  // Reads, on the calling thread, only what can be given without waiting for
  // the device (bytes the system already holds in its cache): the count from
  // offset, possibly short, or -1 when nothing can be given so or the source
  // cannot tell. Never waits for a disk.
  virtual std::int64_t ReadNow(std::uint64_t /*offset*/, void* /*buf*/, std::size_t /*n*/) { return -1; }
  // The descriptor whose bytes at the source's offsets are the source's
  // bytes, for moves inside the kernel; -1 when there is none.
  virtual int KernelFd() const { return -1; }
};

// Bytes held in memory (tests, fuzzers).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override;
  std::uint64_t Size() const override { return bytes_.size(); }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  bool ConcurrentReads() const override { return true; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// An open file descriptor, read with pread; the descriptor is owned.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override;
  std::uint64_t Size() const override { return size_; }
  void WillNeed(std::uint64_t offset, std::uint64_t n) override;  // posix_fadvise WILLNEED
  // copy_file_range into a regular file (a reflink where the file systems
  // share extents), else sendfile (a pipe, a file of another file system).
  std::uint64_t SendTo(int out, std::uint64_t offset, std::uint64_t n) override;
  int Fd() const { return fd_; }
  std::vector<int> Descriptors() const override { return {fd_}; }
  bool ConcurrentReads() const override { return true; }
  // preadv2 with RWF_NOWAIT: the bytes in the page cache, where the file
  // system offers that (not FUSE).
  std::int64_t ReadNow(std::uint64_t offset, void* buf, std::size_t n) override;
  int KernelFd() const override { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::atomic<bool> noWait_{true};  // false once the file refused RWF_NOWAIT
};

// Opens path read-only (O_RDONLY | O_CLOEXEC, never a write flag) and returns
// its source, or null with LastError set from errno.
std::shared_ptr<FdSource> OpenReadOnlySource(const char* path);
// The source of a descriptor opened elsewhere (handed over by udisks2, say),
// which it then owns; its size that of the file, or the device's end. Null
// with LastError set from errno (the descriptor is closed then).
std::shared_ptr<FdSource> DescriptorSource(int fd);

// The device: length bytes of source from base, with a sector size.
// - a read whose count is below the sector size, not a multiple of it, or at a
//   position that is not sector-aligned fails with kErrorInvalidParameter;
// - a read that starts at or past the end fails with kErrorHandleEof;
// - a read that runs over the end (of the window, or of a truncated image)
//   succeeds: it delivers what exists, says how much through delivered, and
//   zero-fills the rest of the buffer.
// The zero fill serves the readers of a volume's own structures: a boot
// sector, a FAT or a directory cut by the image's end reads as what exists
// followed by zeros, so a directory lists the entries before the cut and ends
// at the zeros (fat/Chain, fat/FatTable, exfat's metadata reads). The readers
// of file data (fat::ReadMapped, exfat::ReadMapped) check delivered instead:
// for them bytes past the end are a read failure, never zeros.
class SectorDevice final : public Device {
 public:
  SectorDevice(std::shared_ptr<ByteSource> source, std::uint64_t base, std::uint64_t length,
               std::uint32_t sectorSize);
  bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override;
  bool Seek(std::uint64_t offset) override;
  std::uint64_t Position() const override { return pos_; }
  std::uint64_t Size() const override { return length_; }
  void WillNeed(std::uint64_t offset, std::uint64_t count) override;  // held to the device's length
  std::uint64_t SendTo(int out, std::uint64_t offset, std::uint64_t count) override;  // held alike
  std::unique_ptr<Device> Window(std::uint64_t base, std::uint64_t length) override;
  std::uint64_t Length() const { return length_; }
  std::uint32_t SectorSize() const { return sectorSize_; }
  // The bytes behind the device, from Base(): a reader with a device layer of
  // its own (libntfs-3g's device operations, an io_manager) reads through
  // them, so it works on whatever the device was opened by (a descriptor
  // handed over by udisks2 that no path could reopen).
  const std::shared_ptr<ByteSource>& Source() const { return source_; }
  std::uint64_t Base() const { return base_; }

 private:
  std::shared_ptr<ByteSource> source_;
  std::uint64_t base_;
  std::uint64_t length_;
  std::uint32_t sectorSize_;
  std::uint64_t pos_ = 0;
};

}  // namespace platform
