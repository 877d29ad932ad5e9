// Copying files and folders of a partition into a folder of the host.
//
// What is copied: a file, or a folder with everything below it, or the
// entries of a folder (a drive's root), each named by its listing item. The
// copy reads through FileContent (read-only) and writes only below the
// destination folder, through destination::DestFolder:
// - a name is made safe (SafeName.h) and kept apart from the names already
//   made in its folder during this copy, also from those that differ only in
//   case where the folder's file system folds case (DestFolder::FoldsCase);
//   every change is reported;
// - the "." and ".." entries of a folder, its links to itself and to its
//   parent, are never copied; a folder whose name is "." or ".." but that
//   leads elsewhere (a long name so) is copied under its safe name;
// - folders are followed at most kMaxCopyDepth levels deep; a folder whose
//   identity (VolumeReader::FolderId: a first cluster, an inode) is already
//   on the way down (a folder that contains itself) is skipped with a
//   message, and so is one whose identity was met anywhere before in the
//   tree (cross-linked folders): each folder is read once, so the work is
//   bounded by the volume's folders;
// - the tree is read whole before anything is written: the first progress
//   holds the totals;
// - an existing file is replaced only with overwrite set or when the view
//   says so, and never one this copy wrote; an existing folder takes the
//   copy's entries;
// - a file is written whole under a temporary name, then put in place; a
//   failure or a cancel leaves nothing of it behind; the temporary files an
//   earlier, stopped copy left in a folder written to are removed and told;
// - a file's modification time is its entry's write time; a folder the copy
//   made gets its entry's time once its entries are in (FileItem::Timed, else
//   FAT's write date and time; an existing folder keeps its own);
// - where the listing keeps permission bits (FileItem::Mode, ext) a file and
//   a folder the copy made get them, without the set-id bits, a folder's
//   once its entries are in;
// - a folder listed in part (ListResult::damage) has the entries that were
//   read copied and the damage reported as a failure;
// - every message shows names by the listing's rules (ShownMessage).
//
// The copy runs on any thread: the partition's reader serialises its device
// itself, and while the copy runs the error boxes of the readers on its
// thread go to the view's Report instead of a box.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "volume/FileItem.h"

inline constexpr std::uint32_t kMaxCopyDepth = 64;

// One entry to copy: its listing item and the directory (panel path form)
// whose listing holds it.
struct CopySource {
  std::string directory;  // "\" or "\DOCS\"
  FileItem item;          // Next is not followed
};

struct CopyProgress {
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::uint32_t filesDone = 0;   // copied, skipped or failed
  std::uint32_t filesTotal = 0;
  std::string current;           // the file being copied, "D:\DOCS\A.TXT"
};

// What the copy asks and tells its caller; called on the copy's thread.
class CopyView {
 public:
  virtual ~CopyView() = default;
  // After the totals are known, and then as the bytes go.
  virtual void Progress(const CopyProgress& progress) = 0;
  // The destination file exists (and overwrite is not set).
  enum class Answer { kOverwrite, kSkip, kCancel };
  virtual Answer AskOverwrite(const std::string& destination) = 0;
  // A failure, or a name that had to change; one line each.
  virtual void Report(const std::string& message) = 0;
  // Asked between pieces of at most 1 MiB: true stops the copy.
  virtual bool Cancelled() = 0;
};

struct CopyResult {
  std::uint32_t copied = 0;   // files put in place
  std::uint32_t skipped = 0;  // existing files left alone at the view's answer
  std::uint32_t failed = 0;   // files and folders that failed, each reported
  std::uint32_t renamed = 0;  // names that had to change, each reported
  std::uint32_t zeroed = 0;   // files put in place with unreadable ranges as zeros (keepGoing)
  std::uint64_t bytesZeroed = 0;  // the bytes of those ranges
  std::uint64_t bytesLost = 0;    // the bytes of files that failed to be read, not copied
  bool cancelled = false;
  bool Ok() const { return failed == 0 && zeroed == 0 && !cancelled; }
};

struct CopyOptions {
  bool overwrite = false;
  // A file whose bytes cannot all be read is copied all the same, the
  // unreadable ranges as zeros, each range reported (FileContent::
  // ReadOrZero); without it such a file fails and leaves nothing.
  bool keepGoing = false;
  // Deleted entries too: folders are listed with them, and a deleted file is
  // copied from its recovered bytes (a guess is reported, an overwritten one
  // is reported and counts as failed, its bytes copied as they stand).
  ListOptions listing;
};

// What a message says of a deleted file of state (not kLive).
std::string DeletedNote(Recovery state);
// What a message says of the deleted file item: DeletedNote(item.State),
// or where the reader noted more (FileItem::StateNote) the state's words
// and the note after them ("deleted; its bytes are a guess and may be
// wrong: clusters 120 to 127 are claimed by the deleted entry \OLD\B.TXT
// too").
std::string DeletedNote(const FileItem& item);

// Copies the sources of partition into the existing host folder destination.
CopyResult CopyToHost(PartInfo* partition, const std::vector<CopySource>& sources, const std::string& destination,
                      CopyView& view, const CopyOptions& options = {});

// The entries of a folder of partition, as a copy takes them (panel path
// form, "\" for the root; each name found by the file system's own rule, as
// VolumeReader::Find finds it): "." and ".." left out. False with the reason
// in *error when the folder cannot be found or listed. What of a folder
// could not be read while the rest was (ListResult::damage) goes to *damage
// (may be null), the entries read being given all the same.
bool ListFolder(PartInfo* partition, const std::string& directory, std::vector<FileItem>* out, std::string* error,
                const ListOptions& listing = {}, std::string* damage = nullptr);

// A listing item for path ("\DOCS\A.TXT", or "\" for the root itself), found
// as the window's navigation finds it (VolumeReader::Find, each name by the
// file system's own case rule): *directory gets the folder's panel path as
// the reader lists it. The root gives a folder item with no name. False with
// the reason in *error.
bool FindItem(PartInfo* partition, const std::string& path, std::string* directory, FileItem* item,
              std::string* error, const ListOptions& listing = {});
