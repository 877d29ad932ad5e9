// Reads held to the read bound: a source whose reads wait on a gate stands in
// for a stalled disk. A read past the bound fails with kErrorTimeout and the
// next one is served; the caller's buffer is never written after the read
// returned; a source that takes one read at a time is never entered beside a
// stuck read; the workers block the signals that end the program; a child
// process reads with workers of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoundedSource.h"
#include "platform/ReadBound.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes b(i) = i * 7 + 3, whose reads of [gateStart, gateEnd) wait until the
// gate opens. Counts how many reads are inside at once and records whether
// the reading thread blocks SIGINT, SIGTERM and SIGHUP.
class GatedSource final : public platform::ByteSource {
 public:
  GatedSource(bool concurrent, std::uint64_t gateStart, std::uint64_t gateEnd, std::uint64_t size = 1 << 20)
      : concurrent_(concurrent), gateStart_(gateStart), gateEnd_(gateEnd), size_(size) {}
  ~GatedSource() override { Open(); }

  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t*) override {
    n = offset >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    const int inside = ++inside_;
    int seen = most_.load();
    while (inside > seen && !most_.compare_exchange_weak(seen, inside)) {
    }
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (!sigismember(&mask, SIGINT) || !sigismember(&mask, SIGTERM) || !sigismember(&mask, SIGHUP))
      unblockedReads_++;
    if (offset < gateEnd_ && gateStart_ < offset + n) {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return open_; });
    }
    auto* out = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < n; ++i) out[i] = Byte(offset + i);
    --inside_;
    return static_cast<std::int64_t>(n);
  }
  std::uint64_t Size() const override { return size_; }
  bool ConcurrentReads() const override { return concurrent_; }

  void Open() {
    std::lock_guard<std::mutex> hold(m_);
    open_ = true;
    cv_.notify_all();
  }
  static std::uint8_t Byte(std::uint64_t at) { return static_cast<std::uint8_t>(at * 7 + 3); }
  int MostInside() const { return most_; }
  int UnblockedReads() const { return unblockedReads_; }

 private:
  const bool concurrent_;
  const std::uint64_t gateStart_, gateEnd_, size_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<int> unblockedReads_{0};
};

class BoundedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::ReadBound();
    platform::SetReadBound(100ms);
  }
  void TearDown() override { platform::SetReadBound(saved_); }

  // Waits (at most 5 s) until no worker of any source is stuck.
  static bool WorkersEnded() {
    const auto until = Clock::now() + 5s;
    while (platform::StuckWorkers() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return platform::StuckWorkers() == 0;
  }
  static bool Matches(const std::vector<std::uint8_t>& got, std::uint64_t at) {
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != GatedSource::Byte(at + i)) return false;
    return true;
  }

  std::chrono::milliseconds saved_{};
};

// Both kinds of source: one that takes reads beside each other and one that
// takes one at a time.
TEST_F(BoundedSourceTest, AStalledReadTimesOutAndLeavesTheCallersBufferAlone) {
  for (const bool concurrent : {true, false}) {
    SCOPED_TRACE(concurrent ? "reads beside each other" : "one read at a time");
    auto gated = std::make_shared<GatedSource>(concurrent, 4096, 8192);
    platform::BoundedSource source(gated);
    std::vector<std::uint8_t> buf(4096, 0xEE);
    std::uint32_t code = 0;
    const auto start = Clock::now();
    EXPECT_EQ(source.ReadAt(4096, buf.data(), buf.size(), &code), -1);
    const auto took = Clock::now() - start;
    EXPECT_EQ(code, platform::kErrorTimeout);
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 2s);
    // The disk answers late: its bytes go nowhere.
    gated->Open();
    ASSERT_TRUE(WorkersEnded());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
    // And the source serves again, the same bytes too.
    EXPECT_EQ(source.ReadAt(4096, buf.data(), buf.size(), &code), 4096);
    EXPECT_TRUE(Matches(buf, 4096));
    EXPECT_EQ(gated->UnblockedReads(), 0) << "a worker took SIGINT, SIGTERM or SIGHUP";
  }
}

struct BesideCase {
  const char* name;
  bool concurrent;
  std::uint64_t offset;  // of the read made while [4096, 8192) is stuck
  bool served;           // else it fails with kErrorTimeout
  bool atOnce;           // failed without waiting for the bound
};

TEST_F(BoundedSourceTest, AReadBesideAStuckOne) {
  const BesideCase cases[] = {
      {"other bytes of a source that takes reads beside each other", true, 65536, true, false},
      {"the stuck bytes again", true, 6144, false, true},
      // The stuck read is still inside the library: never entered beside it.
      {"other bytes of a source that takes one read at a time", false, 65536, false, false},
  };
  for (const BesideCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto gated = std::make_shared<GatedSource>(c.concurrent, 4096, 8192);
    platform::BoundedSource source(gated);
    std::vector<std::uint8_t> buf(4096);
    std::uint32_t code = 0;
    ASSERT_EQ(source.ReadAt(4096, buf.data(), buf.size(), &code), -1);
    const auto start = Clock::now();
    const std::int64_t got = source.ReadAt(c.offset, buf.data(), buf.size(), &code);
    const auto took = Clock::now() - start;
    if (c.served) {
      EXPECT_EQ(got, 4096);
      EXPECT_TRUE(Matches(buf, c.offset));
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(code, platform::kErrorTimeout);
      if (c.atOnce) {
        EXPECT_LT(took, 50ms);
      } else {
        EXPECT_GE(took, 90ms);
      }
    }
    if (!c.concurrent) {
      EXPECT_EQ(gated->MostInside(), 1);
    }
    gated->Open();
    ASSERT_TRUE(WorkersEnded());
    EXPECT_EQ(source.ReadAt(c.offset, buf.data(), buf.size(), &code), 4096);
    EXPECT_TRUE(Matches(buf, c.offset));
  }
}

TEST_F(BoundedSourceTest, AOneAtATimeSourceIsNeverEnteredTwiceByReadsFromManyThreads) {
  auto gated = std::make_shared<GatedSource>(false, ~std::uint64_t{0}, ~std::uint64_t{0});
  platform::SetReadBound(5s);
  platform::BoundedSource source(gated);
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      std::vector<std::uint8_t> buf(512);
      for (int i = 0; i < 200; ++i) {
        std::uint32_t code = 0;
        const std::uint64_t at = static_cast<std::uint64_t>((t * 200 + i) % 2000) * 512;
        if (source.ReadAt(at, buf.data(), buf.size(), &code) == 512 && Matches(buf, at)) good++;
      }
    });
  }
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(good, 8 * 200);
  EXPECT_EQ(gated->MostInside(), 1);
}

TEST_F(BoundedSourceTest, AReadLargerThanAPieceComesWhole) {
  // Each piece has a bound of its own; the read runs past the source's end.
  auto gated = std::make_shared<GatedSource>(true, ~std::uint64_t{0}, ~std::uint64_t{0}, 9 << 20);
  platform::BoundedSource source(gated);
  std::vector<std::uint8_t> buf(10 << 20);
  std::uint32_t code = 0;
  EXPECT_EQ(source.ReadAt(1000, buf.data(), buf.size(), &code), (9 << 20) - 1000);
  buf.resize((9 << 20) - 1000);
  EXPECT_TRUE(Matches(buf, 1000));
}

// A child process (the lister of a volume's library) reads through the
// parent's sources: with workers of its own, even while one of the parent's
// is stuck and holds its locks.
TEST_F(BoundedSourceTest, AChildProcessReadsWithWorkersOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a threaded fork";
#endif
#endif
  auto gated = std::make_shared<GatedSource>(true, 4096, 8192);
  platform::BoundedSource source(gated);
  std::vector<std::uint8_t> buf(4096);
  std::uint32_t code = 0;
  ASSERT_EQ(source.ReadAt(4096, buf.data(), buf.size(), &code), -1);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::uint8_t> mine(4096);
    std::uint32_t c = 0;
    const bool other = source.ReadAt(65536, mine.data(), mine.size(), &c) == 4096 && Matches(mine, 65536);
    // The stuck bytes are the parent's worry: in the child they are read
    // again, and wait on the gate (open only in the parent) past the bound.
    const bool stuck = source.ReadAt(4096, mine.data(), mine.size(), &c) == -1 && c == platform::kErrorTimeout;
    ::_exit(other && stuck ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  gated->Open();
  ASSERT_TRUE(WorkersEnded());
}

// Moves inside the kernel reach every kind of output whole and exactly, at
// its position (a file of the image's own file system, one of another, an
// appending file, a pipe), cut at the source's end, and in pieces larger
// than one move.
TEST_F(BoundedSourceTest, MovesReachEveryOutputExactly) {
  char pattern[] = "/tmp/qm-bounded-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::string bytes(9 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(GatedSource::Byte(i));
  {
    const int fd = ::open((dir + "/image.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  platform::BoundedSource source(platform::OpenReadOnlySource((dir + "/image.bin").c_str()));
  struct Row {
    const char* name;
    std::string path;  // empty: a pipe
    int flags;
  };
  std::vector<Row> rows = {
      {"a file beside the image", dir + "/out.bin", O_RDWR | O_CREAT | O_TRUNC},
      {"an appending file", dir + "/append.bin", O_RDWR | O_CREAT | O_TRUNC | O_APPEND},
      {"a pipe", "", 0},
  };
  if (std::filesystem::is_directory("/dev/shm"))
    rows.push_back({"a file of another file system", "/dev/shm/qm-bounded-" + std::to_string(::getpid()),
                    O_RDWR | O_CREAT | O_TRUNC});
  struct Move {
    std::uint64_t offset, count, moved;
  } moves[] = {
      {1000, 6 << 20, 6 << 20},      // more than one piece
      {bytes.size() - 10, 100, 10},  // cut at the end
      {bytes.size(), 10, 0},         // at the end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    int out = -1;
    int fds[2] = {-1, -1};
    std::string got;
    std::thread drain;
    if (r.path.empty()) {
      ASSERT_EQ(::pipe(fds), 0);
      out = fds[1];
      drain = std::thread([&] {
        char buf[65536];
        for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(k));
      });
    } else {
      out = ::open(r.path.c_str(), r.flags | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
      ASSERT_EQ(::write(out, "head", 4), 4);
    }
    std::string expected = r.path.empty() ? "" : "head";
    for (const Move& m : moves) {
      EXPECT_EQ(source.SendTo(out, m.offset, m.count), m.moved) << m.offset;
      expected += bytes.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.moved));
    }
    if (r.path.empty()) {
      ::close(out);
      drain.join();
      ::close(fds[0]);
    } else {
      EXPECT_EQ(::lseek(out, 0, SEEK_CUR), static_cast<off_t>(expected.size()));
      got.assign(expected.size() + 16, '\0');
      const ssize_t n = ::pread(out, got.data(), got.size(), 0);
      got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      ::close(out);
      ::unlink(r.path.c_str());
    }
    EXPECT_TRUE(got == expected) << got.size() << " bytes against " << expected.size();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
