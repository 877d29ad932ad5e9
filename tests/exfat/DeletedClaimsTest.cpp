// Deleted entries against one another, on volumes written by the test's
// builder: a deleted file is exact only while no other deleted entry the
// reader has listed claims any of its clusters; two that share clusters are
// both a guess, each note naming the other, however far apart they were
// listed; a deleted entry whose name another entry of its folder holds is
// listed and found under a name of its own, the live one keeping its name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "exfat/ExfatVolumeReader.h"
#include "tests/exfat/ExfatFixture.h"

namespace {

using exfattest::Builder;

// Free clusters of a fresh volume: mkfs puts its structures at the start of
// the heap and the builder hands out clusters from its end.
constexpr std::uint32_t kFree = 100;

std::vector<std::uint8_t> Deleted(std::vector<std::uint8_t> set) {
  for (std::size_t at = 0; at < set.size(); at += exfat::kEntryBytes) set[at] &= 0x7F;
  return set;
}

// A deleted contiguous file set of clusters first.. holding bytes (written
// there; they are free in the bitmap).
void AddDeleted(Builder& b, std::uint32_t dir, const std::u16string& name, std::uint32_t first, std::uint64_t bytes,
                char fill) {
  std::fill_n(b.Bytes().begin() + static_cast<std::ptrdiff_t>(b.ClusterOffset(first)), bytes, fill);
  b.Append(dir, Deleted(Builder::FileSet(name, 0x20, first, bytes, true, b.UpCase())));
}

const FileItem* Named(const ListResult& r, const std::string& name) {
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    if (i->Name == name) return i;
  return nullptr;
}

// States compared as words, so that a failure reads.
std::string Word(Recovery r) { return RecoveryWord(r); }

struct Seen {
  Recovery state;
  std::string note;
};

std::map<std::string, Seen> DeletedOf(const ListResult& r) {
  std::map<std::string, Seen> out;
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    if (i->State != Recovery::kLive) out[i->Name] = {i->State, i->StateNote};
  return out;
}

TEST(ExfatDeletedClaimsTest, SharedClustersMakeBothDeletedFilesAGuessNamingEachOther) {
  const std::uint32_t c = 4096;
  const struct {
    const char* name;
    std::uint32_t aFirst, aBytes, bFirst, bBytes;
    bool bInFolder;  // b.bin lies in \sub\, listed after the root
    // The states after the root and the folder were listed (the root last).
    Recovery a, b;
    const char* aNote;
    const char* bNote;
  } rows[] = {
      {"apart", kFree, 3 * c, kFree + 10, 2 * c, false, Recovery::kExact, Recovery::kExact, "", ""},
      {"touching, not sharing", kFree, 3 * c, kFree + 3, 2 * c, false, Recovery::kExact, Recovery::kExact, "", ""},
      {"b over a's first clusters", kFree, 3 * c + 100, kFree, 2 * c, false, Recovery::kGuess, Recovery::kGuess,
       "clusters 100 to 101 are claimed by the deleted entry \\b.bin too",
       "clusters 100 to 101 are claimed by the deleted entry \\a.bin too"},
      {"b on a's last cluster", kFree, 3 * c, kFree + 2, 2 * c, false, Recovery::kGuess, Recovery::kGuess,
       "cluster 102 is claimed by the deleted entry \\b.bin too",
       "cluster 102 is claimed by the deleted entry \\a.bin too"},
      {"b in another folder", kFree, 3 * c, kFree + 1, c, true, Recovery::kGuess, Recovery::kGuess,
       "cluster 101 is claimed by the deleted entry \\sub\\b.bin too",
       "cluster 101 is claimed by the deleted entry \\a.bin too"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Builder b{32 << 20, c};
    if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
    const std::uint32_t sub = b.AddDirectory(b.RootCluster(), u"sub");
    AddDeleted(b, b.RootCluster(), u"a.bin", row.aFirst, row.aBytes, 'a');
    AddDeleted(b, row.bInFolder ? sub : b.RootCluster(), u"b.bin", row.bFirst, row.bBytes, 'b');
    exfattest::Drive drive(b.Bytes(), 512);
    std::unique_ptr<VolumeReader> reader = MakeExfatReader(testsupport::DriveRange('E'));
    std::string why;
    ASSERT_TRUE(reader->Open(&why)) << why;
    ListOptions deleted;
    deleted.deleted = true;

    ListResult root = reader->List("\\", deleted);
    ASSERT_TRUE(root.Ok()) << root.error;
    if (row.bInFolder) {
      // b.bin not yet seen: a.bin is exact as far as the reader can tell.
      EXPECT_EQ(Word(DeletedOf(root).at("a.bin").state), "exact");
      ListResult folder = reader->List("\\sub\\", deleted);
      ASSERT_TRUE(folder.Ok()) << folder.error;
      EXPECT_EQ(Word(DeletedOf(folder).at("b.bin").state), Word(row.b));
      EXPECT_EQ(DeletedOf(folder).at("b.bin").note, row.bNote);
      root = reader->List("\\", deleted);
    } else {
      EXPECT_EQ(Word(DeletedOf(root).at("b.bin").state), Word(row.b));
      EXPECT_EQ(DeletedOf(root).at("b.bin").note, row.bNote);
    }
    EXPECT_EQ(Word(DeletedOf(root).at("a.bin").state), Word(row.a));
    EXPECT_EQ(DeletedOf(root).at("a.bin").note, row.aNote);
    // The lookup the copy and --cat go through tells the same.
    std::string directory, error;
    FileItem item;
    ASSERT_TRUE(reader->Find("\\a.bin", &directory, &item, &error, deleted)) << error;
    EXPECT_EQ(Word(item.State), Word(row.a));
    EXPECT_EQ(item.StateNote, row.aNote);
  }
}

TEST(ExfatDeletedClaimsTest, EveryDeletedEntryIsReachedByTheNameItIsListedWith) {
  Builder b{32 << 20, 4096};
  if (!b.Ok()) GTEST_SKIP() << "mkfs.exfat is missing";
  // A live report.txt beside a deleted one, two deleted notes.txt, and a
  // deleted folder whose name a live folder holds, with a file inside.
  b.AddFile(b.RootCluster(), u"report.txt", std::vector<std::uint8_t>(5000, 'L'), false);
  AddDeleted(b, b.RootCluster(), u"report.txt", kFree, 3000, 'D');
  AddDeleted(b, b.RootCluster(), u"notes.txt", kFree + 2, 10, '1');
  AddDeleted(b, b.RootCluster(), u"notes.txt", kFree + 3, 20, '2');
  b.AddDirectory(b.RootCluster(), u"Old");
  std::vector<std::uint8_t> inner =
      Deleted(Builder::FileSet(u"inner.txt", 0x20, kFree + 5, 700, true, b.UpCase()));
  inner.resize(4096, 0);
  std::copy(inner.begin(), inner.end(), b.Bytes().begin() + static_cast<std::ptrdiff_t>(b.ClusterOffset(kFree + 4)));
  std::fill_n(b.Bytes().begin() + static_cast<std::ptrdiff_t>(b.ClusterOffset(kFree + 5)), 700, 'I');
  b.Append(b.RootCluster(), Deleted(Builder::FileSet(u"Old", exfat::kAttrDirectory, kFree + 4, 4096, true, b.UpCase())));

  exfattest::Drive drive(b.Bytes(), 512);
  std::unique_ptr<VolumeReader> reader = MakeExfatReader(testsupport::DriveRange('E'));
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;
  ListOptions deleted;
  deleted.deleted = true;
  ListResult root = reader->List("\\", deleted);
  ASSERT_TRUE(root.Ok()) << root.error;
  std::vector<std::string> names, real;
  for (const FileItem* i = root.items.get(); i != nullptr; i = i->Next) {
    names.push_back(i->Name);
    real.push_back(RealNameOf(*i));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "Old", "report~2.txt", "notes.txt", "notes~2.txt", "Old~2"}));
  EXPECT_EQ(real, (std::vector<std::string>{"report.txt", "Old", "report.txt", "notes.txt", "notes.txt", "Old"}));

  const struct {
    const char* path;
    Recovery state;
    std::string bytes;
  } rows[] = {
      {"\\report.txt", Recovery::kLive, std::string(5000, 'L')},
      {"\\REPORT.TXT", Recovery::kLive, std::string(5000, 'L')},
      {"\\report~2.txt", Recovery::kExact, std::string(3000, 'D')},
      {"\\REPORT~2.TXT", Recovery::kExact, std::string(3000, 'D')},
      {"\\notes.txt", Recovery::kExact, std::string(10, '1')},
      {"\\notes~2.txt", Recovery::kExact, std::string(20, '2')},
      {"\\Old~2\\inner.txt", Recovery::kExact, std::string(700, 'I')},
      {"\\old~2\\INNER.TXT", Recovery::kExact, std::string(700, 'I')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string directory, error;
    FileItem item;
    ASSERT_TRUE(reader->Find(row.path, &directory, &item, &error, deleted)) << error;
    EXPECT_EQ(Word(item.State), Word(row.state));
    std::unique_ptr<FileContent> content = reader->Open(directory, item, &error);
    ASSERT_NE(content, nullptr) << error;
    std::string bytes(static_cast<std::size_t>(content->Size()), '\0');
    ReadResult r = content->ReadAt(0, bytes.data(), bytes.size());
    EXPECT_FALSE(r.failed) << content->Error();
    EXPECT_TRUE(bytes == row.bytes) << "other bytes than the entry's";
  }
  ListResult inside = reader->List("\\Old~2\\", deleted);
  ASSERT_TRUE(inside.Ok()) << inside.error;
  ASSERT_NE(Named(inside, "inner.txt"), nullptr);
  ListResult live = reader->List("\\Old\\", deleted);
  ASSERT_TRUE(live.Ok()) << live.error;
  EXPECT_EQ(Named(live, "inner.txt"), nullptr);
}

}  // namespace
