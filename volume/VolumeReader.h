// One face for every readable volume: the raw FAT and exFAT readers, the
// system's drives (NTFS of images through libntfs-3g, the host's mounted
// file systems), and every reader to come. The panels, the copy, the viewer
// and the command line use a partition only through it; which reader a
// partition gets is chosen in one place (readers/Readers.h) from what its
// first sector holds and then from its type, and the partition's record owns
// it (PartInfo::Reader).
//
// Paths are in the panel path form: "\" for the root, "\DOCS\SUB\" below it
// (a final "\" may be missing); names as the listings give them (FileItem::
// Name).
//
// Threads: a reader serialises every use of its device handle itself, so
// that a copy on its own thread and the window's listings and free count may
// use one reader at once; no caller takes a lock. The lock is recursive: a
// failed read shows a box, and the window runs its events while the box is
// open.
//
// A new reader: one folder with a class derived from VolumeReader, and one
// line in the table of readers/Readers.cpp that tells which partitions it
// takes. A reader that runs its library in a child process (as the NTFS
// lister of child/ChildLister.h does) is the same: the class talks to
// its child.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "volume/FileContent.h"
#include "volume/FileItem.h"

struct ListOptions {
  // Deleted entries too, listed after the live ones, each with its Recovery
  // state; readers that keep no deleted entries list the live ones alone.
  bool deleted = false;
};

struct ListResult {
  FileList items;     // in the directory's order; null for an empty one
  std::string error;  // empty when the directory was read; else why not
  // What of the directory could not be read while items holds what could
  // (a bad sector in one of its clusters, a chain that loops or breaks):
  // the listing is shown and this is told beside it. Empty when sound.
  std::string damage;
  bool Ok() const { return error.empty(); }
};

// What a reader is, for what the program shows and decides about it.
struct VolumeTraits {
  // The file system as the program names it: "FAT12", "FAT16", "FAT32",
  // "exFAT", "NTFS", "ext4", ...; empty while the volume is not open and
  // for the system's drives, which tell none.
  std::string fileSystem;
  // FolderId tells folders apart (the copy's check for a folder that
  // contains itself); false where the reader has no such number.
  bool folderIds = false;
  // The ".." of a folder right under the root cannot be followed by the
  // lookup (FAT keeps first cluster 0 in it): the panel recognises that step
  // by its path and lists the root itself.
  bool parentOfTopByPath = false;
};

class VolumeReader {
 public:
  virtual ~VolumeReader() = default;
  VolumeReader(const VolumeReader&) = delete;
  VolumeReader& operator=(const VolumeReader&) = delete;

  // Opens the volume when it is not open yet (a failed open is tried again
  // at the next call). False with why it does not open in *why (may be
  // null): the check that failed ("not a FAT boot sector", "exFAT boot
  // region checksum does not match", ...) or the device's error.
  virtual bool Open(std::string* why) = 0;

  virtual VolumeTraits Traits() = 0;

  // The listing a panel shows for directory path, as the file system keeps
  // it (for FAT: the root without "." and "..", a subfolder with them; the
  // system's drives: what their enumeration gives). Opens the volume first.
  virtual ListResult List(std::string_view path, const ListOptions& options = {}) = 0;

  // The listing of folder, a folder line of List(directory), found by where
  // the entry leads rather than by its name, which a path cannot always give
  // (a folder whose long name is "." or "..": in a path those are steps). By
  // default List(directory + folder's Name + "\").
  virtual ListResult ListInside(std::string_view directory, const FileItem& folder) {
    std::string path(directory.empty() ? std::string_view("\\") : directory);
    path += folder.Name;
    path += '\\';
    return List(path);
  }

  // The item path names ("\DOCS\A.TXT", "\DOCS\SUB\", or "\" for the root
  // itself, which gives a folder item with no name), each component matched
  // by the file system's own rule: FAT folds ASCII letters (on the entry's
  // name as decoded, a short name in its 8.3 form); exFAT an exact match first, then one
  // through the volume's up-case table; the system's drives an exact match
  // first, then one without regard to case. *directory gets the folder that
  // holds the item, built from the listing names, so that List(*directory)
  // lists it and List(*directory + item Name + "\") lists a found folder.
  // False with the reason in *error. With options.deleted, the deleted
  // entries are matched too (a live one first), as List lists them.
  virtual bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
                    const ListOptions& options = {}) = 0;

  // The file of item (a file line of List(directory)), read-only. Null with
  // the reason in *error (may be null) when it cannot be read at all; a
  // damaged chain still opens (FileContent::ReadableEnd).
  virtual std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item,
                                            std::string* error) = 0;

  // A symbolic link of the listing (attribute 0x400 on a reader that keeps
  // links as such, ext2/3/4): its target as stored, never followed, and the
  // link's own modification time, so that a copy makes it a link again.
  // False for every other item and on readers without links (*error left
  // empty then); false with the reason in *error when the link cannot be read.
  struct Link {
    std::string target;
    bool timed = false;
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
  };
  virtual bool ReadLink(std::string_view /*directory*/, const FileItem& /*item*/, Link* /*link*/,
                        std::string* /*error*/) {
    return false;
  }

  // A folder's identity in the volume, for loop checks: the first cluster
  // (the root's own number for the root item and for a ".." that holds 0),
  // an inode number, an MFT reference. 0 when Traits().folderIds is false.
  virtual std::uint64_t FolderId(const FileItem& folder) = 0;

  // The free space, counted in steps where a count is long (FAT over its
  // whole FAT, exFAT over its bitmap): FreeKnown() is true once the figure
  // is there (and for a volume that is not open: 0 then), CountFreeStep()
  // makes one step of about a block and is true when the count is done,
  // FreeMb() is the figure in MB, truncated (0 before it is known).
  virtual bool FreeKnown() = 0;
  virtual bool CountFreeStep() = 0;
  virtual std::uint32_t FreeMb() = 0;

  // The file system's own size in MB, truncated, as its own structures give
  // it (FAT: total sectors x bytes per sector; exFAT: VolumeLength; ext:
  // blocks count x block size; the system's drives: the free-space query's
  // total), which may be far less than its partition holds: the base of the
  // used share that goes with FreeMb(). 0 while it is not known (ext: until
  // the free count, which learns both) and for a volume that is not open.
  virtual std::uint64_t TotalMb() { return 0; }

  // The volume's label where its file system keeps one in what is already
  // in memory (a FAT root's label entry), for telling drives apart; empty
  // otherwise and while the volume is not open. Reads nothing from the disk.
  virtual std::string Label() { return {}; }

  // The lock every call above takes. Not for normal callers: tests hold it
  // to keep a reader still while another thread waits on it.
  std::recursive_mutex& Mutex() { return mutex_; }

 protected:
  VolumeReader() = default;
  std::recursive_mutex mutex_;
};
