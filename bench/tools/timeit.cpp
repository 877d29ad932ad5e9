// qm_timeit: runs one command several times as a whole process and prints the
// median, minimum and maximum wall time and the largest peak resident size.
//
//   qm_timeit [-n RUNS] [-w WARMUPS] [-o FILE] -- PROGRAM ARGS...
//
// Every run starts the program afresh (fork + exec), with stdout sent to
// /dev/null, or to FILE for the last run so that its output can be checked.
// stderr is kept. The warm-up runs are not timed; they bring the files the
// program reads into the page cache.
//
// Output, one line: "median_ms min_ms max_ms peak_kb" (peak_kb is ru_maxrss
// of the children, the figure /usr/bin/time -f %M reports). Exits 1 when a
// run does not exit with status 0.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Run {
  double ms = 0;
  long peakKb = 0;
};

bool RunOnce(char** argv, const char* outPath, Run* run) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("qm_timeit: fork");
    return false;
  }
  if (pid == 0) {
    int out = ::open(outPath != nullptr ? outPath : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) _exit(126);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "qm_timeit: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      std::perror("qm_timeit: wait4");
      return false;
    }
  }
  auto end = std::chrono::steady_clock::now();
  run->ms = std::chrono::duration<double, std::milli>(end - start).count();
  run->peakKb = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "qm_timeit: %s ended with status %d\n", argv[0],
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return false;
  }
  return true;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage: qm_timeit [-n RUNS] [-w WARMUPS] [-o FILE] -- PROGRAM ARGS...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  int warmups = 2;
  const char* outPath = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage();
    if (a == "-n") {
      runs = std::atoi(argv[++i]);
    } else if (a == "-w") {
      warmups = std::atoi(argv[++i]);
    } else if (a == "-o") {
      outPath = argv[++i];
    } else {
      Usage();
    }
  }
  if (i >= argc || runs < 1 || warmups < 0) Usage();
  char** command = argv + i;

  Run run;
  for (int w = 0; w < warmups; ++w) {
    if (!RunOnce(command, nullptr, &run)) return 1;
  }
  std::vector<double> times;
  long peakKb = 0;
  for (int r = 0; r < runs; ++r) {
    if (!RunOnce(command, r == runs - 1 ? outPath : nullptr, &run)) return 1;
    times.push_back(run.ms);
    peakKb = std::max(peakKb, run.peakKb);
  }
  std::sort(times.begin(), times.end());
  double median = times.size() % 2 == 1 ? times[times.size() / 2]
                                        : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("%.3f %.3f %.3f %ld\n", median, times.front(), times.back(), peakKb);
  return 0;
}
