/*
 * Runs a separate program that serves an image through a mount, and controls it through two files
 * in the test's folder. SetRanges writes the ranges file the program is started with, and
 * TakeReads picks up what it appends to its log. Start needs the first ranges file in place before
 * it forks, then polls until the served image appears. The child's pid decides the cleanup: while
 * it is positive, the destructor unmounts and reaps the child.
 */
#include "tests/support/FailingMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/Child.h"

namespace testsupport {

std::unique_ptr<FailingMount> FailingMount::Start(const std::string& program, const std::string& image,
                                                  const std::string& folder, const std::vector<ByteRange>& ranges,
                                                  std::string* why) {
  if (program.empty()) {
    *why = "qm-failing-disk was not built (no libfuse3)";
    return nullptr;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "/dev/fuse cannot be opened";
    return nullptr;
  }
  if (FindTool("fusermount3").empty()) {
    *why = "fusermount3 is not installed";
    return nullptr;
  }
  std::unique_ptr<FailingMount> m(new FailingMount);
  m->mountPoint_ = folder + "/mnt";
  m->disk_ = m->mountPoint_ + "/disk.img";
  ::mkdir(m->mountPoint_.c_str(), 0755);
  m->ranges_ = folder + "/failing-ranges";
  m->log_ = folder + "/failing-reads.log";
  ::unlink(m->log_.c_str());
  if (!m->SetRanges(ranges)) {
    *why = "the ranges cannot be written to " + m->ranges_;
    return nullptr;
  }
  std::vector<std::string> args = {program, image, m->mountPoint_, "--ranges", m->ranges_, "--log", m->log_};
  const std::string log = folder + "/failing-disk.log";
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    // The descriptor itself closes at exec, but the copies made by dup2 do not carry that flag, so
    // the program's output still reaches the log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // From here the destructor has a child to end, so the timeout below also unmounts and reaps it
  // when m is dropped.
  m->pid_ = pid;
  // Bound: 10 s in steps of 10 ms, or until the program ends.
  for (int i = 0; i < 1000; ++i) {
    struct stat st {};
    // The mount point exists before the mount does, so only the served file shows that the program
    // answers.
    if (::stat(m->disk_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return m;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped the child; the destructor must not wait for or signal a pid the
      // system may reuse.
      m->pid_ = -1;
      *why = "the mount was refused (see " + log + ")";
      return nullptr;
    }
    ::usleep(10000);
  }
  *why = "the failing disk did not come up within 10 s";
  return nullptr;
}

bool FailingMount::SetRanges(const std::vector<ByteRange>& ranges) {
  // A new file put in place whole, so that the program never reads half of it.
  const std::string next = ranges_ + ".next";
  {
    std::ofstream out(next, std::ios::trunc);
    for (const ByteRange& r : ranges) {  // bound: the ranges given
      if (r.stallMs == 0) {
        out << "fail " << r.start << ' ' << r.length << '\n';
      } else {
        out << "stall " << r.start << ' ' << r.length << ' ' << r.stallMs << '\n';
      }
    }
    if (!out) return false;
  }
  // The inner block has closed the stream by now, and both names are in one folder, so the rename
  // swaps the file in one step.
  return std::rename(next.c_str(), ranges_.c_str()) == 0;
}

std::vector<ByteRange> FailingMount::TakeReads() {
  std::vector<ByteRange> reads;
  std::ifstream in(log_);
  in.seekg(static_cast<std::streamoff>(logRead_));
  std::string line;
  while (std::getline(in, line)) {  // bound: the log's lines
    // getline meets the end of the file only when the newline is missing; logRead_ stays put, and
    // the next call reads that line from its start.
    if (in.eof()) break;  // a line still being written
    std::istringstream fields(line);
    ByteRange r;
    if (fields >> r.start >> r.length) reads.push_back(r);
    // The 1 is the newline: "0 512" advances the position by 6. A line that does not parse is
    // passed over but still counted.
    logRead_ += line.size() + 1;
  }
  return reads;
}

FailingMount::~FailingMount() {
  if (pid_ <= 0) return;
  ChildOptions bounded;
  bounded.seconds = 30;
  RunProgram({"fusermount3", "-u", mountPoint_}, bounded);
  // Bound: 5 s for the program to end after the unmount, then it is killed.
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  RunProgram({"fusermount3", "-u", "-z", mountPoint_}, bounded);
}

}  // namespace testsupport
