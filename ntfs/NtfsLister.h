// Directory listings of an NTFS volume, a range of bytes of a disk, read
// through libntfs-3g, shaped as the directory enumeration of Windows reports
// them (FindFirstFile / FindNextFile / GetDiskFreeSpaceEx): the shape that
// the child process of child/ChildLister.h carries. The NTFS reader
// (NtfsVolumeReader.h) runs it there and keeps that shape to itself.
//
// The volume is mounted read-only (NTFS_MNT_RDONLY) over a device table of our
// own that reads the image at the partition's offset and refuses every write
// with EROFS; the image itself is only ever open for reading.
//
// A listing of "X:\" + path + "*":
// - the path is normalised as Windows does (".." never climbs above the
//   volume's root) and resolved name by name, exactly as the names are listed;
// - the entries come in the order of the NTFS file name index (the collation
//   Windows returns them in): names compared through the volume's upcase table,
//   ties broken by the exact name;
// - the system files of the volume (MFT records 0 to 15: $MFT, $Bitmap,
//   $Extend, ...) are never listed, just as Windows hides them; everything else,
//   hidden and system files included, is;
// - the short DOS aliases (8.3 names of the DOS namespace) are not listed, only
//   the long names; a name is converted from UTF-16 to UTF-8 (a lone surrogate
//   becomes '?');
// - "." and ".." come first in a subdirectory and are absent at the root;
// - attributes are the file's own Windows attribute bits (read-only, hidden,
//   system, archive, sparse, reparse point, compressed, encrypted, ...), with
//   0x10 for a directory, and 0x80 (normal) for a file that has none;
// - the size is the length of the file's unnamed data stream, split into the
//   low and the high 32 bits; directories report 0.
// - the write time is the last data change of the standard information,
//   files and folders alike (none where the record keeps 0).
// At most kMaxEntries entries (or the limit given) are gathered per listing; a larger directory
// ends its enumeration with kErrorNotEnoughMemory after the entries gathered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "child/VolumeLister.h"

namespace ntfs {

// The folder at the root, listed with the deleted entries only, that holds
// the records whose folder is gone: its record freed and used again (its
// sequence number no longer the one the file name keeps), or no folder. The
// name is the one the NTFS tools of the field give that folder.
inline constexpr char kOrphanFolder[] = "$OrphanFiles";

class NtfsLister final : public child::VolumeLister {
 public:
  static constexpr std::size_t kMaxEntries = 1000000;

  // The volume is the length bytes of image from offset. Nothing is read
  // until the first listing or free-space query, which mount the volume. A
  // volume that does not mount is not tried again: every later call fails at
  // once with the first failure's code, reading nothing (a panel over a
  // damaged volume is listed again at every refresh).
  NtfsLister(std::shared_ptr<platform::ByteSource> image, std::uint64_t offset, std::uint64_t length,
             std::size_t maxEntries = kMaxEntries);
  ~NtfsLister() override;
  NtfsLister(const NtfsLister&) = delete;
  NtfsLister& operator=(const NtfsLister&) = delete;

  // Null on failure with LastError set: the volume does not mount (damaged or
  // not NTFS: the errno of the library as a code, kErrorIoDevice when it gives
  // none), kErrorPathNotFound for a path that names no directory, or
  // kErrorFileNotFound for an empty root.
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string& pattern, platform::FindData* first) override;
  // "NTFS  ", six characters as the drive table names file systems, once the
  // volume mounts (the first call mounts it); empty when it does not, the
  // mount's code then coming with every other call.
  // The descriptors of the image's bytes, where its source tells them all.
  std::optional<std::vector<int>> Descriptors() const override;
  std::string FileSystemName() override;
  // From the volume's cluster bitmap: free clusters × cluster size, for the
  // caller and in total alike (NTFS knows no reserve); total = clusters × size.
  // Free clusters are never more than the volume has (a damaged bitmap can
  // run past its last cluster).
  bool DiskFreeSpace(platform::FreeSpace* out) override;
  // The unnamed data stream of the file name in directory (looked up as the
  // listing looks names up): its length, and reads through the library, sparse
  // runs as zeros; the last write time of its standard information. Null with
  // LastError: kErrorFileNotFound (no such file), kErrorPathNotFound (no such
  // directory), kErrorAccessDenied (a directory), the library's errno.
  std::unique_ptr<platform::File> OpenFile(const std::string& directory, const std::string& name) override;

  // Deleted files ("X:\" or "X:\DOCS\OLD\", as OpenFile takes directories):
  // the records of the MFT that are no longer in use and whose file name
  // names the directory as parent, in record order (records 0 to 15, the
  // system files, are never listed). The whole MFT is read once per volume,
  // at the first call, into an index of the deleted records by folder with
  // their states; later calls cost their folder's entries. A component of
  // the directory not found among the live names is looked up among the
  // deleted folders: the first of its name in record order, or "name:80",
  // the one of that name in record 80 (as the reader names a deleted
  // folder it lists under a suffixed name; "$OrphanFiles:0" for the
  // orphans' folder beside a live one of its name). At the root, when there are any, kOrphanFolder comes
  // last: the deleted records whose folder is gone or was reused, and the
  // live ones whose folder is (in no folder's index then), listed inside it
  // as in a deleted folder; a live one is exact when its runs are whole
  // (its clusters are its own), Note "its record is in use, the folder it
  // names is gone".
  // Each record's unnamed data, its Percent the share of its clusters still
  // free in the volume's cluster bitmap (holes apart):
  // - exact: resident data; or runs that map all of it, every cluster free,
  //   and no other record (live or deleted) whose runs claim any of them;
  //   compressed data too, decompressed by the library when read;
  // - a guess: clusters all free but claimed by another record too (Note:
  //   "clusters 120 to 127 are claimed by the deleted record 75 (\old\b.txt)
  //   too", the record's path where its folders are known, ", and by 2 more
  //   records"), or runs that go on in an extension record ("its runs are
  //   not all kept in its record");
  // - overwritten: clusters in use again (Note: "87% of its clusters are
  //   free" when some still are), encrypted data ("its data is encrypted"),
  //   compressed data the library's reader cannot take ("its compressed data
  //   cannot be read as its record keeps it").
  // Notes are joined by "; ". Folders are exact, 0 percent.
  bool ListDeleted(const std::string& directory, std::vector<platform::DeletedFind>* out, bool* insideDeleted) override;
  // Reads the deleted file's data as the record keeps it: resident bytes, or
  // its runs, holes and bytes past the initialized size as zeros (and told
  // by HoleAt), compressed runs decompressed. The name may carry the
  // record's number after a "/" ("report.txt/75"), which picks one of several
  // deleted files of that name; without one, the first in record order.
  std::unique_ptr<platform::File> OpenDeleted(const std::string& directory, const std::string& name) override;

  // Beside a listing: the index that could not be read to its end (the
  // names before the failure are listed) and the first entry whose MFT
  // record does not open ("f10.bin: MFT record 74 cannot be read: ..."; it
  // is listed by its index entry, without size or time). Beside a failed
  // listing or open: the index or the record that could not be read.
  std::string Detail() override;

 private:
  struct Volume;
  bool Mount();
  template <typename Result, typename Call>
  Result Timed(Call call);
  std::unique_ptr<platform::DirEnum> List(const std::string& pattern, platform::FindData* first);
  std::unique_ptr<platform::File> OpenLive(const std::string& directory, const std::string& name);
  std::unique_ptr<platform::File> OpenGone(const std::string& directory, const std::string& name);
  std::shared_ptr<platform::ByteSource> image_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::size_t maxEntries_;
  std::shared_ptr<Volume> vol_;  // shared with the files open on it
  std::uint32_t mountFailure_ = 0;  // the code of the failed mount; 0 while none failed
  std::string detail_;
};

// An NtfsLister of an NTFS partition (type "ntfs") run in a child process of
// its own (ChildLister.h); none for other types. The NTFS reader makes its
// own; this serves the lister's tests.
std::unique_ptr<child::VolumeLister> MakeNtfsLister(std::shared_ptr<platform::ByteSource> image,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       const std::string& type);

}  // namespace ntfs
