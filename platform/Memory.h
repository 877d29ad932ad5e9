// Memory hints for the few large buffers the program keeps, such as the
// in-memory copy of a volume's FAT.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Asks the system to back the buffer with large pages where it can. A buffer
// of tens of MiB that is filled by one read is touched page by page for the
// first time during that read; with 4 KiB pages the page faults cost twice
// as much as the copy itself. Only a hint: the contents and the lifetime of
// the buffer do not change, and a system without the hint ignores it.
void AdviseLargeBuffer(void* data, std::size_t bytes);

// A read buffer that starts on a page boundary, for file content read in
// large pieces: the kernel copies from the page cache into a page-aligned
// buffer several times faster than into one that starts a few bytes past a
// page, as a buffer of the heap does (glibc puts 16 bytes of its own before
// a large block). Its pages are taken from the system when first written.
// Empty when the memory cannot be had.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
