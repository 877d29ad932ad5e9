// Deleted entries on volumes laid out byte by byte: which name a deleted entry
// gets, which entries are not listed, how the clusters of a deleted file are
// taken and what state that gives, and when a deleted folder can be entered.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "fat/FatVolumeReader.h"
#include "tests/fat/FatFixture.h"

namespace {

using fattest::Concat;
using fattest::Entries;
using fattest::Entry;
using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using fattest::LongName;
using fattest::Short;
using platform::FakeSession;

// Every entry deleted as drivers delete them: 0xE5 over the first byte.
Entries Delete(Entries entries) {
  // The list is taken by value, so a caller's entries stay live. Long-name pieces in it are
  // overwritten as well and lose the sequence number held in their first byte.
  for (Entry& e : entries) e[0] = 0xE5;
  return entries;
}

// One sector per cluster keeps the arithmetic of the tests plain: a file of n bytes needs n / 512
// clusters, rounded up.
Layout Small(Fs fs = Fs::kFat16) {
  Layout l;
  l.fs = fs;
  l.sectorsPerCluster = 1;  // 512-byte clusters
  // FAT32 keeps its root directory in a cluster chain, so it has no fixed root region.
  l.rootEntries = fs == Fs::kFat32 ? 0 : 512;
  // 600 sectors of 4-byte entries describe 76,800 clusters; 32 sectors of 2-byte entries describe
  // 8,192.
  l.sectorsPerFat = fs == Fs::kFat32 ? 600 : 32;
  return l;
}

// The lister works on raw directory entries, so the root's are fetched first; an entry's name,
// state and clusters are then judged against the volume.
std::vector<fat::DeletedEntry> DeletedInRoot(FatVolume* v) {
  return fat::ListDeletedEntries(v, fat::RootDirectoryEntries(v));
}

// Deletion destroys the first byte of the short name, but each long-name piece carries a checksum
// over its eleven bytes. With the other ten known, just one first byte gives that checksum, so it
// both ties the pieces to their short entry and restores the lost byte. Where the pieces do not
// fit, the short name is expected with '_' in place of that byte.
TEST(FatDeletedNamesTest, NameOfADeletedEntry) {
  // Short names are given as on disk: eight bytes of base and three of extension, padded with
  // blanks and without a dot.
  const Entry holiday = Short("HOLIDA~1JPG", 0x20, 10, 100);
  const Entry report = Short("\x8E\x92\x97\x85\x92~1 TXT", 0x20, 11, 100);  // ОТЧЕТ~1.TXT in code page 866
  const Entry readme = Short("README  TXT", 0x20, 12, 100);
  const Entry other = Short("OTHER   TXT", 0x20, 13, 100);
  const Entry dotted = Short("PROFIL~1   ", 0x20, 14, 100);
  // Aliases whose first byte is not the long name's first letter: a blank
  // for what the code page cannot show, another letter of the code page.
  const Entry unshown = Short("_2024~1 TXT", 0x20, 15, 100);
  const Entry accented = Short("_LANVI~1TXT", 0x20, 16, 100);
  const Entry otherPage = Short("\x90LANVI~1TXT", 0x20, 16, 100);  // ÉLANVI~1.TXT in code page 850
  // A live short name cannot begin with 0xE5, the deletion mark, so FAT stores 0x05 there instead.
  // In code page 866 the byte 0xE5 is the letter х, which is why the restored short name is
  // expected to be хLAN.TXT.
  const Entry stands = Short("\x05LAN    TXT", 0x20, 17, 100);      // first byte 0xE5 kept as 0x05
  const struct {
    const char* name;
    Entries entries;  // in the root, all of them deleted
    std::string expect;
    std::string shortName;
  } cases[] = {
      {"long name whose checksum holds with its first letter", LongName(u"Holiday picture.jpg", holiday),
       "Holiday picture.jpg", "HOLIDA~1.JPG"},
      {"a lower-case first letter stands upper case in the alias", LongName(u"holiday picture.jpg", holiday),
       "holiday picture.jpg", "HOLIDA~1.JPG"},
      {"Cyrillic first letter through the OEM code page", LongName(u"Отчет за год.txt", report), "Отчет за год.txt",
       "ОТЧЕТ~1.TXT"},
      {"leading dots are not in the alias", LongName(u".profile", dotted), ".profile", "PROFIL~1"},
      {"an alias that begins with '_' for a letter the code page lacks", LongName(u"Ђ2024 notes.txt", unshown),
       "Ђ2024 notes.txt", "_2024~1.TXT"},
      {"an accented first letter the code page lacks", LongName(u"élan vital.txt", accented), "élan vital.txt",
       "_LANVI~1.TXT"},
      // Read in code page 866, where 0x90 is Р: the byte is the checksum's,
      // whatever the code page makes of it.
      {"an accented first letter of another code page", LongName(u"élan vital.txt", otherPage), "élan vital.txt",
       "РLANVI~1.TXT"},
      {"a first byte 0xE5", LongName(u"xlan.txt", stands), "xlan.txt", "хLAN.TXT"},
      {"pieces whose extension is not the alias's: the short name stands",
       Concat({LongName(u"Holiday picture.png", holiday, false), Entries{Short("HOLIDA~1JPG", 0x20, 10, 100)}}),
       "_OLIDA~1.JPG", "_OLIDA~1.JPG"},
      {"pieces of another short name: the short name stands",
       Concat({LongName(u"Something else.txt", other, false), Entries{readme}}), "_EADME.TXT", "_EADME.TXT"},
      {"no pieces", Entries{readme}, "_EADME.TXT", "_EADME.TXT"},
      {"a base of one letter", Entries{Short("B       BIN", 0x20, 12, 5)}, "_.BIN", "_.BIN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    Image image(Small());
    // The deletion covers the pieces and the short entry alike, as the cases are written with live
    // entries.
    image.WriteRoot(Delete(c.entries));
    fattest::VolumePtr v = fattest::OpenImage(session, image);
    ASSERT_NE(v, nullptr);
    std::vector<fat::DeletedEntry> listed = DeletedInRoot(v.get());
    // A long name and its alias count as one deleted entry, and the pieces of another short name
    // do not show up as entries of their own.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, c.expect);
    EXPECT_EQ(listed[0].ShortName, c.shortName);
    EXPECT_EQ(listed[0].RealName, "");
  }
}

// One root holds each kind of entry that must be left out, with a single ordinary deleted file
// among them. A wrong count therefore means that a kind was let through or that the walk stopped
// too early.
TEST(FatDeletedNamesTest, EntriesThatAreNotListed) {
  FakeSession session;
  Image image(Small());
  Entry dot = Short(".          ", 0x10, 5);
  Entry dotdot = Short("..         ", 0x10, 0);
  // Attribute 0x08 marks a volume label, which has no file content to recover.
  Entry label = Short("OLD LABEL  ", 0x08);
  Entry live = Short("LIVE    TXT", 0x20, 20, 10);
  Entry after = Short("AFTER   TXT", 0x20, 21, 10);
  // The zeroed entry is the end mark of a FAT directory. AFTER.TXT lies beyond it, so it must stay
  // unlisted although it carries the same deletion mark as GONE.TXT.
  image.WriteRoot(Concat({Delete({dot, dotdot, label}), Entries{live}, Delete({Short("GONE    TXT", 0x20, 22, 10)}),
                          Entries{Entry{}}, Delete({after})}));
  fattest::VolumePtr v = fattest::OpenImage(session, image);
  ASSERT_NE(v, nullptr);
  std::vector<fat::DeletedEntry> listed = DeletedInRoot(v.get());
  ASSERT_EQ(listed.size(), 1u) << "deleted dot entries, a label, a live entry and what follows the end mark";
  // There are no long-name pieces here and so no checksum to restore the G from.
  EXPECT_EQ(listed[0].Name, "_ONE.TXT");
  // Deletion changes the first byte alone, so the first cluster and the size can still be read
  // from the entry.
  EXPECT_EQ(listed[0].FirstCluster, 22u);
  EXPECT_EQ(listed[0].Size, 10u);
}

// With the chain gone, the clusters are guessed by walking upwards from the first one. For 1,500
// bytes three clusters are needed: with 11 in use the walk takes 10, passes over 11 and takes 12
// and 13, giving the runs {0, 10, 1} and {1, 12, 2}. Only a file that needs at most one cluster
// leaves nothing to guess.
TEST(FatDeletedFileTest, ClustersTakenFromTheFirstOnPassingOverThoseInUse) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> used;  // clusters whose FAT entry is in use
    std::uint32_t first;
    std::uint64_t size;
    Recovery state;
    // Each run is the index of its first cluster within the file, the volume cluster it starts at,
    // and its length in clusters.
    std::vector<fat::Run> runs;
    // Bytes that the runs can supply, cut at the file's size: three clusters hold 1,536 bytes, but
    // a file of 1,500 gives 1,500. The file of 2,048 bytes at 4999 needs four clusters and finds
    // two, hence 1,024.
    std::uint64_t readable;
  } cases[] = {
      {"one cluster, free", {}, 10, 512, Recovery::kExact, {{0, 10, 1}}, 512},
      // Free clusters in a row are still taken by rule: the chain that said
      // they were the file's is gone.
      {"all free in a row", {}, 10, 1500, Recovery::kGuess, {{0, 10, 3}}, 1500},
      {"a cluster in use is passed over", {11}, 10, 1500, Recovery::kGuess, {{0, 10, 1}, {1, 12, 2}}, 1500},
      {"first cluster in use", {10}, 10, 1500, Recovery::kOverwritten, {}, 0},
      {"size 0", {10}, 0, 0, Recovery::kExact, {}, 0},
      {"the volume ends first", {}, 4999, 2048, Recovery::kOverwritten, {{0, 4999, 2}}, 1024},
      {"first cluster outside the volume", {}, 9000, 10, Recovery::kOverwritten, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    Layout l = Small();
    // The FAT has room for 8,192 entries, so it is the cluster count and not the size of the FAT
    // that ends the walk at 5000.
    l.clusters = 4999;  // clusters 2 .. 5000
    Image image(l);
    // A chain of a single cluster is enough to mark it as in use.
    for (std::uint32_t u : c.used) image.Chain({u});
    fattest::VolumePtr v = fattest::OpenImage(session, image);
    ASSERT_NE(v, nullptr);
    fat::RecoveredFile r = fat::MapDeletedFile(v.get(), c.first, c.size);
    EXPECT_EQ(r.state, c.state) << RecoveryWord(r.state);
    EXPECT_EQ(r.map.readable, c.readable);
    // The counts must agree before the loop below indexes both lists.
    ASSERT_EQ(r.map.runs.size(), c.runs.size());
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      EXPECT_EQ(r.map.runs[i].fileCluster, c.runs[i].fileCluster);
      EXPECT_EQ(r.map.runs[i].first, c.runs[i].first);
      EXPECT_EQ(r.map.runs[i].count, c.runs[i].count);
    }
  }
}

// A walk that meets more clusters in use than kMaxPassedOver stops: a full
// volume of millions of clusters costs each deleted file a bounded time.
TEST(FatDeletedFileTest, TheWalkPassesOverABoundedNumberOfClustersInUse) {
  FakeSession session;
  Layout l = Small(Fs::kFat32);
  // FAT32 needs at least 65,525 clusters, as the type follows from the cluster count.
  l.clusters = 70000;
  l.sectorsPerFat = 600;
  Image image(l);
  const std::uint32_t first = 10;
  // The bounds are inclusive, so kMaxPassedOver + 1 clusters are marked, starting right after the
  // free first one. That is one more than the walk may pass over.
  for (std::uint32_t c = first + 1; c <= first + 1 + fat::kMaxPassedOver; ++c) image.SetEntry(c, image.EndMark());
  fattest::VolumePtr v = fattest::OpenImage(session, image);
  ASSERT_NE(v, nullptr);
  // Two clusters are asked for, so the walk has to go beyond the first and search for a second.
  EXPECT_EQ(fat::MapDeletedFile(v.get(), first, 2 * 512).state, Recovery::kOverwritten);
  // One fewer in use, and the free cluster after them is reached.
  image.SetEntry(first + 1 + fat::kMaxPassedOver, 0);
  // The first volume was opened before the FAT entry changed, so the second half of the test opens
  // the image anew.
  fattest::VolumePtr again = fattest::OpenImage(session, image, 'F');
  ASSERT_NE(again, nullptr);
  fat::RecoveredFile r = fat::MapDeletedFile(again.get(), first, 2 * 512);
  EXPECT_EQ(r.state, Recovery::kGuess);
  // The first run is cluster 10 alone; the second begins behind exactly kMaxPassedOver clusters in
  // use, the furthest the walk may reach.
  ASSERT_EQ(r.map.runs.size(), 2u);
  EXPECT_EQ(r.map.runs[1].first, first + 1 + fat::kMaxPassedOver);
}

TEST(FatDeletedFileTest, BytesReadThroughTheTakenClusters) {
  FakeSession session;
  Image image(Small());
  image.FillCluster(10, 'a');
  image.FillCluster(11, 'X');  // another file's
  image.Chain({11});
  image.FillCluster(12, 'b');
  fattest::VolumePtr v = fattest::OpenImage(session, image);
  ASSERT_NE(v, nullptr);
  // 600 bytes need two clusters: 10, then 12, because 11 is in use.
  fat::RecoveredFile r = fat::MapDeletedFile(v.get(), 10, 600);
  ASSERT_EQ(r.state, Recovery::kGuess);
  std::string bytes(600, '\0');
  std::vector<std::uint8_t> scratch;
  ASSERT_EQ(fat::ReadMapped(v.get(), r.map, 0, bytes.data(), bytes.size(), scratch), 600);
  // The first cluster gives 512 bytes and the second the remaining 88. An 'X' here would mean that
  // the other file's cluster had been read.
  EXPECT_EQ(bytes, std::string(512, 'a') + std::string(88, 'b'));
}

// A deleted folder can be entered only if its first cluster is still free and its "." entry still
// points to that same cluster. Either check failing makes the folder overwritten, and the path
// lookup must then refuse it.
TEST(FatDeletedFolderTest, AFolderIsEnteredWhileItsFirstClusterHoldsIt) {
  const struct {
    const char* name;
    std::uint32_t dotCluster;   // what the "." entry of cluster 20 says
    bool inUse;                 // cluster 20 taken again in the FAT
    Recovery state;
    bool entered;
  } cases[] = {
      {"free and naming itself", 20, false, Recovery::kExact, true},
      {"taken again", 20, true, Recovery::kOverwritten, false},
      {"holding another folder now", 30, false, Recovery::kOverwritten, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    Image image(Small());
    image.WriteRoot(Concat({Delete(LongName(u"Old photos", Short("OLDPHO~1   ", 0x10, 20)))}));
    // The folder's cluster is written in each case, so a refusal comes from the "." entry or the
    // FAT and not from an empty cluster. The deleted cat.jpg is what a successful entry must find.
    image.WriteCluster(20, Concat({Entries{Short(".          ", 0x10, c.dotCluster), Short("..         ", 0x10, 0)},
                                   Delete(LongName(u"cat.jpg", Short("CAT     JPG", 0x20, 21, 9)))}));
    if (c.inUse) image.Chain({20});
    fattest::VolumePtr v = fattest::OpenImage(session, image);
    ASSERT_NE(v, nullptr);
    std::vector<fat::DeletedEntry> listed = DeletedInRoot(v.get());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Name, "Old photos");
    EXPECT_EQ(listed[0].State, c.state);
    fat::DeletedPath target;
    // The path differs from the listed name in case and ends with a separator; the lookup has to
    // accept both.
    EXPECT_EQ(fat::FindPathWithDeleted(v.get(), "\\OLD PHOTOS\\", &target), c.entered);
    if (!c.entered) continue;
    EXPECT_TRUE(target.Deleted);
    EXPECT_EQ(target.Cluster, 20u);
    std::uint32_t blocks = 0;
    // Cluster 20 is free in the FAT, so the folder has to be readable without a chain that leads
    // through it.
    auto buffer = fat::ReadAnyDirectory(v.get(), 20, &blocks);
    ASSERT_NE(buffer, nullptr);
    // The block count is widened before the multiplication, so the byte length is computed in
    // std::size_t.
    std::vector<fat::DeletedEntry> inside =
        fat::ListDeletedEntries(v.get(), {buffer.get(), std::size_t{blocks} * v->ClusterBytes});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].Name, "cat.jpg");
    fat::DeletedPath back;
    // The ".." entry written above holds cluster 0, which is how FAT refers to the root from a
    // subfolder. The path also starts without a separator this time.
    ASSERT_TRUE(fat::FindPathWithDeleted(v.get(), "Old photos\\..", &back));
    EXPECT_TRUE(back.Root);
  }
}

}  // namespace

namespace {

// The record of claims over ranges laid over each other: what each query
// meets, by owner, with the lowest and highest cluster in common.
TEST(FatClaimRecordTest, ClaimsMetByOwner) {
  struct Claim {
    std::uint32_t index;
    std::uint32_t first, count;
  };
  struct Met {
    std::string path;
    std::uint32_t first, last;
  };
  const struct {
    const char* name;
    // The ranges may overlap. In the case with three owners, 1 holds 10 to 19, 2 holds 15 to 24
    // and 3 holds 30; the query for 14 clusters from 18 covers 18 to 31, so it meets 18 to 19, 18
    // to 24 and 30.
    std::vector<Claim> claims;  // owner "\E<index>", folder 0
    // An entry must not clash with its own claim, so the record leaves out the owner whose folder
    // and index match the query's.
    std::uint32_t self;         // the querying entry's index
    std::uint32_t first, count;
    std::vector<Met> met;
  } cases[] = {
      {"no claims", {}, 9, 10, 5, {}},
      {"its own claim is not met", {{1, 10, 5}}, 1, 10, 5, {}},
      {"one cluster in common at the end", {{1, 10, 5}}, 9, 14, 3, {{"\\E1", 14, 14}}},
      {"apart by one cluster", {{1, 10, 5}}, 9, 15, 3, {}},
      {"ranges laid over each other, split into pieces",
       {{1, 10, 10}, {2, 15, 10}, {3, 30, 1}},
       9,
       18,
       14,
       {{"\\E1", 18, 19}, {"\\E2", 18, 24}, {"\\E3", 30, 30}}},
      {"a query inside one piece", {{1, 10, 100}, {2, 50, 1}}, 9, 60, 2, {{"\\E1", 60, 61}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fat::ClaimRecord record;
    for (const Claim& k : c.claims)
      ASSERT_TRUE(record.Add({0, k.index}, "\\E" + std::to_string(k.index), false, {{0, k.first, k.count}}));
    std::vector<fat::SharedClusters> got = record.Shared({0, c.self}, {{0, c.first, c.count}});
    // Results are compared by position, so their order counts too: the table lists the owners met
    // by ascending first cluster in common.
    ASSERT_EQ(got.size(), c.met.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.met[i].path);
      EXPECT_EQ(got[i].first, c.met[i].first);
      EXPECT_EQ(got[i].last, c.met[i].last);
    }
  }
}

TEST(FatClaimRecordTest, AFullRecordTakesNoMoreOwnersAndTheNoteIsBounded) {
  // The record is limited to two owners, so the third is refused and, as the empty query shows,
  // leaves no trace of its range.
  fat::ClaimRecord record(2);
  EXPECT_TRUE(record.Add({0, 1}, "\\A", false, {{0, 10, 1}}));
  EXPECT_TRUE(record.Add({0, 2}, "\\B", false, {{0, 20, 1}}));
  EXPECT_FALSE(record.Add({0, 3}, "\\C", false, {{0, 30, 1}}));
  EXPECT_TRUE(record.Shared({0, 9}, {{0, 30, 1}}).empty());

  std::vector<fat::SharedClusters> many;
  // Entry i shares the clusters 7 to 7 + i, so the first shares just one and gets the singular
  // wording. The last is flagged as a folder, which changes the noun in the note.
  for (std::uint32_t i = 0; i < 6; ++i) many.push_back({{0, i}, "\\F" + std::to_string(i), i == 5, 7, 7 + i});
  EXPECT_EQ(fat::SharedText({many[0]}), "cluster 7 is claimed by the deleted entry \\F0 too");
  EXPECT_EQ(fat::SharedText({many[1], many[5]}),
            "its clusters from 7 to 8 are claimed by the deleted entry \\F1 too; "
            "its clusters from 7 to 12 are claimed by the deleted folder \\F5 too");
  // Six owners are more than a note will name: the fifth must be absent, with a closing phrase
  // standing in for those left out.
  const std::string text = fat::SharedText(many);
  EXPECT_EQ(text.find("\\F4"), std::string::npos);
  EXPECT_NE(text.find("; and by more entries"), std::string::npos) << text;
}

// Ranges laid over each other in any number (a hostile directory): each
// query meets a bounded number of them, and every one is told a guess.
TEST(FatClaimRecordTest, RangesLaidOverEachOtherCostABoundedQueryEach) {
  // The starts differ by at most 65,535 and each range is 65,536 long, so any two overlap: the
  // first covers 2 to 65537, the last 65537 to 131072.
  constexpr std::uint32_t kRanges = 65536;
  fat::ClaimRecord record(kRanges);
  // The path is the same throughout, so the owners are told apart by folder and index alone.
  for (std::uint32_t i = 0; i < kRanges; ++i)
    ASSERT_TRUE(record.Add({0, i}, "\\E", false, {{0, 2 + i, kRanges}}));
  // A sample of the owners is queried. Each overlaps 65,535 others, yet the answer must stop at
  // one more than kMaxTold.
  for (std::uint32_t i = 0; i < kRanges; i += 97)
    EXPECT_EQ(record.Shared({0, i}, {{0, 2 + i, kRanges}}).size(), fat::kMaxTold + 1);
}

// Each file fits in one free cluster and would be exact on its own; only the shared claim on
// cluster 10 turns it into a guess.
TEST(FatDeletedFileTest, DeletedEntriesThatAllClaimOneClusterAreAllAGuess) {
  FakeSession session;
  Image image(Small());
  Entries root;
  for (int i = 0; i < 500; ++i) {
    // One letter, seven digits and three letters of extension make the eleven bytes of a short
    // name, plus the terminating zero.
    char name[12];
    std::snprintf(name, sizeof name, "F%07dTXT", i);
    root.push_back(Short(name, 0x20, 10, 100));
  }
  image.WriteRoot(Delete(root));
  std::unique_ptr<VolumeReader> reader = MakeFatReader(fattest::OpenImage(session, image));
  ASSERT_NE(reader, nullptr);
  ListOptions deleted;
  deleted.deleted = true;
  ListResult listed = reader->List("\\", deleted);
  ASSERT_TRUE(listed.Ok()) << listed.error;
  std::size_t count = 0;
  for (const FileItem* i = listed.items.get(); i != nullptr; i = i->Next, ++count) {
    // This holds for the first item as well, so the claims of the whole folder must be recorded
    // before a state is settled.
    EXPECT_EQ(i->State, Recovery::kGuess) << i->Name;
    // The match stops after the '_' that replaces the lost first letter, as the test does not fix
    // which of the other entries is named.
    EXPECT_NE(i->StateNote.find("cluster 10 is claimed by the deleted entry \\_"), std::string::npos) << i->StateNote;
  }
  // Without the count, an empty or shortened listing would pass the loop unnoticed.
  EXPECT_EQ(count, 500u);
}

}  // namespace
