#include "platform/SectorDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

void FdSource::WillNeed(std::uint64_t offset, std::uint64_t n) {
  // Only a hint: its result changes nothing that is read.
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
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

bool SectorDevice::Seek(std::uint64_t offset) {
  // Positions beyond the end are allowed, as on a file; the read then fails.
  pos_ = offset;
  return true;
}

}  // namespace platform
