// The ext volume in the shape of a drive's enumeration: listings
// of patterns, files and links opened, free space, the name and the notice,
// all through the child process the program runs it in; damaged volumes end
// each call cleanly with the library's message; a device that hangs or
// crashes the child costs that volume only.
#include "ext/ExtLister.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtVolumeReader.h"
#include "ext/FreeBlocks.h"
#include "child/ChildLister.h"
#include "tests/ext/ExtFixture.h"
#include "tests/support/Child.h"
#include "tests/support/DriveRange.h"
#include "volume/VolumeReader.h"

namespace {

namespace fs = std::filesystem;
using platform::FindData;

// Result of one enumeration. The code is copied in here because the next call through the lister
// may replace the thread's last error before a test looks at it. A listing that ran to its end has
// ok true and kErrorNoMoreFiles as its code.
struct Listed {
  bool ok = false;
  std::uint32_t code = 0;  // LastError of a failed FindFirst, else the enumeration's end
  std::vector<FindData> entries;
};

Listed List(child::VolumeLister& lister, const std::string& pattern) {
  Listed l;
  FindData d;
  platform::SetLastError(0);
  std::unique_ptr<platform::DirEnum> e = lister.FindFirst(pattern, &d);
  if (!e) {
    l.code = platform::LastError();
    return l;
  }
  l.ok = true;
  // Bound: the lister's own limit of entries per listing.
  do l.entries.push_back(d);
  while (e->Next(&d));
  l.code = platform::LastError();
  return l;
}

// Finds an entry by exact, case-sensitive name, or gives null. The pointer goes into l.entries, so
// l must outlive it and its vector must not change meanwhile.
const FindData* Named(const Listed& l, const std::string& name) {
  for (const FindData& d : l.entries)
    if (d.Name == name) return &d;
  return nullptr;
}

// Reads the file with a single ReadAt of Size() bytes. A short read shrinks the string to what
// came; a failed read (negative) gives an empty string, the same as an empty file would.
std::string ReadWhole(platform::File& f) {
  std::string out(static_cast<std::size_t>(f.Size()), '\0');
  const std::int64_t got = f.ReadAt(0, out.data(), out.size());
  out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return out;
}

std::string CodeText(std::uint32_t code) { return platform::ErrorText(code); }

class ExtListerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.Path().empty());
    tree_ = scratch_ / "tree";
    image_ = scratch_ / "volume.img";
    fs::create_directories(tree_);
    exttest::TreeOptions options;
    // Leaves out the sparse file that reaches beyond 4 GiB; these tests look at the lister's
    // calls, not at huge offsets.
    options.sparseBeyond4GiB = false;
    options.manyFiles = 40;
    exttest::MakeHostTree(tree_, options);
    std::string log;
    // 32 MiB in 4096-byte blocks makes 8192 blocks. The directory damage row turns a block number
    // into a byte offset with the same 4096, so the two must change together.
    if (!exttest::MakeImage(image_, 32ull << 20, {"mkfs.ext4", "-b", "4096"}, tree_, &log)) {
      // A missing mkfs.ext4 skips the test; a tool that is there but fails is a real failure.
      if (testsupport::FindTool("mkfs.ext4").empty()) GTEST_SKIP() << log;
      FAIL() << log;
    }
  }

  // The lister the ext reader makes for the image's one volume.
  std::unique_ptr<child::VolumeLister> Lister() { return Lister(image_, true); }
  // The lister of image, in a child process of its own or in this one.
  static std::unique_ptr<child::VolumeLister> Lister(const std::string& image, bool inChild) {
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image.c_str());
    EXPECT_NE(source, nullptr);
    if (!source) return nullptr;
    const std::uint64_t size = source->Size();
    auto device = std::make_unique<platform::SectorDevice>(std::move(source), 0, size, 512);
    if (inChild) return ext::MakeExtChild(std::move(device), 512, size);
    return std::make_unique<ext::ExtLister>(std::move(device), 512, size);
  }

  exttest::Scratch scratch_;
  std::string tree_;
  std::string image_;
};

TEST_F(ExtListerTest, ListsPatternsAsTheOtherDrivesDo) {
  std::unique_ptr<child::VolumeLister> lister = Lister();
  ASSERT_NE(lister, nullptr);
  EXPECT_EQ(lister->FileSystemName(), "ext4  ");
  EXPECT_EQ(lister->Notice(), "");

  const Listed root = List(*lister, "X:\\*");
  ASSERT_TRUE(root.ok) << root.code;
  EXPECT_EQ(root.code, platform::kErrorNoMoreFiles);
  EXPECT_EQ(Named(root, "."), nullptr);
  EXPECT_EQ(Named(root, ".."), nullptr);
  struct Row {
    const char* name;
    std::uint32_t attributes;
    std::uint64_t size;
  } rows[] = {
      {"hello.txt", 0x20, 12},
      {"empty", 0x20, 0},
      {"big.bin", 0x20, 3 * 1024 * 1024 + 123},
      {"docs", 0x10, 0},
      {"lost+found", 0x10, 0},
      {"fast-link", 0x400, 9},
      {"dir-link", 0x400, 11},
      {"fifo", ext::kDeviceAttribute, 0},
      {"Документы", 0x10, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const FindData* d = Named(root, r.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Attributes, r.attributes);
    EXPECT_EQ((std::uint64_t{d->SizeHigh} << 32) | d->SizeLow, r.size);
    EXPECT_NE(d->Node, 0u);
  }
  if (::geteuid() == 0) {
    const FindData* device = Named(root, "null-device");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Attributes, ext::kDeviceAttribute);
  }

  // A subdirectory: "." and ".." first, then its entries; "." carries the
  // folder's own inode, ".." its parent's.
  const Listed docs = List(*lister, "X:\\docs\\*");
  ASSERT_TRUE(docs.ok) << docs.code;
  ASSERT_GE(docs.entries.size(), 5u);
  EXPECT_EQ(docs.entries[0].Name, ".");
  EXPECT_EQ(docs.entries[0].Attributes, 0x10u);
  EXPECT_EQ(docs.entries[0].Node, Named(root, "docs")->Node);
  EXPECT_EQ(docs.entries[1].Name, "..");
  EXPECT_EQ(docs.entries[1].Node, ext::kRootInode);
  EXPECT_NE(Named(docs, "hello-link.txt"), nullptr);
  EXPECT_EQ(Named(docs, "hello-link.txt")->Node, Named(root, "hello.txt")->Node);

  struct PathRow {
    const char* pattern;
    bool ok;
    std::uint32_t code;
    const char* holds;  // a name the listing has
  } paths[] = {
      {"X:\\\\docs\\nested\\*", true, platform::kErrorNoMoreFiles, "deep"},
      {"X:\\docs\\nested\\..\\*", true, platform::kErrorNoMoreFiles, "block.bin"},
      {"X:\\..\\..\\*", true, platform::kErrorNoMoreFiles, "hello.txt"},
      {"X:\\Документы/*", true, platform::kErrorNoMoreFiles, "Привет мир.txt"},
      {"X:\\DOCS\\*", false, platform::kErrorPathNotFound, nullptr},  // names are exact bytes
      {"X:\\missing\\*", false, platform::kErrorPathNotFound, nullptr},
      {"X:\\hello.txt\\*", false, platform::kErrorPathNotFound, nullptr},
      {"X:\\dir-link\\*", false, platform::kErrorPathNotFound, nullptr},  // a link is never followed
  };
  for (const PathRow& p : paths) {
    SCOPED_TRACE(p.pattern);
    const Listed l = List(*lister, p.pattern);
    EXPECT_EQ(l.ok, p.ok);
    EXPECT_EQ(l.code, p.code);
    if (p.holds != nullptr) {
      EXPECT_NE(Named(l, p.holds), nullptr);
    }
  }
}

TEST_F(ExtListerTest, OpensFilesAndLinksNeverDevicesOrFolders) {
  std::unique_ptr<child::VolumeLister> lister = Lister();
  ASSERT_NE(lister, nullptr);

  std::unique_ptr<platform::File> hello = lister->OpenFile("X:\\", "hello.txt");
  ASSERT_NE(hello, nullptr) << platform::LastError();
  EXPECT_EQ(ReadWhole(*hello), "Hello, ext!\n");
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  ASSERT_TRUE(hello->WriteTime(&seconds, &nanoseconds));
  struct stat st {};
  ASSERT_EQ(::stat((tree_ + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(seconds, st.st_mtim.tv_sec);

  std::unique_ptr<platform::File> big = lister->OpenFile("X:\\", "big.bin");
  ASSERT_NE(big, nullptr);
  const std::vector<std::uint8_t> want = exttest::PatternBytes(3 * 1024 * 1024 + 123, 7);
  std::vector<std::uint8_t> got(want.size() + 10);
  EXPECT_EQ(big->ReadAt(0, got.data(), got.size()), static_cast<std::int64_t>(want.size()));
  got.resize(want.size());
  EXPECT_TRUE(got == want);

  // A link opens as its target's text.
  std::unique_ptr<platform::File> link = lister->OpenFile("X:\\", "slow-link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(ReadWhole(*link), fs::read_symlink(tree_ + "/slow-link").string());
  std::unique_ptr<platform::File> nested = lister->OpenFile("X:\\docs\\nested\\deep\\", "leaf.txt");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(ReadWhole(*nested), "at the bottom\n");

  struct Row {
    const char* directory;
    const char* name;
    std::uint32_t code;
  } refused[] = {
      {"X:\\", "fifo", platform::kErrorAccessDenied},
      {"X:\\", "docs", platform::kErrorAccessDenied},
      {"X:\\", "missing", platform::kErrorFileNotFound},
      {"X:\\", "HELLO.TXT", platform::kErrorFileNotFound},
      {"X:\\missing\\", "hello.txt", platform::kErrorPathNotFound},
      {"X:\\", "..", platform::kErrorFileNotFound},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.name);
    platform::SetLastError(0);
    EXPECT_EQ(lister->OpenFile(r.directory, r.name), nullptr);
    EXPECT_EQ(platform::LastError(), r.code);
  }
}

TEST_F(ExtListerTest, FreeSpaceThroughTheChildIsTheBitmapsCount) {
  ext::Error error;
  exttest::Opened o = exttest::OpenImage(image_, &error);
  ASSERT_NE(o.volume, nullptr) << error.text;
  ext::FreeBytes bytes;
  ASSERT_TRUE(ext::CountFree(*o.volume, &bytes, &error));

  std::unique_ptr<child::VolumeLister> lister = Lister();
  platform::FreeSpace space;
  ASSERT_TRUE(lister->DiskFreeSpace(&space));
  EXPECT_EQ(space.TotalFree, bytes.free);
  EXPECT_EQ(space.FreeToCaller, bytes.available);
  EXPECT_EQ(space.TotalBytes, 32ull << 20);
  EXPECT_LT(space.FreeToCaller, space.TotalFree);  // 5% reserved by default
}

TEST_F(ExtListerTest, AVolumeThatNeedsRecoveryIsReadAsItStandsAndSaysSo) {
  ASSERT_TRUE(exttest::Debugfs(image_, {"feature needs_recovery"}));
  std::unique_ptr<child::VolumeLister> lister = Lister();
  EXPECT_NE(lister->Notice(), "");
  EXPECT_NE(lister->Notice().find("journal"), std::string::npos);
  const Listed root = List(*lister, "X:\\*");
  ASSERT_TRUE(root.ok);
  EXPECT_NE(Named(root, "hello.txt"), nullptr);
}

// Damage to a directory block of docs (a byte of its first name after "."
// and "..", the checksum tail left): the block fails its checksum.
bool BreakDocsChecksum(const std::string& image) {
  std::string out;
  if (!exttest::Debugfs(image, {"blocks /docs"}, &out, false)) return false;
  const std::uint64_t block = std::stoull(out.substr(out.find_first_of("0123456789")));
  return exttest::Patch(image, block * 4096 + 24 + 8 + 2, {'Z'});
}

// Each entry carries its inode's permission bits (set-id bits kept, the
// kind left out) and modification time (nanoseconds, seconds past 2038),
// and each listing the damage it met, as Detail beside it; a failed open
// tells its cause there where the code alone would not. Alike in this
// process and through the child, and so on to the reader's listing and its
// messages.
TEST_F(ExtListerTest, ModesTimesAndDamageGoBesideTheEntries) {
  const std::string image = scratch_ / "details.img";
  fs::copy_file(image_, image);
  // mke2fs -d keeps whole seconds: hello.txt is given nanoseconds and the
  // first epoch bit.
  ASSERT_TRUE(exttest::Debugfs(image, {"sif /hello.txt mtime_extra " + std::to_string(123456789u << 2 | 1),
                                       "sif /empty mode 0104751", "sif /slow-link size 5000"}));
  ASSERT_TRUE(BreakDocsChecksum(image));
  auto hostStat = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::lstat((tree_ + "/" + name).c_str(), &st), 0) << name;
    return st;
  };
  const struct stat hello = hostStat("hello.txt");
  const struct stat docs = hostStat("docs");
  const struct stat link = hostStat("fast-link");
  const struct stat big = hostStat("big.bin");
  struct Entry {
    const char* name;
    std::uint32_t mode;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  } const entries[] = {
      {"hello.txt", hello.st_mode & 07777u, hello.st_mtim.tv_sec + (std::int64_t{1} << 32), 123456789},
      {"empty", 04751, hostStat("empty").st_mtim.tv_sec, 0},
      {"docs", docs.st_mode & 07777u, docs.st_mtim.tv_sec, 0},
      {"fast-link", link.st_mode & 07777u, link.st_mtim.tv_sec, 0},
      {"big.bin", big.st_mode & 07777u, big.st_mtim.tv_sec, 0},
  };
  std::size_t hostNames = 0;
  for (const auto& e : fs::directory_iterator(tree_)) hostNames += e.path().filename() == "lost+found" ? 0 : 1;
  const std::string checksum = "of the folder (volume bytes ";
  const std::string tooLong = "the link's target is 5000 bytes long, more than the 4096 a link holds";

  const struct {
    const char* name;
    bool inChild;
  } listers[] = {{"in this process", false}, {"through the child", true}};
  for (const auto& way : listers) {
    SCOPED_TRACE(way.name);
    std::unique_ptr<child::VolumeLister> lister = Lister(image, way.inChild);
    ASSERT_NE(lister, nullptr);
    const Listed root = List(*lister, "X:\\*");
    ASSERT_TRUE(root.ok) << CodeText(root.code);
    EXPECT_EQ(lister->Detail(), "");
    // The host folder's entries and lost+found: nothing more.
    EXPECT_EQ(root.entries.size(), hostNames + 1);
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.name);
      const FindData* d = Named(root, e.name);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Mode, e.mode);
      EXPECT_TRUE(d->Timed);
      EXPECT_EQ(d->Seconds, e.seconds);
      EXPECT_EQ(d->Nanoseconds, e.nanoseconds);
    }
    // docs lists what its block holds, and says the block failed its
    // checksum; "." is the folder itself.
    const Listed sub = List(*lister, "X:\\docs\\*");
    ASSERT_TRUE(sub.ok) << CodeText(sub.code);
    ASSERT_FALSE(sub.entries.empty());
    EXPECT_EQ(sub.entries[0].Name, ".");
    EXPECT_EQ(sub.entries[0].Mode, docs.st_mode & 07777u);
    EXPECT_EQ(sub.entries[0].Seconds, docs.st_mtim.tv_sec);
    EXPECT_NE(lister->Detail().find(checksum), std::string::npos) << lister->Detail();
    EXPECT_NE(lister->Detail().find("does not match its checksum"), std::string::npos) << lister->Detail();
    // Each call tells its own.
    ASSERT_TRUE(List(*lister, "X:\\*").ok);
    EXPECT_EQ(lister->Detail(), "");
    platform::SetLastError(0);
    EXPECT_EQ(lister->OpenFile("X:\\", "slow-link"), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
    EXPECT_EQ(lister->Detail(), tooLong);
    EXPECT_NE(lister->OpenFile("X:\\", "hello.txt"), nullptr);
    EXPECT_EQ(lister->Detail(), "");
    platform::SetLastError(0);
    EXPECT_EQ(lister->OpenFile("X:\\", "missing"), nullptr);
    EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(lister->Detail(), "");
  }

  // The reader: the items as the entries, the damage beside its listing,
  // the cause in the message of the open.
  std::unique_ptr<VolumeReader> reader = MakeExtReader(testsupport::FileRange(image, 0, 32ull << 20, 512, 'C'));
  std::string why;
  ASSERT_TRUE(reader->Open(&why)) << why;
  const ListResult root = reader->List("\\");
  ASSERT_TRUE(root.Ok()) << root.error;
  EXPECT_EQ(root.damage, "");
  const FileItem* hi = nullptr;
  const FileItem* slow = nullptr;
  for (const FileItem* i = root.items.get(); i != nullptr; i = i->Next) {
    if (i->Name == "hello.txt") hi = i;
    if (i->Name == "slow-link") slow = i;
  }
  ASSERT_NE(hi, nullptr);
  EXPECT_EQ(hi->Mode, entries[0].mode);
  EXPECT_TRUE(hi->Timed);
  EXPECT_EQ(hi->Seconds, entries[0].seconds);
  EXPECT_EQ(hi->Nanoseconds, entries[0].nanoseconds);
  const ListResult sub = reader->List("\\docs\\");
  ASSERT_TRUE(sub.Ok()) << sub.error;
  EXPECT_NE(sub.items, nullptr);
  EXPECT_NE(sub.damage.find("does not match its checksum"), std::string::npos) << sub.damage;
  ASSERT_NE(slow, nullptr);
  std::string error;
  EXPECT_EQ(reader->Open("\\", *slow, &error), nullptr);
  EXPECT_EQ(error, "C:\\slow-link: " + tooLong);
  VolumeReader::Link target;
  error.clear();
  EXPECT_FALSE(reader->ReadLink("\\", *slow, &target, &error));
  EXPECT_EQ(error, "C:\\slow-link: " + tooLong);
}

// Damage rows: each a clean failure of the call that meets it, with the
// library's message as the code's text, or a listing that keeps what parses
// and tells the damage; the rest of the volume still reads where the damage
// is local.
TEST_F(ExtListerTest, DamageEndsTheCallThatMeetsItWithTheLibrarysMessage) {
  struct Row {
    const char* name;
    std::function<bool(const std::string& image)> damage;
    const char* pattern;    // listed; the file below is opened and read when the listing works
    const char* file;
    const char* message;    // a part of the failing call's text, or of the listing's damage
    bool rootLists;         // the root still lists afterwards
    bool listsWithDamage = false;  // the listing works and tells message as its damage
  } rows[] = {
      {"superblock magic",
       [](const std::string& image) { return exttest::Patch(image, 1024 + 56, {0x00, 0x00}); }, "X:\\*", nullptr,
       "Bad magic number in super-block", false},
      {"extent header magic",
       [](const std::string& image) { return exttest::Debugfs(image, {"sif /big.bin block[0] 0x12345678"}); },
       "X:\\*", "big.bin", "extent", true},
      {"extent past the volume's end",
       [](const std::string& image) { return exttest::Debugfs(image, {"sif /big.bin block[5] 0xFFFFFF0"}); },
       "X:\\*", "big.bin", "", true},
      {"directory block checksum", BreakDocsChecksum, "X:\\docs\\*", nullptr, "does not match its checksum", true,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string copy = scratch_ / (std::string(r.name) + ".img");
    fs::copy_file(image_, copy, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(r.damage(copy));
    const std::vector<std::uint8_t> damaged = exttest::ReadFileBytes(copy, 0, 32u << 20);
    std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(copy.c_str());
    ASSERT_NE(source, nullptr);
    const std::uint64_t size = source->Size();
    std::unique_ptr<child::VolumeLister> lister =
        ext::MakeExtChild(std::make_unique<platform::SectorDevice>(source, 0, size, 512), 512, size);
    const Listed l = List(*lister, r.pattern);
    if (r.listsWithDamage) {
      ASSERT_TRUE(l.ok) << CodeText(l.code);
      ASSERT_FALSE(l.entries.empty());
      EXPECT_NE(lister->Detail().find(r.message), std::string::npos) << lister->Detail();
    } else if (r.file == nullptr) {
      EXPECT_FALSE(l.ok);
      EXPECT_NE(CodeText(l.code).find(r.message), std::string::npos) << CodeText(l.code);
    } else {
      ASSERT_TRUE(l.ok) << CodeText(l.code);
      platform::SetLastError(0);
      std::unique_ptr<platform::File> f = lister->OpenFile("X:\\", r.file);
      bool failed = f == nullptr;
      if (f) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(f->Size()));
        failed = f->ReadAt(0, buffer.data(), buffer.size()) < 0;
      }
      EXPECT_TRUE(failed);
      EXPECT_NE(CodeText(platform::LastError()), "");
      EXPECT_NE(CodeText(platform::LastError()).find(r.message), std::string::npos) << CodeText(platform::LastError());
    }
    EXPECT_EQ(List(*lister, "X:\\*").ok, r.rootLists);
    lister.reset();
    // The image is as the damage left it: nothing was written.
    EXPECT_TRUE(exttest::ReadFileBytes(copy, 0, 32u << 20) == damaged);
  }
}

// A device that never answers, or one whose read crashes, under the child's
// bounds: the call fails within the time bound, the volume is not asked
// again, and the program goes on.
TEST_F(ExtListerTest, AHangingOrCrashingDeviceCostsThatVolumeOnly) {
  class Misbehaving final : public platform::Device {
   public:
    explicit Misbehaving(std::function<void()> act) : act_(std::move(act)) {}
    bool Read(void*, std::uint32_t, std::uint32_t*) override {
      act_();
      return false;
    }
    bool Seek(std::uint64_t offset) override {
      pos_ = offset;
      return true;
    }
    std::uint64_t Position() const override { return pos_; }

   private:
    std::function<void()> act_;
    std::uint64_t pos_ = 0;
  };
  // A hang fails with a timeout and is tried once more in a new child; a
  // crash before the first answer gives the volume up at once.
  struct Row {
    const char* name;
    std::function<void()> act;
    std::uint32_t code;
    int children;
  } rows[] = {
      {"hang", [] { ::pause(); }, platform::kErrorTimeout, 2},
      {"crash", [] { ::raise(SIGSEGV); }, platform::kErrorIoDevice, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    child::ChildBounds bounds;
    bounds.seconds = 1;
    child::ChildLister lister(
        std::make_unique<ext::ExtLister>(std::make_unique<Misbehaving>(r.act), 512, 64ull << 20), bounds);
    for (int i = 0; i < r.children; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Listed l = List(lister, "X:\\*");
      EXPECT_FALSE(l.ok);
      EXPECT_EQ(l.code, r.code);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(bounds.seconds + 3));
    }
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(List(lister, "X:\\*").code, r.code);
    EXPECT_EQ(lister.FileSystemName(), "");
    EXPECT_EQ(lister.OpenFile("X:\\", "a"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  }
}

}  // namespace
