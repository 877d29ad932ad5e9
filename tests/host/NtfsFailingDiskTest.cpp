// An NTFS volume on a failing disk: 57 files and a folder, served through the
// failing disk of tests/support (a FUSE file system whose chosen byte ranges
// fail with EIO or answer only after a pause), copied and read by quillmoor
// as a user would. A bad sector costs the one file (or record) it lies in,
// whose good bytes before it are given; a stalled read costs the call it was
// part of, and the files after it still copy exact through a new child.
// Skipped where the ntfs-3g tools or FUSE are missing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child/ChildLister.h"
#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsRecord.h"
#include "ntfs/NtfsVolumeReader.h"
#include "platform/ReadBound.h"
#include "platform/SectorDevice.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"
#include "tests/support/SeededBytes.h"
#include "volume/FileContent.h"
#include "volume/VolumeReader.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ByteRange;

constexpr std::uint64_t kVolumeBytes = 64ull << 20;
constexpr unsigned kCluster = 4096;
constexpr std::uint64_t kBigBytes = 8ull << 20;
constexpr std::uint64_t kRecordBytes = 1024;  // mkntfs's MFT record size

// The volume's files by their path under the root ("docs/note.txt"), and
// their sizes: 55 of a few KiB to 200 KiB, an 8 MiB one, and a folder.
struct Made {
  std::string path;
  std::size_t size;
};
std::vector<Made> Files() {
  std::vector<Made> out;
  for (int i = 1; i <= 55; ++i) {  // bound: 55 files
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    out.push_back({"f" + n + ".bin", static_cast<std::size_t>(i) * 3607});
  }
  out.push_back({"big.bin", kBigBytes});
  out.push_back({"docs/note.txt", 5000});
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class NtfsFailingDiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ntfsfix::HaveTools()) return;
    dir_ = new ntfsfix::TempDir();
    image_ = *dir_ / "volume.ntfs";
    made_ = std::chrono::system_clock::now();
    bool ok = ntfsfix::MakeVolume(image_, kVolumeBytes, kCluster);
    // Written in a child process, so that what the library leaks stays out
    // of the test's leak check.
    ok = ok && testsupport::RunFunction([] {
                 ntfsfix::Writer w(image_);
                 bool written = w.Ok() && w.Mkdir("docs");
                 for (const Made& f : Files())  // bound: the table's files
                   written = written && w.CreateFile(f.path) &&
                             w.WriteAt(f.path, 0, testsupport::SeededBytes(f.path, f.size));
                 return written ? 0 : 1;
               }).Ok();
    bytes_ = ok ? new std::string(ReadAll(image_)) : nullptr;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    delete bytes_;
    bytes_ = nullptr;
  }
  void SetUp() override {
    if (!ntfsfix::HaveTools()) GTEST_SKIP() << "the ntfs-3g tools are not installed";
    ASSERT_NE(bytes_, nullptr) << "the test volume could not be made";
    ASSERT_EQ(bytes_->size(), kVolumeBytes);
  }

  // Where byte offset of the file lies in the volume: found by the bytes of
  // its cluster, each file's bytes being its own.
  static std::uint64_t DataAt(const std::string& path, std::uint64_t offset) {
    const Made f = Find(path);
    const std::uint64_t cluster = offset / kCluster * kCluster;
    const std::string piece = testsupport::SeededBytes(f.path, f.size).substr(cluster, kCluster);
    const std::size_t at = bytes_->find(piece);
    EXPECT_NE(at, std::string::npos) << path;
    return at + offset % kCluster;
  }
  // Where the file's MFT record lies, and its number: the record that holds
  // its name (in UTF-16) in its $FILE_NAME.
  static std::uint64_t RecordOf(const std::string& name, std::uint64_t* number) {
    std::string wide;
    for (char c : name) wide += std::string{c, '\0'};  // bound: the name (ASCII)
    // Bound: each occurrence of the name once.
    for (std::size_t at = bytes_->find(wide); at != std::string::npos; at = bytes_->find(wide, at + 1)) {
      const std::size_t record = at / kRecordBytes * kRecordBytes;
      if (bytes_->compare(record, 4, "FILE") != 0) continue;  // an index entry
      *number = static_cast<unsigned char>((*bytes_)[record + 0x2C]) |
                static_cast<std::uint64_t>(static_cast<unsigned char>((*bytes_)[record + 0x2D])) << 8;
      return record;
    }
    ADD_FAILURE() << "no record names " << name;
    return 0;
  }
  static Made Find(const std::string& path) {
    for (const Made& f : Files())  // bound: the table's files
      if (f.path == path) return f;
    ADD_FAILURE() << path;
    return {};
  }

  // The volume served through the failing disk with ranges; null to skip.
  std::unique_ptr<testsupport::FailingMount> Serve(const std::vector<ByteRange>& ranges, const std::string& folder) {
    std::string why;
    auto mount = testsupport::FailingMount::Start(QM_FAILING_DISK, image_, folder, ranges, &why);
    if (!mount) skip_ = why;
    return mount;
  }

  static ntfsfix::TempDir* dir_;
  static std::string image_;
  static std::string* bytes_;
  static std::chrono::system_clock::time_point made_;
  std::string skip_;
};

ntfsfix::TempDir* NtfsFailingDiskTest::dir_ = nullptr;
std::string NtfsFailingDiskTest::image_;
std::string* NtfsFailingDiskTest::bytes_ = nullptr;
std::chrono::system_clock::time_point NtfsFailingDiskTest::made_;

// quillmoor --copy of the whole volume, each row one kind of damage: the
// file it costs is not written and is named with the cause; every other
// file is exact; a stall holds the copy for about its bound, no more.
TEST_F(NtfsFailingDiskTest, ACopyLosesOnlyTheFileTheDamageLiesIn) {
  std::uint64_t record = 0;
  const std::uint64_t recordAt = RecordOf("f10.bin", &record);
  struct Row {
    const char* name;
    std::vector<ByteRange> ranges;
    std::string lost;
    std::vector<std::string> told;  // in the message about the lost file
  } rows[] = {
      {"a bad sector in one file's data",
       {{DataAt("big.bin", 4096000), 512, 0}},
       "big.bin",
       {"C:\\big.bin", "4096000 of 8388608 bytes", "Input/output error"}},
      {"a read of one file that stalls a second past the bound",
       {{DataAt("f03.bin", 4096), 512, 3000}},
       "f03.bin",
       {"C:\\f03.bin", "Connection timed out (no answer within 2 s)"}},
      {"a bad sector in one file's MFT record",
       {{recordAt + 512, 512, 0}},
       "f10.bin",
       {"C:\\f10.bin", "MFT record " + std::to_string(record) + " cannot be read: Input/output error"}},
      {"a bad sector in a folder's file's data",
       {{DataAt("docs/note.txt", 0), 512, 0}},
       "docs/note.txt",
       {"C:\\docs\\note.txt", "0 of 5000 bytes", "Input/output error"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ntfsfix::TempDir scratch;
    auto mount = Serve(r.ranges, scratch.Path());
    if (!mount) GTEST_SKIP() << skip_;
    const std::string out = scratch / "out";
    fs::create_directory(out);
    testsupport::ChildOptions options;
    options.seconds = 120;
    const auto start = std::chrono::steady_clock::now();
    const testsupport::ChildResult c = testsupport::RunProgram(
        {QM_QUILLMOOR, "--read-timeout", "2", "--copy", mount->Disk(), "C:\\", out}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(c.status, 1) << c.how << c.err;
    for (const std::string& t : r.told) EXPECT_NE(c.err.find(t), std::string::npos) << t << " not in: " << c.err;
    for (const Made& f : Files()) {  // bound: the table's files
      const std::string copy = out + "/" + f.path;
      if (f.path == r.lost) {
        EXPECT_FALSE(fs::exists(copy)) << f.path;
        continue;
      }
      EXPECT_TRUE(ReadAll(copy) == testsupport::SeededBytes(f.path, f.size)) << f.path;
    }
  }
}

// --cat of a file with one bad sector writes its bytes before that sector,
// exact, and says where it failed.
TEST_F(NtfsFailingDiskTest, CatWritesTheGoodBytesBeforeABadSector) {
  ntfsfix::TempDir scratch;
  auto mount = Serve({{DataAt("big.bin", 4096000), 512, 0}}, scratch.Path());
  if (!mount) GTEST_SKIP() << skip_;
  const testsupport::ChildResult c =
      testsupport::RunProgram({QM_QUILLMOOR, "--cat", mount->Disk(), "C:\\big.bin"}, {});
  EXPECT_EQ(c.status, 1) << c.how;
  EXPECT_TRUE(c.out == testsupport::SeededBytes("big.bin", kBigBytes).substr(0, 4096000))
      << c.out.size() << " bytes written";
  EXPECT_NE(c.err.find("4096000 of 8388608 bytes"), std::string::npos) << c.err;
}

// The read bound for one test, as --read-timeout sets it.
class ReadBoundFor {
 public:
  explicit ReadBoundFor(std::chrono::milliseconds bound) : was_(platform::ReadBound()) { platform::SetReadBound(bound); }
  ~ReadBoundFor() { platform::SetReadBound(was_); }

 private:
  std::chrono::milliseconds was_;
};

// Through the lister in its child, as the reader reads: a read over a bad
// sector gives the bytes before it; a read that starts at it fails with
// kErrorIoDevice; the bytes after it read (as --keep-going reads on). A read
// that stalls fails with kErrorTimeout, and the files opened before it read
// through the next child.
TEST_F(NtfsFailingDiskTest, TheListerGivesTheBytesAroundABadSectorAndOutlivesAStall) {
  const std::string big = testsupport::SeededBytes("big.bin", kBigBytes);
  const std::string f05 = testsupport::SeededBytes("f05.bin", Find("f05.bin").size);
  const std::string f06 = testsupport::SeededBytes("f06.bin", Find("f06.bin").size);
  ntfsfix::TempDir scratch;
  auto mount = Serve({{DataAt("big.bin", 4096000), 512, 0}, {DataAt("f05.bin", 8192), 512, 1500}}, scratch.Path());
  if (!mount) GTEST_SKIP() << skip_;
  std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(mount->Disk().c_str());
  ASSERT_NE(source, nullptr);
  const ReadBoundFor bound(std::chrono::milliseconds(1000));
  child::ChildLister lister(std::make_unique<ntfs::NtfsLister>(source, 0, kVolumeBytes));
  std::unique_ptr<platform::File> file = lister.OpenFile("X:\\", "big.bin");
  ASSERT_NE(file, nullptr);
  std::string buffer(kBigBytes, '?');
  ASSERT_EQ(file->ReadAt(0, buffer.data(), buffer.size()), 4096000);
  EXPECT_TRUE(buffer.compare(0, 4096000, big, 0, 4096000) == 0);
  EXPECT_EQ(file->ReadAt(4096000, buffer.data(), 4096), -1);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
  const std::uint64_t past = 4096000 + 512;
  ASSERT_EQ(file->ReadAt(past, buffer.data(), kBigBytes - past), static_cast<std::int64_t>(kBigBytes - past));
  EXPECT_TRUE(buffer.compare(0, kBigBytes - past, big, past, kBigBytes - past) == 0);

  std::unique_ptr<platform::File> stalls = lister.OpenFile("X:\\", "f05.bin");
  std::unique_ptr<platform::File> after = lister.OpenFile("X:\\", "f06.bin");
  ASSERT_TRUE(stalls && after);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stalls->ReadAt(0, buffer.data(), f05.size()), -1);
  EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  ASSERT_EQ(after->ReadAt(0, buffer.data(), f06.size()), static_cast<std::int64_t>(f06.size()));
  EXPECT_TRUE(buffer.compare(0, f06.size(), f06) == 0);
  ASSERT_EQ(file->ReadAt(0, buffer.data(), 4096), 4096);
  EXPECT_TRUE(buffer.compare(0, 4096, big, 0, 4096) == 0);
  EXPECT_EQ(lister.Children(), 2u);
  // The killed child stays in its read until the disk answers it (a FUSE
  // read being answered is not broken by a kill), holding the disk open:
  // the disk is unmounted once the stall is over.
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1600));
}

// Bytes of an image whose reads that touch one range give up as a bounded
// source does when the disk did not answer in time (kErrorTimeout), at once.
class GivingUpSource final : public platform::ByteSource {
 public:
  GivingUpSource(std::shared_ptr<platform::ByteSource> inner, std::uint64_t at, std::uint64_t length)
      : inner_(std::move(inner)), at_(at), length_(length) {}
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    if (offset < at_ + length_ && at_ < offset + n) {
      *code = platform::kErrorTimeout;
      return -1;
    }
    return inner_->ReadAt(offset, buf, n, code);
  }
  std::uint64_t Size() const override { return inner_->Size(); }
  std::vector<int> Descriptors() const override { return inner_->Descriptors(); }

 private:
  std::shared_ptr<platform::ByteSource> inner_;
  std::uint64_t at_, length_;
};

// A read that the child's own source gave up for want of an answer is told
// as a timeout (not as the library's EIO), costs no child, and is not split
// into pieces that would each wait again: the file fails there, and the
// other files read on in the same child.
TEST_F(NtfsFailingDiskTest, AReadTheChildsSourceGaveUpIsATimeoutAndTheChildLivesOn) {
  std::shared_ptr<platform::FdSource> image = platform::OpenReadOnlySource(image_.c_str());
  ASSERT_NE(image, nullptr);
  auto source = std::make_shared<GivingUpSource>(image, DataAt("big.bin", 4096000), 512);
  child::ChildLister lister(std::make_unique<ntfs::NtfsLister>(source, 0, kVolumeBytes));
  std::unique_ptr<platform::File> big = lister.OpenFile("X:\\", "big.bin");
  ASSERT_NE(big, nullptr);
  std::string buffer(1u << 20, '?');
  EXPECT_EQ(big->ReadAt(4000000, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
  const std::string f20 = testsupport::SeededBytes("f20.bin", Find("f20.bin").size);
  std::unique_ptr<platform::File> other = lister.OpenFile("X:\\", "f20.bin");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->ReadAt(0, buffer.data(), f20.size()), static_cast<std::int64_t>(f20.size()));
  EXPECT_TRUE(buffer.compare(0, f20.size(), f20) == 0);
  EXPECT_EQ(lister.Children(), 1u);
}

// A bad sector in one block of the root's index: the names of that block
// are lost, told beside the listing, and every name of the other blocks
// (and of the index root) is still listed; a lost name is looked up as
// damage, not as a file that is not there.
TEST_F(NtfsFailingDiskTest, ABadIndexBlockCostsTheNamesInItOnly) {
  auto wide = [](const std::string& name) {
    std::string w;
    for (char c : name) w += std::string{c, '\0'};  // bound: the name (ASCII)
    return w;
  };
  // The entries in use of each index block ("INDX", one cluster each here):
  // its bytes with the update sequence undone, from the index header (at
  // 0x18) to the end of the entries it counts (its size at 0x1C). A block
  // split as the index grew keeps stale names past that end.
  std::vector<std::pair<std::uint64_t, std::string>> blocks;
  for (std::uint64_t at = 0; at + kCluster <= bytes_->size(); at += kCluster) {  // bound: the volume's clusters
    if (bytes_->compare(at, 4, "INDX") != 0) continue;
    std::vector<std::uint8_t> block(bytes_->begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes_->begin() + static_cast<std::ptrdiff_t>(at + kCluster));
    ASSERT_TRUE(ntfs::ApplyFixups(block));
    const std::uint32_t used = block[0x1C] | block[0x1D] << 8 | block[0x1E] << 16;
    blocks.emplace_back(at, std::string(block.begin() + 0x18, block.begin() + 0x18 + std::min<std::uint32_t>(used, kCluster - 0x18)));
  }
  auto blockOf = [&](const std::string& name) -> std::uint64_t {
    for (const auto& [at, entries] : blocks)  // bound: the index blocks
      if (entries.find(wide(name)) != std::string::npos) return at;
    return ~std::uint64_t{0};
  };
  // A block of file names alone: the one of the system files' names
  // ($Extend) is looked up at the mount, which a damaged one fails.
  std::uint64_t bad = ~std::uint64_t{0};
  for (const auto& [at, entries] : blocks)  // bound: the index blocks
    if (bad == ~std::uint64_t{0} && entries.find(wide("f")) != std::string::npos &&
        entries.find(wide("$Extend")) == std::string::npos)
      bad = at;
  ASSERT_NE(bad, ~std::uint64_t{0});
  ntfsfix::TempDir scratch;
  auto mount = Serve({{bad + 1024, 512, 0}}, scratch.Path());
  if (!mount) GTEST_SKIP() << skip_;
  std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(mount->Disk().c_str());
  ASSERT_NE(source, nullptr);
  platform::SectorDevice disk(source, 0, source->Size(), 512);
  std::unique_ptr<VolumeReader> reader = MakeNtfsReader(RangeOfDisk(&disk, 0, kVolumeBytes, 512, 'C'));
  const ListResult root = reader->List("\\", {});
  ASSERT_TRUE(root.Ok()) << root.error;
  EXPECT_NE(root.damage.find("the folder's index cannot be read whole: Input/output error"), std::string::npos)
      << root.damage;
  std::vector<std::string> listed;
  for (const FileItem* i = root.items.get(); i != nullptr; i = i->Next) listed.push_back(i->Name);  // bound: the listing
  int kept = 0, lost = 0;
  std::string aLost;
  for (const Made& f : Files()) {  // bound: the table's files
    if (f.path.find('/') != std::string::npos) continue;
    const bool there = std::find(listed.begin(), listed.end(), f.path) != listed.end();
    const bool inBad = blockOf(f.path) == bad;
    EXPECT_EQ(there, !inBad) << f.path;
    kept += there;
    lost += inBad;
    if (inBad && aLost.empty()) aLost = f.path;
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(lost, 0);
  std::string directory, error;
  FileItem item;
  EXPECT_FALSE(reader->Find("\\" + aLost, &directory, &item, &error, {}));
  EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
}

// Folders and files carry the write time of their record through the
// child, as the copy gives it to the folders it makes; a file's is the one
// its content tells.
TEST_F(NtfsFailingDiskTest, ListedEntriesCarryTheirWriteTime) {
  std::shared_ptr<platform::FdSource> source = platform::OpenReadOnlySource(image_.c_str());
  ASSERT_NE(source, nullptr);
  platform::SectorDevice disk(source, 0, source->Size(), 512);
  std::unique_ptr<VolumeReader> reader = MakeNtfsReader(RangeOfDisk(&disk, 0, kVolumeBytes, 512, 'C'));
  const ListResult root = reader->List("\\", {});
  ASSERT_TRUE(root.Ok()) << root.error;
  const auto made = std::chrono::duration_cast<std::chrono::seconds>(made_.time_since_epoch()).count();
  int seen = 0;
  for (const FileItem* i = root.items.get(); i != nullptr; i = i->Next) {  // bound: the listing
    if (i->Name != "docs" && i->Name != "f07.bin") continue;
    ++seen;
    SCOPED_TRACE(i->Name);
    EXPECT_TRUE(i->Timed);
    EXPECT_GE(i->Seconds, made - 5);
    EXPECT_LE(i->Seconds, made + 120);
    if (i->Name != "f07.bin") continue;
    std::string error;
    std::unique_ptr<FileContent> content = reader->Open("\\", *i, &error);
    ASSERT_NE(content, nullptr) << error;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    ASSERT_TRUE(content->WriteTime(&seconds, &nanoseconds));
    EXPECT_EQ(seconds, i->Seconds);
    EXPECT_EQ(nanoseconds, i->Nanoseconds);
  }
  EXPECT_EQ(seen, 2);
  const ListResult docs = reader->List("\\docs\\", {});
  ASSERT_TRUE(docs.Ok()) << docs.error;
  ASSERT_NE(docs.items, nullptr);
  EXPECT_EQ(docs.items->Name, ".");
  EXPECT_TRUE(docs.items->Timed);
}

}  // namespace
