#include "platform/BoundedSource.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ReadBound.h"

namespace platform {
namespace {

// Each piece of a read or a move has a bound of its own: a slow disk that
// answers piece by piece is alive, however long the whole takes. And a stuck
// piece keeps only its own bytes from being read again beside it (a good
// prefix before a stalled sector is found by reading less).
constexpr std::size_t kPiece = std::size_t{256} << 10;
constexpr std::size_t kMovePiece = std::size_t{4} << 20;
// A move's pieces grow while the disk answers fast, so that a sound disk is
// moved in few calls, each expected within a quarter of the bound.
constexpr std::size_t kMaxMovePiece = std::size_t{64} << 20;
// Workers of one source still stuck in a read; past this a read fails at
// once instead of leaving one more thread behind.
constexpr std::size_t kMaxStuck = 32;

// Counted in every child a fork makes, so that a source sees that its
// workers are not there.
std::atomic<unsigned> g_forks{0};
std::atomic<std::size_t> g_stuck{0};
const int kForkHook = ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });

struct Job {
  // kRead into the worker's buffer; kMove with copy_file_range into a file
  // at an explicit place; kSplice into the worker's own pipe, which the
  // caller empties into its output while it still holds the worker.
  enum class Kind { kRead, kMove, kSplice };
  Kind kind = Kind::kRead;
  std::uint64_t offset = 0;
  std::size_t n = 0;
  int out = -1;                 // kMove: the worker's own dup of the output, closed by the worker
  std::uint64_t outOffset = 0;  // kMove: where in it the bytes go
};

// statfs's f_type of a FUSE file system.
constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;

// The result of a move the kernel refuses for the pair of descriptors.
constexpr std::int64_t kRefused = -2;

struct Worker {
  enum class State { kIdle, kAsked, kDone, kQuit };
  std::mutex m;
  std::condition_variable cv;
  State state = State::kIdle;
  bool abandoned = false;  // its caller gave up: the result goes nowhere
  Job job;
  std::vector<std::uint8_t> buffer;  // the worker's own: a late read lands here, never in a caller's
  int pipe[2] = {-1, -1};            // the worker's own, for kSplice; a late move lands here
  std::size_t pipeBytes = 0;         // what the pipe holds at most
  std::int64_t result = 0;
  std::uint32_t code = 0;
  ~Worker() {
    if (pipe[0] >= 0) ::close(pipe[0]);
    if (pipe[1] >= 0) ::close(pipe[1]);
  }
};

bool Refusal(int err) {
  // Not a regular file on either side, another file system, a kernel
  // without the call, an appending output.
  return err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS || err == EBADF || err == ETXTBSY ||
         err == EPERM;
}

// Bytes moved from in at offset into out at outOffset, inside the kernel;
// -1 with *code when nothing moved and the move failed.
std::int64_t Move(int in, const Job& job, std::uint32_t* code) {
  auto inAt = static_cast<off_t>(job.offset);
  auto outAt = static_cast<off_t>(job.outOffset);
  std::size_t done = 0;
  while (done < job.n) {  // bound: every pass moves at least one byte, or ends the move
    const ssize_t moved = ::copy_file_range(in, &inAt, job.out, &outAt, job.n - done, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && done == 0) {
      if (Refusal(errno)) return kRefused;
      *code = CodeFromErrno(errno);
      return -1;
    }
    if (moved <= 0) break;
    done += static_cast<std::size_t>(moved);
  }
  return static_cast<std::int64_t>(done);
}

// Bytes of in at offset put into the worker's pipe (made on its first use),
// at most what the pipe holds; -1 with *code, or kRefused.
std::int64_t SpliceIn(int in, Worker* w, const Job& job, std::uint32_t* code) {
  if (w->pipe[0] < 0) {
    if (::pipe2(w->pipe, O_CLOEXEC) != 0) {
      *code = CodeFromErrno(errno);
      return -1;
    }
    // As large as the system lets this process make it, up to a move's piece.
    if (::fcntl(w->pipe[1], F_SETPIPE_SZ, static_cast<int>(kMovePiece)) < 0) (void)::fcntl(w->pipe[1], F_SETPIPE_SZ, 1 << 20);
    const int size = ::fcntl(w->pipe[1], F_GETPIPE_SZ);
    w->pipeBytes = size > 0 ? static_cast<std::size_t>(size) : 65536;
  }
  auto inAt = static_cast<loff_t>(job.offset);
  const std::size_t want = std::min(job.n, w->pipeBytes);
  std::size_t done = 0;
  while (done < want) {  // bound: every pass moves at least one byte, or ends the move
    // The pipe holds pages, not bytes: a piece that starts inside a page
    // fills it before the count does, and a full pipe ends this move.
    const ssize_t moved = ::splice(in, &inAt, w->pipe[1], nullptr, want - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0 && errno == EAGAIN && done > 0) break;
    if (moved < 0 && done == 0) {
      if (Refusal(errno)) return kRefused;
      *code = CodeFromErrno(errno);
      return -1;
    }
    if (moved <= 0) break;
    done += static_cast<std::size_t>(moved);
  }
  return static_cast<std::int64_t>(done);
}

// Empties held bytes of the worker's pipe into out (at its position): the
// count that reached out. What out does not take is read out of the pipe and
// dropped, so that the pipe is empty for the next move.
std::int64_t SpliceOut(Worker* w, int out, std::size_t held) {
  std::size_t done = 0;
  bool spliceRefused = false;
  while (done < held) {  // bound: every pass puts at least one byte, or ends
    if (!spliceRefused) {
      const ssize_t put = ::splice(w->pipe[0], nullptr, out, nullptr, held - done, SPLICE_F_MOVE);
      if (put < 0 && errno == EINTR) continue;
      if (put > 0) {
        done += static_cast<std::size_t>(put);
        continue;
      }
      if (put < 0 && Refusal(errno)) {
        spliceRefused = true;  // an output splice cannot write into: through the program
        continue;
      }
      break;
    }
    char piece[65536];
    const ssize_t got = ::read(w->pipe[0], piece, std::min(sizeof piece, held - done));
    if (got <= 0) break;
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(got)) {  // bound: the piece's bytes
      const ssize_t put = ::write(out, piece + written, static_cast<std::size_t>(got) - written);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    done += written;
    if (written < static_cast<std::size_t>(got)) break;
  }
  // Bound: what the pipe still holds of this move.
  for (std::size_t left = held - done; left > 0;) {
    char drop[65536];
    const ssize_t got = ::read(w->pipe[0], drop, std::min(sizeof drop, left));
    if (got <= 0) break;
    left -= static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

}  // namespace

struct BoundedSource::Pool : std::enable_shared_from_this<BoundedSource::Pool> {
  Pool(std::shared_ptr<ByteSource> source, unsigned f)
      : inner(std::move(source)), concurrent(inner->ConcurrentReads()), forks(f) {}

  struct Stuck {
    const Worker* worker;
    std::uint64_t start;
    std::uint64_t end;
  };

  std::shared_ptr<ByteSource> inner;
  const bool concurrent;
  const unsigned forks;  // g_forks of the process that made it
  std::mutex m;
  std::condition_variable freed;  // a one-at-a-time source's read ended
  std::vector<std::shared_ptr<Worker>> idle;
  std::vector<Stuck> stuck;
  bool busy = false;  // one at a time: a read is inside the source

  // Runs job on a worker within ReadBound(); for a read, copies the bytes
  // into buf while the worker is still held.
  // A move's descriptor is the worker's once handed over, and closed here
  // when it never was.
  std::int64_t Run(const Job& job, void* buf, std::uint32_t* code);
  static std::int64_t Refused(const Job& job, std::uint32_t why, std::uint32_t* code);
  std::shared_ptr<Worker> Start();
  static void Serve(std::shared_ptr<Pool> pool, std::shared_ptr<Worker> w);
  void Ended(const Worker* w);
};

std::shared_ptr<Worker> BoundedSource::Pool::Start() {
  auto w = std::make_shared<Worker>();
  // The new thread takes the mask it is made with: every signal that can be
  // blocked, so that none is ever handled on a thread stuck in a read.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread(Serve, shared_from_this(), w).detach();
  } catch (const std::system_error&) {
    w.reset();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return w;
}

void BoundedSource::Pool::Serve(std::shared_ptr<Pool> pool, std::shared_ptr<Worker> w) {
  for (;;) {  // bound: one read per pass, until told to quit or abandoned
    std::unique_lock<std::mutex> lock(w->m);
    w->cv.wait(lock, [&] { return w->state == Worker::State::kAsked || w->state == Worker::State::kQuit; });
    if (w->state == Worker::State::kQuit) return;
    const Job job = w->job;
    lock.unlock();
    std::uint32_t code = 0;
    std::int64_t result = -1;
    if (job.kind == Job::Kind::kRead) {
      if (w->buffer.size() < job.n) w->buffer.resize(job.n);
      result = pool->inner->ReadAt(job.offset, w->buffer.data(), job.n, &code);
    } else if (job.kind == Job::Kind::kMove) {
      result = Move(pool->inner->KernelFd(), job, &code);
      ::close(job.out);
    } else {
      result = SpliceIn(pool->inner->KernelFd(), w.get(), job, &code);
    }
    lock.lock();
    if (!w->abandoned) {
      w->result = result;
      w->code = code;
      w->state = Worker::State::kDone;
      w->cv.notify_all();
      continue;
    }
    lock.unlock();
    pool->Ended(w.get());
    return;
  }
}

void BoundedSource::Pool::Ended(const Worker* w) {
  std::lock_guard<std::mutex> hold(m);
  stuck.erase(std::remove_if(stuck.begin(), stuck.end(), [w](const Stuck& s) { return s.worker == w; }),
              stuck.end());
  g_stuck.fetch_sub(1, std::memory_order_relaxed);
  if (!concurrent) {
    busy = false;
    freed.notify_all();
  }
}

std::int64_t BoundedSource::Pool::Refused(const Job& job, std::uint32_t why, std::uint32_t* code) {
  if (job.kind == Job::Kind::kMove) ::close(job.out);  // a kSplice's out is the caller's
  *code = why;
  return -1;
}

std::int64_t BoundedSource::Pool::Run(const Job& job, void* buf, std::uint32_t* code) {
  const auto deadline = std::chrono::steady_clock::now() + ReadBound();
  std::shared_ptr<Worker> w;
  {
    std::unique_lock<std::mutex> lock(m);
    const std::uint64_t end = job.offset + job.n;
    for (const Stuck& s : stuck) {  // bound: at most kMaxStuck entries
      if (job.offset < s.end && s.start < end) {
        return Refused(job, kErrorTimeout, code);  // the disk has not yet answered for these bytes
      }
    }
    if (!concurrent) {
      // One read at a time: a stuck one keeps the source until it answers.
      if (!freed.wait_until(lock, deadline, [&] { return !busy; })) return Refused(job, kErrorTimeout, code);
    }
    if (stuck.size() >= kMaxStuck) return Refused(job, kErrorTimeout, code);
    if (!idle.empty()) {
      w = std::move(idle.back());
      idle.pop_back();
    } else {
      w = Start();
      if (!w) return Refused(job, kErrorNotEnoughMemory, code);
    }
    if (!concurrent) busy = true;
  }
  std::unique_lock<std::mutex> lock(w->m);
  w->job = job;
  w->state = Worker::State::kAsked;
  w->cv.notify_all();
  if (w->cv.wait_until(lock, deadline, [&] { return w->state == Worker::State::kDone; })) {
    std::int64_t result = w->result;
    *code = w->code;
    if (result > 0 && job.kind == Job::Kind::kRead)
      std::memcpy(buf, w->buffer.data(), static_cast<std::size_t>(result));
    if (result > 0 && job.kind == Job::Kind::kSplice)
      result = SpliceOut(w.get(), job.out, static_cast<std::size_t>(result));
    w->state = Worker::State::kIdle;
    lock.unlock();
    std::lock_guard<std::mutex> hold(m);
    idle.push_back(std::move(w));
    if (!concurrent) {
      busy = false;
      freed.notify_all();
    }
    return result;
  }
  // Given up: the worker ends when its read answers, and until then its
  // bytes are not read again beside it (a one-at-a-time source stays busy).
  w->abandoned = true;
  {
    std::lock_guard<std::mutex> hold(m);
    stuck.push_back({w.get(), job.offset, job.offset + job.n});
    g_stuck.fetch_add(1, std::memory_order_relaxed);
  }
  *code = kErrorTimeout;
  return -1;
}

BoundedSource::BoundedSource(std::shared_ptr<ByteSource> inner)
    : inner_(std::move(inner)),
      owned_(std::make_shared<Pool>(inner_, g_forks.load(std::memory_order_acquire))),
      pool_(owned_.get()) {}

BoundedSource::~BoundedSource() {
  Pool* p = pool_.load(std::memory_order_acquire);
  if (p->forks != g_forks.load(std::memory_order_acquire)) return;  // the parent's workers: not here
  std::lock_guard<std::mutex> hold(p->m);
  for (const std::shared_ptr<Worker>& w : p->idle) {  // bound: the idle workers
    std::lock_guard<std::mutex> ask(w->m);
    w->state = Worker::State::kQuit;
    w->cv.notify_all();
  }
  p->idle.clear();
}

BoundedSource::Pool* BoundedSource::CurrentPool() {
  Pool* p = pool_.load(std::memory_order_acquire);
  const unsigned forks = g_forks.load(std::memory_order_acquire);
  if (p->forks == forks) return p;
  // A child: the parent's pool may have been locked by a thread the child
  // does not have. It is left untouched (and never freed); the child starts
  // its own.
  auto fresh = std::make_shared<Pool>(inner_, forks);
  Pool* expected = p;
  if (!pool_.compare_exchange_strong(expected, fresh.get())) return expected;
  (void)new std::shared_ptr<Pool>(std::move(owned_));
  owned_ = std::move(fresh);
  return owned_.get();
}

std::int64_t BoundedSource::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) {
  auto* out = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  // What the system holds already is read here, without a worker.
  const std::int64_t now = inner_->ReadNow(offset, buf, n);
  if (now > 0) done = static_cast<std::size_t>(now);
  if (done == n || (now >= 0 && offset + done >= inner_->Size())) return static_cast<std::int64_t>(done);
  Pool* pool = CurrentPool();
  while (done < n) {  // bound: every pass reads a piece, or ends the read
    Job job;
    job.offset = offset + done;
    job.n = std::min(n - done, kPiece);
    const std::int64_t got = pool->Run(job, out + done, code);
    if (got < 0) return -1;
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < job.n) break;  // the end
  }
  return static_cast<std::int64_t>(done);
}

std::uint64_t BoundedSource::SendTo(int out, std::uint64_t offset, std::uint64_t n) {
  const int in = inner_->KernelFd();
  if (in < 0 || n == 0) return 0;
  // Into a regular file at an explicit place where the kernel copies between
  // the two; else through the worker's pipe.
  struct stat st {};
  const int flags = ::fcntl(out, F_GETFL);
  if (::fstat(out, &st) != 0 || flags < 0) return 0;
  off_t at = -1;
  bool copy = false;
  if (S_ISREG(st.st_mode) && (flags & O_APPEND) == 0) {
    at = ::lseek(out, 0, SEEK_CUR);
    copy = at >= 0;
  }
  // A FUSE file is spliced through the page cache even when it is served
  // with direct I/O: a stalled read-ahead would outlive the program and hold
  // every later open of the file. Its bytes are read by the caller instead.
  struct statfs fsInfo {};
  const bool spliceable = ::fstatfs(in, &fsInfo) == 0 && fsInfo.f_type != kFuseMagic;
  if (!copy && !spliceable) return 0;
  Pool* pool = CurrentPool();
  std::uint64_t done = 0;
  std::size_t piece = kMovePiece;
  while (done < n) {  // bound: every pass moves a piece, or ends the move; the copy is given up once
    Job job;
    job.offset = offset + done;
    job.n = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, piece));
    const auto started = std::chrono::steady_clock::now();
    if (copy) {
      job.kind = Job::Kind::kMove;
      job.outOffset = static_cast<std::uint64_t>(at) + done;
      job.out = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
      if (job.out < 0) break;
    } else {
      job.kind = Job::Kind::kSplice;
      job.out = out;  // written by this thread only, out of the worker's pipe
    }
    std::uint32_t code = 0;
    const std::int64_t moved = pool->Run(job, nullptr, &code);
    if (copy && moved >= 0) ::lseek(out, at + static_cast<off_t>(done + static_cast<std::uint64_t>(moved)), SEEK_SET);
    if (moved == kRefused && copy) {
      copy = false;
      if (!spliceable) break;
      continue;
    }
    if (moved < 0 && code == kErrorTimeout) SetLastError(kErrorTimeout);
    if (moved <= 0) break;
    done += static_cast<std::uint64_t>(moved);
    if (job.kind == Job::Kind::kMove && static_cast<std::size_t>(moved) < job.n) break;
    // The next piece as large as this pace moves in a quarter of the bound.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double quarter = std::chrono::duration<double>(ReadBound()).count() / 4;
    const double fits = seconds > 0 ? static_cast<double>(moved) / seconds * quarter : double(kMaxMovePiece);
    piece = fits >= double(kMaxMovePiece) ? kMaxMovePiece : std::max(std::size_t{1} << 20, static_cast<std::size_t>(fits));
    // A pipe's move is short by the pipe's size; one short of that is the end.
  }
  return done;
}

std::shared_ptr<ByteSource> Bounded(std::shared_ptr<ByteSource> source) {
  if (!source || dynamic_cast<BoundedSource*>(source.get()) != nullptr) return source;
  return std::make_shared<BoundedSource>(std::move(source));
}

std::size_t StuckWorkers() { return g_stuck.load(std::memory_order_relaxed); }

bool RunWithinBound(std::function<void()> work) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  const auto deadline = std::chrono::steady_clock::now() + ReadBound();
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread([shared, work = std::move(work)] {
      work();
      std::lock_guard<std::mutex> hold(shared->m);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return false;
  std::unique_lock<std::mutex> lock(shared->m);
  return shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
}

}  // namespace platform
