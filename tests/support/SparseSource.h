// Bytes written at offsets, zeros elsewhere, over a claimed size: a disk or a
// volume of gigabytes (a table at sector 20,971,520, a FAT32 of 4 GiB) that
// stores only the chunks a test wrote.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "platform/SectorDevice.h"

namespace testsupport {

class SparseSource final : public platform::ByteSource {
 public:
  explicit SparseSource(std::uint64_t size) : size_(size) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override;
  std::uint64_t Size() const override { return size_; }
  // Cuts the bytes short (a truncated image file); what lies past the new
  // size no longer reads.
  void Truncate(std::uint64_t size) { size_ = size; }
  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint8_t At(std::uint64_t offset) const;
  // Writes what was written here, as far as Size(), into target from offset on.
  void CopyInto(SparseSource& target, std::uint64_t offset) const;
  // Saves the bytes as a sparse image file at path (made anew): only the
  // chunks written here take room. False when the file cannot be written.
  bool SaveTo(const std::string& path) const;

 private:
  static constexpr std::uint64_t kChunk = 4096;
  std::map<std::uint64_t, std::array<std::uint8_t, kChunk>> chunks_;  // by chunk number
  std::uint64_t size_;
};

}  // namespace testsupport
