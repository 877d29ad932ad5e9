// Lines, counters, scroll extent and characteristics of the panel render.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "panels/FreeCount.h"
#include "panels/Panel.h"
#include "panels/Render.h"
#include "panels/TextView.h"
#include "tests/panels/FiguresReader.h"

namespace {

// One row of the line table. itemName is a std::string so that a name can hold a NUL byte, and
// line is empty when PanelLine must give no line at all, which differs from an empty text.
struct LineCase {
  const char* name;
  std::string itemName;
  std::uint32_t attributes;
  std::uint64_t size;
  std::optional<std::string> line;
};
// googletest finds this by argument-dependent lookup and prints a failing row by its name instead
// of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PanelLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(PanelLineTest, Formats) {
  const LineCase& c = GetParam();
  FileItem item;
  item.Name = c.itemName;
  item.Attributes = c.attributes;
  item.Size = c.size;
  // Both sides are optionals, so the row without a line passes only if PanelLine returns nullopt.
  EXPECT_EQ(PanelLine(item), c.line);
}

// Longer than the 18 characters a directory name is padded to between its brackets, so the line
// has to widen instead of cutting the name.
const std::string k25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";

// A file line is the name padded to 20 characters, two spaces, the size right-aligned in 10, six
// spaces and the attributes in at least two hex digits: 20 + 2 + 10 + 6 + 2 = 40. Longer names,
// sizes and attributes push the rest to the right. Padding counts characters after replacement,
// not bytes. In the invalid UTF-8 row the literal is split before "end" because the hex escape
// would otherwise take in the "e". The lambda turns each name into part of a test name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, PanelLineTest,
    testing::Values(
        LineCase{"directory", "DOCS", 0x10, 0, "[DOCS              ]       <DIR>      10"},
        LineCase{"dot_dot", "..", 0x10, 0, "[..                ]       <DIR>      10"},
        LineCase{"file", "README.TXT", 0x20, 1234, "README.TXT                  1234      20"},
        LineCase{"directory_name_of_25", k25, 0x10, 0, "[" + k25 + "]       <DIR>      10"},
        LineCase{"file_name_past_its_column", "a-name-of-22-characters", 0x20, 1,
                 "a-name-of-22-characters           1      20"},
        LineCase{"volume_label_not_shown", "LABEL", 0x08, 0, std::nullopt},
        LineCase{"label_bit_with_archive_is_a_file", "ODD", 0x28, 0, "ODD                            0      28"},
        LineCase{"attribute_word_with_directory_bit", "SYS", 0x2016, 0,
                 "[SYS               ]       <DIR>      2016"},
        LineCase{"attributes_below_0x10", "RO.TXT", 0x01, 5, "RO.TXT                         5      01"},
        LineCase{"largest_32_bit_size", "BIG", 0x20, 4294967295u, "BIG                   4294967295      20"},
        LineCase{"size_of_4_gib_whole", "DISK.IMG", 0x20, 4294967296u, "DISK.IMG              4294967296      20"},
        LineCase{"size_of_eleven_digits_widens_its_column", "VIDEO", 0x20, 53687091200u,
                 "VIDEO                 53687091200      20"},
        LineCase{"largest_64_bit_size", "HUGE", 0x20, 18446744073709551615u,
                 "HUGE                  18446744073709551615      20"},
        LineCase{"newline_and_tab_shown_as_question_marks", "two\nlines\tand tab", 0x20, 1,
                 "two?lines?and tab              1      20"},
        LineCase{"escape_sequence_shown_harmless", "\x1B[31mred\x7F", 0x10, 0,
                 "[?[31mred?         ]       <DIR>      10"},
        LineCase{"controls_past_the_first_eight_bytes", "abcdefgh\x7Fijklmno\x1F", 0x20, 6,
                 "abcdefgh?ijklmno?              6      20"},
        LineCase{"space_and_tilde_are_printable", " ~ ~ ~ ~ ~ ~ ~ ~", 0x20, 7,
                 " ~ ~ ~ ~ ~ ~ ~ ~               7      20"},
        LineCase{"nul_shown_as_question_mark", std::string("a\0b", 3), 0x20, 2,
                 "a?b                            2      20"},
        LineCase{"invalid_utf8_shown_as_replacement", "bad\xFF\xC3" "end", 0x20, 3,
                 "bad\uFFFD\uFFFDend                       3      20"},
        LineCase{"broken_sequence_is_one_replacement", "x\xE2\x82y\xF0\x9F\x98", 0x20, 4,
                 "x\uFFFDy\uFFFD                           4      20"},
        LineCase{"surrogates_and_overlong_forms_are_invalid", "\xED\xA0\x80\xC0\xAF", 0x20, 5,
                 "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD                          5      20"},
        LineCase{"cyrillic_filled_by_characters", "Отчёт.txt", 0x20, 12,
                 "Отчёт.txt                     12      20"},
        LineCase{"cyrillic_directory", "Папка", 0x10, 0, "[Папка             ]       <DIR>      10"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(PanelLine, DirectoryOf25CharactersIs47Long) {
  FileItem item;
  item.Name = k25;
  item.Attributes = 0x10;
  // 25 characters, 2 brackets and 20 for the columns behind them. The name is plain ASCII, so
  // size() in bytes is also the length in characters.
  EXPECT_EQ(PanelLine(item)->size(), 47u);
}

TEST(Utf8Length, CountsCharactersNotBytes) {
  EXPECT_EQ(Utf8Length(""), 0u);
  EXPECT_EQ(Utf8Length("ABC"), 3u);
  EXPECT_EQ(Utf8Length("Ёж"), 2u);
  EXPECT_EQ(Utf8Length("\xF0\x9F\x98\x80"), 1u);  // one 4-byte character
  EXPECT_EQ(Utf8Length("\xFF\xFE"), 2u);          // malformed bytes count one each
  // Texts of 8 bytes and more are counted a word at a time, with a tail.
  EXPECT_EQ(Utf8Length("Quarterly report.doc"), 20u);
  // Ten Cyrillic letters of 2 bytes and eleven ASCII characters make 31 bytes: three whole words
  // and a tail of 7.
  EXPECT_EQ(Utf8Length("Отчёт за 2024 год.doc"), 21u);    // 2-byte characters across word ends
  EXPECT_EQ(Utf8Length("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 2u);
  // Continuation bytes (0x80 to 0xBF) add nothing, even with no lead byte before them, so the full
  // word of eight counts 0 and only the 0xC0 in the tail counts.
  EXPECT_EQ(Utf8Length("\x80\x80\x80\x80\x80\x80\x80\x80\xC0"), 1u);  // stray continuations
}

// A list built from (name, attributes, size) rows.
FileItem* List(std::initializer_list<std::tuple<const char*, std::uint32_t, std::uint32_t>> rows) {
  FileItem* head = nullptr;
  // tail points at the pointer to fill next: first head, then the Next of the last node. This
  // keeps the order of the rows and needs no special case for the first; no rows give a null list.
  FileItem** tail = &head;
  for (const auto& [name, attr, size] : rows) {
    auto* item = new FileItem;
    item->Name = name;
    item->Attributes = attr;
    item->Size = size;
    *tail = item;
    tail = &item->Next;
  }
  return head;
}

// Panel1 and Panel2 are globals that outlive a test, so they are reset on both sides of each one,
// while googletest builds a fresh view with every fixture. The selector texts are set because the
// path shown starts with them.
class RenderTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetPanels();
    view.Of(1).selectorText = "C:";
    view.Of(2).selectorText = "D:";
  }
  void TearDown() override { ResetPanels(); }
  TextView view;
};

TEST_F(RenderTest, EmptyPanel) {
  // A leftover line shows that rendering an empty panel clears the list box and doesn't merely add
  // nothing.
  view.Of(1).lines = {"old line"};
  RenderPanel(view, Panel2);
  RenderPanel(view, Panel1);
  for (int n : {1, 2}) {
    EXPECT_TRUE(view.Of(n).lines.empty());
    // The extent is 8 per character of the longest line plus 10, so no lines leave 10.
    EXPECT_EQ(view.Of(n).scrollWidth, 10);
    EXPECT_EQ(view.Of(n).dirCountText, "0");
    EXPECT_EQ(view.Of(n).fileCountText, "0");
  }
  EXPECT_EQ(view.Of(1).pathText, "C:\\");
  EXPECT_EQ(view.Of(2).pathText, "D:\\");
}

TEST_F(RenderTest, LinesCountersAndExtent) {
  // LABEL gets neither a line nor a count. ODD has the label bit too, but together with the
  // archive bit it counts as a file, hence 2 files.
  Panel1.Items = List({{"DOCS", 0x10, 0}, {"LABEL", 0x08, 0}, {"README.TXT", 0x20, 1234}, {"ODD", 0x28, 0}});
  RenderPanel(view, Panel1);
  EXPECT_EQ(view.Of(1).lines,
            (std::vector<std::string>{"[DOCS              ]       <DIR>      10",
                                      "README.TXT                  1234      20",
                                      "ODD                            0      28"}));
  EXPECT_EQ(Panel1.DirCount, 1);
  EXPECT_EQ(Panel1.FileCount, 2);
  EXPECT_EQ(view.Of(1).dirCountText, "1");
  EXPECT_EQ(view.Of(1).fileCountText, "2");
  EXPECT_EQ(view.Of(1).scrollWidth, 40 * 8 + 10);  // 330 for lines of 40 characters
  // Panel 2's controls are not touched.
  EXPECT_EQ(view.Of(2).dirCountText, "Unknown");
  EXPECT_EQ(view.Of(2).pathText, "\\");
}

TEST_F(RenderTest, ExtentFollowsTheLongestLineInCharacters) {
  // The Cyrillic name takes 62 bytes; measured in bytes the extent would be 84 * 8 + 10 = 682
  // instead of 450.
  Panel2.Items = List({{"Длинное имя каталога на кириллице", 0x10, 0}, {"A", 0x20, 1}});
  RenderPanel(view, Panel2);
  // "[" + 33 characters + "]" + 20 = 55 characters, whatever their bytes.
  EXPECT_EQ(view.Of(2).scrollWidth, 55 * 8 + 10);
}

TEST_F(RenderTest, CharacteristicsOfTheLeftPanelOnly) {
  PartInfo part;
  part.FsName = "NTFS  ";
  // The three figures lie above 2147483647, so a signed 32-bit conversion would show them
  // negative, 3000000000 as -1294967296.
  part.SizeMb = 3000000000u;
  part.StartSector = 4294967295u;
  part.FreeMb = 2147483648u;
  Panel1.Partition = &part;
  Panel2.Partition = &part;

  // The right panel goes first, while the labels still hold their starting texts; after the left
  // one a stray write of the same partition would not show.
  RenderPanel(view, Panel2);
  EXPECT_EQ(view.characteristics, (std::array<std::string, 4>{"Label11", "Label12", "Label13", "Label14"}));

  RenderPanel(view, Panel1);
  EXPECT_EQ(view.characteristics, (std::array<std::string, 4>{"NTFS  ", "3000000000", "4294967295", "2147483648"}));
}

// An ext4 volume of 100 MiB in a partition of 1 GiB, 94 MB of it free: the
// characteristics show the partition's size, the gauge the share of the file
// system that is used (6 %), as df tells it, not 91 % of the partition.
TEST_F(RenderTest, TheGaugeIsTheShareOfTheFileSystemAndTheSizeThePartitions) {
  PartInfo part;
  part.FsName = "ext4  ";
  part.SizeMb = 1024;
  part.StartSector = 2048;
  part.FreeMb = 94;
  part.Reader = std::make_unique<paneltest::FiguresReader>(94, 100);
  Panel1.Partition = &part;
  RenderPanel(view, Panel1);
  EXPECT_EQ(view.characteristics, (std::array<std::string, 4>{"ext4  ", "1024", "2048", "94"}));
  ShowPartitionFigures(view, Panel1, false, true);
  EXPECT_EQ(view.gauge, 6);

  // While the file system's size is unknown the partition's stands for it.
  part.Reader = std::make_unique<paneltest::FiguresReader>(94, 0);
  // A total of 0 from the reader means unknown, so the share is taken of SizeMb: 1024 - 94 = 930
  // used, 90.8 %, rounded to 91.
  ShowPartitionFigures(view, Panel1, true, true);
  EXPECT_EQ(view.characteristics[1], "1024");
  EXPECT_EQ(view.gauge, 91);
  // part is a local that is gone before TearDown runs, so the global panel lets go of it here.
  Panel1.Partition = nullptr;
}

TEST_F(RenderTest, LeftPanelWithoutPartitionRendersItsLines) {
  Panel1.Items = List({{"X", 0x20, 1}});
  RenderPanel(view, Panel1);
  EXPECT_EQ(view.Of(1).lines.size(), 1u);
  // With no partition the characteristics keep their starting text, but the lines are still drawn.
  EXPECT_EQ(view.characteristics[0], "Label11");
}

TEST_F(RenderTest, PanelItemAtCountsEveryItem) {
  Panel1.Items = List({{"LABEL", 0x08, 0}, {"DOCS", 0x10, 0}});
  EXPECT_EQ(PanelItemAt(Panel1, -1), nullptr);
  EXPECT_EQ(PanelItemAt(Panel1, 2), nullptr);
  ASSERT_NE(PanelItemAt(Panel1, 1), nullptr);
  EXPECT_EQ(PanelItemAt(Panel1, 1)->Name, "DOCS");
  EXPECT_EQ(PanelItemAt(Panel2, 0), nullptr);
}

TEST_F(RenderTest, ClearPanelItems) {
  Panel1.DirCount = 3;
  Panel1.FileCount = 4;
  ClearPanelItems(Panel1);  // no list: only the counters
  EXPECT_EQ(Panel1.DirCount, 0);
  EXPECT_EQ(Panel1.FileCount, 0);

  Panel1.Items = List({{"A", 0x20, 1}});
  view.Of(1).lines = {"stays"};
  ClearPanelItems(Panel1);
  EXPECT_EQ(Panel1.Items, nullptr);
  // Clearing changes the panel alone; the old lines stay on screen until the panel is rendered
  // again.
  EXPECT_EQ(view.Of(1).lines, std::vector<std::string>{"stays"});  // the list box is not touched
}

}  // namespace
