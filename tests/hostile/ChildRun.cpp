/*
 * Forks a child that runs the given function and sends its text back through a pipe, headed by a
 * line with its memory growth. The parent reads the pipe to its end, reaps the child, turns the
 * wait status into a result and strips that line. The hex pair keeps arbitrary bytes within one
 * word.
 */
#include "tests/hostile/ChildRun.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hostile {
namespace {

long PeakKb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A write may take only part of the text, so it loops; an error other than EINTR drops the rest
// silently.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildResult RunInChild(const std::function<std::string()>& run, unsigned seconds) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) {
    result.failure = "pipe failed";
    return result;
  }
  // Text still buffered at the fork would be written twice, since the child's exit() flushes its
  // copy too.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    result.failure = "fork failed";
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);  // SIGALRM ends a case that hangs
    long start = PeakKb();
    std::string report = run();
    report = "peak " + std::to_string(PeakKb() - start) + "\n" + report;
    WriteAll(fds[1], report);
    ::close(fds[1]);
    std::exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  // Drained before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    result.failure = sig == SIGALRM ? "no result within " + std::to_string(seconds) + " s (hang)"
                                    : std::string("killed by signal ") + strsignal(sig);
  } else if (WEXITSTATUS(status) != 0) {
    result.failure = "exit status " + std::to_string(WEXITSTATUS(status)) + " (a sanitizer report or a leak)";
  } else {
    result.finished = true;
  }
  // "peak 312\nabc" gives 312 and leaves "abc"; a child killed before writing leaves growth 0.
  if (result.report.rfind("peak ", 0) == 0) {
    std::size_t eol = result.report.find('\n');
    result.peakGrowthKb = std::strtol(result.report.c_str() + 5, nullptr, 10);
    result.report.erase(0, eol == std::string::npos ? result.report.size() : eol + 1);
  }
  return result;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up don't give a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // A last unpaired digit is dropped: "4a6" gives "J".
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace hostile
