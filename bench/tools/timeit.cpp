// qm_timeit: runs commands several times each as whole processes and prints,
// for each, the median, minimum and maximum wall time and the largest peak
// resident size.
//
//   qm_timeit [-n RUNS] [-w WARMUPS] [-o PREFIX] [-d FILE]... -- PROGRAM ARGS... [-- PROGRAM ARGS...]...
//
// Several commands are run in turns (the first, the second, ..., then the
// first again), so that a change in the machine's load falls on all of them
// alike and their ratios stay fair. Every run starts the program afresh (fork
// + exec), with stdout sent to /dev/null, or for the last run of command i to
// PREFIX<i>.out so that its output can be checked. stderr is kept. The
// warm-up runs are not timed; they bring the files the program reads into the
// page cache.
//
// -d FILE (cold runs): before every timed run, the pages of FILE are dropped
// from the page cache (posix_fadvise DONTNEED, which needs no rights beyond
// reading the file), so that every run of every command starts with FILE
// cold and reads it from the device.
//
// Output, one line per command in order: "median_ms min_ms max_ms peak_kb"
// (peak_kb is ru_maxrss of the children, the figure /usr/bin/time -f %M
// reports). Exits 1 when a run does not exit with status 0.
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
  std::fprintf(stderr,
               "usage: qm_timeit [-n RUNS] [-w WARMUPS] [-o PREFIX] [-d FILE]... -- PROGRAM ARGS... [-- PROGRAM "
               "ARGS...]...\n");
  std::exit(2);
}

// Drops the cached pages of every file; false when one cannot be opened.
bool DropCaches(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "qm_timeit: cannot open %s: %s\n", f.c_str(), std::strerror(errno));
      return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return true;
}

struct Command {
  std::vector<char*> argv;  // null-terminated
  std::vector<double> times;
  long peakKb = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  int warmups = 2;
  std::string prefix;
  std::vector<std::string> drop;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    if (a == "-n") {
      runs = std::atoi(argv[++i]);
    } else if (a == "-w") {
      warmups = std::atoi(argv[++i]);
    } else if (a == "-o") {
      prefix = argv[++i];
    } else if (a == "-d") {
      drop.push_back(argv[++i]);
    } else {
      Usage();
    }
  }
  if (i >= argc || runs < 1 || warmups < 0) Usage();
  std::vector<Command> commands;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
      continue;
    }
    commands.back().argv.push_back(argv[i]);
  }
  for (Command& c : commands) {
    if (c.argv.empty()) Usage();
    c.argv.push_back(nullptr);
  }

  Run run;
  for (int w = 0; w < warmups; ++w)
    for (Command& c : commands)
      if (!RunOnce(c.argv.data(), nullptr, &run)) return 1;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      Command& c = commands[k];
      std::string out = prefix + std::to_string(k) + ".out";
      if (!DropCaches(drop)) return 1;
      if (!RunOnce(c.argv.data(), r == runs - 1 && !prefix.empty() ? out.c_str() : nullptr, &run)) return 1;
      c.times.push_back(run.ms);
      c.peakKb = std::max(c.peakKb, run.peakKb);
    }
  }
  for (Command& c : commands) {
    std::vector<double>& t = c.times;
    std::sort(t.begin(), t.end());
    double median = t.size() % 2 == 1 ? t[t.size() / 2] : (t[t.size() / 2 - 1] + t[t.size() / 2]) / 2;
    std::printf("%.3f %.3f %.3f %ld\n", median, t.front(), t.back(), c.peakKb);
  }
  return 0;
}
