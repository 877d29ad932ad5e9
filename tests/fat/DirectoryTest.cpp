// Directory decoding from small buffers: short names in their 8.3 form, long
// names and their binding to the short entry, the entries passed over,
// search mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Checksum;
using fattest::Concat;
using fattest::DirBuffer;
using fattest::Entries;
using fattest::Entry;
using fattest::LongName;
using fattest::Piece;
using fattest::Short;

// Names come out in list order, so comparing the result with an expected vector checks count and
// order as well as spelling.
std::vector<std::string> NamesOf(const std::vector<FileItem>& items) {
  std::vector<std::string> out;
  for (const FileItem& i : items) out.push_back(i.Name);
  return out;
}

// Takes the entry by value, so the caller's entry keeps its first byte and can still serve for a
// checksum or as a live entry. The other 31 bytes stay as they were.
Entry Deleted(Entry e) {
  e[0] = 0xE5;
  return e;
}

TEST(DecodeDirectoryTest, ShortEntryGivesItsFields) {
  // The cluster number has both 16-bit halves set, because the entry stores them apart. Reading
  // the low half alone would give 2 instead of 65538.
  Entry e = Short("README  TXT", 0x20, 0x00010002, 1234);
  DirBuffer dir({e}, 2048);
  std::vector<FileItem> items = dir.List();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Name, "README.TXT");
  EXPECT_EQ(items[0].Attributes, 0x20u);
  EXPECT_EQ(items[0].FirstCluster, 65538u);
  EXPECT_EQ(items[0].Size, 1234u);
}

// A short name shows as the file system means it: base and extension
// without their blanks, a dot between them when there is an extension, the
// ASCII letters in lower case where the entry's case bits say so, the bytes
// from the OEM code page. Two files are never shown alike: README.TXT and
// README.DOC stay apart.
TEST(DecodeDirectoryTest, ShortNamesShowTheirEightDotThreeForm) {
  // Bytes and expected names are std::string because one row has a zero byte inside the name; the
  // explicit lengths 11 and 12 keep what follows it. The literal after \x05 is split because B and
  // C are hex digits and would otherwise be read as part of the escape.
  const struct {
    const char* name;
    std::string bytes;  // the 11 bytes
    std::uint8_t caseBits;
    std::string expect;
  } cases[] = {
      {"base and extension", "FOO     TXT", 0x00, "FOO.TXT"},
      {"six-letter base", "README  TXT", 0x00, "README.TXT"},
      {"another extension, another name", "README  DOC", 0x00, "README.DOC"},
      {"full base and extension", "ABCDEFGHTXT", 0x00, "ABCDEFGH.TXT"},
      {"an extension of one letter", "F0050000T  ", 0x00, "F0050000.T"},
      {"directory", "DOCS       ", 0x00, "DOCS"},
      {"one letter", "A          ", 0x00, "A"},
      {"a blank inside the base stays", "MY FILE TXT", 0x00, "MY FILE.TXT"},
      {"the dot entry keeps its panel name", ".          ", 0x00, ". "},
      {"the dot-dot entry", "..         ", 0x00, ".."},
      {"first byte 0x05 stands for 0xE5 (CP866 x)", "\x05" "BC     TXT", 0x00, "хBC.TXT"},
      {"CP866, first byte 0x8F", "\x8F\x90\x88\x82\x85\x92  TXT", 0x00, "ПРИВЕТ.TXT"},
      {"CP866, Ё is 0xF0", "\x8E\x92\x97\xF0\x92      ", 0x00, "ОТЧЁТ"},
      {"CP866 in the extension", "\x84\x8E\x8A\x93\x8C\x85\x8D\x92\x92\x8A\x92", 0x00, "ДОКУМЕНТ.ТКТ"},
      {"lower-case base", "BIG     BIN", 0x08, "big.BIN"},
      {"lower-case extension", "BIG     BIN", 0x10, "BIG.bin"},
      {"both in lower case", "BIG     BIN", 0x18, "big.bin"},
      {"the case bits leave Cyrillic alone", "\x8F\x90\x88\x82\x85\x92  TXT", 0x18, "ПРИВЕТ.txt"},
      {"lower case as stored, no case bits", "abc     txt", 0x00, "abc.txt"},
      {"a zero byte stays a byte of the name", std::string("AB\0DEFGHTXT", 11), 0x00, std::string("AB\0DEFGH.TXT", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = Short(c.bytes, 0x20);
    // Short leaves byte 12 at zero, so the case bits are set afterwards. In the rows, 0x08 lowers
    // the base, 0x10 the extension, and 0x18 is both together.
    e[12] = c.caseBits;
    DirBuffer dir({e}, 512);
    EXPECT_EQ(NamesOf(dir.List()), std::vector<std::string>{c.expect});
    EXPECT_EQ(dir.List().front().RealName, "");  // the name shown is the entry's name
  }
}

// Each row lists the entries in disk order and the names that must come out. When a long name may
// not be bound, the expected result is the 8.3 name of the short entry, not a dropped file.
TEST(DecodeDirectoryTest, LongNamesBelongToTheShortEntryTheyPrecede) {
  Entry report = Short("QUARTE~1DOC", 0x20, 5, 100);
  Entry thirteen = Short("ABCDEF~1   ", 0x20, 6);
  Entry next = Short("NEXT    TXT", 0x20, 7);
  Entry other = Short("OTHER   TXT", 0x20, 8);
  // Twenty units take two pieces, so index 0 is the 0x42 piece, index 1 the 0x01 piece and index 2
  // the short entry. The variants below rely on these positions.
  Entries twentyChars = LongName(u"Quarterly report.doc", report);
  Entries pieceOneOnly(twentyChars.begin() + 1, twentyChars.end());  // the 0x40 piece lost
  Entries deletedFirst = twentyChars;
  // The checksum in byte 13 is left correct, so a matching sum alone must not be enough to make
  // this entry part of the name.
  deletedFirst[0][0] = 0xE5;  // a deleted long-name entry stands where the 0x40 piece was
  Entries badSum = twentyChars;
  // Byte 13 holds the checksum; flipping one bit guarantees that it differs from the sum of the
  // short entry.
  badSum[0][13] ^= 0x01;
  Entries bothBad = twentyChars;
  // Both pieces get the same flipped bit, so they still agree with each other and disagree with
  // the short entry alone. Comparing the pieces among themselves would not notice it.
  bothBad[0][13] ^= 0x01;
  bothBad[1][13] ^= 0x01;

  // Rows that pass false to LongName get the pieces without the short entry, so that a deleted
  // entry, a stranger or a label can be put right after them. The sum is still that of the entry
  // passed in. In the last row the piece has a matching sum but its units are zeros, so the name
  // ends before its first character and the short name must show.
  const struct {
    const char* name;
    Entries entries;
    std::vector<std::string> expect;
  } cases[] = {
      {"20 characters: pieces 0x42 and 0x01", twentyChars, {"Quarterly report.doc"}},
      {"exactly 13 characters: one piece, no zero unit", LongName(u"abcdefghijklm", thirteen), {"abcdefghijklm"}},
      {"the 0x40 piece missing", pieceOneOnly, {"QUARTE~1.DOC"}},
      {"the 0x40 piece missing after a complete name",
       Concat({LongName(u"first file.txt", next), pieceOneOnly}), {"first file.txt", "QUARTE~1.DOC"}},
      {"a deleted long-name entry is never a piece", deletedFirst, {"QUARTE~1.DOC"}},
      {"a deleted short entry does not pass its long name on",
       Concat({LongName(u"gone for good.txt", report, false), {Deleted(report), next}}), {"NEXT.TXT"}},
      {"a long name whose short entry is missing goes to nobody",
       Concat({LongName(u"orphan name.txt", report, false), {next}}), {"NEXT.TXT"}},
      {"checksum mismatch in the piece before the short entry", badSum, {"QUARTE~1.DOC"}},
      {"checksum mismatch in an earlier piece", [&] {
         Entries e = twentyChars;
         e[0][13] ^= 0x80;
         return e;
       }(), {"QUARTE~1.DOC"}},
      {"checksum mismatch in every piece", bothBad, {"QUARTE~1.DOC"}},
      {"a volume label between the set and its entry", Concat({LongName(u"label between", other, false),
                                                               {Short("LABEL      ", 0x08), other}}),
       {"OTHER.TXT"}},
      {"two files, each with its own name",
       Concat({LongName(u"Quarterly report.doc", report), LongName(u"Other one.txt", other)}),
       {"Quarterly report.doc", "Other one.txt"}},
      {"a long name of no characters stands aside",
       Concat({{Piece(0x41, u"", Checksum(other)), other}}), {"OTHER.TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One block of 2,048 bytes holds 64 entries, far more than any row has. The zero bytes after
    // the last entry end the listing.
    DirBuffer dir(c.entries, 2048);
    EXPECT_EQ(NamesOf(dir.List()), c.expect);
  }
}

TEST(DecodeDirectoryTest, LongNameSpanningTwoClustersIsWhole) {
  // 64 entries per 2,048-byte block: the 0x42 piece is the last entry of the
  // first block, the 0x01 piece and the short entry open the second.
  Entries entries;
  // The names F100 to F162 are all different and have no long name. With them the total is 63 + 2
  // + 1 = 66 entries, or 2,112 bytes, which needs a second block.
  for (int i = 0; i < 63; ++i) entries.push_back(Short("F" + std::to_string(100 + i), 0x20));
  Entry e = Short("QUARTE~1DOC", 0x20, 9);
  Entries set = LongName(u"Quarterly report.doc", e);
  entries.insert(entries.end(), set.begin(), set.end());
  DirBuffer dir(entries, 2048);
  ASSERT_EQ(dir.blocks, 2u);
  std::vector<FileItem> items = dir.List();
  // The two pieces are not items themselves: 63 plain files and one long-named file make 64.
  ASSERT_EQ(items.size(), 64u);
  EXPECT_EQ(items.back().Name, "Quarterly report.doc");
  EXPECT_EQ(items.back().FirstCluster, 9u);
}

TEST(DecodeDirectoryTest, LongNamesConvertToUtf8) {
  // All rows share this short entry. If a long name were refused, X.TXT would show and the row
  // would fail.
  Entry e = Short("X       TXT", 0x20);
  const struct {
    const char* name;
    std::u16string units;
    std::string expect;
  } cases[] = {
      {"Cyrillic", u"Отчёт за год.txt", "Отчёт за год.txt"},
      {"Latin with accents", u"naïve café", "naïve café"},
      {"CJK", u"日本語のファイル", "日本語のファイル"},
      {"a surrogate pair is one character", u"smile \U0001F600.txt", "smile \xF0\x9F\x98\x80.txt"},
      {"a lone surrogate becomes ?", std::u16string(u"ab") + char16_t(0xD800) + u"cd", "ab?cd"},
      {"blanks and dots kept", u"  a..b .c. ", "  a..b .c. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirBuffer dir(LongName(c.units, e), 2048);
    EXPECT_EQ(NamesOf(dir.List()), std::vector<std::string>{c.expect});
  }
}

TEST(DecodeDirectoryTest, OverLongNamesAreCutOrNotUsed) {
  // The extension is blank, so the fallback name is LONG~1 without a dot.
  Entry e = Short("LONG~1     ", 0x20);
  const std::uint8_t sum = Checksum(e);
  // pieces sequence bytes from the first stored: the 0x40 piece first.
  auto set = [&](std::size_t pieces, char16_t unit, bool endPiece) {
    Entries out;
    // Each piece is filled with 13 real units and has no terminator, so the name's length is
    // exactly 13 times the number of pieces.
    std::u16string units(13, unit);
    // The index is unsigned, so the loop stops at 1 and never goes below zero. The mask keeps the
    // count out of bit 0x40, which is added to the first stored piece alone when an end piece is
    // wanted: 39 pieces start with 0x27 | 0x40 = 0x67, and 20 without an end piece start with
    // 0x14.
    for (std::size_t p = pieces; p >= 1; --p)
      out.push_back(Piece(static_cast<std::uint8_t>((p & 0x3F) | (endPiece && p == pieces ? 0x40 : 0)), units, sum));
    out.push_back(e);
    return out;
  };
  const struct {
    const char* name;
    Entries entries;
    std::string expect;
  } cases[] = {
      // 39 pieces of a two-byte character: 1,014 bytes, all of them.
      {"39 pieces of Cyrillic fit", set(39, u'Ж', true), [] {
         std::string s;
         for (int i = 0; i < 39 * 13; ++i) s += "Ж";
         return s;
       }()},
      // 39 pieces of a three-byte character: cut at 1,023 bytes, 341 characters.
      {"39 pieces of CJK are cut whole characters", set(39, u'語', true), [] {
         std::string s;
         // The 39 pieces hold 507 characters, or 1,521 bytes in UTF-8. The limit of 1,023 divides
         // evenly by three, so 341 whole characters fill it exactly.
         for (int i = 0; i < 341; ++i) s += "語";
         return s;
       }()},
      {"40 pieces are more than the buffer holds", set(40, u'a', true), "LONG~1"},
      {"60 pieces without an end piece", set(60, u'a', false), "LONG~1"},
      {"20 pieces without an end piece", set(20, u'a', false), "LONG~1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The longest row has 61 entries, 1,952 bytes, so each set lies in one block and the result
    // does not depend on crossing into another.
    DirBuffer dir(c.entries, 4096);
    std::vector<FileItem> items = dir.List();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Name, c.expect);
    EXPECT_LE(items[0].Name.size(), 1023u);
  }
}

TEST(DecodeDirectoryTest, WhichEntriesAreListed) {
  Entry label = Short("MY VOLUME  ", 0x08);
  // The archive bit is added to the label bit. The pair of rows fixes the rule that the attribute
  // must equal 0x08 exactly to be passed over; testing the bit alone would hide this entry. Its 11
  // bytes then split as 8 + 3, which gives MY VOLUM.E.
  Entry label28 = Short("MY VOLUME  ", 0x28);
  Entry zeroLabel = Short("", 0x08);
  // Short pads the name with blanks, so the zero has to be set by hand. The row requires the label
  // test to come before the end test; in the other order the listing would stop here and lose A1.
  zeroLabel[0] = 0x00;
  Entry passed = Short("\x8F" "ILE    TXT", 0x20);  // 0x8F is not a deleted mark
  // The attribute is zero too, so this entry is no label and must end the listing, although B1
  // follows it.
  Entry end = Entry{};
  const struct {
    const char* name;
    Entries entries;
    std::vector<std::string> expect;
  } cases[] = {
      {"volume label 0x08 passed over", {label, Short("A1", 0x20)}, {"A1"}},
      {"volume label with archive bit 0x28 listed", {label28, Short("A1", 0x20)}, {"MY VOLUM.E", "A1"}},
      {"deleted entry passed over", {Deleted(Short("GONE", 0x20)), Short("A1", 0x20)}, {"A1"}},
      {"first byte 0x8F begins a name", {passed, Short("A1", 0x20)}, {"ПILE.TXT", "A1"}},
      {"0x00 ends the listing", {Short("A1", 0x20), end, Short("B1", 0x20)}, {"A1"}},
      {"0x00 with attribute 0x08 is passed over", {zeroLabel, Short("A1", 0x20)}, {"A1"}},
      {"directories and files alike", {Short(".", 0x10), Short("..", 0x10), Short("SUB", 0x10)}, {". ", "..", "SUB"}},
      {"attribute bytes other than 0x0F are short entries", {Short("ODD", 0x3F)}, {"ODD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirBuffer dir(c.entries, 512);
    EXPECT_EQ(NamesOf(dir.List()), c.expect);
  }
}

TEST(DecodeDirectoryTest, EveryEntryOfTheBufferIsExamined) {
  Entries entries;
  // The index goes into both name and size, so the last item shows which entry it came from. 128
  // entries of 32 bytes fill two blocks of 2,048 exactly; no zero entry follows, and the listing
  // has to stop by the block count.
  for (int i = 0; i < 128; ++i) entries.push_back(Short("F" + std::to_string(1000 + i), 0x20, 0, i));
  DirBuffer dir(entries, 2048);
  ASSERT_EQ(dir.blocks, 2u);
  std::vector<FileItem> items = dir.List();
  ASSERT_EQ(items.size(), 128u);
  EXPECT_EQ(items.back().Name, "F1127");
  EXPECT_EQ(items.back().Size, 127u);
}

TEST(DecodeDirectoryTest, TheBufferIsNotWrittenAndASecondDecodeGivesTheSameNames) {
  Entry report = Short("QUARTE~1DOC", 0x20, 5);
  Entries entries = Concat({{Short("FOO     TXT", 0x20), Short(".", 0x10)}, LongName(u"Quarterly report.doc", report)});
  DirBuffer dir(entries, 512);
  // A copy taken before the first decode. List is const, yet it hands out a pointer into the
  // bytes, so the comparison is what shows that nothing was written.
  std::vector<std::uint8_t> before = dir.bytes;
  std::vector<std::string> first = NamesOf(dir.List());
  EXPECT_EQ(dir.bytes, before);
  EXPECT_EQ(NamesOf(dir.List()), first);
  EXPECT_EQ(first, (std::vector<std::string>{"FOO.TXT", ". ", "Quarterly report.doc"}));
  // The checksum is taken from the bytes as they stand, also at the second pass.
  EXPECT_EQ(dir.Search("nothing"), 0u);
  EXPECT_EQ(NamesOf(dir.List()), first);
}

TEST(DecodeDirectoryTest, SearchFindsDirectoriesByName) {
  // The file and the directory share one name and differ in cluster, 3 against 4, so the result
  // tells which of them matched. The file stands first, so a search that ignored the directory
  // attribute would return 3.
  Entry docsFile = Short("DOCS       ", 0x20, 3);
  Entry docsDir = Short("DOCS       ", 0x10, 4);
  Entry progDir = Short("PROGRA~1   ", 0x10, 5);
  Entry cyrDir = Short("______~1   ", 0x10, 6);
  Entry badSumDir = Short("BADSUM~1   ", 0x10, 7);
  Entries badSum = LongName(u"Bad sum dir", badSumDir);
  // The name fits in one piece, so index 0 is the whole set. With its sum broken, the directory
  // can be found by BADSUM~1 alone.
  badSum[0][13] ^= 1;
  Entry withExtension = Short("ARCHIVE 001", 0x10, 8);
  // The dot entry has cluster 9 so that a hit can be told from a miss. The dot-dot entry has
  // cluster 0, as a parent that is the root does, so its result equals that of a name not found.
  Entries entries = Concat({{Short(".", 0x10, 9), Short("..", 0x10, 0), docsFile, docsDir, withExtension},
                            LongName(u"Program Files", progDir), LongName(u"Отчёты", cyrDir), badSum});
  DirBuffer dir(entries, 1024);
  const struct {
    const char* sought;
    std::uint32_t expect;
  } cases[] = {
      {"docs", 4},            // the file DOCS before it is no match
      {"DOCS", 4},
      {"Program Files", 5},
      {"PROGRAM FILES", 5},
      {"PROGRA~1", 0},        // the decoded name is the long one
      {"Отчёты", 6},
      {"отчёты", 0},          // Cyrillic case is compared exactly
      {"ОТЧЁТЫ", 0},
      {"..", 0},              // the parent is the root
      {".", 0},
      {". ", 9},
      {"BADSUM~1", 7},        // its long name does not belong to it
      {"Bad sum dir", 0},
      {"", 0},
      {"DOC", 0},
      {"DOCSX", 0},
      {"ARCHIVE.001", 8},     // a short name is found by its 8.3 form
      {"archive.001", 8},
      {"ARCHIVE", 0},
      {"ARCHIVE001", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dir.Search(c.sought), c.expect) << c.sought;
}

TEST(DecodeDirectoryTest, NullBufferGivesNothingInBothModes) {
  FatVolume v;
  // The block size and the count of 4 are usable values, so the null buffer alone decides the
  // result.
  v.ClusterBytes = 512;
  FileItem sentinel;
  // The list pointer starts at a real object, so a write to it would show. With no buffer it must
  // stay untouched, whereas an empty directory must set it to null.
  FileItem* list = &sentinel;
  EXPECT_EQ(DecodeDirectory(&v, nullptr, 4, nullptr, &list), 0u);
  EXPECT_EQ(list, &sentinel);
  EXPECT_EQ(DecodeDirectory(&v, nullptr, 4, "DOCS", nullptr), 0u);
}

TEST(DecodeDirectoryTest, AnEmptyDirectoryGivesAnEmptyList) {
  // With no entries the buffer still gets one block of zeros, so there is a first entry and it is
  // the end mark.
  DirBuffer dir({}, 512);
  FileItem sentinel;
  FileItem* list = &sentinel;
  // The decoder is called directly here because DirBuffer::List starts from a null pointer and
  // would not show whether the list was really set to null.
  EXPECT_EQ(DecodeDirectory(&dir.volume, dir.bytes.data(), dir.blocks, nullptr, &list), 0u);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
