// The failing disk (qm-failing-disk, a FUSE file system) mounted for a test:
// an image file served as MOUNT/disk.img, read-only, with byte ranges that
// fail with EIO and ranges that answer after a pause. Null with the reason
// where the program was not built, /dev/fuse is missing or the mount is
// refused; the test then skips.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  unsigned stallMs = 0;  // 0: the range fails; else its reads wait this long and succeed
};

class FailingMount {
 public:
  // program: the path of qm-failing-disk ("" when it was not built); image
  // is served on folder/mnt (made when missing).
  static std::unique_ptr<FailingMount> Start(const std::string& program, const std::string& image,
                                             const std::string& folder, const std::vector<ByteRange>& ranges,
                                             std::string* why);
  ~FailingMount();  // unmounts and waits for the program
  FailingMount(const FailingMount&) = delete;
  FailingMount& operator=(const FailingMount&) = delete;

  // The served image: folder/mnt/disk.img.
  const std::string& Disk() const { return disk_; }

  // Replaces the ranges given to Start, from the next read on: a test's rows
  // each fail other bytes of one mount. False when they cannot be written.
  bool SetRanges(const std::vector<ByteRange>& ranges);
  // Every read the disk served since the last call (or the start), in order.
  std::vector<ByteRange> TakeReads();

 private:
  FailingMount() = default;
  std::string mountPoint_;
  std::string disk_;
  std::string ranges_;  // the ranges file the program reads again when replaced
  std::string log_;     // where it logs every read
  std::size_t logRead_ = 0;  // bytes of the log taken already
  pid_t pid_ = -1;
};

}  // namespace testsupport
