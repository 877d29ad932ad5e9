// Reads of a byte source held to the read bound (ReadBound.h).
//
// A read of a failing disk can stall for minutes, and neither it nor a read
// through FUSE can be interrupted by anything short of SIGKILL. So the read
// is done by a worker thread while the caller waits at most ReadBound(): in
// time, the worker's bytes are copied into the caller's buffer while the
// caller still waits; past it, the caller fails with kErrorTimeout and the
// worker is abandoned. An abandoned worker reads into its own buffer, never
// the caller's, and ends when its read answers; the next read is served by
// another worker. Workers are kept between reads and handed a read through a
// condition variable, so a sound disk pays a thread switch per read, and
// bytes the system already holds in its cache are read at once on the
// caller's thread (ByteSource::ReadNow) without one.
//
// Workers block every signal that can be blocked: SIGINT, SIGTERM and SIGHUP
// run their handler (or end the program) on a thread that is waiting, never
// on one stuck in a read, and the program's exit ends the stuck ones.
//
// A source that cannot take two reads at once (a library's handle: libewf,
// libvmdk, libvhdi, our qcow2 and VHD readers; ByteSource::ConcurrentReads
// false) takes one read at a time: while a stuck read is still inside it,
// a later read waits for it within its own bound and then fails with
// kErrorTimeout, never entering the source beside it. A source that can
// (pread on a descriptor) serves other reads beside a stuck one; a read that
// overlaps the bytes of a stuck read fails at once with kErrorTimeout, for
// the disk has not yet answered for them.
//
// After a fork the workers are the parent's: the child's first read starts
// workers of its own and never touches the parent's.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/SectorDevice.h"

namespace platform {

class BoundedSource final : public ByteSource {
 public:
  explicit BoundedSource(std::shared_ptr<ByteSource> inner);
  ~BoundedSource() override;
  BoundedSource(const BoundedSource&) = delete;
  BoundedSource& operator=(const BoundedSource&) = delete;

  // As the inner source's, or -1 with *code kErrorTimeout when it did not
  // answer within ReadBound().
  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override;
  std::uint64_t Size() const override { return inner_->Size(); }
  void WillNeed(std::uint64_t offset, std::uint64_t n) override { inner_->WillNeed(offset, n); }
  // Bounded as a read is, piece by piece, and never written into out after
  // the caller gave up. Into a regular file (not appending) the worker moves
  // the bytes with copy_file_range at explicit offsets, from out's position,
  // on a dup of out of its own, and the caller then advances out's position:
  // a move that completes late writes only the right bytes at their own
  // place of the file they were meant for. Into anything else (a pipe, an
  // appending file, a pair copy_file_range refuses) the worker splices the
  // bytes into a pipe of its own and the caller, still waiting, splices them
  // on into out: a late move lands in the worker's pipe and goes nowhere.
  // Short on a timeout, with LastError kErrorTimeout.
  std::uint64_t SendTo(int out, std::uint64_t offset, std::uint64_t n) override;
  std::vector<int> Descriptors() const override { return inner_->Descriptors(); }
  bool DescriptorsComplete() const override { return inner_->DescriptorsComplete(); }
  bool ConcurrentReads() const override { return inner_->ConcurrentReads(); }

  const std::shared_ptr<ByteSource>& Inner() const { return inner_; }

  struct Pool;

 private:
  Pool* CurrentPool();

  std::shared_ptr<ByteSource> inner_;
  std::shared_ptr<Pool> owned_;
  std::atomic<Pool*> pool_;  // owned_, read without a lock
};

// source held to the read bound; a source that already is is returned as it is.
std::shared_ptr<ByteSource> Bounded(std::shared_ptr<ByteSource> source);

// Workers of every bounded source still stuck in a read (for tests).
std::size_t StuckWorkers();

// Runs work on a thread of its own (signals blocked, as a worker's) and waits
// for it at most ReadBound(): true when it ended in time. Past the bound the
// caller goes on and the thread is left to end by itself, so work must own
// (or share) all it touches, never the caller's stack: for a library that
// reads a device itself (libblkid's probe).
bool RunWithinBound(std::function<void()> work);

}  // namespace platform
