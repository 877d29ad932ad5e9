// The volume lister in a child process: its answers are the inner lister's,
// from one child that keeps its state between calls; a child that crashes,
// hangs or takes memory without bound costs one failed call. A child that
// stalls or dies after it has answered is followed by a new one, which
// opens again the files the old one held; one that fails before its first
// answer (a crash at the mount) gives the volume up.
#include "child/ChildLister.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ReadBound.h"
#include "tests/host/Listing.h"

namespace {

using hosttest::Entry;
using hosttest::ListAll;
using child::ChildBounds;
using child::ChildLister;
using platform::FindData;

// Runs in the child: answers from a table, counting its calls in the last
// entry's name; misbehave runs first on every call, the name's (which
// mounts a volume) among them.
class ScriptedLister final : public child::VolumeLister {
 public:
  explicit ScriptedLister(std::function<void()> misbehave = {}) : misbehave_(std::move(misbehave)) {}
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, FindData* first) override {
    if (misbehave_) misbehave_();
    ++calls_;
    if (pattern != "X:\\*") {
      platform::SetLastError(platform::kErrorPathNotFound);
      return nullptr;
    }
    entries_ = {{std::string("a\0b\xff", 4), 0x10, 0, 0},
                {"big.bin", 0x20, 0x89ABCDEFu, 0x12u},
                {"call " + std::to_string(calls_), 0x80, 1, 0}};
    *first = entries_[0];
    return std::make_unique<Enum>(this);
  }
  bool DiskFreeSpace(platform::FreeSpace* out) override {
    if (misbehave_) misbehave_();
    *out = {5ull << 40, 7ull << 40, 6ull << 40};
    return true;
  }
  std::string FileSystemName() override {  // as a mount would
    if (misbehave_) misbehave_();
    return "TEST  ";
  }

 private:
  // Walks the lister's own vector through a plain pointer: the lister must outlive it, and a new
  // FindFirst replaces the entries under an enumeration still open.
  struct Enum final : platform::DirEnum {
    explicit Enum(ScriptedLister* l) : lister(l) {}
    bool Next(FindData* out) override {
      // Tested before the index is used; with three entries, next goes 1, 2, 3 and the third call
      // ends the listing.
      if (next == lister->entries_.size()) {
        platform::SetLastError(platform::kErrorNotEnoughMemory);  // as a capped listing ends
        return false;
      }
      *out = lister->entries_[next++];
      return true;
    }
    ScriptedLister* lister;
    std::size_t next = 1;
  };
  std::function<void()> misbehave_;
  std::vector<FindData> entries_;
  int calls_ = 0;
};

// Three listings, one refused pattern and one free-space question go to one ChildLister. The
// rising call number proves that the same inner object answered each listing.
TEST(ChildListerTest, AnswersAsTheInnerListerFromOneChild) {
  ChildLister lister(std::make_unique<ScriptedLister>());
  for (int call = 1; call <= 3; ++call) {
    hosttest::Listing l = ListAll(lister, "X:\\*");
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.entries, (std::vector<Entry>{{std::string("a\0b\xff", 4), 0x10, 0, 0},
                                             {"big.bin", 0x20, 0x89ABCDEFu, 0x12u},
                                             {"call " + std::to_string(call), 0x80, 1, 0}}));
    // The listing succeeded and still carries the code its last Next left, so an end other than
    // "no more files" must cross the process border too.
    EXPECT_EQ(l.error, platform::kErrorNotEnoughMemory);
  }
  hosttest::Listing missing = ListAll(lister, "X:\\missing\\*");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, platform::kErrorPathNotFound);
  platform::FreeSpace space;
  ASSERT_TRUE(lister.DiskFreeSpace(&space));
  EXPECT_EQ(space.FreeToCaller, 5ull << 40);
  EXPECT_EQ(space.TotalBytes, 7ull << 40);
  EXPECT_EQ(space.TotalFree, 6ull << 40);
}

// GCC defines __SANITIZE_ADDRESS__, Clang answers through __has_feature. The inner #if stands on
// its own line because a preprocessor without __has_feature could not parse it within one
// condition.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A child that fails at its very first call, as one that crashes or stalls
// mounting its volume does: every new child would do the same, so after a
// crash, or after two children in a row stalled, the volume is given up and
// every later call fails at once with that cause.
TEST(ChildListerTest, AChildThatFailsBeforeItsFirstAnswerGivesTheVolumeUp) {
  struct Row {
    const char* name;
    std::function<void()> misbehave;
    std::uint32_t code;
    int children;  // started before the volume is given up
    bool memory;   // needs the address-space bound, which the sanitizer leaves off
  } rows[] = {
      {"segmentation fault", [] { ::raise(SIGSEGV); }, platform::kErrorIoDevice, 1, false},
      {"abort", [] { std::abort(); }, platform::kErrorIoDevice, 1, false},
      {"exit", [] { ::_exit(3); }, platform::kErrorIoDevice, 1, false},
      {"hang", [] { ::pause(); }, platform::kErrorTimeout, 2, false},
      {"memory without bound",
       [] {
         for (;;) {
           char* block = static_cast<char*>(std::malloc(1 << 20));
           if (block == nullptr) std::abort();
           std::memset(block, 1, 1 << 20);
         }
       },
       platform::kErrorIoDevice, 1, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.memory && UnderAddressSanitizer()) continue;
    ChildBounds bounds;
    bounds.seconds = 1;
    bounds.memoryBytes = 64ull << 20;
    ChildLister lister(std::make_unique<ScriptedLister>(r.misbehave), bounds);
    for (int child = 1; child <= r.children; ++child) {
      const auto start = std::chrono::steady_clock::now();
      hosttest::Listing l = ListAll(lister, "X:\\*");
      EXPECT_FALSE(l.ok);
      EXPECT_EQ(l.error, r.code);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(bounds.seconds + 2));
    }
    EXPECT_EQ(lister.Children(), static_cast<unsigned>(r.children));
    // Not asked again: every later call fails at once.
    const auto again = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(ListAll(lister, "X:\\*").error, r.code);
      platform::FreeSpace space;
      EXPECT_FALSE(lister.DiskFreeSpace(&space));
      EXPECT_EQ(platform::LastError(), r.code);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
    EXPECT_EQ(lister.Children(), static_cast<unsigned>(r.children));
  }
}

// Runs in the child: a file of 1,000 bytes whose hole answers its name
// chooses, the well-made one (data to 100, a hole to 600, data to the end)
// and ones that answer what cannot be.
class HoleLister final : public child::VolumeLister {
 public:
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string&, FindData*) override {
    platform::SetLastError(platform::kErrorPathNotFound);
    return nullptr;
  }
  bool DiskFreeSpace(platform::FreeSpace*) override { return false; }
  // Opens whatever name it is given; the name only selects how HoleAt answers.
  std::unique_ptr<platform::File> OpenFile(const std::string&, const std::string& name) override {
    return std::make_unique<Answering>(name);
  }

 private:
  class Answering final : public platform::File {
   public:
    explicit Answering(std::string name) : name_(std::move(name)) {}
    std::uint64_t Size() const override { return 1000; }
    std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
      // Must come before the subtraction below, which would wrap for an offset past 1000. A read
      // of 100 bytes at 990 gets 10.
      if (offset >= 1000) return 0;
      const std::size_t got = std::min<std::size_t>(n, 1000 - offset);
      auto* out = static_cast<char*>(buffer);
      for (std::size_t i = 0; i < got; ++i) out[i] = offset + i >= 100 && offset + i < 600 ? 0 : 'd';  // bound: got
      return static_cast<std::int64_t>(got);
    }
    bool WriteTime(std::int64_t*, std::uint32_t*) const override { return false; }
    // Returns whether offset lies in a hole and sets end to where that region stops. The named
    // cases break this on purpose: for offset 500, "before" gives 499 and "at" gives 500, so a
    // walk would never move on.
    bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
      if (name_ == "dies") ::_exit(4);
      if (name_ == "before") {
        *end = offset - 1;
        return true;
      }
      if (name_ == "at") {
        *end = offset;
        return true;
      }
      if (name_ == "past") {
        *end = 5000;
        return true;
      }
      if (name_ == "far past") {
        *end = ~std::uint64_t{0};
        return false;
      }
      // An error code left behind does not undo an answer: the test expects the hole to 700 to
      // come through.
      if (name_ == "fails") {
        platform::SetLastError(platform::kErrorIoDevice);
        *end = 700;
        return true;
      }
      const bool hole = offset >= 100 && offset < 600;
      *end = offset < 100 ? 100 : offset < 600 ? 600 : 1000;
      return hole;
    }

   private:
    std::string name_;
  };
};

TEST(ChildListerTest, AFileAnswersItsHolesThroughTheChildAndNoNumberBeyondItsSize) {
  struct Row {
    const char* file;
    std::uint64_t offset;
    bool hole;
    std::uint64_t end;
  } rows[] = {
      {"good", 0, false, 100},
      {"good", 99, false, 100},
      {"good", 100, true, 600},
      {"good", 599, true, 600},
      {"good", 600, false, 1000},
      {"good", 999, false, 1000},
      {"good", 1000, false, 1000},  // at the end: nothing asked
      {"good", 1u << 20, false, 1000},
      // What cannot be: data to the end, or cut to the file.
      {"before", 500, false, 1000},
      {"at", 500, false, 1000},
      {"past", 500, true, 1000},
      {"far past", 500, false, 1000},
      {"fails", 500, true, 700},
  };
  ChildLister lister(std::make_unique<HoleLister>());
  // The rows share one child. An impossible answer is corrected in the parent and does not cost
  // the child, or the rows after it could not open their files.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.file) + " at " + std::to_string(r.offset));
    std::unique_ptr<platform::File> file = lister.OpenFile("X:\\", r.file);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Size(), 1000u);
    std::uint64_t end = 0;
    EXPECT_EQ(file->HoleAt(r.offset, &end), r.hole);
    EXPECT_EQ(end, r.end);
  }
  // The regions walked from 0 meet end to end, and the bytes read through
  // the child are still the file's.
  std::unique_ptr<platform::File> file = lister.OpenFile("X:\\", "good");
  ASSERT_NE(file, nullptr);
  std::vector<std::pair<bool, std::uint64_t>> walked;
  for (std::uint64_t at = 0, end = 0; at < file->Size(); at = end) {  // bound: each region moves on
    const bool hole = file->HoleAt(at, &end);
    // Stops the test on a region that does not advance, which would otherwise loop forever.
    ASSERT_GT(end, at);
    walked.emplace_back(hole, end);
  }
  EXPECT_EQ(walked, (std::vector<std::pair<bool, std::uint64_t>>{{false, 100}, {true, 600}, {false, 1000}}));
  // No byte of the file is '?', so a place the read left unwritten shows.
  std::string bytes(1000, '?');
  ASSERT_EQ(file->ReadAt(0, bytes.data(), bytes.size()), 1000);
  EXPECT_TRUE(bytes == std::string(100, 'd') + std::string(500, '\0') + std::string(400, 'd'));
}

// The child dies answering the hole: data to the end, and the file's bytes
// are read through the next child, which opens it again.
TEST(ChildListerTest, AChildThatDiesAnsweringAHoleLeavesDataToTheEndAndTheNextChildReads) {
  ChildBounds bounds;
  bounds.seconds = 2;
  ChildLister lister(std::make_unique<HoleLister>(), bounds);
  std::unique_ptr<platform::File> file = lister.OpenFile("X:\\", "dies");
  ASSERT_NE(file, nullptr);
  std::uint64_t end = 0;
  EXPECT_FALSE(file->HoleAt(10, &end));
  EXPECT_EQ(end, 1000u);
  std::string bytes(1000, '?');
  EXPECT_EQ(file->ReadAt(0, bytes.data(), bytes.size()), 1000);
  EXPECT_TRUE(bytes == std::string(100, 'd') + std::string(500, '\0') + std::string(400, 'd'));
  EXPECT_EQ(lister.Children(), 2u);
}

// Runs in the child, as a volume on a failing disk: files of 3,000 bytes
// (byte i of each is its name's letter plus i % 7); the first child to read
// "b" past byte 1,000 stalls there (it leaves a mark, so later children
// read it), as a sector that answers only after the read bound does; a read
// of a name that starts with "z" never answers; every read of "crash" kills
// its child. The listing carries a write time, the
// permission bits and the words of what could not be read beside it.
class FailingDiskLister final : public child::VolumeLister {
 public:
  explicit FailingDiskLister(std::string mark) : mark_(std::move(mark)) {}
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string&, FindData* first) override {
    FindData a;
    a.Name = "a";
    a.Attributes = 0x20;
    a.SizeLow = 3000;
    a.Timed = true;
    a.Seconds = 1700000000;
    a.Nanoseconds = 123456700;
    a.Mode = 0755;
    FindData sub;
    sub.Name = "sub";
    sub.Attributes = 0x10;
    sub.Timed = true;
    sub.Seconds = -86400;  // before 1970
    sub.Mode = 01777;
    detail_ = "the index block at byte 8192 cannot be read: Input/output error";
    *first = a;
    return std::make_unique<child::EntryListEnum>(std::vector<FindData>{a, sub}, platform::kErrorNoMoreFiles);
  }
  bool DiskFreeSpace(platform::FreeSpace*) override { return false; }
  std::unique_ptr<platform::File> OpenFile(const std::string&, const std::string& name) override {
    detail_.clear();
    if (name == "unreadable") {
      detail_ = "MFT record 70 cannot be read: Input/output error";
      platform::SetLastError(platform::kErrorIoDevice);
      return nullptr;
    }
    return std::make_unique<Pattern>(name, mark_);
  }
  std::string Detail() override { return detail_; }

  static std::string Bytes(const std::string& name) {
    std::string out(3000, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(name[0] + i % 7);  // bound: the size
    return out;
  }

 private:
  class Pattern final : public platform::File {
   public:
    Pattern(std::string name, std::string mark) : name_(std::move(name)), mark_(std::move(mark)) {}
    std::uint64_t Size() const override { return 3000; }
    std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
      if (name_ == "crash") ::_exit(9);
      if (name_[0] == 'z') ::pause();  // a sector that never answers
      if (name_ == "b" && offset + n > 1000 && !std::filesystem::exists(mark_)) {
        std::ofstream(mark_) << "stalled";
        ::pause();  // until the parent kills the child
      }
      if (offset >= 3000) return 0;
      const std::size_t got = std::min<std::size_t>(n, 3000 - offset);
      std::memcpy(buffer, Bytes(name_).data() + offset, got);
      return static_cast<std::int64_t>(got);
    }
    bool WriteTime(std::int64_t*, std::uint32_t*) const override { return false; }

   private:
    std::string name_;
    std::string mark_;
  };
  std::string mark_;
  std::string detail_;
};

// The read bound for one test, as --read-timeout sets it.
class ReadBoundFor {
 public:
  explicit ReadBoundFor(std::chrono::milliseconds bound) : was_(platform::ReadBound()) { platform::SetReadBound(bound); }
  ~ReadBoundFor() { platform::SetReadBound(was_); }

 private:
  std::chrono::milliseconds was_;
};

std::string WholeFile(platform::File& file) {
  std::string bytes(static_cast<std::size_t>(file.Size()), '?');
  const std::int64_t got = file.ReadAt(0, bytes.data(), bytes.size());
  if (got < 0) return "failed: " + std::to_string(platform::LastError());
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

// A read that stalls past the read bound fails with kErrorTimeout within
// the bound; the next call starts a new child, and every file, those opened
// before the stall included, reads exact through it.
TEST(ChildListerTest, AStalledReadFailsWithATimeoutAndTheNextCallStartsANewChild) {
  char folder[] = "/tmp/quillmoor-child-stall-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const ReadBoundFor bound(std::chrono::milliseconds(500));
  ChildLister lister(std::make_unique<FailingDiskLister>(std::string(folder) + "/stalled"));
  std::unique_ptr<platform::File> a = lister.OpenFile("X:\\", "a");
  std::unique_ptr<platform::File> b = lister.OpenFile("X:\\", "b");
  std::unique_ptr<platform::File> c = lister.OpenFile("X:\\", "c");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(WholeFile(*a) == FailingDiskLister::Bytes("a"));

  const auto start = std::chrono::steady_clock::now();
  std::string piece(3000, '?');
  EXPECT_EQ(b->ReadAt(0, piece.data(), piece.size()), -1);
  EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(lister.Children(), 1u);

  // Opened in the first child, read through the second.
  EXPECT_TRUE(WholeFile(*c) == FailingDiskLister::Bytes("c"));
  EXPECT_TRUE(WholeFile(*b) == FailingDiskLister::Bytes("b"));
  EXPECT_TRUE(WholeFile(*a) == FailingDiskLister::Bytes("a"));
  std::unique_ptr<platform::File> d = lister.OpenFile("X:\\", "d");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(WholeFile(*d) == FailingDiskLister::Bytes("d"));
  EXPECT_TRUE(ListAll(lister, "X:\\*").ok);
  EXPECT_EQ(lister.Children(), 2u);
  std::filesystem::remove_all(folder);
}

// Stalls after the mount are not counted against the volume: files whose
// reads stall one after another each cost their own read, and the file
// after them reads exact.
TEST(ChildListerTest, StallsInARowAfterTheMountEachCostTheirOwnCall) {
  const ReadBoundFor bound(std::chrono::milliseconds(300));
  ChildLister lister(std::make_unique<FailingDiskLister>("/nonexistent/mark"));
  for (const char* name : {"z1", "z2", "z3", "z4"}) {  // bound: four files
    SCOPED_TRACE(name);
    std::unique_ptr<platform::File> file = lister.OpenFile("X:\\", name);
    ASSERT_NE(file, nullptr);
    char byte = 0;
    EXPECT_EQ(file->ReadAt(0, &byte, 1), -1);
    EXPECT_EQ(platform::LastError(), platform::kErrorTimeout);
  }
  std::unique_ptr<platform::File> a = lister.OpenFile("X:\\", "a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(WholeFile(*a) == FailingDiskLister::Bytes("a"));
  EXPECT_EQ(lister.Children(), 5u);
}

// A child that dies after it answered (a library that crashes on one file)
// is followed by another, kMaxChildCrashes times; then the volume is given up.
TEST(ChildListerTest, ChildrenThatKeepDyingAreRestartedABoundedNumberOfTimes) {
  ChildLister lister(std::make_unique<FailingDiskLister>("/nonexistent/mark"));
  std::unique_ptr<platform::File> crash = lister.OpenFile("X:\\", "crash");
  ASSERT_NE(crash, nullptr);
  char byte = 0;
  // Bound: one more read than the children allowed.
  for (unsigned i = 0; i <= ChildLister::kMaxChildCrashes + 1; ++i) {
    EXPECT_EQ(crash->ReadAt(0, &byte, 1), -1);
    EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
  }
  EXPECT_EQ(lister.Children(), ChildLister::kMaxChildCrashes + 1);
  EXPECT_EQ(lister.OpenFile("X:\\", "a"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
  EXPECT_EQ(lister.Children(), ChildLister::kMaxChildCrashes + 1);
}

// What a listing and an open carry besides names and sizes crosses the
// child whole: write times (one before 1970), permission bits, and the
// lister's words of what it could not read.
TEST(ChildListerTest, TimesModesAndDetailsCrossTheChild) {
  ChildLister lister(std::make_unique<FailingDiskLister>("/nonexistent/mark"));
  FindData first;
  std::unique_ptr<platform::DirEnum> e = lister.FindFirst("X:\\*", &first);
  ASSERT_NE(e, nullptr);
  FindData second;
  ASSERT_TRUE(e->Next(&second));
  EXPECT_EQ(lister.Detail(), "the index block at byte 8192 cannot be read: Input/output error");
  EXPECT_EQ(first.Name, "a");
  EXPECT_TRUE(first.Timed);
  EXPECT_EQ(first.Seconds, 1700000000);
  EXPECT_EQ(first.Nanoseconds, 123456700u);
  EXPECT_EQ(first.Mode, 0755u);
  EXPECT_EQ(second.Name, "sub");
  EXPECT_TRUE(second.Timed);
  EXPECT_EQ(second.Seconds, -86400);
  EXPECT_EQ(second.Mode, 01777u);

  EXPECT_EQ(lister.OpenFile("X:\\", "unreadable"), nullptr);
  EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
  EXPECT_EQ(lister.Detail(), "MFT record 70 cannot be read: Input/output error");
  EXPECT_NE(lister.OpenFile("X:\\", "a"), nullptr);
  EXPECT_EQ(lister.Detail(), "");
}

// Runs in the child: lists the descriptors it holds, "NUMBER TARGET" each,
// and tells the ones it reads its volume through as it is made to.
class DescriptorLister final : public child::VolumeLister {
 public:
  explicit DescriptorLister(std::optional<std::vector<int>> told) : told_(std::move(told)) {}
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string&, FindData* first) override {
    std::vector<FindData> entries;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return nullptr;
    while (const dirent* e = ::readdir(dir)) {  // bound: the open descriptors
      const std::string name = e->d_name;
      if (name == "." || name == ".." || std::stoi(name) == ::dirfd(dir)) continue;
      FindData d;
      d.Name = name + " " + Target(std::stoi(name));
      entries.push_back(d);
    }
    ::closedir(dir);
    *first = entries.front();
    return std::make_unique<child::EntryListEnum>(std::move(entries), platform::kErrorNoMoreFiles);
  }
  bool DiskFreeSpace(platform::FreeSpace*) override { return false; }
  std::optional<std::vector<int>> Descriptors() const override { return told_; }

  static std::string Target(int fd) {
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    return n < 0 ? std::string("?") : std::string(link, static_cast<std::size_t>(n));
  }

 private:
  std::optional<std::vector<int>> told_;
};

// The child keeps its socket and what its lister reads through, never the
// program's other descriptors (a pipe, sockets, a file open for writing);
// its standard input and output are /dev/null, its standard error the
// program's. A lister that cannot tell keeps every descriptor that reads a
// file or a device, and nothing else.
TEST(ChildListerTest, TheChildKeepsOnlyItsSocketAndItsVolumesDescriptors) {
  char folder[] = "/tmp/quillmoor-child-fds-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string device = std::string(folder) + "/device.img";
  const std::string other = std::string(folder) + "/other.img";
  const std::string written = std::string(folder) + "/copy.out";
  { std::ofstream(device) << "volume"; }
  { std::ofstream(other) << "another disk"; }
  int pipe[2], pair[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int bytes = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  const int another = ::open(other.c_str(), O_RDONLY);  // inheritable, as a careless library leaves one
  const int writing = ::open(written.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(bytes >= 0 && another >= 0 && writing >= 0);
  const std::string parentErr = DescriptorLister::Target(2);

  struct Row {
    const char* name;
    std::optional<std::vector<int>> told;
    std::vector<int> kept;  // besides 0, 1, 2 and the child's socket
  } rows[] = {
      {"the lister tells its descriptors", std::vector<int>{bytes}, {bytes}},
      {"the lister keeps its bytes in memory", std::vector<int>{}, {}},
      {"the lister cannot tell", std::nullopt, {bytes, another}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ChildLister lister(std::make_unique<DescriptorLister>(r.told));
    hosttest::Listing l = ListAll(lister, "X:\\*");
    ASSERT_TRUE(l.ok) << l.error;
    std::map<int, std::string> held;
    for (const Entry& e : l.entries) held[std::stoi(e.name)] = e.name.substr(e.name.find(' ') + 1);
    EXPECT_EQ(held[0], "/dev/null");
    EXPECT_EQ(held[1], "/dev/null");
    EXPECT_EQ(held[2], parentErr);
    std::vector<int> kept;
    int sockets = 0;
    for (const auto& [fd, target] : held) {
      if (fd <= 2) continue;
      if (target.rfind("socket:", 0) == 0) {
        // The child's own, never one of the program's.
        EXPECT_NE(target, DescriptorLister::Target(pair[0]));
        EXPECT_NE(target, DescriptorLister::Target(pair[1]));
        ++sockets;
        continue;
      }
      kept.push_back(fd);
    }
    EXPECT_EQ(sockets, 1);
    std::vector<int> want = r.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    if (held.count(bytes) != 0) EXPECT_EQ(held[bytes], device);
  }
  for (int fd : {pipe[0], pipe[1], pair[0], pair[1], bytes, another, writing}) ::close(fd);
  std::filesystem::remove_all(folder);
}

}  // namespace
