// An ext volume in the shape of a drive's enumeration (platform/
// VolumeLister.h): directory listings, free space and files, read through
// the ext reader of this folder, so that it can run in a child process
// (child/ChildLister.h) behind the ext reader (ExtVolumeReader.h).
//
// A listing of "X:\" + path + "*":
// - the path is normalised as the other drives' (".." never climbs above
//   the root) and resolved name by name, each name as its bytes are listed;
// - entries come in the order of the directory's blocks (a hashed directory:
//   the order of its leaf blocks), "." and ".." first in a subdirectory and
//   absent at the root, as the other readers give them;
// - names are the stored bytes (the panels render what is no valid UTF-8);
// - attributes: 0x10 directory, 0x20 regular file, 0x400 symbolic link
//   (listed, never followed), 0x40 device, FIFO or socket (listed, never
//   opened), 0x80 an inode of no known kind (mode 0 among them); 0x1000
//   (kUnreadableAttribute) added to an entry whose inode does not read,
//   which keeps the kind its directory entry records; 0x01 added when no
//   write bit of the mode is set;
// - the size is a file's length (64 bits) or a link's target length;
// - Mode: the inode's permission bits (mode & 07777, a link's too); Timed,
//   Seconds and Nanoseconds: its modification time, seconds widened by the
//   extra field's epoch bits (past 2038), nanoseconds where the inode is
//   large enough to hold them; all 0 for an entry whose inode does not read.
// A file opened is a regular file's bytes, or a link's target text; a
// directory, a device, a FIFO or a socket does not open (kErrorAccessDenied).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "child/ChildLister.h"
#include "child/VolumeLister.h"

namespace ext {

class Volume;
struct BlockBitmap;
struct Error;

// The attribute bit of devices, FIFOs and sockets.
inline constexpr std::uint32_t kDeviceAttribute = 0x40;
// The attribute bit of an entry whose inode cannot be read.
inline constexpr std::uint32_t kUnreadableAttribute = 0x1000;

class ExtLister final : public child::VolumeLister {
 public:
  // The file system on device (sectorBytes a sector, length bytes long).
  // Nothing is read until the first call, which opens the volume; a volume
  // that does not open is not tried again (every later call fails at once
  // with the first failure's code).
  ExtLister(std::unique_ptr<platform::Device> device, std::uint32_t sectorBytes, std::uint64_t length);
  ~ExtLister() override;
  ExtLister(const ExtLister&) = delete;
  ExtLister& operator=(const ExtLister&) = delete;

  // Null with LastError: the open's failure (a code of the library's errors,
  // whose text is the library's), kErrorPathNotFound for a path that names no
  // directory, or the library's code of a directory that cannot be read (a
  // device's error where its inode lies in a sector that does not read).
  // Else the entries; a root with none (no "." or ".." there) is null with
  // kErrorFileNotFound, as an empty drive's root is.
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override;
  // From the block bitmaps: free blocks × block size in total, less the
  // reserved blocks for the caller; total = blocks × block size.
  bool DiskFreeSpace(platform::FreeSpace* out) override;
  // The file or link name in directory; its write time is the inode's
  // modification time.
  std::unique_ptr<platform::File> OpenFile(const std::string& directory, const std::string& name) override;
  // The deleted entries of directory ("X:\" or "X:\DOCS\OLD\", whose names
  // may name deleted folders as the listing names them), as Deleted.h judges
  // them: Name the entry's own name, Record its inode number, Note its
  // state in words. False with kErrorPathNotFound when the directory is not
  // found, or the library's code (the words in Detail) when it cannot be
  // read.
  bool ListDeleted(const std::string& directory, std::vector<platform::DeletedFind>* out,
                   bool* insideDeleted) override;
  // The bytes of the deleted file that the listing names name in directory:
  // the listing's name, which is the entry's own, or its "~2" variant where
  // an earlier entry has its name (volume/DeletedListing.h's rule, applied
  // here as the reader applies it). A deleted file whose bytes cannot be
  // found does not open: kErrorFileNotFound, its note as the Detail.
  std::unique_ptr<platform::File> OpenDeleted(const std::string& directory, const std::string& name) override;
  // "ext4  ", "ext3  " or "ext2  "; empty when the volume does not open.
  std::string FileSystemName() override;
  // The descriptors of the bytes behind the device, where it tells them.
  std::optional<std::vector<int>> Descriptors() const override;
  // Once the volume is open: a line when it needs journal recovery.
  std::string Notice() override;
  // After a listing given (an empty root among them): what of the directory
  // could not be read (Listing::damage), empty when all of it read. After a
  // FindFirst or OpenFile that failed: the reader's words for the failure
  // where they say more than its code's text does (the volume bytes an inode
  // lies in, a link that ends early), else empty.
  std::string Detail() override { return detail_; }

 private:
  bool Mount();
  struct Gone;
  // The folder of components, through deleted folders too, and its deleted
  // entries with the names the listing gives them. False with LastError set.
  bool GatherDeleted(const std::vector<std::string>& components, bool* inside, std::vector<Gone>* out);
  // The failure as the last error, and its words as the detail where they tell more.
  void SetFailure(const Error& error);
  std::unique_ptr<platform::Device> device_;
  std::uint32_t sectorBytes_;
  std::uint64_t length_;
  std::shared_ptr<Volume> volume_;  // shared with the files open on it
  std::uint32_t openFailure_ = 0;
  std::unique_ptr<BlockBitmap> bitmap_;  // read at the first need
  std::string detail_;
};

// The lister of the file system on device (sectorBytes a sector, length
// bytes long), run in a child process of its own (child/ChildLister.h)
// under the default bounds; the library's error texts are installed for the
// calling process.
std::unique_ptr<child::ChildLister> MakeExtChild(std::unique_ptr<platform::Device> device,
                                                    std::uint32_t sectorBytes, std::uint64_t length);

// The code of a libext2fs error, and its text through platform::ErrorText
// once InstallErrorTexts has run in the process.
std::uint32_t CodeOfLibraryError(long error);
void InstallErrorTexts();

}  // namespace ext
