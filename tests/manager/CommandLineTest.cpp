// Parsing of the command line and of the directories it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/CommandLine.h"
#include "manager/TextMode.h"

namespace {

// Takes args by value, so the insert changes only this call's copy. An empty result means the line
// was refused, and the reason is then in error.
std::optional<Options> Parse(std::vector<const char*> args, std::string* error) {
  // ParseCommandLine takes the argc and argv of main, so the program name has to come first; the
  // cases list only what follows it. For {"a.img"} argc is 2.
  args.insert(args.begin(), "quillmoor");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), error);
}

// Filled in by position. The last three members have defaults, so a case may stop early, but one
// that sets codePage must write the 0 of infoLetter first.
struct GoodCase {
  const char* name;
  std::vector<const char*> args;
  Options::Mode mode;
  // Path and sector size of each image, in command line order.
  std::vector<std::pair<std::string, std::uint32_t>> images;
  std::string listPath;
  std::string screenshot;
  // 0 where no drive is asked about; otherwise the letter in upper case, as "e:" gives 'E'.
  char infoLetter = 0;
  // 866 is what a line without --codepage must yield.
  unsigned codePage = 866;
  std::string language = {};
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GoodCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class GoodCommandLine : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodCommandLine, Parses) {
  const GoodCase& c = GetParam();
  std::string error;
  std::optional<Options> o = Parse(c.args, &error);
  // ASSERT, not EXPECT: the lines below dereference o, which is empty when the parse failed.
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->mode, c.mode);
  // Reduced to pairs, which compare with ==. The sectorSizeGiven flag is dropped here and has its
  // own test, SectorSizeGivenOrFound.
  std::vector<std::pair<std::string, std::uint32_t>> images;
  for (const ImageArg& i : o->images) images.emplace_back(i.path, i.sectorSize);
  EXPECT_EQ(images, c.images);
  EXPECT_EQ(o->listPath, c.listPath);
  EXPECT_EQ(o->screenshotFile, c.screenshot);
  EXPECT_EQ(o->infoLetter, c.infoLetter);
  EXPECT_EQ(o->codePage, c.codePage);
  EXPECT_EQ(o->language, c.language);
}

// The option's place matters: in the second case a.img gets 512, b.img the 4096 given before it,
// and c.img 512 again. A last argument such as "d:" goes to listPath or infoLetter, not to the
// images. --help and --version win even over an unknown option before them, and leave the images
// empty; after "--" they are plain image names. The case names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, GoodCommandLine,
    testing::Values(
        GoodCase{"window", {"a.img"}, Options::Mode::kWindow, {{"a.img", 512}}, "", ""},
        GoodCase{"sector_size_applies_to_later_images",
                 {"a.img", "--sector-size", "4096", "b.img", "--sector-size=512", "c.img"},
                 Options::Mode::kWindow,
                 {{"a.img", 512}, {"b.img", 4096}, {"c.img", 512}},
                 "",
                 ""},
        GoodCase{"list_drive_table", {"--list", "a.img", "b.img"}, Options::Mode::kList,
                 {{"a.img", 512}, {"b.img", 512}}, "", ""},
        GoodCase{"list_directory", {"--list", "a.img", "C:\\DOCS\\"}, Options::Mode::kList, {{"a.img", 512}},
                 "C:\\DOCS\\", ""},
        GoodCase{"list_root_as_letter", {"--list", "a.img", "d:"}, Options::Mode::kList, {{"a.img", 512}}, "d:", ""},
        GoodCase{"info", {"--info", "a.img", "b.img", "e:"}, Options::Mode::kInfo, {{"a.img", 512}, {"b.img", 512}},
                 "", "", 'E'},
        GoodCase{"info_root", {"--info", "a.img", "C:\\"}, Options::Mode::kInfo, {{"a.img", 512}}, "", "", 'C'},
        GoodCase{"codepage", {"--codepage", "850", "--list", "a.img"}, Options::Mode::kList, {{"a.img", 512}}, "", "",
                 0, 850},
        GoodCase{"codepage_joined", {"a.img", "--codepage=1251"}, Options::Mode::kWindow, {{"a.img", 512}}, "", "", 0,
                 1251},
        GoodCase{"lang_english", {"--lang", "en", "a.img"}, Options::Mode::kWindow, {{"a.img", 512}}, "", "", 0, 866,
                 "en"},
        GoodCase{"lang_russian_joined_with_list", {"--list", "--lang=ru", "a.img"}, Options::Mode::kList,
                 {{"a.img", 512}}, "", "", 0, 866, "ru"},
        GoodCase{"screenshot", {"--screenshot", "out.png", "a.img"}, Options::Mode::kScreenshot, {{"a.img", 512}},
                 "", "out.png"},
        GoodCase{"no_images", {}, Options::Mode::kWindow, {}, "", ""},
        GoodCase{"images_after_double_dash", {"--", "--list"}, Options::Mode::kWindow, {{"--list", 512}}, "", ""},
        GoodCase{"help_wins", {"a.img", "--bogus", "--help"}, Options::Mode::kHelp, {}, "",
                 ""},
        GoodCase{"version_wins", {"--list", "a.img", "--bogus", "--version"}, Options::Mode::kVersion, {}, "", ""},
        GoodCase{"first_of_version_and_help_decides", {"--version", "-h"}, Options::Mode::kVersion, {}, "", ""},
        GoodCase{"version_after_double_dash_is_an_image", {"--", "--version"}, Options::Mode::kWindow,
                 {{"--version", 512}}, "", ""}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

// An image before any --sector-size has its size found from its bytes; one
// after it keeps the size given, 512 included.
TEST(CommandLine, SectorSizeGivenOrFound) {
  std::string error;
  // a.img and b.img both end up with 512, so only the flag tells them apart. d.img shows that the
  // size given still holds after "--".
  std::optional<Options> o =
      Parse({"a.img", "--sector-size", "512", "b.img", "--sector-size=4096", "c.img", "--", "d.img"}, &error);
  ASSERT_TRUE(o) << error;
  std::vector<bool> given;
  for (const ImageArg& i : o->images) given.push_back(i.sectorSizeGiven);
  EXPECT_EQ(given, (std::vector<bool>{false, true, true, true}));
}

// Here the unknown option comes after --help and is never reported; the help_wins case has it
// before.
TEST(CommandLine, HelpStopsAtOnce) {
  std::string error;
  std::optional<Options> o = Parse({"--help", "--bogus"}, &error);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->mode, Options::Mode::kHelp);
  EXPECT_NE(UsageText().find("--list"), std::string::npos);
}

// A line that must be refused. Only a part of the message is compared, so the wording around it
// may change.
struct BadCase {
  const char* name;
  std::vector<const char*> args;
  const char* says;  // part of the message
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadCommandLine : public testing::TestWithParam<BadCase> {};

TEST_P(BadCommandLine, IsRefusedWithAReason) {
  const BadCase& c = GetParam();
  std::string error;
  EXPECT_FALSE(Parse(c.args, &error));
  // error starts empty, so the text found here was put there by this very parse.
  EXPECT_NE(error.find(c.says), std::string::npos) << error;
}

// 256 and 65536 are powers of two and fail for their range, while 1000 lies within it and fails
// for not being a power of two. "4k" must not be read as 4. --info refuses "C:\DOCS", though the
// good cases let it take "C:\".
INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadCommandLine,
    testing::Values(BadCase{"unknown_option", {"--frobnicate", "a.img"}, "unknown option '--frobnicate'"},
                    BadCase{"sector_size_not_a_power_of_two", {"--sector-size", "1000", "a.img"}, "bad sector size"},
                    BadCase{"sector_size_too_small", {"--sector-size", "256", "a.img"}, "bad sector size"},
                    BadCase{"sector_size_too_large", {"--sector-size=65536", "a.img"}, "bad sector size"},
                    BadCase{"sector_size_not_a_number", {"--sector-size", "4k", "a.img"}, "bad sector size"},
                    BadCase{"sector_size_missing", {"a.img", "--sector-size"}, "needs a value"},
                    BadCase{"screenshot_without_file", {"--screenshot"}, "needs a file name"},
                    BadCase{"list_and_screenshot", {"--list", "--screenshot", "x.png", "a.img"}, "exclude"},
                    BadCase{"list_and_info", {"--list", "--info", "a.img", "C:"}, "exclude"},
                    BadCase{"info_without_drive", {"--info", "a.img"}, "needs the drive"},
                    BadCase{"info_with_a_directory", {"--info", "a.img", "C:\\DOCS"}, "needs the drive"},
                    BadCase{"codepage_missing", {"a.img", "--codepage"}, "needs a code page number"},
                    BadCase{"codepage_not_a_number", {"--codepage", "cp866", "a.img"}, "bad code page"},
                    BadCase{"lang_missing", {"a.img", "--lang"}, "--lang needs a language"},
                    BadCase{"lang_unknown", {"--lang", "de", "a.img"}, "bad language 'de'"},
                    BadCase{"lang_by_locale_name", {"--lang=en_US", "a.img"}, "bad language 'en_US'"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

struct DirCase {
  const char* name;
  const char* text;
  // nullopt where the text must be refused; otherwise the upper-case letter and a path that starts
  // and ends with a backslash.
  std::optional<std::pair<char, std::string>> spec;
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class DirectorySpecTest : public testing::TestWithParam<DirCase> {};

TEST_P(DirectorySpecTest, Parses) {
  const DirCase& c = GetParam();
  std::optional<DirectorySpec> d = ParseDirectorySpec(c.text);
  // Stops on a mismatch, so inside the if below c.spec is known to hold a value too.
  ASSERT_EQ(d.has_value(), c.spec.has_value());
  if (d) {
    EXPECT_EQ(d->letter, c.spec->first);
    EXPECT_EQ(d->path, c.spec->second);
  }
}

// ".." removes the name before it: "C:\A\B\..\C" loses B and gives "\A\C\". At the root it has
// nothing to remove and is dropped, so "C:\..\..\DOCS" gives "\DOCS\". Only whole names "." and
// ".." count; "...", "a..b" and ".x" are kept.
INSTANTIATE_TEST_SUITE_P(
    Directories, DirectorySpecTest,
    testing::Values(DirCase{"letter_only", "C:", std::pair{'C', std::string("\\")}},
                    DirCase{"root", "C:\\", std::pair{'C', std::string("\\")}},
                    DirCase{"lower_case_letter", "d:\\DOCS\\", std::pair{'D', std::string("\\DOCS\\")}},
                    DirCase{"no_final_backslash", "C:\\DOCS\\SUB", std::pair{'C', std::string("\\DOCS\\SUB\\")}},
                    DirCase{"slashes", "C:/Документы/Sub", std::pair{'C', std::string("\\Документы\\Sub\\")}},
                    DirCase{"dot_dot_back_to_the_root", "C:\\DIR\\..\\", std::pair{'C', std::string("\\")}},
                    DirCase{"dot_dot_to_a_directory", "C:\\A\\B\\..\\C", std::pair{'C', std::string("\\A\\C\\")}},
                    DirCase{"dot_dot_at_the_root", "C:\\..\\..\\DOCS", std::pair{'C', std::string("\\DOCS\\")}},
                    DirCase{"dot_and_slashes", "C:/DOCS/./SUB/../", std::pair{'C', std::string("\\DOCS\\")}},
                    DirCase{"dots_in_names_stay", "C:\\...\\a..b\\.x", std::pair{'C', std::string("\\...\\a..b\\.x\\")}},
                    DirCase{"no_colon", "C\\DOCS", std::nullopt},
                    DirCase{"relative_after_colon", "C:DOCS", std::nullopt},
                    DirCase{"not_a_letter", "1:\\", std::nullopt}),
    [](const testing::TestParamInfo<DirCase>& info) { return info.param.name; });

TEST(CheckImagesReadable, NamesTheImageAndTheCause) {
  std::string error;
  // An empty list passes, which fits a command line without images being accepted.
  EXPECT_TRUE(CheckImagesReadable({}, &error));
  EXPECT_FALSE(CheckImagesReadable({{"/nonexistent/disk.img", 512}}, &error));
  EXPECT_NE(error.find("/nonexistent/disk.img"), std::string::npos);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // "/" exists, so the refusal must come from its being a directory and not from a missing path.
  EXPECT_FALSE(CheckImagesReadable({{"/", 512}}, &error));
  EXPECT_NE(error.find("not a file or block device"), std::string::npos) << error;
}

// The drive table's tenth column: a GPT name, empty for MBR records, on its
// own line whatever it holds.
TEST(DriveTableText, GptNameIsTheTenthColumn) {
  // The records are never deleted here: they are linked into DiskTable and left to FreeDriveTable.
  auto* disk = new DiskInfo{};
  auto* mbr = new PartInfo{};
  mbr->Letter = 'C';
  mbr->ActiveMark = '+';
  mbr->Type = 6;
  mbr->StartSector = 2048;
  mbr->SectorCount = 65536;
  mbr->SizeMb = 32;
  mbr->Serial = 0x16A70001;
  mbr->FsName = "FAT  ";
  auto* gpt = new PartInfo{};
  gpt->Letter = '?';
  gpt->ActiveMark = '-';
  // Printed in decimal, so 0xEE appears as 238.
  gpt->Type = 0xEE;
  // Start and count both need more than 32 bits, so a column cut to 32 would show: 4294969344
  // would become 2048. 2^33 sectors of 512 bytes are 4194304 MB.
  gpt->StartSector = (std::uint64_t{1} << 32) + 2048;
  gpt->SectorCount = std::uint64_t{1} << 33;
  gpt->SizeMb = 4194304;
  gpt->FsName = "?       ";
  // The tab would add a column and the newline a row. Each control character, 0x7F included, must
  // come out as one '?', while the printable "[31m" after the escape stays.
  gpt->Name = "tab\there\nnew line\x7f\x1b[31m red";
  // The list order is the row order: the MBR record first, then the GPT one.
  mbr->Next = gpt;
  disk->Partitions = mbr;
  // The slot number is the first column, hence the 0 that starts both rows.
  DiskTable[0] = disk;
  const std::string text = DriveTableText();
  // text is a string of its own, so the global table can be released before the comparison and is
  // not left for later tests.
  FreeDriveTable();
  // The first row ends in a tab because its tenth column is empty. Serials take eight hex digits,
  // zeros included, and FsName keeps its trailing spaces.
  EXPECT_EQ(text,
            "0\tC\t+\t6\t2048\t65536\t32\t16A70001\tFAT  \t\n"
            "0\t?\t-\t238\t4294969344\t8589934592\t4194304\t00000000\t?       \ttab?here?new line??[31m red\n");
}

}  // namespace
