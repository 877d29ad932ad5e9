// Pieces shared by the fuzz targets: a scripted in-memory platform per input
// whose message boxes are dropped, and a byte reader over the fuzzer's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FakePlatform.h"

namespace fuzz {

// Installs a fresh fake for one input; error boxes go nowhere, so a damaged
// image that shows a thousand boxes costs nothing and leaves nothing behind.
class Session {
 public:
  Session() {
    platform::SetMessageSink([](const std::string&, const std::string&) {});
  }
  platform::FakePlatform& Fake() { return session_.fake; }

 private:
  platform::FakeSession session_;
};

// Takes bytes off the front of the input; past the end every read gives 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    std::size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }
  std::vector<std::uint8_t> Rest() { return Bytes(size_ - pos_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The sector size a target gives its device: an image whose length is a
// multiple of four (every image made by a real tool) gets 512; one, two or
// three bytes more select 4,096, 1,024 or 2,048, so one seed of each kind
// reaches the other sector sizes.
inline std::uint32_t SectorSizeFor(std::size_t size) {
  static constexpr std::uint32_t kSizes[4] = {512, 4096, 1024, 2048};
  return kSizes[size % 4];
}

// Drive C: of the session's fake: the input as its volume, with the sector
// size SectorSizeFor gives it and a serial.
inline void InstallVolumeC(Session& session, const std::uint8_t* data, std::size_t size) {
  platform::FakeDrive drive;
  drive.medium = platform::FakePlatform::Memory(std::vector<std::uint8_t>(data, data + size), SectorSizeFor(size));
  drive.bytesPerSector = SectorSizeFor(size);
  drive.serial = 0x12345678;
  session.Fake().drives['C'] = drive;
}

}  // namespace fuzz
