// The child runner every process-spawning test relies on: a fault here would
// make a crashing, hanging or failing child look like a passing one.
#include "tests/support/Child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::Ending;
using testsupport::RunProgram;
using testsupport::RunFunction;
using testsupport::RunShell;

TEST(ChildTest, ProgramGetsItsInputAndHandsBackOutputErrorsAndStatus) {
  ChildOptions o;
  o.input = "line one\nline two\n";
  // cat hands the input back on standard output. The non-zero status still counts as a normal
  // exit, so the ending is kExited while Ok() is false.
  ChildResult r = RunShell("cat; echo to-stderr >&2; exit 3", o);
  EXPECT_EQ(r.ending, Ending::kExited);
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "to-stderr\n");

  // No shell: the arguments reach the program as they are.
  r = RunProgram({"printf", "%s|", "a b", "'c'", "$HOME"});
  // printf repeats its format for each argument, hence three bars. The quotes and $HOME come
  // through untouched, which a shell would have changed.
  EXPECT_TRUE(r.Ok()) << r.how;
  EXPECT_EQ(r.out, "a b|'c'|$HOME|");
  EXPECT_EQ(RunProgram({"cat"}).out, "");  // no input: /dev/null, not the test's own
}

TEST(ChildTest, EnvironmentChanges) {
  ::setenv("QM_CHILD_KEPT", "kept", 1);
  ::setenv("QM_CHILD_GONE", "x", 1);
  ::setenv("QM_CHILD_PFX_ONE", "x", 1);
  ::setenv("QM_CHILD_PFX_TWO", "x", 1);
  ChildOptions o;
  o.env = {"QM_CHILD_SET=set", "QM_CHILD_GONE", "QM_CHILD_PFX_*"};
  // ${NAME-no} gives "no" only when NAME is unset, so a variable left behind with an empty value
  // would be noticed.
  const char* script = "echo $QM_CHILD_KEPT ${QM_CHILD_SET-no} ${QM_CHILD_GONE-no} ${QM_CHILD_PFX_ONE-no} ${QM_CHILD_PFX_TWO-no}";
  EXPECT_EQ(RunShell(script, o).out, "kept set no no no\n");
  // A function child is not executed anew; RunFunction points environ at the changed list before
  // the call, and getenv reads from there. Comparing how shows the real ending when this fails.
  EXPECT_EQ(RunFunction([] { return std::getenv("QM_CHILD_GONE") == nullptr && std::getenv("QM_CHILD_SET") ? 0 : 1; },
                        o).how,
            "exit status 0");
  for (const char* n : {"QM_CHILD_KEPT", "QM_CHILD_GONE", "QM_CHILD_PFX_ONE", "QM_CHILD_PFX_TWO"}) ::unsetenv(n);
}

TEST(ChildTest, ProgramThatCannotStart) {
  // A name without a slash goes through FindTool, which finds nothing, so the call returns before
  // any fork.
  ChildResult r = RunProgram({"qm-no-such-program-anywhere"});
  EXPECT_EQ(r.ending, Ending::kCannotStart);
  EXPECT_FALSE(r.Ok());
  // A path with a slash skips the lookup and fails in execve. The child reports the errno on its
  // control pipe; without that it would look like a program that exited with 127.
  r = RunProgram({"/dev/null"});  // found, but not a program
  EXPECT_EQ(r.ending, Ending::kCannotStart) << r.how;
  EXPECT_NE(r.how.find("Permission denied"), std::string::npos) << r.how;
}

TEST(ChildTest, FunctionChildEndings) {
  // The status is -1 in every row whose child did not exit by itself.
  struct Row {
    const char* name;
    std::function<int()> fn;
    ChildOptions options;
    Ending ending;
    int status;
  };
  ChildOptions timed;
  timed.seconds = 1;
  ChildOptions bounded;
  bounded.memoryKb = 64 * 1024;
  // With both limits set, the ending tells which one struck: kTimeLimit here would mean that the
  // memory check did nothing.
  bounded.seconds = 60;  // in case the bound is not enforced
  const Row rows[] = {
      {"returns 0", [] { return 0; }, {}, Ending::kExited, 0},
      {"returns 7", [] { return 7; }, {}, Ending::kExited, 7},
      {"aborts", []() -> int { std::abort(); }, {}, Ending::kSignal, -1},
      {"hangs", []() -> int { for (;;) ::pause(); }, timed, Ending::kTimeLimit, -1},
      {"takes memory without bound",
       []() -> int {
         // 1 MiB more every millisecond, each page touched.
         for (std::vector<char*> held;; ::usleep(1000)) {
           held.push_back(static_cast<char*>(std::malloc(1 << 20)));
           // Memory that was only allocated is not resident yet. Writing to it makes it count
           // towards the 64 MiB limit, reached after about 64 rounds.
           std::memset(held.back(), 1, 1 << 20);
         }
       },
       bounded, Ending::kMemoryLimit, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChildResult r = RunFunction(row.fn, row.options);
    EXPECT_EQ(r.ending, row.ending) << r.how;
    EXPECT_EQ(r.status, row.status);
  }
}

TEST(ChildTest, FunctionChildOutputAndPeakMemory) {
  ChildResult r = RunFunction([] {
    // Standard output is a pipe in the child, so stdio holds this text back. RunFunction flushes
    // before _exit, which would otherwise drop it.
    std::printf("buffered, flushed at the end");
    std::fprintf(stderr, "to stderr");
    std::vector<char> big(32 << 20, 1);  // 32 MiB, touched
    return big[12345] == 1 ? 0 : 1;
  });
  EXPECT_TRUE(r.Ok()) << r.how;
  EXPECT_EQ(r.out, "buffered, flushed at the end");
  EXPECT_EQ(r.err, "to stderr");
  // The vector takes 32,768 KiB; asking for 30,720 leaves 2 MiB of slack in the measurement.
  EXPECT_GE(r.peakGrowthKb, 30 * 1024);
}

TEST(ChildTest, FunctionChildRunsAtExitWorkOnlyWithTheLeakCheck) {
  auto child = [] {
    // The handler is registered in the forked child, so the test process never runs it. It writes
    // straight to descriptor 1, with no stdio buffer left to flush.
    std::atexit([] { ::write(1, "at exit", 7); });
    return 0;
  };
  EXPECT_EQ(RunFunction(child).out, "");
  ChildOptions o;
  o.leakCheck = true;
  EXPECT_EQ(RunFunction(child, o).out, "at exit");
}

TEST(ChildTest, UnprivilegedChild) {
  ChildOptions o;
  o.unprivileged = true;
  // Only root can change to another user; otherwise the child keeps the user of the test.
  const uid_t want = ::geteuid() == 0 ? 65534 : ::geteuid();
  ChildResult r = RunFunction([want] { return ::geteuid() == want && ::getuid() == want ? 0 : 1; }, o);
  // Root may lack the right to change its user, as in some containers; that skips the test instead
  // of failing it.
  if (r.ending == Ending::kCannotDrop) GTEST_SKIP() << r.how;
  EXPECT_TRUE(r.Ok()) << r.how;
  r = RunProgram({"id", "-u"}, o);
  EXPECT_EQ(r.out, std::to_string(want) + "\n");
  if (::geteuid() == 0) {
    // id -G lists supplementary groups too. DropRoot clears them and sets the group before it
    // changes the user, since afterwards it would no longer have the right to.
    EXPECT_EQ(RunProgram({"id", "-G"}, o).out, "65534\n");  // no group of root's kept
  }
}

}  // namespace
