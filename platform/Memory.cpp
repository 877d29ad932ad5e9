#include "platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

namespace {
// The large pages of x86-64 and arm64 Linux; the hint applies to the whole
// large pages inside the buffer.
constexpr std::uintptr_t kLargePage = 2u << 20;
}  // namespace

void AdviseLargeBuffer(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (bytes < kLargePage || end <= first) return;
  // The result does not matter: without large pages the buffer works the same.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = bytes;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) (void)::munmap(data_, size_);
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) (void)::munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

}  // namespace platform
