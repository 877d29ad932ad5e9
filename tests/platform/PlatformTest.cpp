#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace {

using platform::DevicePath;

struct PathCase {
  const char* path;
  DevicePath::Kind kind;
  unsigned disk;
  char letter;
};

TEST(DevicePathTest, ParsesDiskAndVolumeNames) {
  const PathCase cases[] = {
      {"\\\\.\\PHYSICALDRIVE0", DevicePath::Kind::kDisk, 0, 0},
      {"\\\\.\\PHYSICALDRIVE9", DevicePath::Kind::kDisk, 9, 0},
      {"\\\\.\\PHYSICALDRIVE12", DevicePath::Kind::kDisk, 12, 0},
      {"\\\\.\\PHYSICALDRIVE:", DevicePath::Kind::kNone, 0, 0},  // disk number 10 in the scan
      {"\\\\.\\PHYSICALDRIVE", DevicePath::Kind::kNone, 0, 0},
      {"\\\\.\\E:", DevicePath::Kind::kVolume, 0, 'E'},
      {"\\\\.\\e:", DevicePath::Kind::kVolume, 0, 'E'},
      {"\\\\.\\E:\\", DevicePath::Kind::kNone, 0, 0},
      {"E:", DevicePath::Kind::kNone, 0, 0},
      {"/dev/sda", DevicePath::Kind::kNone, 0, 0},
  };
  for (const PathCase& c : cases) {
    DevicePath p = platform::ParseDevicePath(c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.disk, c.disk) << c.path;
    EXPECT_EQ(p.letter, c.letter) << c.path;
  }
}

TEST(DevicePathTest, RootLetters) {
  EXPECT_EQ(platform::RootLetter("C:"), 'C');
  EXPECT_EQ(platform::RootLetter("d:\\"), 'D');
  EXPECT_EQ(platform::RootLetter("C:/"), 0);
  EXPECT_EQ(platform::RootLetter("C"), 0);
  EXPECT_EQ(platform::RootLetter(""), 0);
  EXPECT_EQ(platform::RootLetter("1:"), 0);
}

TEST(ErrorTextTest, KnownCodesEndInCrLfUnknownAreEmpty) {
  for (std::uint32_t code : {platform::kErrorFileNotFound, platform::kErrorAccessDenied,
                             platform::kErrorInvalidParameter, platform::kErrorHandleEof, platform::kErrorIoDevice}) {
    std::string t = platform::ErrorText(code);
    ASSERT_GE(t.size(), 3u) << code;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << code;
  }
  EXPECT_EQ(platform::ErrorText(platform::kErrorAccessDenied), "Permission denied\r\n");
  EXPECT_EQ(platform::ErrorText(12345), "");
  EXPECT_EQ(platform::CodeFromErrno(EACCES), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::CodeFromErrno(ENOENT), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::CodeFromErrno(0), 0u);
  std::uint32_t odd = platform::CodeFromErrno(EXDEV);
  EXPECT_EQ(odd, platform::kErrnoCodeBit | EXDEV);
  EXPECT_EQ(platform::ErrorText(odd), std::string(strerror(EXDEV)) + "\r\n");
}

std::string Utf8(const std::vector<char16_t>& units, std::size_t capacity = 64) {
  std::vector<char> out(capacity);
  std::size_t n = platform::WideToAnsi(units.data(), units.size(), out.data(), out.size());
  return std::string(out.data(), n);
}

TEST(CodePageTest, ConvertsUtf16ToUtf8) {
  EXPECT_EQ(Utf8({u'A', u'b'}), "Ab");
  EXPECT_EQ(Utf8({0x041F, 0x0440, 0x0438}), "\xD0\x9F\xD1\x80\xD0\xB8");  // При
  EXPECT_EQ(Utf8({0x20AC}), "\xE2\x82\xAC");
  EXPECT_EQ(Utf8({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");  // a surrogate pair is one character
  EXPECT_EQ(Utf8({0xD83D, u'x'}), "?x");                  // lone high surrogate
  EXPECT_EQ(Utf8({0xDE00}), "?");                         // lone low surrogate
  EXPECT_EQ(Utf8({0xD83D}), "?");                         // high surrogate at the end
}

TEST(CodePageTest, NeverCutsInsideACharacter) {
  EXPECT_EQ(Utf8({u'a', u'b', u'c'}, 2), "ab");
  EXPECT_EQ(Utf8({u'a', 0x0439}, 2), "a");
  EXPECT_EQ(Utf8({0x20AC, 0x20AC}, 5), "\xE2\x82\xAC");
  EXPECT_EQ(Utf8({0xD83D, 0xDE00}, 3), "");
}

class SectorDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::MemorySource> Source(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i / 512 + 1);
    return std::make_shared<platform::MemorySource>(std::move(bytes));
  }
};

TEST_F(SectorDeviceTest, ReadsWholeSectorsOnly) {
  platform::SectorDevice dev(Source(8192), 0, 8192, 4096);
  std::vector<std::uint8_t> buf(8192);
  for (std::uint32_t count : {512u, 1024u, 2048u, 4097u, 6000u}) {
    EXPECT_FALSE(dev.Read(buf.data(), count, nullptr)) << count;
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter) << count;
    EXPECT_EQ(dev.Position(), 0u);
  }
  std::uint32_t got = 0;
  EXPECT_TRUE(dev.Read(buf.data(), 4096, &got));
  EXPECT_EQ(got, 4096u);
  EXPECT_EQ(dev.Position(), 4096u);
  ASSERT_TRUE(dev.Seek(512));
  EXPECT_FALSE(dev.Read(buf.data(), 4096, nullptr));  // position not on a sector boundary
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
}

TEST_F(SectorDeviceTest, WindowEndsAreZeroFilledThenRefused) {
  // A window of 3 sectors from sector 1 of a 3-sector source: sector 2 of the
  // window lies past the source end.
  platform::SectorDevice dev(Source(1536), 512, 1536, 512);
  std::vector<std::uint8_t> buf(1024, 0xEE);
  ASSERT_TRUE(dev.Seek(512));
  std::uint32_t got = 0;
  ASSERT_TRUE(dev.Read(buf.data(), 1024, &got));
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[511], 3);
  EXPECT_EQ(buf[512], 0);
  EXPECT_EQ(buf[1023], 0);
  ASSERT_TRUE(dev.Seek(1536));
  EXPECT_FALSE(dev.Read(buf.data(), 512, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorHandleEof);
}

TEST(FdSourceTest, OpenMissingFileReportsNotFound) {
  EXPECT_EQ(platform::OpenReadOnlySource("/nonexistent/quillmoor.img"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

}  // namespace
