#include "tests/support/Child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

extern char** environ;

namespace testsupport {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kMemoryPollMs = 20;

// What a child tells the parent on its control pipe: a letter and a number.
// 'D' errno: giving up root failed; 'E' errno: the program could not be
// executed; 'P' KiB: the peak growth of a function child. A pipe closed with
// nothing on it: the program was executed (the write end closes on exec).
void Tell(int fd, char what, long value) {
  char buf[24];
  std::size_t n = sizeof buf;
  unsigned long v = value < 0 ? 0 : static_cast<unsigned long>(value);
  do {
    buf[--n] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n > 1);
  buf[--n] = what;
  // Only async-signal-safe calls here: this runs between fork and exec.
  std::size_t done = n;
  while (done < sizeof buf) {
    ssize_t w = ::write(fd, buf + done, sizeof buf - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

bool DropRoot() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::size_t eq = change.find('=');
    std::string name = change.substr(0, eq);
    const bool prefix = eq == std::string::npos && !name.empty() && name.back() == '*';
    if (prefix) name.pop_back();
    std::erase_if(env, [&](const std::string& kv) {
      const std::string_view key = std::string_view(kv).substr(0, kv.find('='));
      return prefix ? key.starts_with(name) : key == name;
    });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// Resident memory of a process in KiB, -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = -1;
  if (!(statm >> size >> resident)) return -1;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long PeakKb() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The standard input of the child: the text in a memory file (so that a
// child that reads nothing never blocks the parent), or /dev/null.
int InputFd(const std::string& input) {
  if (input.empty()) return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int fd = ::memfd_create("child-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void CloseAll(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

ChildResult CannotStart(const std::string& what, int error) {
  ChildResult r;
  r.how = "could not start " + what + ": " + std::strerror(error);
  return r;
}

// Forks. The child gets the descriptors, gives up root when asked and runs
// body, which never returns; the parent collects the output and the ending.
// baselineKb is what the child's resident memory counts from for the limit;
// a child that executes a program is measured once it has (its control pipe
// closed), not while it is still a copy of this process.
ChildResult Start(const std::string& what, const ChildOptions& options, bool executes, long baselineKb,
                  const std::function<void(int control)>& body) {
  int in = InputFd(options.input);
  if (in < 0) return CannotStart(what, errno);
  int out[2], err[2], control[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in);
    return CannotStart(what, e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseAll({in, out[0], out[1]});
    return CannotStart(what, e);
  }
  if (::pipe2(control, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseAll({in, out[0], out[1], err[0], err[1]});
    return CannotStart(what, e);
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    CloseAll({in, out[0], out[1], err[0], err[1], control[0], control[1]});
    return CannotStart(what, e);
  }
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    CloseAll({in, out[0], out[1], err[0], err[1], control[0]});
    if (options.unprivileged && !DropRoot()) {
      Tell(control[1], 'D', errno);
      ::_exit(126);
    }
    body(control[1]);
    ::_exit(127);  // not reached: body leaves the process itself
  }
  CloseAll({in, out[1], err[1], control[1]});

  ChildResult r;
  std::string said;  // the control pipe
  struct Stream {
    int fd;
    std::string* into;
  } streams[] = {{out[0], &r.out}, {err[0], &r.err}, {control[0], &said}};
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.seconds);
  std::optional<Ending> killedFor;
  // Bounded by the child: every stream ends when its last writer exits, and
  // a child over a limit is killed.
  for (;;) {
    pollfd fds[3];
    nfds_t open = 0;
    for (const Stream& s : streams)
      if (s.fd >= 0) fds[open++] = {s.fd, POLLIN, 0};
    if (open == 0) break;
    int timeout = -1;
    if (options.memoryKb > 0) timeout = kMemoryPollMs;
    if (options.seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int ms = left < 0 ? 0 : static_cast<int>(left);
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    const int ready = ::poll(fds, open, timeout);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < open && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      Stream* s = nullptr;
      for (Stream& candidate : streams)
        if (candidate.fd == fds[i].fd) s = &candidate;
      char buf[65536];
      const ssize_t n = ::read(s->fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(s->fd);
        s->fd = -1;
      } else {
        s->into->append(buf, static_cast<std::size_t>(n));
      }
    }
    if (options.memoryKb > 0 && (!executes || streams[2].fd < 0)) {
      const long resident = ResidentKb(pid);
      if (resident >= 0 && resident - baselineKb > options.memoryKb) killedFor = Ending::kMemoryLimit;
    }
    if (options.seconds > 0 && Clock::now() >= deadline) killedFor = Ending::kTimeLimit;
    if (killedFor) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  for (const Stream& s : streams)
    if (s.fd >= 0) ::close(s.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  const int said_number = said.size() > 1 ? std::atoi(said.c_str() + 1) : 0;
  if (!said.empty() && said[0] == 'D') {
    r.ending = Ending::kCannotDrop;
    r.how = "could not become user " + std::to_string(kNobody) + ": " + std::strerror(said_number);
  } else if (!said.empty() && said[0] == 'E') {
    r.ending = Ending::kCannotStart;
    r.how = "could not start " + what + ": " + std::strerror(said_number);
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killedFor) {
    r.ending = *killedFor;
    r.how = *killedFor == Ending::kTimeLimit
                ? "no result within " + std::to_string(options.seconds) + " s (hang)"
                : "resident memory grew by more than " + std::to_string(options.memoryKb) + " KiB";
  } else if (WIFSIGNALED(status)) {
    r.ending = Ending::kSignal;
    r.how = std::string("killed by signal ") + strsignal(WTERMSIG(status));
  } else {
    r.ending = Ending::kExited;
    r.status = WEXITSTATUS(status);
    r.how = "exit status " + std::to_string(r.status);
  }
  if (!said.empty() && said[0] == 'P') r.peakGrowthKb = said_number;
  return r;
}

}  // namespace

ChildResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return CannotStart("an empty command", EINVAL);
  const std::string path = argv[0].find('/') != std::string::npos ? argv[0] : FindTool(argv[0]);
  if (path.empty()) return CannotStart(argv[0], ENOENT);
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> args = argv, env = ChildEnvironment(options.env);
  std::vector<char*> argp = Pointers(args), envp = Pointers(env);
  return Start(path, options, true, 0, [&](int control) {
    ::execve(path.c_str(), argp.data(), envp.data());
    Tell(control, 'E', errno);
    ::_exit(127);
  });
}

ChildResult RunShell(const std::string& script, const ChildOptions& options) {
  return RunProgram({"/bin/sh", "-c", script}, options);
}

ChildResult RunFunction(const std::function<int()>& fn, const ChildOptions& options) {
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> envp = Pointers(env);
  // The child is a copy of this process: its resident memory starts at most here.
  return Start("a function child", options, false, ResidentKb(::getpid()), [&](int control) {
    environ = envp.data();
    const long start = PeakKb();
    const int status = fn();
    std::fflush(nullptr);
    Tell(control, 'P', PeakKb() - start);
    ::close(control);
    if (options.leakCheck) std::exit(status);
    ::_exit(status);
  });
}

std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

}  // namespace testsupport
