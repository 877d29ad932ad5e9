// The directory enumeration and free-space query of one volume, as a mounted
// drive would answer them, over the volume's bytes: the face of the NTFS
// lister (libntfs-3g) and the ext lister, so that they can run in a child
// process of their own (ChildLister.h) behind their readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace child {

// Lists one mounted-like volume: what FindFirstFile and GetDiskFreeSpaceEx give for it.
class VolumeLister {
 public:
  virtual ~VolumeLister() = default;
  // pattern is the whole pattern as asked, "X:\" + path + "*" (path may be empty or start with "\").
  virtual std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) = 0;
  virtual bool DiskFreeSpace(platform::FreeSpace* out) = 0;
  // Platform::OpenFile for this volume; by default no file opens
  // (kErrorFileNotFound).
  virtual std::unique_ptr<platform::File> OpenFile(const std::string& /*directory*/, const std::string& /*name*/) {
    platform::SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  // The file system's name as the drive table shows it ("ext4  "), for a
  // volume whose name its partition type does not tell; empty by default and
  // when the volume does not open.
  virtual std::string FileSystemName() { return std::string(); }
  // What the user should know of the volume once it is open (a volume read
  // without replaying its journal, for one), one line; empty when nothing.
  virtual std::string Notice() { return std::string(); }
  // The deleted entries of directory (a panel path: "\", "\DOCS\OLD\"; its
  // components may name deleted folders). *insideDeleted tells whether the
  // directory itself is a deleted one (it then has no live listing). False
  // with LastError when the directory is not found; by default no volume
  // keeps deleted entries (an empty list).
  virtual bool ListDeleted(const std::string& /*directory*/, std::vector<platform::DeletedFind>* out, bool* insideDeleted) {
    out->clear();
    *insideDeleted = false;
    return true;
  }
  // The recovered bytes of the deleted file name in directory, as
  // ListDeleted lists them. By default none (kErrorFileNotFound).
  virtual std::unique_ptr<platform::File> OpenDeleted(const std::string& /*directory*/, const std::string& /*name*/) {
    platform::SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  // What the last FindFirst, OpenFile or OpenDeleted met that its code does
  // not tell, as words for a message: beside a listing, what of the
  // directory could not be read while the entries given could ("the index
  // block at byte 8192 cannot be read: Input/output error"); beside a failed
  // open, what failed ("MFT record 70 cannot be read: ..."). Empty when
  // nothing, as by default.
  virtual std::string Detail() { return std::string(); }
  // Every descriptor the lister reads its volume through (its bytes'
  // ByteSource::Descriptors(); none for bytes in memory), for a child process
  // to keep (ChildLister.h); nullopt when it cannot tell, as by default, or
  // where a library opened files of its own.
  virtual std::optional<std::vector<int>> Descriptors() const { return std::nullopt; }
};

// An enumeration over entries gathered beforehand: entry 0 goes out with
// FindFirst, Next gives the rest and then fails with endCode (kErrorNoMoreFiles
// at a normal end).
class EntryListEnum final : public platform::DirEnum {
 public:
  EntryListEnum(std::vector<platform::FindData> entries, std::uint32_t endCode)
      : entries_(std::move(entries)), endCode_(endCode) {}
  bool Next(platform::FindData* out) override {
    if (next_ >= entries_.size()) {
      platform::SetLastError(endCode_);
      return false;
    }
    *out = std::move(entries_[next_++]);
    return true;
  }

 private:
  std::vector<platform::FindData> entries_;
  std::uint32_t endCode_;
  std::size_t next_ = 1;
};

}  // namespace child
