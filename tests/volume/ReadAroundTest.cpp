// Reads of metadata around the sectors a failing disk cannot give: every
// other sector is kept, the lost ones are zeros and named.
#include "volume/ReadAround.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/SectorDevice.h"

namespace {

constexpr std::uint32_t kSector = 512;

// Bytes i % 251 + 1 (never zero), with ranges that fail as a dying disk's:
// a read that touches one fails whole; or that stall (kErrorTimeout).
class FailingSource final : public platform::ByteSource {
 public:
  FailingSource(std::uint64_t size, std::vector<UnreadableRange> bad, std::uint32_t code)
      : size_(size), bad_(std::move(bad)), code_(code) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    // Counted before the outcome is known, so failed reads count too.
    ++reads;
    // Both ranges are half open, so a read that ends where a bad range begins succeeds. A read of
    // 32768 bytes at 4096 meets the bad byte at 10240, since 4096 < 10241 and 10240 < 36864, and
    // gives nothing at all.
    for (const UnreadableRange& r : bad_)
      if (offset < r.offset + r.length && r.offset < offset + n) {
        *code = code_;
        return -1;
      }
    const std::size_t got = offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    auto* bytes = static_cast<std::uint8_t*>(buf);
    // The period of 251 does not divide 512, so neighbouring sectors differ and data put one
    // sector off is noticed. No byte is zero, which keeps zeros as the mark of a lost sector.
    for (std::size_t i = 0; i < got; ++i) bytes[i] = static_cast<std::uint8_t>((offset + i) % 251 + 1);
    return static_cast<std::int64_t>(got);
  }
  std::uint64_t Size() const override { return size_; }
  int reads = 0;

 private:
  std::uint64_t size_;
  std::vector<UnreadableRange> bad_;
  std::uint32_t code_;
};

struct Case {
  const char* name;
  std::vector<UnreadableRange> failing;  // device bytes
  std::uint32_t code;
  std::vector<UnreadableRange> lost;  // what ReadAround must name
};

class ReadAroundTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadAroundTest, KeepsEveryReadableSectorAndNamesTheOthers) {
  const Case& c = GetParam();
  // The piece covers sectors 8 to 71 of the device.
  constexpr std::uint32_t kPiece = 64 * kSector;
  auto source = std::make_shared<FailingSource>(1u << 20, c.failing, c.code);
  platform::SectorDevice device(source, 0, source->Size(), kSector);
  // The filler is neither zero nor the pattern of a sector, so a sector ReadAround leaves
  // untouched fails the comparison below.
  std::vector<std::uint8_t> buffer(kPiece, 0xEE);
  AroundResult result;
  // Lost sectors do not make the call fail: it returns true in every case of the table.
  ASSERT_TRUE(ReadAround(device, 8 * kSector, buffer.data(), kPiece, kSector, &result));
  // Stops the test on a mismatch, because the loop indexes both vectors by the same i.
  ASSERT_EQ(result.bad.size(), c.lost.size());
  for (std::size_t i = 0; i < c.lost.size(); ++i) {
    EXPECT_EQ(result.bad[i].offset, c.lost[i].offset);
    EXPECT_EQ(result.bad[i].length, c.lost[i].length);
  }
  for (std::uint32_t i = 0; i < kPiece; ++i) {
    // The ranges are named in device bytes while the buffer starts at sector 8, so the index is
    // shifted before it is compared.
    const std::uint64_t at = 8 * kSector + i;
    bool lost = false;
    for (const UnreadableRange& r : c.lost) lost = lost || (at >= r.offset && at < r.offset + r.length);
    ASSERT_EQ(buffer[i], lost ? 0 : static_cast<std::uint8_t>(at % 251 + 1)) << "byte " << at;
  }
  // A sound read leaves the code at 0, even though the source was given one to fail with.
  EXPECT_EQ(result.code, c.lost.empty() ? 0u : c.code);
}

// One bad byte at 10240 costs its whole sector, bytes 10240 to 10751. Sectors 8 and 71 are the two
// edges of the piece, and sectors 30 to 32 must come back as one range of 1536 bytes, not three.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ReadAroundTest,
    ::testing::Values(
        Case{"Sound", {}, platform::kErrorIoDevice, {}},
        Case{"OneBadSector", {{20 * kSector, 1}}, platform::kErrorIoDevice, {{20 * kSector, kSector}}},
        Case{"FirstAndLastSectors",
             {{8 * kSector, kSector}, {71 * kSector, kSector}},
             platform::kErrorIoDevice,
             {{8 * kSector, kSector}, {71 * kSector, kSector}}},
        Case{"NeighboursMerge", {{30 * kSector, 3 * kSector}}, platform::kErrorIoDevice, {{30 * kSector, 3 * kSector}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A stalled read is not split: each piece would stall as long.
TEST(ReadAround, AStallGivesUpThePieceInOneRead) {
  // The whole source stalls, so splitting the piece would show up as further reads in the count.
  auto source = std::make_shared<FailingSource>(1u << 20, std::vector<UnreadableRange>{{0, 1u << 20}},
                                                platform::kErrorTimeout);
  platform::SectorDevice device(source, 0, source->Size(), kSector);
  std::vector<std::uint8_t> buffer(64 * kSector, 0xEE);
  AroundResult result;
  EXPECT_FALSE(ReadAround(device, 0, buffer.data(), 64 * kSector, kSector, &result));
  EXPECT_EQ(result.code, platform::kErrorTimeout);
  EXPECT_EQ(source->reads, 1);
  // Even when the call returns false the buffer is zeroed, so none of the filler remains.
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(64 * kSector, 0));
}

TEST(ReadAround, NamesTheRangesAndTheCause) {
  AroundResult result;
  result.bad = {{4096, 512}};
  result.code = platform::kErrorIoDevice;
  // The last byte is inclusive: 4096 + 512 - 1 = 4607.
  EXPECT_EQ(DescribeUnreadable(result), "bytes 4096 to 4607 (512 bytes) cannot be read: Input/output error");
}

}  // namespace
