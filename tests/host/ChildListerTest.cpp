// The volume lister in a child process: its answers are the inner lister's,
// from one child that keeps its state between calls; a child that crashes,
// hangs or takes memory without bound costs one failed call, and its volume
// is not asked again.
#include "platform/ChildLister.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/Listing.h"

namespace {

using hosttest::Entry;
using hosttest::ListAll;
using platform::ChildBounds;
using platform::ChildLister;
using platform::FindData;

// Runs in the child: answers from a table, counting its calls in the last
// entry's name; misbehave runs first on every call.
class ScriptedLister final : public platform::VolumeLister {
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

 private:
  struct Enum final : platform::DirEnum {
    explicit Enum(ScriptedLister* l) : lister(l) {}
    bool Next(FindData* out) override {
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

TEST(ChildListerTest, AnswersAsTheInnerListerFromOneChild) {
  ChildLister lister(std::make_unique<ScriptedLister>());
  for (int call = 1; call <= 3; ++call) {
    hosttest::Listing l = ListAll(lister, "X:\\*");
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(l.entries, (std::vector<Entry>{{std::string("a\0b\xff", 4), 0x10, 0, 0},
                                             {"big.bin", 0x20, 0x89ABCDEFu, 0x12u},
                                             {"call " + std::to_string(call), 0x80, 1, 0}}));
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

TEST(ChildListerTest, AChildThatDiesOrOverrunsABoundCostsOneFailedCall) {
  struct Row {
    const char* name;
    std::function<void()> misbehave;
    bool memory;  // needs the address-space bound, which the sanitizer leaves off
  } rows[] = {
      {"segmentation fault", [] { ::raise(SIGSEGV); }, false},
      {"abort", [] { std::abort(); }, false},
      {"exit", [] { ::_exit(3); }, false},
      {"hang", [] { ::pause(); }, false},
      {"memory without bound",
       [] {
         for (;;) {
           char* block = static_cast<char*>(std::malloc(1 << 20));
           if (block == nullptr) std::abort();
           std::memset(block, 1, 1 << 20);
         }
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.memory && UnderAddressSanitizer()) continue;
    ChildBounds bounds;
    bounds.seconds = 2;
    bounds.memoryBytes = 64ull << 20;
    ChildLister lister(std::make_unique<ScriptedLister>(r.misbehave), bounds);
    const auto start = std::chrono::steady_clock::now();
    hosttest::Listing l = ListAll(lister, "X:\\*");
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.error, platform::kErrorIoDevice);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(bounds.seconds + 3));
    // Not asked again: every later call fails at once.
    const auto again = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(ListAll(lister, "X:\\*").error, platform::kErrorIoDevice);
      platform::FreeSpace space;
      EXPECT_FALSE(lister.DiskFreeSpace(&space));
      EXPECT_EQ(platform::LastError(), platform::kErrorIoDevice);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
  }
}

}  // namespace
