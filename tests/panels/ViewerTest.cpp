// The file viewer's logic without a window: hex lines, UTF-8 decoding, text
// lines and their breaks, scrolling both ways, which bytes are read, and a
// file that cannot be read to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panels/FileViewer.h"
#include "panels/ViewerFormat.h"

namespace {

// Checks the hex, offset and UTF-8 formatters by themselves, then drives the whole viewer with a
// fake file and a fake view. Viewer ties these together: FakeBytes supplies bytes and logs the
// reads, FileViewer turns scrolling into a top offset and lines, and RecordingView keeps what was
// last shown. The page size set on construction already brings up the first lines, so tests can
// look at the view at once. Top() is a byte offset, which lets tests compare it with places in the
// text.
struct HexCase {
  const char* name;
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
  int digits;
  std::string line;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexLineTest : public testing::TestWithParam<HexCase> {};

TEST_P(HexLineTest, Formats) {
  const HexCase& c = GetParam();
  // The hex part is 48 wide, with an extra space after the eighth byte, and two spaces follow it.
  // A short line is padded to that width, so the text column stays aligned: one byte, FF, is
  // followed by 46 + 2 = 48 spaces. Bytes outside printable ASCII appear as dots.
  EXPECT_EQ(HexLine(c.offset, c.bytes, c.digits), c.line);
}

std::vector<std::uint8_t> Str(const std::string& s) { return {s.begin(), s.end()}; }

INSTANTIATE_TEST_SUITE_P(
    Lines, HexLineTest,
    testing::Values(
        HexCase{"whole", 0x10, Str("Hello, world!\n\x01\x7f"), 8,
                "00000010  48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 21 0A 01 7F  Hello, world!..."},
        HexCase{"short_last", 0x20, {0x41, 0xD0, 0x9F}, 8,
                "00000020  41 D0 9F                                          A.."},
        HexCase{"nine_digits", 0x100000000, {0xFF}, 9,
                "100000000  FF" + std::string(48, ' ') + "."},
        HexCase{"eight_bytes", 0, Str("ABCDEFGH"), 8,
                "00000000  41 42 43 44 45 46 47 48                           ABCDEFGH"}),
    [](const testing::TestParamInfo<HexCase>& info) { return info.param.name; });

// The argument is a file size, and the width is that of its last offset, size - 1, but at least 8.
// So 2^32 still needs 8 digits and one byte more needs 9; size 0 gives the minimum.
TEST(OffsetDigitsTest, GrowsPastFourGiB) {
  EXPECT_EQ(OffsetDigits(0), 8);
  EXPECT_EQ(OffsetDigits(std::uint64_t{1} << 32), 8);  // last offset FFFFFFFF
  EXPECT_EQ(OffsetDigits((std::uint64_t{1} << 32) + 1), 9);
  EXPECT_EQ(OffsetDigits(~std::uint64_t{0}), 16);
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string shown;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class DecodeUtf8Test : public testing::TestWithParam<Utf8Case> {};

// An invalid sequence is replaced byte by byte, not as a whole: the cut E2 82 gives two
// replacement characters and the surrogate ED A0 80 gives three. Decoding then resumes at the next
// byte, so the "(" after a lone C3 survives.
TEST_P(DecodeUtf8Test, ReplacesEachInvalidByte) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(DecodeUtf8(Str(c.bytes)), c.shown);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Sequences, DecodeUtf8Test,
    testing::Values(Utf8Case{"ascii", "plain", "plain"}, Utf8Case{"cyrillic", "Папка", "Папка"},
                    Utf8Case{"four_bytes", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    Utf8Case{"lone_continuation", "a\x80z", "a" + R + "z"},
                    Utf8Case{"lead_without_continuation", "\xC3(", R + "("},
                    Utf8Case{"cut_at_end", "ok\xE2\x82", "ok" + R + R},
                    Utf8Case{"overlong_slash", "\xC0\xAF", R + R},
                    Utf8Case{"overlong_three", "\xE0\x80\xAF", R + R + R},
                    Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
                    Utf8Case{"above_10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
                    Utf8Case{"f8_lead", "\xF8\x88\x80\x80\x80", R + R + R + R + R},
                    Utf8Case{"latin1_text", "caf\xE9!", "caf" + R + "!"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// A file whose bytes are made by a function of their offset, of any size,
// with every read recorded; reads past readable or at a failing offset fail.
class FakeBytes final : public FileBytes {
 public:
  // A readable count below size makes a file whose data stops before its stated length.
  FakeBytes(std::uint64_t size, std::uint64_t readable, std::uint8_t (*byte)(std::uint64_t))
      : size_(size), readable_(readable), byte_(byte) {}
  // Members are initialised in the order they are declared, with text_ last, so both sizes are
  // taken before text is moved from. byte_ stays null, which makes ReadAt use text_.
  explicit FakeBytes(std::string text) : size_(text.size()), readable_(text.size()), text_(std::move(text)) {}

  std::uint64_t Size() const override { return size_; }
  std::uint64_t Readable() const override { return readable_; }
  // All or nothing: a request that reaches past the readable end or covers the failing offset
  // returns false and leaves out unfilled.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Logged before the checks, so failed reads count too.
    reads.push_back(offset);
    if (offset + out.size() > readable_) return false;
    // Fails if failAt lies in [offset, offset + size), wherever the read begins.
    if (failAt && offset <= *failAt && *failAt < offset + out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = byte_ ? byte_(offset + i) : static_cast<std::uint8_t>(text_[offset + i]);
    return true;
  }

  // Start offsets only, in call order; tests clear it to count the reads of one step.
  std::vector<std::uint64_t> reads;
  std::optional<std::uint64_t> failAt;

 private:
  std::uint64_t size_;
  std::uint64_t readable_;
  std::uint8_t (*byte_)(std::uint64_t) = nullptr;
  std::string text_;
};

class RecordingView final : public ViewerView {
 public:
  void SetLines(std::vector<std::string> l) override { lines = std::move(l); }
  void SetScroll(int v, int m, int p) override { value = v, maximum = m, page = p; }
  void SetStatus(const std::string& text) override { status = text; }
  void SetModeCaption(const std::string& text) override { caption = text; }
  std::vector<std::string> lines;
  // The -1 marks a value that SetScroll has not yet supplied.
  int value = -1, maximum = -1, page = -1;
  std::string status, caption;
};

// Member order matters: view is built before the viewer that refers to it and destroyed after it,
// and bytes copies the raw pointer before b is moved into viewer. That pointer lets tests inspect
// the reads of a file they no longer own.
struct Viewer {
  explicit Viewer(std::unique_ptr<FakeBytes> b, int lines = 4, int columns = 10) : bytes(b.get()), viewer(view, std::move(b)) {
    viewer.SetPage(lines, columns);
  }
  RecordingView view;
  FakeBytes* bytes;
  FileViewer viewer;
};

std::unique_ptr<FakeBytes> Text(std::string s) { return std::make_unique<FakeBytes>(std::move(s)); }

TEST(TextViewTest, LinesBreakAtLineFeedsAndAtTheWidth) {
  // The carriage return is not shown. The tab after KLMNO fills up to column 8, so x is the ninth
  // character and the 0x01 glyph the tenth; DEL and the invalid FF go to the next line.
  Viewer v(Text("one\r\ntwo\n\nabcdefghijKLMNO\tx\x01\x7f\xFF"), 10, 10);
  // 0x01 and DEL as the PC character set draws them: U+263A, U+2302.
  EXPECT_EQ(v.view.lines, (std::vector<std::string>{"one", "two", "", "abcdefghij", "KLMNO   x\xE2\x98\xBA",
                                                    "\xE2\x8C\x82" + R}));
  // The caption names the mode F4 would switch to, not the current one: text mode shows the word
  // for hexadecimal.
  EXPECT_EQ(v.view.caption, "Шестнадцатеричный (F4)");
  EXPECT_EQ(v.view.status, "Байт 0 из 30");
}

TEST(TextViewTest, ALineOfExactlyTheWidthTakesItsLineFeed) {
  // The break at the width and the line feed fall together, and no empty line may appear between
  // the two. The last line feed does not start another line either.
  Viewer v(Text("abcdefghij\nk\n"), 10, 10);
  EXPECT_EQ(v.view.lines, (std::vector<std::string>{"abcdefghij", "k"}));
}

TEST(TextViewTest, CyrillicCountsByCharacters) {
  // 15 letters in 30 bytes: the break comes after 10 characters, at byte 20.
  Viewer v(Text("ПапкаПапкаПапка"), 5, 10);
  EXPECT_EQ(v.view.lines, (std::vector<std::string>{"ПапкаПапка", "Папка"}));
}

// Down line by line to the end and back up, the same line starts both ways,
// the page never past the end.
TEST(TextViewTest, ScrollsBothWaysThroughTheSameLines) {
  std::string text;
  // Lengths from 0 to 22 against a width of 7 give empty lines, lines that fit, exact multiples
  // such as 7 and 14, and lines broken into several pieces.
  for (int i = 0; i < 40; ++i) text += std::string(static_cast<std::size_t>(i % 23), 'a' + i % 26) + "\n";
  text += "tail without a line feed";
  Viewer v(Text(text), 5, 7);
  std::vector<std::uint64_t> down{v.viewer.Top()};
  for (int guard = 0; guard < 1000; ++guard) {
    v.viewer.Scroll(1);
    // A scroll that leaves the top in place means the last full page is reached; the guard only
    // bounds the loop if that never happens.
    if (v.viewer.Top() == down.back()) break;
    down.push_back(v.viewer.Top());
  }
  EXPECT_EQ(v.view.lines.size(), 5u);
  // The tail has 24 characters, three pieces of 7 and one of 3.
  EXPECT_EQ(v.view.lines.back(), "eed");  // "tail without a line feed" by 7
  std::vector<std::uint64_t> up{v.viewer.Top()};
  while (v.viewer.Top() > 0) {
    v.viewer.Scroll(-1);
    up.push_back(v.viewer.Top());
  }
  std::reverse(up.begin(), up.end());
  // Walking up has to find earlier breaks from a later offset, so equal lists show that both
  // directions agree on every line start.
  EXPECT_EQ(up, down);

  v.viewer.End();
  EXPECT_EQ(v.viewer.Top(), down.back());
  v.viewer.Home();
  v.viewer.PageDown();
  // A page is 5 lines, so one page down from the top equals five single steps.
  EXPECT_EQ(v.viewer.Top(), down[5]);
  v.viewer.PageUp();
  EXPECT_EQ(v.viewer.Top(), 0u);
}

// A line far longer than the distance a line start is looked for breaks at
// the same places walked down and walked up.
TEST(TextViewTest, ALongLineBreaksAlikeBothWays) {
  std::string text(200000, 'x');
  text[70000] = '\xD0';  // a two-byte character across nothing in particular
  // D0 9F is one valid character, so the line that holds it has 100 characters but 101 bytes, and
  // steps of a fixed 100 bytes would miss the later breaks.
  text[70001] = '\x9F';
  Viewer v(Text(text), 3, 100);
  // Starts 1000 bytes before the scan distance, so 60 lines of about 100 bytes cross it and go on
  // past the two-byte character.
  v.viewer.ScrollTo(static_cast<int>(kLineScanBytes - 1000));
  std::vector<std::uint64_t> down{v.viewer.Top()};
  for (int i = 0; i < 60; ++i) {
    v.viewer.Scroll(1);
    down.push_back(v.viewer.Top());
  }
  EXPECT_GT(down.back(), kLineScanBytes + 4000);
  std::vector<std::uint64_t> up{v.viewer.Top()};
  for (int i = 0; i < 60; ++i) {
    v.viewer.Scroll(-1);
    up.push_back(v.viewer.Top());
  }
  std::reverse(up.begin(), up.end());
  EXPECT_EQ(up, down);
  v.viewer.End();
  EXPECT_EQ(v.view.lines.size(), 3u);
  // Breaks are counted afresh from multiples of the scan distance. At 64 KiB the last is 196608,
  // leaving 200000 - 196608 = 3392 bytes, so the final line has 92.
  EXPECT_EQ(v.view.lines.back(), std::string((200000 - 3 * kLineScanBytes) % 100, 'x'));  // from the last break point
}

TEST(TextViewTest, TheScrollBarLandsOnALineStart) {
  Viewer v(Text("first line\nsecond line\nthird line\nfourth\nfifth\nsixth\n"), 2, 40);
  // "first line" and its line feed take 11 bytes, so offset 15 moves back to 11.
  v.viewer.ScrollTo(15);  // inside "second line"
  EXPECT_EQ(v.viewer.Top(), 11u);
  EXPECT_EQ(v.view.lines, (std::vector<std::string>{"second line", "third line"}));
  v.viewer.ScrollTo(v.view.maximum);  // the last page, whole
  EXPECT_EQ(v.view.lines, (std::vector<std::string>{"fifth", "sixth"}));
}

TEST(HexViewTest, PagesEndWithTheShortLine) {
  std::string bytes;
  for (int i = 0; i < 37; ++i) bytes += static_cast<char>('A' + i % 26);
  // 37 bytes make hex lines of 16, 16 and 5, so with two lines to a page the last page starts at
  // 16.
  Viewer v(Text(bytes), 2, 80);
  v.viewer.ToggleMode();
  EXPECT_EQ(v.view.caption, "Текст (F4)");
  ASSERT_EQ(v.view.lines.size(), 2u);
  EXPECT_EQ(v.view.lines[0].substr(0, 10), "00000000  ");
  v.viewer.End();
  EXPECT_EQ(v.viewer.Top(), 16u);
  EXPECT_EQ(v.view.lines[1], HexLine(32, Str(bytes.substr(32)), 8));
  // Already on the last page, so scrolling further leaves the top where it is.
  v.viewer.Scroll(5);
  EXPECT_EQ(v.viewer.Top(), 16u);
  // Back to text at the same place: the line that holds byte 16.
  v.viewer.ToggleMode();
  // The 37 bytes contain no line feed and fit in 80 columns, so that line starts at 0.
  EXPECT_EQ(v.viewer.Top(), 0u);
}

// A line feed at every multiple of 251 leaves 250 letters between, which the 120-column page
// breaks into 120, 120 and 10.
std::uint8_t Pattern(std::uint64_t at) { return static_cast<std::uint8_t>(at % 251 == 0 ? '\n' : 'a' + at % 26); }
// No line feed anywhere, so a search back for a line start runs its full distance.
std::uint8_t Zero(std::uint64_t) { return 0; }

struct LazyCase {
  const char* name;
  std::uint8_t (*byte)(std::uint64_t);
  ViewMode mode;
};
void PrintTo(const LazyCase& c, std::ostream* os) { *os << c.name; }
class LazyViewTest : public testing::TestWithParam<LazyCase> {};

// A file of 6 GiB: opening, jumping to its middle and to its end each read a
// block or two, never the bytes between.
TEST_P(LazyViewTest, ReadsOnlyAroundThePage) {
  const std::uint64_t size = std::uint64_t{6} << 30;
  Viewer v(std::make_unique<FakeBytes>(size, size, GetParam().byte), 50, 120);
  v.viewer.SetMode(GetParam().mode);
  EXPECT_LE(v.bytes->reads.size(), 2u);
  EXPECT_EQ(v.view.lines.size(), 50u);

  v.bytes->reads.clear();
  // 6 GiB is 6442450944, more than a 32-bit int holds, so bar positions in this file are scaled
  // and not byte offsets. Half the maximum should still land near half the size.
  v.viewer.ScrollTo(v.view.maximum / 2);
  // The top may fall before the middle by as much as the search for a line start goes back, and
  // past it by no more than one hex line.
  EXPECT_GE(v.viewer.Top(), size / 2 - kLineScanBytes);
  EXPECT_LE(v.viewer.Top(), size / 2 + 16);
  EXPECT_LE(v.bytes->reads.size(), 6u);  // the line's start is looked for up to 64 KiB back

  v.bytes->reads.clear();
  v.viewer.End();
  EXPECT_EQ(v.view.lines.size(), 50u);
  EXPECT_LE(v.bytes->reads.size(), 8u);  // up to 64 KiB before the last break point
  // Counting reads would not reveal one at a distant place, so their offsets must also lie in the
  // last 16 blocks.
  for (std::uint64_t at : v.bytes->reads) EXPECT_GE(at, size - 16 * kViewerBlockBytes);
  if (GetParam().mode == ViewMode::kHex) {
    // The size is 0x180000000, so the last line of 16 bytes starts at 17FFFFFF0, which takes nine
    // digits.
    EXPECT_EQ(v.view.lines.back().substr(0, 11), "17FFFFFF0  ");
  }
}

INSTANTIATE_TEST_SUITE_P(SixGiB, LazyViewTest,
                         testing::Values(LazyCase{"text_lines", Pattern, ViewMode::kText},
                                         LazyCase{"text_zeros", Zero, ViewMode::kText},
                                         LazyCase{"hex", Pattern, ViewMode::kHex}),
                         [](const testing::TestParamInfo<LazyCase>& info) { return info.param.name; });

TEST(ShortFileTest, ShowsTheReadablePartAndSaysWhereItStops) {
  Viewer v(std::make_unique<FakeBytes>(100000, 40000, Pattern), 4, 80);
  v.viewer.SetMode(ViewMode::kHex);
  v.viewer.End();
  // The end is that of the readable part, not of the stated 100000 bytes: 40000 is a multiple of
  // 16, so the last line is the full one at 39984.
  EXPECT_EQ(v.view.lines.back(), HexLine(39984, [] {
    std::vector<std::uint8_t> b;
    for (std::uint64_t i = 39984; i < 40000; ++i) b.push_back(Pattern(i));
    return b;
  }(), 8));
  EXPECT_NE(v.view.status.find("до байта 40000 (цепочка кластеров короче размера)"), std::string::npos) << v.view.status;
}

TEST(ShortFileTest, AFailedReadEndsWhatIsShown) {
  auto bytes = std::make_unique<FakeBytes>(100000, 100000, Pattern);
  // Five bytes into the fourth block. Set before the file is moved into the viewer, which already
  // reads on construction.
  bytes->failAt = 3 * kViewerBlockBytes + 5;
  Viewer v(std::move(bytes), 4, 80);
  v.viewer.SetMode(ViewMode::kHex);
  v.viewer.ScrollTo(static_cast<int>(3 * kViewerBlockBytes + 100));
  // The failing block is lost as a whole, so what is shown ends at its start, 49152, and not at
  // the bad byte 49157.
  EXPECT_EQ(v.viewer.ShownEnd(), 3 * kViewerBlockBytes);
  // 0xBFF0 is 49136, the last 16 bytes before that end, although the scroll asked for a place
  // beyond it.
  EXPECT_EQ(v.view.lines.back().substr(0, 8), "0000BFF0");
  EXPECT_NE(v.view.status.find("до байта 49152 (ошибка чтения)"), std::string::npos) << v.view.status;
}

}  // namespace
