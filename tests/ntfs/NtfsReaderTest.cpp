// The NTFS reader made from the byte range of a partition of a disk image
// (tests/ntfs/NtfsReaderFixture.h): its listings, finds, files, deleted
// entries and free space against the NTFS lister's own answers over the same
// bytes and against what the ntfs-3g tools wrote; ranges that hold no sound
// NTFS volume fail to open with their reason, and nothing is ever written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsVolumeReader.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "tests/host/Listing.h"
#include "tests/host/NtfsFixture.h"
#include "tests/ntfs/NtfsReaderFixture.h"
#include "tests/support/Holes.h"
#include "tests/support/SeededBytes.h"
#include "volume/FileContent.h"
#include "volume/RecoveryWord.h"
#include "volume/VolumeReader.h"

namespace {

using namespace ntfsreader;

// One line of a listing, every field the reader fills.
struct Line {
  std::string name;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  // Compared as 0 for live entries; for deleted ones it is the record number that the lister
  // reports.
  std::uint64_t node = 0;
  Recovery state = Recovery::kLive;
  // Compares member by member, so a difference in one field fails the comparison of two whole
  // listings.
  bool operator==(const Line&) const = default;
};

// Lets the test framework print a line that differs. The stream goes back to decimal after the
// attributes, or size and node would come out in hex.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << "{\"" << l.name << "\", 0x" << std::hex << l.attributes << std::dec << ", " << l.size << ", " << l.node
            << ", " << RecoveryWord(l.state) << "}";
}

// Keeps the order of the linked list, so comparing two results also checks the order of the
// entries.
std::vector<Line> Lines(const ListResult& r) {
  std::vector<Line> out;
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    out.push_back({i->Name, i->Attributes, i->Size, i->Node, i->State});
  return out;
}

std::vector<std::string> Names(const ListResult& r) {
  std::vector<std::string> out;
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next) out.push_back(i->Name);
  return out;
}

// What the lister itself lists for a panel path.
std::vector<Line> ListerLines(ntfs::NtfsLister& lister, const std::string& path) {
  // The lister's live entries carry no node or state here, so 0 and kLive stand in; the comparison
  // therefore also demands that the reader leaves node at 0 for live entries.
  std::vector<Line> out;
  // The size comes in two halves and is widened before the shift. For big.bin, 5 GiB, the high
  // half is 1 and the low half 0x40000000, which join to 0x140000000.
  for (const hosttest::Entry& e : hosttest::ListAll(lister, "X:\\" + path + "*").entries)
    out.push_back({e.name, e.attributes, (std::uint64_t{e.sizeHigh} << 32) | e.sizeLow, 0, Recovery::kLive});
  return out;
}

// System texts may end in a line break, which the reader's messages do not carry; it is cut off so
// that the two compare equal.
std::string Text(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Takes memory for the full size at once, so it is not for big.bin with its 5 GiB. A short read
// shortens the result, and the comparison then fails instead of matching on padding.
std::string ReadAll(FileContent& f) {
  std::string out(static_cast<std::size_t>(f.Size()), '\0');
  const ReadResult r = f.ReadAt(0, out.data(), out.size());
  out.resize(r.bytes);
  return out;
}

// The same name for the lister's own file type, so that both sides of a comparison read alike.
std::string ReadAll(platform::File& f) { return testsupport::ReadWholeFile(f); }

// Returns a copy that outlives the listing, which callers often pass as a temporary. A missing
// name is recorded as a failure but does not stop the test; the caller goes on with an empty item.
FileItem ItemNamed(const ListResult& r, const std::string& name) {
  for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)
    if (i->Name == name) {
      FileItem copy = *i;
      // The next entry belongs to the listing and goes away with it, so the copy must not point
      // there.
      copy.Next = nullptr;
      return copy;
    }
  ADD_FAILURE() << name << " is not listed";
  return FileItem{};
}

// Gives each test a new reader and a new lister over the same bytes. The reader reaches them
// through a byte range on the device, the lister straight through the source with an offset, so
// the lister serves as the reference for the reader's answers.
class NtfsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Disk& d = TheDisk();
    // A skip or a fatal failure in SetUp keeps the test's body from running, so the bodies may use
    // reader_ and lister_ without checking them.
    if (!d.skip.empty()) GTEST_SKIP() << d.skip;
    ASSERT_EQ(d.failure, "") << "the test disk could not be made";
    disk_ = OpenTheDisk();
    ASSERT_NE(disk_.device, nullptr);
    reader_ = MakeNtfsReader(disk_.Volume('C'));
    lister_ = std::make_unique<ntfs::NtfsLister>(disk_.source, kStart, kVolumeBytes);
  }

  // Declared first and so destroyed last: the reader's range points at the device in here, which
  // has to outlive it.
  OpenDisk disk_;
  std::unique_ptr<VolumeReader> reader_;
  std::unique_ptr<ntfs::NtfsLister> lister_;
};

// Every folder of the volume lists as the lister lists it: the index's
// order, "." and ".." below the root only, the system files never; each
// folder's ListInside as its List.
TEST_F(NtfsReaderTest, ListsEveryFolderAsTheListerDoes) {
  std::string why;
  ASSERT_TRUE(reader_->Open(&why)) << why;
  const ListResult root = reader_->List("\\");
  ASSERT_TRUE(root.Ok()) << root.error;
  // CASE.TXT comes before Case.txt although the two differ in case alone, and the deleted
  // gone.txt, large.bin and Old are absent. Later tests rely on this order when neither name
  // matches exactly.
  EXPECT_EQ(Names(root), (std::vector<std::string>{"big.bin", "CASE.TXT", "Case.txt", "hello.txt", "ReadOnly.txt",
                                                   kCyrillic, kFolder}));
  EXPECT_EQ(Lines(reader_->List("")), Lines(root));  // the drive change's empty path is the root
  std::vector<std::string> queue = {"\\"};
  std::vector<std::string> folders;
  while (!queue.empty()) {  // bound: the volume's three folders
    // Copied before the pop, since the reference would end with the element. Taking from the back
    // walks the tree depth first.
    const std::string path = queue.back();
    queue.pop_back();
    folders.push_back(path);
    const ListResult r = reader_->List(path);
    ASSERT_TRUE(r.Ok()) << path << ": " << r.error;
    EXPECT_EQ(Lines(r), ListerLines(*lister_, path)) << path;
    for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next) {
      // Following "." or ".." would put the same folders in the queue again without end.
      if ((i->Attributes & 0x10) == 0 || i->Name == "." || i->Name == "..") continue;
      queue.push_back(path + i->Name + "\\");
      EXPECT_EQ(Lines(reader_->ListInside(path, *i)), Lines(reader_->List(path + i->Name + "\\"))) << i->Name;
    }
  }
  // The root, Папка and Папка\Sub. Old is deleted and must not turn up in a live walk.
  EXPECT_EQ(folders.size(), 3u);
  const ListResult folder = reader_->List("\\" + kFolder + "\\");
  // 0x30 is the directory bit 0x10 with the archive bit 0x20. The ".." entry stands for the root,
  // which also has hidden 0x02 and system 0x04, hence 0x36.
  EXPECT_EQ(Lines(folder), (std::vector<Line>{{".", 0x30, 0, 0, Recovery::kLive},
                                              {"..", 0x36, 0, 0, Recovery::kLive},
                                              {"inner.txt", 0x20, 6, 0, Recovery::kLive},
                                              {"Sub", 0x30, 0, 0, Recovery::kLive}}));
  const ListResult files = reader_->List("\\");
  // Cut to 32 bits, the size would read as 1 GiB.
  EXPECT_EQ(ItemNamed(files, "big.bin").Size, kFiveGiB);  // all 64 bits
  EXPECT_EQ(ItemNamed(files, "ReadOnly.txt").Attributes, 0x21u);
}

// Paths as the panels give them, and the two limits of a path.
TEST_F(NtfsReaderTest, PathsAreStepsOfTheirTextAndHaveALimit) {
  // The reference for the rows below that must end up in Папка, each by another spelling of its
  // path.
  const ListResult folder = reader_->List("\\" + kFolder + "\\");
  ASSERT_TRUE(folder.Ok());
  struct Row {
    const char* what;
    std::string path;
    bool folder;  // lists as Папка, else as the root
  } rows[] = {
      {"without the final separator", "\\" + kFolder, true},
      {"up from a folder", "\\" + kFolder + "\\..\\", false},
      {"up from the root", "\\..\\", false},
      {"a dot", "\\.\\" + kFolder + "\\.\\", true},
  };
  for (const Row& r : rows) {
    const ListResult l = reader_->List(r.path);
    EXPECT_TRUE(l.Ok()) << r.what << ": " << l.error;
    EXPECT_EQ(Lines(l), r.folder ? Lines(folder) : Lines(reader_->List("\\"))) << r.what;
  }
  // "X:\" + path + "*" must fit 1,024 bytes with its terminator.
  const ListResult longest = reader_->List("\\" + std::string(1018, 'a'));
  // With 1018 letters the path has 1019 bytes, and 3 + 1019 + 1 + 1 makes exactly 1024. It passes
  // the limit and fails as a name that does not exist.
  EXPECT_EQ(longest.error, Text(platform::kErrorPathNotFound));
  const ListResult tooLong = reader_->List("\\" + std::string(1019, 'a'));
  // One letter more makes 1025 bytes, and the message changes from the system's text to the
  // reader's own.
  EXPECT_EQ(tooLong.error, "the path is too long");
  EXPECT_EQ(tooLong.items, nullptr);
  const ListResult missing = reader_->List("\\nope\\");
  EXPECT_EQ(missing.error, Text(platform::kErrorPathNotFound));
  EXPECT_EQ(missing.items, nullptr);
}

// An exact name wins over one that differs in case: CASE.TXT and Case.txt each find themselves,
// while case.TXT matches neither exactly and gets CASE.TXT, the first in the listing. Directory
// and name come back as the volume spells them, not as the caller typed them.
TEST_F(NtfsReaderTest, FindsEachNameExactlyFirstThenWithoutCase) {
  const struct Row {
    const char* what;
    std::string path;
    bool deleted;  // ListOptions::deleted
    bool found;
    std::string directory;
    // Does two jobs: in rows with found false it is the expected error text, and directory and
    // state are then not looked at.
    std::string name;  // the item's, or the error
    Recovery state;
  } rows[] = {
      {"exactly", "\\hello.txt", false, true, "\\", "hello.txt", Recovery::kLive},
      {"in another case", "\\HELLO.TXT", false, true, "\\", "hello.txt", Recovery::kLive},
      {"the exact one of two names", "\\CASE.TXT", false, true, "\\", "CASE.TXT", Recovery::kLive},
      {"the other exact one", "\\Case.txt", false, true, "\\", "Case.txt", Recovery::kLive},
      {"neither exactly: the first listed", "\\case.TXT", false, true, "\\", "CASE.TXT", Recovery::kLive},
      {"a folder and a file below it, by their listed names", "\\" + kFolder + "\\INNER.txt", false, true,
       "\\" + kFolder + "\\", "inner.txt", Recovery::kLive},
      {"Cyrillic in another case", "\\папка\\sub", false, true, "\\" + kFolder + "\\", "Sub", Recovery::kLive},
      {"steps of the path's text", "\\" + kFolder + "\\..\\.\\hello.txt", false, true, "\\", "hello.txt",
       Recovery::kLive},
      {"a missing name", "\\nope", false, false, "", "no such file or folder", Recovery::kLive},
      {"a file taken for a folder", "\\hello.txt\\x", false, false, "", "no such folder", Recovery::kLive},
      {"a deleted file, not asked for", "\\gone.txt", false, false, "", "no such file or folder", Recovery::kLive},
      {"a deleted file", "\\gone.txt", true, true, "\\", "gone.txt", Recovery::kExact},
      {"a deleted file in another case", "\\GONE.TXT", true, true, "\\", "gone.txt", Recovery::kExact},
      {"a file of a deleted folder", "\\old\\leaf.txt", true, true, "\\Old\\", "leaf.txt", Recovery::kExact},
      {"a live file with deleted ones asked for", "\\hello.txt", true, true, "\\", "hello.txt", Recovery::kLive},
      {"a missing name with deleted ones", "\\nope", true, false, "", "no such file or folder", Recovery::kLive},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string directory, error;
    FileItem item;
    ListOptions options;
    options.deleted = r.deleted;
    const bool found = reader_->Find(r.path, &directory, &item, &error, options);
    // Fatal, because the checks below would otherwise read an item that was never filled.
    ASSERT_EQ(found, r.found) << error;
    if (!found) {
      EXPECT_EQ(error, r.name);
      continue;
    }
    EXPECT_EQ(directory, r.directory);
    EXPECT_EQ(item.Name, r.name);
    EXPECT_EQ(item.State, r.state);
    // The item stands alone and does not lead into a listing that may be gone.
    EXPECT_EQ(item.Next, nullptr);
    // What it found is a line of its folder's listing.
    const FileItem listed = ItemNamed(reader_->List(directory, options), item.Name);
    // Find and List must agree on attributes, size and node too, not just on the name. The listing
    // is asked with the same options, or a deleted item would not be in it.
    EXPECT_EQ(Line({item.Name, item.Attributes, item.Size, item.Node, item.State}),
              Line({listed.Name, listed.Attributes, listed.Size, listed.Node, listed.State}));
  }
  // The root itself: a folder item without a name.
  for (bool deleted : {false, true}) {
    std::string directory, error;
    FileItem item;
    // Filled beforehand so that the empty name expected below proves that Find clears it.
    item.Name = "x";
    ListOptions options;
    options.deleted = deleted;
    ASSERT_TRUE(reader_->Find("\\", &directory, &item, &error, options)) << error;
    EXPECT_EQ(directory, "\\");
    EXPECT_EQ(item.Name, "");
    EXPECT_NE(item.Attributes & 0x10, 0u);
  }
}

// Files read as the lister reads them: bytes, sizes, holes, write times; the
// messages name the file by the range's letter.
TEST_F(NtfsReaderTest, OpensFilesAsTheListerDoes) {
  const struct Row {
    std::string directory;
    std::string name;
  } rows[] = {{"\\", "hello.txt"}, {"\\", "big.bin"}, {"\\", kCyrillic}, {"\\", "Case.txt"},
              {"\\" + kFolder + "\\", "inner.txt"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const FileItem item = ItemNamed(reader_->List(r.directory), r.name);
    std::string error;
    std::unique_ptr<FileContent> content = reader_->Open(r.directory, item, &error);
    ASSERT_NE(content, nullptr) << error;
    // The lister is asked with the letter X while the range carries C, so the display name checked
    // below must come from the range.
    std::unique_ptr<platform::File> own = lister_->OpenFile("X:" + r.directory, r.name);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(content->DisplayName(), "C:" + r.directory + r.name);
    EXPECT_EQ(content->Size(), own->Size());
    // Readable up to the full size and without damage, as these are live, whole files.
    EXPECT_EQ(content->ReadableEnd(), own->Size());
    EXPECT_EQ(content->Damage(), "");
    // Compares where data and holes lie, which matters for big.bin: six bytes at its start and a
    // hole up to 5 GiB.
    EXPECT_EQ(testsupport::WalkHoles(*content, content->Size()), testsupport::WalkHoles(*own, own->Size()));
    std::int64_t seconds = 0, ownSeconds = 0;
    std::uint32_t nanos = 0, ownNanos = 0;
    // Both the result and the values it fills in must match.
    EXPECT_EQ(content->WriteTime(&seconds, &nanos), own->WriteTime(&ownSeconds, &ownNanos));
    EXPECT_EQ(seconds, ownSeconds);
    EXPECT_EQ(nanos, ownNanos);
    // A floor for the time, so that two sides that both left it at zero do not pass as equal.
    EXPECT_GT(seconds, 1500000000);
    // Above 1 MiB the file is sampled, since ReadAll would ask for 5 GiB of memory twice.
    if (content->Size() > (1u << 20)) {
      // 5 GiB: its data, and zeros from the hole far into it.
      std::string head(8, '?'), far(4096, '?');
      EXPECT_EQ(content->ReadAt(0, head.data(), head.size()).bytes, 8u);
      // Six bytes were written, so the last two of the eight come from behind them. The buffer was
      // filled with question marks, so zeros here were really delivered by the read.
      EXPECT_EQ(head, std::string("hello\n") + std::string(2, '\0'));
      // Lies beyond 4 GiB and off any sector boundary, so an offset cut to 32 bits or rounded down
      // would not go the intended way.
      EXPECT_EQ(content->ReadAt((4ull << 30) + 123, far.data(), far.size()).bytes, far.size());
      EXPECT_EQ(std::count(far.begin(), far.end(), '\0'), 4096);
      continue;
    }
    // Compared inside EXPECT_TRUE so that a failure does not print the contents.
    EXPECT_TRUE(ReadAll(*content) == ReadAll(*own));
  }
  // What does not open, by its message.
  FileItem folder = ItemNamed(reader_->List("\\"), kFolder);
  // Made by hand, because a listing cannot supply an item for a file that does not exist.
  FileItem missing;
  missing.Name = "nope";
  missing.Attributes = 0x20;
  FileItem gone;
  gone.Name = "gone.txt";
  gone.Attributes = 0x20;  // as a live line: the live file is gone
  const struct Bad {
    const char* what;
    std::string directory;
    FileItem item;
    // The whole message: letter, directory and name, then the reason. The row with an empty
    // directory expects C:\gone.txt, so empty counts as the root here as well.
    std::string error;
  } bad[] = {
      {"a folder", "\\", folder, "C:\\" + kFolder + ": is a directory"},
      {"a missing file", "\\", missing, "C:\\nope: " + Text(platform::kErrorFileNotFound)},
      {"a missing folder", "\\nope\\", missing, "C:\\nope\\nope: " + Text(platform::kErrorPathNotFound)},
      {"a deleted file as a live one", "", gone, "C:\\gone.txt: " + Text(platform::kErrorFileNotFound)},
  };
  for (const Bad& b : bad) {
    std::string error;
    EXPECT_EQ(reader_->Open(b.directory, b.item, &error), nullptr) << b.what;
    EXPECT_EQ(error, b.error) << b.what;
    // The error pointer may be null; the open must still just return null.
    EXPECT_EQ(reader_->Open(b.directory, b.item, nullptr), nullptr) << b.what;
  }
}

// With deleted entries asked for: the live listing first, as it stands, then
// the lister's deleted records with their states; a deleted folder lists its
// "." and ".." and its own deleted files; deleted files read back whole.
TEST_F(NtfsReaderTest, ListsDeletedEntriesAfterTheLiveOnes) {
  // The expected listing is put together from two sources: the reader's own live listing, which
  // another test checks against the lister, and the deleted records that the lister reports. The
  // three paths cover a live folder with deleted entries, a deleted folder, and a live folder from
  // which nothing was deleted.
  ListOptions deleted;
  deleted.deleted = true;
  const Disk& disk = TheDisk();
  for (const std::string& path : {std::string("\\"), std::string("\\Old\\"), "\\" + kFolder + "\\"}) {
    SCOPED_TRACE(path);
    std::vector<platform::DeletedFind> found;
    // Set by the lister when the path itself is a deleted folder. Such a folder has no live
    // listing to start from, so the expected lines begin differently below.
    bool inside = false;
    ASSERT_TRUE(lister_->ListDeleted("X:" + path, &found, &inside));
    const ListResult r = reader_->List(path, deleted);
    ASSERT_TRUE(r.Ok()) << r.error;
    std::vector<Line> expected;
    if (inside) {
      // These two lines carry the bare directory bit, 0x10, unlike the 0x30 and 0x36 of the live
      // folder Папка.
      expected = {{".", 0x10, 0, 0, Recovery::kLive}, {"..", 0x10, 0, 0, Recovery::kLive}};
    } else {
      expected = Lines(reader_->List(path));
    }
    // The record number becomes the node, and a state other than kDeletedExact counts as
    // overwritten.
    for (const platform::DeletedFind& d : found)
      expected.push_back({d.Name, d.Attributes, d.Size, d.Record,
                          d.State == platform::kDeletedExact ? Recovery::kExact : Recovery::kOverwritten});
    EXPECT_EQ(Lines(r), expected);
    for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next) {
      // Live files are read back in another test, and folders have no content to open.
      if (i->State == Recovery::kLive || (i->Attributes & 0x10) != 0) continue;
      std::string error;
      std::unique_ptr<FileContent> content = reader_->Open(path, *i, &error);
      ASSERT_NE(content, nullptr) << error;
      EXPECT_EQ(content->DisplayName(), "C:" + path + i->Name);
      std::string written = path.substr(1) + i->Name;
      std::replace(written.begin(), written.end(), '\\', '/');
      // Checked first because at() below throws for an unknown key, which would end the test
      // without naming the file.
      ASSERT_EQ(disk.written.count(written), 1u) << written;
      EXPECT_TRUE(ReadAll(*content) == disk.written.at(written)) << written;
      std::int64_t seconds = 0;
      std::uint32_t nanos = 0;
      EXPECT_TRUE(content->WriteTime(&seconds, &nanos));
    }
  }
  // The root's deleted entries by name and state; the deleted folder has no
  // live listing of its own.
  const ListResult root = reader_->List("\\", deleted);
  std::vector<std::string> gone;
  for (const FileItem* i = root.items.get(); i != nullptr; i = i->Next)
    if (i->State != Recovery::kLive) gone.push_back(std::string(i->Name) + " " + RecoveryWord(i->State));
  // Fixes the order as well as the states. All three must still be exact, which holds because the
  // fixture copies no more files into the volume after deleting them.
  EXPECT_EQ(gone, (std::vector<std::string>{"Old exact", "gone.txt exact", "large.bin exact"}));
  EXPECT_EQ(Names(reader_->List("\\Old\\", deleted)), (std::vector<std::string>{".", "..", "leaf.txt"}));
  // Without the option the deleted folder is simply a path that does not exist.
  const ListResult live = reader_->List("\\Old\\");
  EXPECT_EQ(live.error, Text(platform::kErrorPathNotFound));
  // Asking for deleted entries does not soften the error for a path that never existed.
  const ListResult nowhere = reader_->List("\\nope\\", deleted);
  EXPECT_EQ(nowhere.error, Text(platform::kErrorPathNotFound));
  EXPECT_EQ(nowhere.items, nullptr);
}

// The order of the calls is part of the test. Name and label are empty until something opens the
// volume, FreeMb does so without a call to Open, and after it the same questions have answers.
TEST_F(NtfsReaderTest, FreeSpaceTraitsAndLabel) {
  // Nothing is open before the first use.
  EXPECT_EQ(reader_->Traits().fileSystem, "");
  EXPECT_EQ(reader_->Label(), "");
  // Both must hold before the volume has been opened.
  EXPECT_TRUE(reader_->FreeKnown());
  EXPECT_TRUE(reader_->CountFreeStep());
  // ntfs-3g's own figures, taken from the bare volume file; the disk image holds a copy of the
  // same bytes.
  const std::optional<ntfsfix::InfoFigures> info = ntfsfix::Info(TheDisk().volume);
  ASSERT_TRUE(info.has_value());
  // Whole megabytes, with the rest dropped: 300 free clusters of 4,096 bytes are 1,228,800 bytes
  // and count as 1.
  EXPECT_EQ(reader_->FreeMb(), info->freeClusters * info->clusterSize / 1048576);  // opens the volume
  EXPECT_GT(reader_->FreeMb(), 0u);
  // A second witness, read by the lister from the disk image itself.
  platform::FreeSpace own;
  ASSERT_TRUE(lister_->DiskFreeSpace(&own));
  EXPECT_EQ(reader_->FreeMb(), own.TotalFree / 1048576);
  // The used share's base is the volume's own size, not its partition's.
  EXPECT_EQ(reader_->TotalMb(), own.TotalBytes / 1048576);
  EXPECT_GT(reader_->TotalMb(), 0u);
  const VolumeTraits t = reader_->Traits();
  EXPECT_EQ(t.fileSystem, "NTFS");
  EXPECT_FALSE(t.folderIds);
  EXPECT_FALSE(t.parentOfTopByPath);
  EXPECT_EQ(reader_->Label(), kLabel);
  FileItem folder = ItemNamed(reader_->List("\\"), kFolder);
  // The traits say that folders have no ids, so a real folder and an empty item both give 0.
  EXPECT_EQ(reader_->FolderId(folder), 0u);
  EXPECT_EQ(reader_->FolderId(FileItem{}), 0u);
}

// Any device the range opens is read, not only a window of an image.
TEST_F(NtfsReaderTest, ReadsThroughAnyDeviceOfTheRange) {
  // Forwards to the image's window, without being a SectorDevice.
  class Forwarding final : public platform::Device {
   public:
    // Takes ownership of the window and keeps no state of its own: position and size are those of
    // the inner device, so the two cannot drift apart.
    explicit Forwarding(std::unique_ptr<platform::Device> inner) : inner_(std::move(inner)) {}
    bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
      return inner_->Read(buffer, count, delivered);
    }
    bool Seek(std::uint64_t offset) override { return inner_->Seek(offset); }
    std::uint64_t Position() const override { return inner_->Position(); }
    std::uint64_t Size() const override { return inner_->Size(); }

   private:
    std::unique_ptr<platform::Device> inner_;
  };
  ByteRange range = disk_.Volume('C');
  // The old opener is copied out before it is replaced. A new opener that went through range.open
  // would end up calling itself.
  auto window = range.open;
  range.open = [window]() -> std::unique_ptr<platform::Device> { return std::make_unique<Forwarding>(window()); };
  std::unique_ptr<VolumeReader> reader = MakeNtfsReader(range);
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;
  ListOptions deleted;
  deleted.deleted = true;
  for (const std::string& path : {std::string("\\"), "\\" + kFolder + "\\", std::string("\\Old\\")}) {
    // The wrapped range is compared with the fixture's reader, which reads the same bytes through
    // the plain window.
    EXPECT_EQ(Lines(reader->List(path)), Lines(reader_->List(path))) << path;
    EXPECT_EQ(Lines(reader->List(path, deleted)), Lines(reader_->List(path, deleted))) << path;
  }
  for (const std::string& name : {std::string("hello.txt"), kCyrillic}) {
    std::string error;
    std::unique_ptr<FileContent> ours = reader->Open("\\", ItemNamed(reader->List("\\"), name), &error);
    ASSERT_NE(ours, nullptr) << error;
    EXPECT_EQ(ReadAll(*ours), "hello\n");
  }
  std::string error;
  // Its 50,000 bytes lie in clusters, not in the file's record, so this reads deleted data from
  // the volume's data area through the wrapper.
  std::unique_ptr<FileContent> large = reader->Open("\\", ItemNamed(reader->List("\\", deleted), "large.bin"), &error);
  ASSERT_NE(large, nullptr) << error;
  EXPECT_TRUE(ReadAll(*large) == TheDisk().written.at("large.bin"));
  EXPECT_EQ(reader->FreeMb(), reader_->FreeMb());
  EXPECT_EQ(reader->Label(), kLabel);
}

// A range without a letter names its files by their path alone.
TEST_F(NtfsReaderTest, WithoutALetterMessagesNameThePathAlone) {
  // Letter 0 means none, so the messages below begin with the backslash where others have C: in
  // front.
  std::unique_ptr<VolumeReader> reader = MakeNtfsReader(disk_.Volume(0));
  const ListResult root = reader->List("\\");
  std::string error;
  EXPECT_EQ(reader->Open("\\", ItemNamed(root, kFolder), &error), nullptr);
  EXPECT_EQ(error, "\\" + kFolder + ": is a directory");
  // The directory is empty, yet the name shows as \hello.txt: the root's separator is put in.
  std::unique_ptr<FileContent> hello = reader->Open("", ItemNamed(root, "hello.txt"), &error);
  ASSERT_NE(hello, nullptr) << error;
  EXPECT_EQ(hello->DisplayName(), "\\hello.txt");
}

// Listing, finding, reading and counting never change a byte of the image.
TEST_F(NtfsReaderTest, NothingIsEverWritten) {
  // The whole image is held in memory, 66 MiB of it, and compared byte for byte at the end.
  const std::string before = ReadWhole(TheDisk().path);
  {
    // A reader of its own inside a block, so that it is closed before the second look at the file
    // and a write made on closing would show too.
    std::unique_ptr<VolumeReader> reader = MakeNtfsReader(disk_.Volume('C'));
    ListOptions deleted;
    deleted.deleted = true;
    for (const char* path : {"\\", "\\Old\\"}) reader->List(path, deleted);
    std::string directory, error;
    FileItem item;
    ASSERT_TRUE(reader->Find("\\Old\\leaf.txt", &directory, &item, &error, deleted)) << error;
    std::unique_ptr<FileContent> leaf = reader->Open(directory, item, &error);
    ASSERT_NE(leaf, nullptr) << error;
    ReadAll(*leaf);
    reader->FreeMb();
  }  // the child and its mount end here
  // EXPECT_TRUE keeps 66 MiB of image out of a failure's message.
  EXPECT_TRUE(ReadWhole(TheDisk().path) == before);
}

// Reads that fail, every one.
class FailingSource final : public platform::ByteSource {
 public:
  // Reports failure as -1 with the reason in code; the test expects the text of that same code in
  // the reader's message.
  std::int64_t ReadAt(std::uint64_t, void*, std::size_t, std::uint32_t* code) override {
    *code = platform::kErrorIoDevice;
    return -1;
  }
  // The full volume size, so the source does not look too short and the failure comes from the
  // read itself.
  std::uint64_t Size() const override { return kVolumeBytes; }
};

// Bytes of a fixed pseudo-random sequence.
std::vector<std::uint8_t> Scramble(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Fixed, so each run scrambles alike, and not zero: the shifts and xors below would turn zero
  // into zero for good.
  std::uint32_t x = 2463534242u;
  for (std::uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low eight bits of the 32-bit state.
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// The byte offset of the MFT named by a boot sector.
std::uint64_t MftOffset(const std::vector<std::uint8_t>& boot) {
  // Bytes per sector stand at offset 11, low byte first, and sectors per cluster at 13. The bytes
  // 00 02 and 08 give 512 * 8 = 4096 per cluster, and an MFT at cluster 4 then starts at byte
  // 16384.
  const std::uint64_t cluster = (boot[11] | boot[12] << 8) * std::uint64_t{boot[13]};
  std::uint64_t lcn = 0;
  // The cluster number takes the eight bytes from 48 on, low byte first, so the loop starts at the
  // highest one and shifts the rest in below it.
  for (int i = 7; i >= 0; --i) lcn = lcn << 8 | boot[48 + static_cast<std::size_t>(i)];
  return lcn * cluster;
}

// A range over bytes held in memory, its opens counted.
struct MemoryRange {
  std::shared_ptr<platform::MemorySource> bytes;
  // The length that the range claims; it may be larger than bytes, which is how an image cut short
  // is made.
  std::uint64_t length = 0;
  // Shared, because the range and its opener are copied into the reader: all copies count into the
  // same number, and the test reads it here.
  std::shared_ptr<int> opens = std::make_shared<int>(0);
  // A source passed in takes the place of bytes while the length and the counter stay the same.
  ByteRange Range(std::shared_ptr<platform::ByteSource> source = nullptr) const {
    ByteRange r;
    std::shared_ptr<platform::ByteSource> s = source ? source : bytes;
    // Everything is captured by value, so the opener keeps working without this object.
    r.open = [s, n = length, opens = opens]() -> std::unique_ptr<platform::Device> {
      ++*opens;
      return std::make_unique<platform::SectorDevice>(s, 0, n, 512);
    };
    r.length = length;
    r.letter = 'D';
    return r;
  }
};

// Ranges that hold no sound NTFS volume: the open fails with its reason,
// once (the range is not opened again), and every call says the same.
TEST(NtfsReaderDamageTest, RangesWithoutASoundVolumeDoNotOpenAndSayWhy) {
  // This test stands outside the fixture class, so it has to make the checks for missing tools and
  // a failed disk itself.
  const Disk& d = TheDisk();
  if (!d.skip.empty()) GTEST_SKIP() << d.skip;
  ASSERT_EQ(d.failure, "") << "the test disk could not be made";
  const std::string volume = ReadWhole(d.volume);
  const std::vector<std::uint8_t> sound(volume.begin(), volume.end());
  std::vector<std::uint8_t> scrambled = sound;
  const std::vector<std::uint8_t> noise = Scramble(64 << 10);
  // 64 KiB of noise over the start of the MFT. The boot sector stays as it was, so the reader gets
  // past that check and fails at mounting.
  std::copy(noise.begin(), noise.end(), scrambled.begin() + static_cast<std::ptrdiff_t>(MftOffset(sound)));
  std::vector<std::uint8_t> bootOnly(sound.begin(), sound.begin() + 512);
  std::vector<std::uint8_t> fat(4096, 0);
  // The sector ends in a proper 0x55 0xAA, but the bytes from offset 3, where NTFS puts its name,
  // say something else.
  fat[3] = 'M';
  fat[510] = 0x55;
  fat[511] = 0xAA;

  OpenDisk disk = OpenTheDisk();
  ASSERT_NE(disk.device, nullptr);
  auto memory = [](std::vector<std::uint8_t> bytes, std::uint64_t length) {
    MemoryRange m;
    m.bytes = std::make_shared<platform::MemorySource>(std::move(bytes));
    m.length = length;
    return m;
  };
  const MemoryRange scrambledRange = memory(scrambled, kVolumeBytes);
  // 512 bytes behind a claimed length of 64 MiB: the boot sector is sound, and what it points to
  // is not there.
  const MemoryRange cutRange = memory(bootOnly, kVolumeBytes);  // the image ends after the boot sector
  const MemoryRange fatRange = memory(fat, fat.size());
  // Its own bytes are never read, as the row below passes a failing source; it serves for the
  // length and the counter.
  const MemoryRange failing = memory({}, kVolumeBytes);
  auto opens = std::make_shared<int>(0);
  ByteRange refused;
  refused.open = [opens]() -> std::unique_ptr<platform::Device> {
    ++*opens;
    // The opener has no error parameter, so the reason travels through the last error, and the
    // reader must put its text into the message.
    platform::SetLastError(platform::kErrorNotReady);
    return nullptr;
  };
  refused.letter = 'D';
  ByteRange none;  // no way to its bytes at all
  none.letter = 'D';
  // Starts at byte 512 to leave out sector 0, which may hold the partition table, and ends where
  // the volume begins.
  ByteRange zeros = RangeOfDisk(disk.device.get(), 512, kStart - 512, 512, 'D');  // the gap before the volume
  // 1 TiB into a disk of 66 MiB. The row below expects the answer for a missing boot sector here,
  // not a read error.
  ByteRange pastTheEnd = RangeOfDisk(disk.device.get(), 1ull << 40, kVolumeBytes, 512, 'D');

  const struct Row {
    const char* what;
    ByteRange range;
    std::shared_ptr<int> opens;  // null: not counted
    std::string why;
    bool prefix;  // why is the start of the reason (the library's code follows)
  } rows[] = {
      {"zeros", zeros, nullptr, "not an NTFS boot sector", false},
      {"another file system's boot sector", fatRange.Range(), fatRange.opens, "not an NTFS boot sector", false},
      {"a range past the disk's end", pastTheEnd, nullptr, "not an NTFS boot sector", false},
      {"a device that does not open", refused, opens, "the device does not open: " + Text(platform::kErrorNotReady),
       false},
      {"a range without a way to its bytes", none, nullptr,
       "the device does not open: " + Text(platform::kErrorInvalidHandle), false},
      {"a device whose reads fail", failing.Range(std::make_shared<FailingSource>()), failing.opens,
       "the boot sector cannot be read: " + Text(platform::kErrorIoDevice), false},
      {"the MFT scrambled", scrambledRange.Range(), scrambledRange.opens, "the NTFS volume does not mount: ", true},
      {"an image cut after the boot sector", cutRange.Range(), cutRange.opens, "the NTFS volume does not mount: ",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new reader for each row, since a reader remembers its failed open.
    std::unique_ptr<VolumeReader> reader = MakeNtfsReader(r.range);
    std::string why;
    EXPECT_FALSE(reader->Open(&why));
    if (r.prefix) {
      // True only if the reason starts with the given text, as the search may match at position 0
      // alone.
      EXPECT_EQ(why.rfind(r.why, 0), 0u) << why;
      // Something must follow the prefix, or the library's own reason was lost.
      EXPECT_GT(why.size(), r.why.size()) << why;
    } else {
      EXPECT_EQ(why, r.why);
    }
    // Asking without wanting the reason must work and must not disturb the remembered one, which
    // is read again below.
    EXPECT_FALSE(reader->Open(nullptr));
    std::string again;
    EXPECT_FALSE(reader->Open(&again));
    EXPECT_EQ(again, why);
    for (bool deleted : {false, true}) {
      ListOptions options;
      options.deleted = deleted;
      const ListResult l = reader->List("\\", options);
      // Neither kind of listing may hand out entries, not even "." and "..", when the volume did
      // not open.
      EXPECT_EQ(l.items, nullptr);
      EXPECT_EQ(l.error, why);
      std::string directory, error;
      FileItem item;
      EXPECT_FALSE(reader->Find("\\A.TXT", &directory, &item, &error, options));
      EXPECT_EQ(error, why);
    }
    FileItem file;
    file.Name = "A.TXT";
    file.Attributes = 0x20;
    std::string error;
    EXPECT_EQ(reader->Open("\\", file, &error), nullptr);
    // Opening a file puts the file's name before the reason, while List and Find give the reason
    // bare.
    EXPECT_EQ(error, "D:\\A.TXT: " + why);
    // The free space counts as known even now, and is simply 0.
    EXPECT_TRUE(reader->FreeKnown());
    EXPECT_EQ(reader->FreeMb(), 0u);
    EXPECT_EQ(reader->Traits().fileSystem, "");
    EXPECT_EQ(reader->Label(), "");
    if (r.opens) {
      // By now Open, List, Find, a file open and FreeMb have all asked for the volume, and one
      // attempt must have served them all.
      EXPECT_EQ(*r.opens, 1) << "the range was opened again";
    }
  }
}

}  // namespace
