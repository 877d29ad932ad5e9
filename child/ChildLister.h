// A volume lister that runs in a child process of its own. A file-system
// library handed a hostile volume may crash, hang, take memory without bound
// or lose memory on a failed mount; in the child it takes only the child with
// it. The child is forked at the first call and keeps the inner lister (and
// its mounted volume) between calls; each call is a request over a socket,
// answered within a time bound, and the child's address space is bounded.
//
// A child that dies or overruns a bound is killed and that call fails: with
// kErrorTimeout when the answer did not come within the bound (a read that
// stalled on a failing disk), kErrorIoDevice when the child died (a crash,
// the memory bound). The next call starts a new child, which mounts the
// volume again through a fresh copy of the inner lister (each child is
// first asked for FileSystemName, which mounts it), so that one stalled
// sector costs one call, not the volume. Files opened through the old child
// are opened again in the new one (by their folder and name, live or
// deleted) at their next read. A volume that kills its children at the
// mount is not restarted without end: a child that dies before it answers
// FileSystemName (a crash at the mount, which every new child would
// repeat), two children in a row that stall there, or more than
// kMaxChildCrashes children that die in all give the volume up, and every
// later call fails at once with that failure's code. Stalls after the
// mount are not counted: each costs the call that met it, and the bound.
//
// The child keeps nothing of the program's but its own work: right after the
// fork it closes every inherited descriptor except its socket and those the
// inner lister reads its volume through (VolumeLister::Descriptors); a lister
// that cannot tell keeps instead every descriptor open read-only on a regular
// file or a block device. The system bus, the display's socket, pipes and
// files open for writing never reach it. Its standard input and output are
// /dev/null opened for reading (a write to stdout fails), its standard error
// the program's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child/VolumeLister.h"

namespace child {

struct ChildBounds {
  // An answer of the child (a listing, the free space, one read of at most
  // 4 MiB); 0: the read bound (platform::ReadBound(), --read-timeout) as it
  // is at each call and a quarter more, 37.5 s by default, far more than a
  // directory of a million entries takes on a sound disk.
  unsigned seconds = 0;
  // What the child may map beyond what it inherits (not applied under the
  // address sanitizer, which reserves terabytes of address space).
  std::uint64_t memoryBytes = std::uint64_t{1} << 30;
};

class ChildLister final : public VolumeLister {
 public:
  // Children that die (not counting stalls) before the volume is given up.
  static constexpr unsigned kMaxChildCrashes = 8;

  explicit ChildLister(std::unique_ptr<VolumeLister> inner, ChildBounds bounds = {});
  ~ChildLister() override;
  ChildLister(const ChildLister&) = delete;
  ChildLister& operator=(const ChildLister&) = delete;

  // As the inner lister's, the whole listing gathered by the child; null
  // with kErrorTimeout when the child's answer overran the bound,
  // kErrorIoDevice when the child died (as every call below).
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override;
  bool DiskFreeSpace(platform::FreeSpace* out) override;
  // The inner lister's file, held open by the child and read through it in
  // pieces of at most 4 MiB; null with the inner lister's code, or the
  // child's failure.
  std::unique_ptr<platform::File> OpenFile(const std::string& directory, const std::string& name) override;
  // The inner lister's deleted entries and files, through the child alike.
  bool ListDeleted(const std::string& directory, std::vector<platform::DeletedFind>* out, bool* insideDeleted) override;
  std::unique_ptr<platform::File> OpenDeleted(const std::string& directory, const std::string& name) override;

  // As the inner lister's, asked once and kept; empty when the child died or
  // overran a bound.
  std::string FileSystemName() override;
  std::string Notice() override;
  // The inner lister's Detail of the last FindFirst, OpenFile or OpenDeleted
  // answered; empty after a call the child did not answer.
  std::string Detail() override { return detail_; }
  // Children started so far (a new one after each that died or stalled).
  unsigned Children() const { return children_; }

  // For the files the current child opened, by its number: a read (-1 with
  // LastError) and the close.
  std::int64_t ReadFile(std::uint32_t number, std::uint64_t offset, void* buffer, std::size_t n);
  // Whether the bytes from offset (below size, the file's length as opened)
  // lie in a hole, up to *end; data to size when the child cannot tell or
  // answers what cannot be (never past size, always past offset).
  bool FileHole(std::uint32_t number, std::uint64_t offset, std::uint64_t size, std::uint64_t* end);
  void CloseFile(std::uint32_t number);

  // A file as a child opened it, and how to open it again in a later child.
  struct Opened {
    char kind = 0;  // live or deleted
    std::string directory;
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t number = 0;  // in the child of generation
    unsigned generation = 0;
  };
  // As ReadFile, FileHole and CloseFile, for a file of any child: one opened
  // by an earlier child is opened again first (failing as that open fails,
  // or with kErrorIoDevice when it is no longer the file it was).
  std::int64_t ReadOpened(Opened& file, std::uint64_t offset, void* buffer, std::size_t n);
  bool HoleOpened(Opened& file, std::uint64_t offset, std::uint64_t* end);
  void CloseOpened(const Opened& file);

 private:
  bool Ask(const std::string& request, std::string* answer);
  bool Exchange(const std::string& request, std::string* answer);
  bool OpenAnswer(char kind, const std::string& directory, const std::string& name, Opened* out, bool* timed,
                  std::int64_t* seconds, std::uint32_t* nanoseconds);
  std::unique_ptr<platform::File> OpenRemote(char kind, const std::string& directory, const std::string& name);
  bool Current(Opened& file);
  bool Start();
  void Stop();
  void Reap(std::chrono::milliseconds wait);
  bool Info();
  std::chrono::milliseconds Bound() const;

  std::unique_ptr<VolumeLister> inner_;
  ChildBounds bounds_;
  pid_t pid_ = -1;
  int socket_ = -1;
  unsigned children_ = 0;        // children started; the current one's generation
  bool answered_ = false;        // the current child answered a call
  unsigned silentStalls_ = 0;    // children in a row that stalled before their first answer
  unsigned crashes_ = 0;         // children that died
  std::uint32_t failure_ = 0;    // the volume was given up with this code; 0 while not
  std::vector<pid_t> unreaped_;  // killed children still inside a read the kernel has not ended
  bool info_ = false;    // name_ and notice_ were answered
  std::string name_;
  std::string notice_;
  std::string detail_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once the lister is gone
};

}  // namespace child
