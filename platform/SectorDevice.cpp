#include "platform/SectorDevice.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace platform {

std::int64_t MemorySource::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t*) {
  if (offset >= bytes_.size()) return 0;
  std::size_t avail = static_cast<std::size_t>(bytes_.size() - offset);
  std::size_t take = n < avail ? n : avail;
  std::memcpy(buf, bytes_.data() + offset, take);
  return static_cast<std::int64_t>(take);
}

FdSource::~FdSource() { ::close(fd_); }

std::int64_t FdSource::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      *code = CodeFromErrno(errno);
      return -1;
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t FdSource::ReadNow(std::uint64_t offset, void* buf, std::size_t n) {
  if (!noWait_.load(std::memory_order_relaxed)) return -1;
  iovec piece{buf, n};
  const ssize_t r = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  if (r >= 0) return r;
  // Not in the cache (EAGAIN), or a file that cannot be asked so: never again.
  if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) noWait_.store(false, std::memory_order_relaxed);
  return -1;
}

void FdSource::WillNeed(std::uint64_t offset, std::uint64_t n) {
  // Only a hint: its result changes nothing that is read.
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

std::uint64_t FdSource::SendTo(int out, std::uint64_t offset, std::uint64_t n) {
  // One call moves at most this much (the kernel's own limit is a little
  // under 2 GiB).
  constexpr std::uint64_t kMaxCall = std::uint64_t{1} << 30;
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset)
    return 0;
  bool rangeCopy = true;
  std::uint64_t done = 0;
  while (done < n) {  // bound: every pass moves at least one byte, or ends the move
    auto in = static_cast<off_t>(offset + done);
    const auto want = static_cast<std::size_t>(std::min(n - done, kMaxCall));
    ssize_t moved = 0;
    if (rangeCopy) {
      moved = ::copy_file_range(fd_, &in, out, nullptr, want, 0);
      // Not a regular file on either side, another file system, a kernel
      // without the call, an appending output: sendfile may still move them.
      if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS ||
                        errno == EBADF || errno == ETXTBSY || errno == EPERM)) {
        rangeCopy = false;
        continue;
      }
    } else {
      moved = ::sendfile(out, fd_, &in, want);
    }
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) break;  // the end of the file, a failed read or write, a refusal
    done += static_cast<std::uint64_t>(moved);
  }
  return done;
}

std::shared_ptr<FdSource> OpenReadOnlySource(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(CodeFromErrno(errno));
    return nullptr;
  }
  return DescriptorSource(fd);
}

std::shared_ptr<FdSource> DescriptorSource(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastError(CodeFromErrno(errno));
    ::close(fd);
    return nullptr;
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }
  return std::make_shared<FdSource>(fd, size);
}

SectorDevice::SectorDevice(std::shared_ptr<ByteSource> source, std::uint64_t base, std::uint64_t length,
                           std::uint32_t sectorSize)
    : source_(std::move(source)), base_(base), length_(length), sectorSize_(sectorSize ? sectorSize : 512) {}

bool SectorDevice::Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) {
  if (count < sectorSize_ || count % sectorSize_ != 0 || pos_ % sectorSize_ != 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  if (pos_ >= length_) {
    SetLastError(kErrorHandleEof);
    return false;
  }
  std::uint64_t avail = length_ - pos_;
  std::size_t want = count < avail ? count : static_cast<std::size_t>(avail);
  std::uint32_t code = 0;
  std::int64_t got = source_->ReadAt(base_ + pos_, buffer, want, &code);
  if (got < 0) {
    SetLastError(code);
    return false;
  }
  // Past the end of the device (or of a truncated image) the sector reads as zeros.
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::memset(out + got, 0, count - static_cast<std::size_t>(got));
  if (delivered != nullptr) *delivered = static_cast<std::uint32_t>(got);
  pos_ += count;
  return true;
}

void SectorDevice::WillNeed(std::uint64_t offset, std::uint64_t count) {
  if (offset >= length_ || count == 0) return;
  source_->WillNeed(base_ + offset, count < length_ - offset ? count : length_ - offset);
}

std::uint64_t SectorDevice::SendTo(int out, std::uint64_t offset, std::uint64_t count) {
  if (offset >= length_ || count == 0) return 0;
  return source_->SendTo(out, base_ + offset, count < length_ - offset ? count : length_ - offset);
}

std::unique_ptr<Device> SectorDevice::Window(std::uint64_t base, std::uint64_t length) {
  const std::uint64_t start = base < length_ ? base : length_;
  const std::uint64_t room = length_ - start;
  return std::make_unique<SectorDevice>(source_, base_ + start, length < room ? length : room, sectorSize_);
}

bool SectorDevice::Seek(std::uint64_t offset) {
  // Positions beyond the end are allowed, as on a file; the read then fails.
  pos_ = offset;
  return true;
}

}  // namespace platform
