// A volume lister that runs in a child process of its own. A file-system
// library handed a hostile volume may crash, hang, take memory without bound
// or lose memory on a failed mount; in the child it takes only the child with
// it. The child is forked at the first call and keeps the inner lister (and
// its mounted volume) between calls; each call is a request over a socket,
// answered within a time bound, and the child's address space is bounded.
// A child that dies or overruns a bound is killed, and its volume is not
// asked again: every later call fails at once with kErrorIoDevice.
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

#include <cstdint>
#include <memory>
#include <string>

#include "child/VolumeLister.h"

namespace child {

struct ChildBounds {
  // An answer of the child, a whole listing or the free space: far more
  // than a directory of a million entries takes on a local disk.
  unsigned seconds = 30;
  // What the child may map beyond what it inherits (not applied under the
  // address sanitizer, which reserves terabytes of address space).
  std::uint64_t memoryBytes = std::uint64_t{1} << 30;
};

class ChildLister final : public VolumeLister {
 public:
  explicit ChildLister(std::unique_ptr<VolumeLister> inner, ChildBounds bounds = {});
  ~ChildLister() override;
  ChildLister(const ChildLister&) = delete;
  ChildLister& operator=(const ChildLister&) = delete;

  // As the inner lister's, the whole listing gathered by the child; null
  // with kErrorIoDevice when the child died or overran a bound.
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override;
  bool DiskFreeSpace(platform::FreeSpace* out) override;
  // The inner lister's file, held open by the child and read through it in
  // pieces of at most 4 MiB; null with the inner lister's code, or
  // kErrorIoDevice when the child died or overran a bound.
  std::unique_ptr<platform::File> OpenFile(const std::string& directory, const std::string& name) override;
  // The inner lister's deleted entries and files, through the child alike.
  bool ListDeleted(const std::string& directory, std::vector<platform::DeletedFind>* out, bool* insideDeleted) override;
  std::unique_ptr<platform::File> OpenDeleted(const std::string& directory, const std::string& name) override;

  // As the inner lister's, asked once and kept; empty when the child died or
  // overran a bound.
  std::string FileSystemName() override;
  std::string Notice() override;

  // For the files it opened: a read (-1 with LastError) and the close.
  std::int64_t ReadFile(std::uint32_t number, std::uint64_t offset, void* buffer, std::size_t n);
  // Whether the bytes from offset (below size, the file's length as opened)
  // lie in a hole, up to *end; data to size when the child cannot tell or
  // answers what cannot be (never past size, always past offset).
  bool FileHole(std::uint32_t number, std::uint64_t offset, std::uint64_t size, std::uint64_t* end);
  void CloseFile(std::uint32_t number);

 private:
  bool Ask(const std::string& request, std::string* answer);
  std::unique_ptr<platform::File> OpenRemote(char kind, const std::string& directory, const std::string& name);
  bool Start();
  void Stop();
  bool Info();

  std::unique_ptr<VolumeLister> inner_;
  ChildBounds bounds_;
  pid_t pid_ = -1;
  int socket_ = -1;
  bool failed_ = false;  // the child died or overran a bound
  bool info_ = false;    // name_ and notice_ were answered
  std::string name_;
  std::string notice_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once the lister is gone
};

}  // namespace child
