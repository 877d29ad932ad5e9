/*
 * Checks the platform layer by its results: device path parsing, error codes and texts, code page
 * conversion, sector reads through a window, and moves into a descriptor done by the kernel. Most
 * tests walk a table and add the row's name or input to the failure message. Failed calls are
 * judged by platform::LastError(), read straight after the call. The selected OEM code page
 * outlives the call that sets it, so tests that change it select the default again at the end, and
 * one conversion test relies on that default. The device tests wrap a source in a SectorDevice:
 * memory for the read rules, a real file for SendTo.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace {

using platform::DevicePath;

// A path and the whole result expected for it. Fields that do not apply are expected to be 0, so a
// refused path must not leave a half-parsed disk number or letter behind.
struct PathCase {
  const char* path;
  DevicePath::Kind kind;
  unsigned disk;
  char letter;
};

TEST(DevicePathTest, ParsesDiskAndVolumeNames) {
  // The literals double each backslash, so the first path is \\.\PHYSICALDRIVE0. The colon row
  // matters because ':' follows '9' in ASCII: a parser that only subtracts '0' would read it as
  // 10. A volume is accepted without a trailing backslash only, and its letter comes back in upper
  // case.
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

// Unlike a volume device name, a root may end in one backslash. A forward slash, a missing colon
// or a digit in place of the letter gives 0.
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
    // Three characters means at least one before the line end. Stopping here also keeps size() - 2
    // below from wrapping around on a shorter text.
    ASSERT_GE(t.size(), 3u) << code;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n") << code;
  }
  EXPECT_EQ(platform::ErrorText(platform::kErrorAccessDenied), "Permission denied\r\n");
  EXPECT_EQ(platform::ErrorText(12345), "");
  EXPECT_EQ(platform::CodeFromErrno(EACCES), platform::kErrorAccessDenied);
  EXPECT_EQ(platform::CodeFromErrno(ENOENT), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::CodeFromErrno(0), 0u);
  // EXDEV stands for an errno without a platform code of its own: the number is kept under
  // kErrnoCodeBit, so ErrorText can still find the system's message for it.
  std::uint32_t odd = platform::CodeFromErrno(EXDEV);
  EXPECT_EQ(odd, platform::kErrnoCodeBit | EXDEV);
  EXPECT_EQ(platform::ErrorText(odd), std::string(strerror(EXDEV)) + "\r\n");
}

// Converts into a buffer of exactly capacity bytes and keeps only the count returned, so no
// terminating zero is expected or needed.
std::string Utf8(const std::vector<char16_t>& units, std::size_t capacity = 64) {
  std::vector<char> out(capacity);
  std::size_t n = platform::WideToAnsi(units.data(), units.size(), out.data(), out.size());
  return std::string(out.data(), n);
}

TEST(CodePageTest, ConvertsUtf16ToUtf8) {
  EXPECT_EQ(Utf8({u'A', u'b'}), "Ab");
  // Each of these units takes two bytes: 0x041F splits into the bits 10000 and 011111, which give
  // 0xD0 0x9F.
  EXPECT_EQ(Utf8({0x041F, 0x0440, 0x0438}), "\xD0\x9F\xD1\x80\xD0\xB8");  // При
  EXPECT_EQ(Utf8({0x20AC}), "\xE2\x82\xAC");
  // The pair adds up to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(Utf8({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");  // a surrogate pair is one character
  // The unit after a lone high surrogate is converted on its own: the x must not be swallowed with
  // the broken pair.
  EXPECT_EQ(Utf8({0xD83D, u'x'}), "?x");                  // lone high surrogate
  EXPECT_EQ(Utf8({0xDE00}), "?");                         // lone low surrogate
  EXPECT_EQ(Utf8({0xD83D}), "?");                         // high surrogate at the end
}

TEST(CodePageTest, NeverCutsInsideACharacter) {
  // The output may fill the buffer to its last byte; no room is held back for a terminator.
  EXPECT_EQ(Utf8({u'a', u'b', u'c'}, 2), "ab");
  EXPECT_EQ(Utf8({u'a', 0x0439}, 2), "a");
  // The first character takes 3 of the 5 bytes. The second needs 3 as well and finds 2, so it is
  // left out whole.
  EXPECT_EQ(Utf8({0x20AC, 0x20AC}, 5), "\xE2\x82\xAC");
  EXPECT_EQ(Utf8({0xD83D, 0xDE00}, 3), "");
}

// Short names in the OEM code pages, each read through iconv's converter.
TEST(CodePageTest, OemBytesComeOutAsUtf8) {
  // A codePage of 0 stands for the default in this table only. The literal "A\x98" "B" is split
  // because B is a hex digit and would otherwise become part of the escape.
  const struct {
    const char* name;
    unsigned codePage;
    std::string bytes;
    std::string expect;
  } cases[] = {
      {"866 by default: ПРИВЕТ", 0, "\x8F\x90\x88\x82\x85\x92", "ПРИВЕТ"},
      {"866: Ё is 0xF0, ё 0xF1", 866, "\x8E\x92\x97\xF0\x92\xF1", "ОТЧЁТё"},
      {"866: ASCII as it is", 866, "README~1.TXT", "README~1.TXT"},
      {"850: é is 0x82, É 0x90", 850, "CAF\x82\x90", "CAFéÉ"},
      {"437: 0xE5 is σ, 0xE1 ß", 437, "\xE5\xE1", "σß"},
      {"852: 0xA5 is ą", 852, "\xA5", "ą"},
      {"1251: 0xCF 0xF0 is Пр", 1251, "\xCF\xF0", "Пр"},
      {"1251: 0x98 has no character", 1251, "A\x98" "B", "A\uFFFD" "B"},
      {"control bytes stay what they are", 866, "\x01\x1F\x7F", "\x01\x1F\x7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The 0 is replaced before the call, since SelectOemCodePage refuses 0 itself. A failed
    // selection ends the test, as the conversion would then run with the page of the row before.
    ASSERT_TRUE(platform::SelectOemCodePage(c.codePage == 0 ? platform::kDefaultOemCodePage : c.codePage, &error))
        << error;
    char out[64];
    const std::size_t n = platform::OemToUtf8(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                                              out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.expect);
  }
  // Later tests convert with the default page without selecting it. The null pointer shows that
  // the error text is optional.
  EXPECT_TRUE(platform::SelectOemCodePage(platform::kDefaultOemCodePage, nullptr));
}

TEST(CodePageTest, OemConversionNeverCutsInsideACharacter) {
  const std::uint8_t bytes[] = {'A', 0x8F, 0x90};  // A, П, Р in 866
  char out[4];
  // A takes one byte and П two, which leaves one of the four: too little for Р, so the count is 3.
  // With two bytes of room only the A fits.
  EXPECT_EQ(platform::OemToUtf8(bytes, 3, out, 4), 3u);
  EXPECT_EQ(std::string(out, 3), "AП");
  EXPECT_EQ(platform::OemToUtf8(bytes, 3, out, 2), 1u);
}

TEST(CodePageTest, CodePagesThatCannotReadShortNamesAreRefused) {
  const struct {
    const char* name;
    unsigned codePage;
    const char* says;
  } cases[] = {
      {"no converter", 12345, "unknown code page 12345"},
      {"no converter for 0", 0, "unknown code page 0"},
      {"double-byte", 932, "not one byte per character"},
      {"EBCDIC", 37, "ASCII"},
  };
  // A page other than the default is selected first, so that a refusal which fell back to the
  // default would show up below.
  ASSERT_TRUE(platform::SelectOemCodePage(850, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(platform::SelectOemCodePage(c.codePage, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(platform::SelectedOemCodePage(), 850u);  // the selection before stays
  }
  EXPECT_TRUE(platform::SelectOemCodePage(platform::kDefaultOemCodePage, nullptr));
}

class SectorDeviceTest : public ::testing::Test {
 protected:
  // Fills every 512-byte sector with its number plus one: byte 1024 holds 3. At the sizes used
  // here no byte is 0, so zeros in a buffer cannot have come from the source.
  std::shared_ptr<platform::MemorySource> Source(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i / 512 + 1);
    return std::make_shared<platform::MemorySource>(std::move(bytes));
  }
};

TEST_F(SectorDeviceTest, ReadsWholeSectorsOnly) {
  platform::SectorDevice dev(Source(8192), 0, 8192, 4096);
  std::vector<std::uint8_t> buf(8192);
  // The sector size is 4096, so multiples of 512 are refused like any other partial count, and so
  // is one byte more than a sector. A refused read leaves the position where it was.
  for (std::uint32_t count : {512u, 1024u, 2048u, 4097u, 6000u}) {
    EXPECT_FALSE(dev.Read(buf.data(), count, nullptr)) << count;
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter) << count;
    EXPECT_EQ(dev.Position(), 0u);
  }
  std::uint32_t got = 0;
  EXPECT_TRUE(dev.Read(buf.data(), 4096, &got));
  EXPECT_EQ(got, 4096u);
  EXPECT_EQ(dev.Position(), 4096u);
  // Seek takes a position inside a sector; it is the read from there that fails.
  ASSERT_TRUE(dev.Seek(512));
  EXPECT_FALSE(dev.Read(buf.data(), 4096, nullptr));  // position not on a sector boundary
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidParameter);
}

TEST_F(SectorDeviceTest, WindowEndsAreZeroFilledThenRefused) {
  // A window of 3 sectors from sector 1 of a 3-sector source: sector 2 of the
  // window lies past the source end.
  platform::SectorDevice dev(Source(1536), 512, 1536, 512);
  // The 0xEE fill proves that the zeros checked below were written by the read.
  std::vector<std::uint8_t> buf(1024, 0xEE);
  // Positions count from the window's start: 512 here is byte 1024 of the source, its third and
  // last sector, filled with 3.
  ASSERT_TRUE(dev.Seek(512));
  std::uint32_t got = 0;
  ASSERT_TRUE(dev.Read(buf.data(), 1024, &got));
  // Only the bytes that came from the source are counted, though the whole 1024 bytes of the
  // buffer were filled.
  EXPECT_EQ(got, 512u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[511], 3);
  EXPECT_EQ(buf[512], 0);
  EXPECT_EQ(buf[1023], 0);
  // Seeking to the window's end is allowed. The read there fails with the end-of-file code, unlike
  // the read above, which began inside the window and succeeded.
  ASSERT_TRUE(dev.Seek(1536));
  EXPECT_FALSE(dev.Read(buf.data(), 512, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorHandleEof);
}

TEST(FdSourceTest, OpenMissingFileReportsNotFound) {
  EXPECT_EQ(platform::OpenReadOnlySource("/nonexistent/quillmoor.img"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

}  // namespace

// Moves inside the kernel: the window's bytes reach every kind of output
// whole and exactly (a file of the image's own file system through
// copy_file_range, one of another file system, a pipe, an appending file
// through sendfile or not at all), cut at the window's end and at the
// image's end; memory moves nothing.
class SendToTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qm-send-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bytes_.resize(1 << 20);
    std::uint32_t x = 12345;
    for (char& c : bytes_) {  // a fixed pseudo-random fill, the same every run
      // The unsigned product wraps modulo 2^32 by definition. The top byte is taken because the
      // low bits of such a generator repeat after short periods.
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    const std::string image = dir_ + "/image.bin";
    FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes_.data(), 1, bytes_.size(), f), bytes_.size());
    // Closing writes out what stdio still buffers, so the source opened next finds the full 1 MiB.
    std::fclose(f);
    source_ = platform::OpenReadOnlySource(image.c_str());
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads from the file's start whatever the descriptor's own offset is, since each pread names
  // its position. An error ends the loop like the file's end and shows up as missing bytes.
  static std::string ReadFd(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {  // bound: the file's or the pipe's end
      const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string dir_;
  std::string bytes_;
  std::shared_ptr<platform::FdSource> source_;
};

TEST_F(SendToTest, TheWindowsBytesReachEveryOutputExactly) {
  // A window from byte 4096 that runs 1,000 bytes past the image's end.
  const std::uint64_t base = 4096;
  // That is 1,048,576 - 4,096 + 1,000 = 1,045,480 bytes, of which the image backs the first
  // 1,044,480.
  const std::uint64_t length = bytes_.size() - base + 1000;
  platform::SectorDevice device(source_, base, length, 512);
  struct Row {
    const char* name;
    std::string path;  // empty: a pipe
    int flags;
    bool mayRefuse;  // the kernel may move nothing into it
  };
  std::vector<Row> rows = {
      {"a file beside the image", dir_ + "/out.bin", O_WRONLY | O_CREAT | O_TRUNC, false},
      {"an appending file", dir_ + "/append.bin", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, true},
      {"a pipe", "", 0, false},
  };
  // /dev/shm is normally a tmpfs, apart from the file system of /tmp. The process id keeps the
  // names of simultaneous runs apart.
  if (std::filesystem::is_directory("/dev/shm"))
    rows.push_back({"a file of another file system", "/dev/shm/qm-send-" + std::to_string(::getpid()),
                    O_WRONLY | O_CREAT | O_TRUNC, false});
  struct Move {
    std::uint64_t offset, count, moved;
  };
  // Offsets count from the window's start, where the image ends at 1,044,480. The second move
  // starts at 1,045,380, beyond that end; the third starts at 1,043,780 and finds 700 bytes left.
  const Move moves[] = {
      {1000, 300000, 300000},                           // inside the window
      {length - 100, 5000, 0},                          // past the image's end: nothing there
      {bytes_.size() - base - 700, 5000, 700},          // up to the image's end
      {length, 10, 0},                                  // at the window's end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int fds[2] = {-1, -1};
    int out = -1, in = -1;
    if (r.path.empty()) {
      // Nothing reads the pipe until all moves are done. They add up to 300,700 bytes, more than a
      // pipe holds by default, so its buffer is enlarged to keep SendTo from blocking.
      ASSERT_EQ(::pipe(fds), 0);
      ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // the moves below fit whole
      out = fds[1];
      in = fds[0];
    } else {
      out = ::open(r.path.c_str(), r.flags | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      in = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    std::string expected;
    bool refused = false;
    for (const Move& m : moves) {
      const std::uint64_t moved = device.SendTo(out, m.offset, m.count);
      // After one refusal the counts of the row's later moves are no longer checked, but whatever
      // does move is still added to expected and compared.
      if (r.mayRefuse && moved == 0 && m.moved != 0) refused = true;
      if (!refused) EXPECT_EQ(moved, m.moved) << m.offset;
      // substr throws when its start lies past the end, as it would for the second move, so it is
      // called only when bytes moved.
      if (moved > 0) expected += bytes_.substr(static_cast<std::size_t>(base + m.offset), static_cast<std::size_t>(moved));
    }
    std::string got;
    // The write end must be closed before reading, or the loop would wait forever for the pipe's
    // end.
    if (r.path.empty()) {
      ::close(out);
      char buf[65536];
      for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    } else {
      got = ReadFd(in);
      ::close(out);
      ::unlink(r.path.c_str());
    }
    ::close(in);
    // A plain comparison, so that a failure prints two sizes and not hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
  }
  // Bytes in memory are never moved by the kernel.
  platform::SectorDevice memory(std::make_shared<platform::MemorySource>(std::vector<std::uint8_t>(8192, 1)), 0, 8192,
                                512);
  // /dev/null accepts any write, so a result of 0 comes from the memory source and not from the
  // output.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(memory.SendTo(null, 0, 4096), 0u);
  ::close(null);
}
