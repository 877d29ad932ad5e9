// The program over a disk whose reads stall for a minute (the failing disk,
// FUSE): SIGINT ends --copy and --cat at once, as the signal says (a copy
// removes the file it was writing and exits with 130), and without a signal
// the read bound ends the stalled read and the program goes on to its end.
// A move inside the kernel is never made from a FUSE disk, whose read-ahead
// would outlive the program. Skipped where FUSE is refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/BoundedSource.h"
#include "tests/image/ImageFixture.h"
#include "tests/support/Child.h"
#include "tests/support/FailingMount.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A FAT32 superfloppy of 64 MiB holding BIG.BIN, 3 MB, whose data runs past
// the first 2 MiB of the disk: its reads from there to 8 MiB stall (the rest
// of the disk answers: the open reads its last sector).
constexpr std::uint64_t kStallFrom = 2 << 20;
constexpr std::uint64_t kStallTo = 8 << 20;
constexpr unsigned kStallMs = 60'000;

struct Ended {
  pid_t pid = -1;
  int status = 0;
  std::chrono::milliseconds took{};  // from the signal (or the start) to the end
  bool ended = false;
};

// Starts the program with stdout into out; signal (0 for none) after one
// second; waits at most limit for it to end, then kills it.
Ended Start(const std::vector<std::string>& args, const std::string& out, int signal, std::chrono::seconds limit) {
  Ended run;
  run.pid = ::fork();
  if (run.pid == 0) {
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  auto from = Clock::now();
  if (signal != 0) {
    std::this_thread::sleep_for(1s);
    ::kill(run.pid, signal);
    from = Clock::now();
  }
  // Bound: limit in steps of 10 ms.
  while (Clock::now() - from < limit) {
    if (::waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
      run.ended = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  if (!run.ended) {
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, &run.status, 0);
  }
  return run;
}

class StalledDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    if (!imagefix::BuildSuperfloppy("stalled", 64ull << 20, 512, 32, 0x57A11ED0, &image_, &skip))
      GTEST_SKIP() << skip;
    folder_ = imagefix::WorkDir() + "/stalled";
    fs::create_directories(folder_);
    const std::string big = folder_ + "/BIG.BIN";
    testsupport::ChildOptions o;
    o.env = {"MTOOLS_SKIP_CHECK=1"};
    o.seconds = 60;
    ASSERT_TRUE(testsupport::RunProgram({"truncate", "-s", "3000000", big}, o).Ok());
    const testsupport::ChildResult copied = testsupport::RunProgram({"mcopy", "-i", image_, big, "::/BIG.BIN"}, o);
    if (copied.ending == testsupport::Ending::kCannotStart) GTEST_SKIP() << "mtools are not installed";
    ASSERT_TRUE(copied.Ok()) << copied.err;
    std::string why;
    mount_ = testsupport::FailingMount::Start(QM_FAILING_DISK, image_, folder_,
                                              {{kStallFrom, kStallTo - kStallFrom, kStallMs}}, &why);
    if (!mount_) GTEST_SKIP() << why;
  }

  std::string image_;
  std::string folder_;
  std::unique_ptr<testsupport::FailingMount> mount_;
};

struct SignalCase {
  const char* name;
  std::vector<std::string> args;  // after the program, before the image
  bool copy;                      // --copy into a folder (else --cat into a file)
};

TEST_F(StalledDiskTest, SigintEndsTheProgramAtOnce) {
  const SignalCase cases[] = {
      {"a copy", {"--copy"}, true},
      {"a cat", {"--cat"}, false},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dest = folder_ + "/dest-" + std::to_string(&c - cases);
    fs::create_directories(dest);
    std::vector<std::string> args = {QM_QUILLMOOR};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(mount_->Disk());
    args.push_back("C:\\BIG.BIN");
    if (c.copy) args.push_back(dest);
    const Ended run = Start(args, folder_ + "/out", SIGINT, 10s);
    ASSERT_TRUE(run.ended) << "still running 10 s after SIGINT";
    EXPECT_LT(run.took, 2s);
    if (c.copy) {
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 130) << run.status;
      EXPECT_TRUE(fs::is_empty(dest)) << "the file being written was left";
    } else {
      // No handler of its own: the signal's default action, which a shell
      // reports as 130.
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.status;
    }
  }
}

TEST_F(StalledDiskTest, TheReadBoundEndsAStalledReadAndTheProgramGoesOn) {
  const std::string dest = folder_ + "/bounded";
  fs::create_directories(dest);
  const Ended run = Start({QM_QUILLMOOR, "--read-timeout", "1", "--copy", mount_->Disk(), "C:\\BIG.BIN", dest},
                        folder_ + "/out", 0, 20s);
  ASSERT_TRUE(run.ended) << "still running 20 s after its start";
  EXPECT_LT(run.took, 10s);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.status;
}

// Sector 0 stalls: the open, the sector size's probe, the table's end and the
// scan each read it, and only the first waits for the bound; the others know
// it has not answered yet.
TEST_F(StalledDiskTest, AStalledFirstSectorCostsOneBound) {
  ASSERT_TRUE(mount_->SetRanges({{0, 512, kStallMs}}));
  const Ended run =
      Start({QM_QUILLMOOR, "--read-timeout", "1", "--list", mount_->Disk(), "C:\\"}, folder_ + "/out", 0, 20s);
  ASSERT_TRUE(run.ended) << "still running 20 s after its start";
  EXPECT_LT(run.took, 3s);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) != 0) << run.status;
}

// A FUSE file's bytes spliced inside the kernel go through its page cache,
// even when it is served with direct I/O, and a stalled read-ahead would
// outlive the program and hold every later open of the file: a move from it
// is left to the program's own bounded reads, into a pipe and into a file.
TEST_F(StalledDiskTest, AMoveFromAFuseDiskIsLeftToTheReads) {
  auto source = platform::Bounded(platform::OpenReadOnlySource(mount_->Disk().c_str()));
  ASSERT_NE(source, nullptr);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string file = folder_ + "/moved.bin";
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  for (const int into : {fds[1], out}) {
    SCOPED_TRACE(into == out ? "a file" : "a pipe");
    const auto start = Clock::now();
    EXPECT_EQ(source->SendTo(into, kStallFrom, 65536), 0u);
    EXPECT_LT(Clock::now() - start, 500ms);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(out);
  // The disk opens again at once: nothing of it is left stalled in the kernel.
  const auto start = Clock::now();
  const int again = ::open(mount_->Disk().c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
