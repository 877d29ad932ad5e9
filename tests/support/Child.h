// Child processes for the tests: a program run from an argv vector with no
// shell between (or a shell script, where a test needs one), or a function
// run in a forked copy of the test. Either way the child gets its standard
// input from a text, its output is captured, and it may be bounded in time
// and memory and run without root's rights.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::string input;  // the child's standard input; empty: /dev/null
  // Changes to the environment, in order: "NAME=value" sets NAME, "NAME"
  // removes it, "PREFIX*" removes every variable whose name starts so.
  std::vector<std::string> env;
  unsigned seconds = 0;  // the child is killed after this many seconds; 0: no limit
  // The child is killed when its resident memory grows by more than this
  // above its start (a program: above nothing); checked every 20 ms; 0: no limit.
  long memoryKb = 0;
  // Runs as user and group 65534 (nobody, no supplementary groups) when the
  // test runs as root; without root the child keeps the test's user.
  bool unprivileged = false;
  // A function child leaves through exit(), so that at-exit work runs there,
  // a sanitizer's leak check among it (a leak makes the exit status non-zero).
  // Otherwise it leaves through _exit(): nothing of the test process's
  // at-exit work (fixtures removing their folders, the leak check) runs twice.
  bool leakCheck = false;
};

enum class Ending {
  kExited,       // status holds the exit status
  kSignal,       // killed by a signal (a crash, an abort)
  kTimeLimit,    // killed at the time limit
  kMemoryLimit,  // killed at the memory limit
  kCannotDrop,   // could not give up root; nothing was run
  kCannotStart,  // the program could not be started (or a pipe, a fork failed)
};

struct ChildResult {
  Ending ending = Ending::kCannotStart;
  int status = -1;        // the exit status when the child exited, else -1
  std::string out;        // its standard output
  std::string err;        // its standard error
  long peakGrowthKb = 0;  // function children: peak resident memory above the start
  std::string how;        // how it ended, for messages ("exit status 2", "killed by signal Aborted")

  bool Ok() const { return ending == Ending::kExited && status == 0; }
};

// Runs the program argv[0] (a path, or a name looked up as FindTool does) with
// the arguments argv[1...].
ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});
// Runs script with sh -c: for the few cases that need a shell's pipeline.
ChildResult RunShell(const std::string& script, const ChildOptions& options = {});
// Runs fn in a forked child; what it returns (0 to 255) is the exit status.
ChildResult RunFunction(const std::function<int()>& fn, const ChildOptions& options = {});

// The full path of an installed program: PATH, then /usr/sbin, /sbin,
// /usr/bin and /bin; "" when there is none.
std::string FindTool(const std::string& name);

}  // namespace testsupport
