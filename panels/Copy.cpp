#include "panels/Copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "panels/FileContent.h"
#include "panels/Render.h"
#include "panels/SafeName.h"
#include "panels/Destination.h"
#include "platform/Memory.h"
#include "platform/Platform.h"
#include "readers/Readers.h"
#include "volume/CaseFold.h"
#include "volume/DosTime.h"

namespace {

constexpr std::size_t kPieceBytes = kMaxRunBytes;
// The most one move inside the kernel is asked for: large enough that the
// calls cost nothing beside the bytes, small enough for the progress and a
// cancel to follow.
constexpr std::size_t kSendPieceBytes = std::size_t{8} << 20;

bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The entry's own name: a FAT short name with its extension and case.
const std::string& RealName(const FileItem& item) { return RealNameOf(item); }

// A folder entry named as the links of a folder to itself and to its parent
// are. A FAT short name keeps the blank after a lone dot.
bool IsDotName(const FileItem& item) {
  return IsFolder(item) && (item.Name == "." || item.Name == ". " || item.Name == "..");
}

// The links of a folder to itself and to its parent, among the entries of
// the folder self (whose parent is parent): named so and, where the reader
// tells folders apart, leading to the folder itself, to its parent or to the
// root (FAT keeps 0 in the ".." of a folder under the root, exFAT's listing
// gives its ".." so). A folder whose long name is "." or ".." but that leads
// elsewhere is a folder like any other, copied under its safe name. Without
// folder identities (the system's drives) the names alone tell.
bool IsLink(VolumeReader* reader, bool folderIds, const FileItem& item, std::uint64_t self, std::uint64_t parent,
            std::uint64_t root) {
  if (!IsDotName(item)) return false;
  if (!folderIds) return true;
  const std::uint64_t id = reader->FolderId(item);
  return id == self || id == parent || id == root;
}

// The root's identity.
std::uint64_t RootId(VolumeReader* reader) {
  FileItem root;
  root.Attributes = attr::kDirectory;
  return reader->FolderId(root);
}

// The entries of a folder's listing, its links among them. False with the
// reason in *error. What of the folder could not be read beside the entries
// goes to *damage.
bool TakeListing(ListResult listed, std::vector<FileItem>* out, std::string* error, std::string* damage) {
  if (!listed.Ok()) {
    *error = listed.error;
    return false;
  }
  *damage = std::move(listed.damage);
  for (const FileItem* p = listed.items.get(); p != nullptr; p = p->Next) {  // bound: the list
    FileItem copy = *p;
    copy.Next = nullptr;
    out->push_back(std::move(copy));
  }
  return true;
}

// The tree to copy, read before anything is written so that the totals are
// known.
struct Node {
  std::string directory;  // panel path of the folder holding the item, as its reader lists it
  std::string shown;      // the same folder as messages name it, by the entries' real names
  FileItem item;
  std::vector<Node> children;
  std::string skip;       // a folder not followed: why
  std::string damage;     // a folder listed in part: what of it could not be read
};

// The host names the copy gave in one folder: as given, and folded, for a
// folder whose file system takes names that differ in case for one.
struct Names {
  std::set<std::string> used;
  std::set<std::u32string> folded;
};

class Copier {
 public:
  Copier(PartInfo* partition, CopyView& view, const CopyOptions& options)
      : partition_(partition), view_(view), options_(options) {}

  CopyResult Run(const std::vector<CopySource>& sources, const std::string& destination) {
    std::string error;
    std::unique_ptr<destination::DestFolder> dest = destination::DestFolder::Open(destination, &error);
    if (!dest) return Fail(error);
    TellLeftovers(*dest);
    reader_ = ReaderOf(partition_);
    std::string why;
    if (!reader_->Open(&why)) return Fail(std::string{partition_->Letter, ':'} + ": the volume does not open: " + why);
    folderIds_ = reader_->Traits().folderIds;
    std::vector<Node> roots;
    for (const CopySource& s : sources) {  // bound: the sources
      Node node;
      node.directory = s.directory.empty() ? "\\" : s.directory;
      node.shown = node.directory;
      node.item = s.item;
      node.item.Next = nullptr;
      if (IsDotName(node.item) && !folderIds_) continue;
      roots.push_back(std::move(node));
    }
    std::vector<std::uint64_t> path;
    if (folderIds_) {
      rootId_ = RootId(reader_);
      path.push_back(rootId_);
      seen_.emplace(rootId_, DisplayPath(partition_, "\\", ""));
    }
    for (Node& n : roots) {  // bound: the sources
      if (Stopped()) return result_;
      Scan(n, 1, path);
    }
    view_.Progress(progress_);
    Names used;
    for (Node& n : roots) {  // bound: the sources
      if (Stopped()) break;
      Put(n, *dest, used);
    }
    return result_;
  }

 private:
  CopyResult Fail(const std::string& message) {
    Say(message);
    ++result_.failed;
    return result_;
  }

  // Every message shows names by the listing's rules.
  void Say(const std::string& message) { view_.Report(ShownMessage(message)); }

  bool Stopped() {
    if (!result_.cancelled && view_.Cancelled()) result_.cancelled = true;
    return result_.cancelled;
  }

  std::string Shown(const Node& n) const { return DisplayPath(partition_, n.shown, RealName(n.item)); }

  // Reads the folders below node; path holds the identities of the folders
  // on the way down, where the reader has them, and seen_ those of every
  // folder read so far: a folder is read once in the whole tree, so the work
  // is bounded by the folders of the volume however they are cross-linked.
  void Scan(Node& node, std::uint32_t depth, std::vector<std::uint64_t>& path) {
    if (!IsFolder(node.item)) {
      ++progress_.filesTotal;
      progress_.bytesTotal += node.item.Size;
      return;
    }
    if (depth > kMaxCopyDepth) {
      node.skip = Shown(node) + ": skipped, deeper than " + std::to_string(kMaxCopyDepth) + " levels";
      return;
    }
    if (Stopped()) return;
    const std::string inside = node.directory + node.item.Name + "\\";
    const std::string insideShown = node.shown + RealName(node.item) + "\\";
    std::uint64_t id = 0;
    if (folderIds_) {
      id = reader_->FolderId(node.item);
      for (std::uint64_t on : path) {  // bound: at most kMaxCopyDepth + 1 folders
        if (on == id) {
          node.skip = Shown(node) + ": skipped, the folder contains itself";
          return;
        }
      }
      auto [first, fresh] = seen_.emplace(id, Shown(node));
      if (!fresh) {
        node.skip = Shown(node) + ": skipped, the folder " + first->second + " again (a cross-linked folder)";
        return;
      }
    }
    std::vector<FileItem> items;
    std::string error;
    // By where the folder's entry leads: a folder named "." or ".." has no path.
    // With deleted entries, by the path (a deleted folder is found through
    // the deleted listing, its entries listed with their states).
    ListResult listed = options_.listing.deleted ? reader_->List(inside, options_.listing)
                                                 : reader_->ListInside(node.directory, node.item);
    if (!TakeListing(std::move(listed), &items, &error, &node.damage)) {
      node.skip = Shown(node) + ": cannot be listed: " + error;
      return;
    }
    // The folder's links to itself and to its parent are no entries to copy.
    const std::uint64_t parent = folderIds_ ? path.back() : 0;
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const FileItem& i) { return IsLink(reader_, folderIds_, i, id, parent, rootId_); }),
                items.end());
    if (folderIds_) path.push_back(id);
    node.children.reserve(items.size());
    for (FileItem& item : items) {  // bound: the folder's entries
      Node child;
      child.directory = inside;
      child.shown = insideShown;
      child.item = std::move(item);
      node.children.push_back(std::move(child));
      Scan(node.children.back(), depth + 1, path);
    }
    if (folderIds_) path.pop_back();
  }

  // The temporary files of an earlier, stopped copy that opening a folder
  // removed.
  void TellLeftovers(destination::DestFolder& folder) {
    for (const std::string& name : folder.TakeLeftovers())  // bound: the names removed
      Say(folder.Path() + "/" + name + ": removed, a temporary file left by an earlier copy that was stopped");
  }

  // The host name of a node in its folder, with a report when it changed. A
  // name is taken when this copy gave it in the folder already, also in
  // another case where the folder's file system folds case (asked only when
  // two names fold together), and when it names a file or folder this copy
  // wrote (a destination that folds names further than CaseFolded does):
  // a copy never puts one of its own files over another.
  std::string HostName(const Node& n, destination::DestFolder& into, Names& names) {
    SafeName safe = MakeSafeName(RealName(n.item));
    auto taken = [&](const std::string& candidate) {
      if (names.used.count(candidate) != 0) return true;
      if (names.folded.count(CaseFolded(candidate)) != 0 && into.FoldsCase()) return true;
      destination::DestFolder::Identity id;
      return !written_.empty() && into.IdentityOf(candidate, &id) && written_.count(id) != 0;
    };
    std::string name = UniqueName(safe.name, taken);
    names.used.insert(name);
    names.folded.insert(CaseFolded(name));
    if (safe.changed || name != safe.name) {
      Say(Shown(n) + ": copied as \"" + name + "\"");
      ++result_.renamed;
    }
    return name;
  }

  // Remembers name of into as written by this copy.
  void Wrote(const destination::DestFolder& into, const std::string& name) {
    destination::DestFolder::Identity id;
    if (into.IdentityOf(name, &id)) written_.insert(id);
  }

  // The permission bits of an entry that keeps them (ext) on what the copy
  // made. A file system that keeps none (vfat, exFAT) refuses or ignores
  // the change: that is no failure of the copy.
  void SayModeFailure(const std::string& shown, int code) {
    if (code == EPERM || code == EOPNOTSUPP || code == ENOSYS) return;
    Say(shown + ": the permission bits were not set: " + std::strerror(code));
  }

  // Counts a folder's files as done without copying them.
  void PassOver(const Node& n) {
    for (const Node& c : n.children) {  // bound: the tree read by Scan
      if (IsFolder(c.item)) {
        PassOver(c);
      } else {
        ++progress_.filesDone;
        progress_.bytesDone += c.item.Size;
      }
    }
  }

  void Put(const Node& n, destination::DestFolder& into, Names& used) {
    const std::string name = HostName(n, into, used);
    if (!IsFolder(n.item)) {
      PutFile(n, into, name);
      return;
    }
    if (!n.skip.empty()) {
      Say(n.skip);
      ++result_.failed;
      return;
    }
    bool created = false;
    std::string error;
    std::unique_ptr<destination::DestFolder> sub = into.Folder(name, &created, &error);
    if (!sub) {
      Say(Shown(n) + ": " + error);
      ++result_.failed;
      PassOver(n);
      view_.Progress(progress_);
      return;
    }
    if (created) Wrote(into, name);
    TellLeftovers(*sub);
    // The entries that were read are copied; what could not be is told once.
    if (!n.damage.empty()) {
      Say(Shown(n) + ": " + n.damage);
      ++result_.failed;
    }
    Names inner;
    for (const Node& c : n.children) {  // bound: the tree read by Scan
      if (Stopped()) return;
      Put(c, *sub, inner);
    }
    // A folder that existed keeps its own bits and time.
    if (!created) return;
    // The bits once the entries are in, so that a folder without write
    // permission (0555) could still be filled.
    if (n.item.Mode != 0 && !sub->SetMode(n.item.Mode)) SayModeFailure(Shown(n), errno);
    // Last, as every entry made in the folder moves its time to now: the
    // entry's own time where the reader gives one, else FAT's date and time.
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool timed = n.item.Timed;
    if (timed) {
      seconds = n.item.Seconds;
      nanoseconds = n.item.Nanoseconds;
    } else {
      timed = DosTimeToUnix(n.item.WriteDate, n.item.WriteTime, &seconds);
    }
    if (timed && !sub->SetWriteTime(seconds, nanoseconds))
      Say(Shown(n) + ": the modification time was not set: " + std::strerror(errno));
  }

  // A write that failed at offset of a file of size: a file system that
  // holds no file so large says so by EFBIG alone, which is told with the
  // size.
  static std::string WriteFailure(const std::string& shown, std::uint64_t size, std::uint64_t offset,
                                  const std::string& error) {
    if (errno != EFBIG) return shown + ": " + error;
    return shown + " is " + std::to_string(size) + " bytes; the destination's file system refused it past byte " +
           std::to_string(offset) + ": " + std::strerror(EFBIG);
  }

  // A file larger than the destination's file system holds is told as such
  // before anything is written (a write past the limit gives only "File too
  // large", or on some "Operation not permitted").
  bool FitsInto(const destination::DestFolder& into, const std::string& shown, std::uint64_t size) {
    if (size <= 0xFFFFFFFFu) return true;
    std::string fsName;
    const std::uint64_t max = into.MaxFileBytes(&fsName);
    if (max == 0 || size <= max) return true;
    Say(shown + " is " + std::to_string(size) + " bytes; the destination's file system (" + fsName +
        ") holds files of at most " + std::to_string(max) + " bytes");
    return false;
  }

  void PutFile(const Node& n, destination::DestFolder& into, const std::string& name) {
    const std::string shown = Shown(n);
    const std::string target = into.Path() + "/" + name;
    const std::uint64_t listedSize = n.item.Size;
    progress_.current = shown;
    auto done = [&](std::uint64_t bytesLeft) {
      ++progress_.filesDone;
      progress_.bytesDone += bytesLeft;
      view_.Progress(progress_);
    };
    bool replace = false;
    switch (into.KindOf(name)) {
      case destination::DestFolder::Kind::kNone: break;
      case destination::DestFolder::Kind::kFile:
        if (options_.overwrite) {
          replace = true;
          break;
        }
        switch (view_.AskOverwrite(target)) {
          case CopyView::Answer::kOverwrite: replace = true; break;
          case CopyView::Answer::kSkip:
            ++result_.skipped;
            done(listedSize);
            return;
          case CopyView::Answer::kCancel: result_.cancelled = true; return;
        }
        break;
      default:
        Say(shown + ": " + target + " exists and is not a file");
        ++result_.failed;
        done(listedSize);
        return;
    }

    std::string error;
    // A link is made a link again, never followed.
    VolumeReader::Link link;
    if (reader_->ReadLink(n.directory, n.item, &link, &error)) {
      PutLink(n, into, name, link, replace);
      return;
    }
    if (!error.empty()) {
      view_.Report(error);
      ++result_.failed;
      done(listedSize);
      return;
    }
    std::unique_ptr<FileContent> content = OpenFileContent(partition_, n.directory, n.item, &error);
    if (!content) {
      Say(error);
      ++result_.failed;
      result_.bytesLost += listedSize;
      done(listedSize);
      return;
    }
    // The system's listing keeps the low 32 bits of a size; the open file has them all.
    progress_.bytesTotal += content->Size() - listedSize;
    // Without keepGoing a file that cannot be read whole is not written at
    // all; with it the bytes past the chain's end are zeros like any others
    // that do not read.
    if (content->ReadableEnd() < content->Size() && !options_.keepGoing) {
      Say(content->Damage());
      ++result_.failed;
      result_.bytesLost += content->Size();
      done(content->Size());
      return;
    }
    if (!FitsInto(into, shown, content->Size())) {
      ++result_.failed;
      done(content->Size());
      return;
    }
    std::unique_ptr<destination::DestFile> file = into.NewFile(name, &error);
    if (!file) {
      Say(shown + ": " + error);
      ++result_.failed;
      done(content->Size());
      return;
    }
    if (buffer_.empty()) buffer_ = platform::PageBuffer(kPieceBytes);
    if (buffer_.empty()) {
      view_.Report(shown + ": not enough memory to copy it");
      ++result_.failed;
      done(content->Size());
      return;
    }
    std::uint64_t offset = 0;
    std::uint64_t regionEnd = 0;  // the data or hole that offset lies in ends here
    bool hole = false;
    std::vector<LostRange> lost;  // keepGoing: the ranges written as zeros
    while (offset < content->Size()) {  // bound: every pass reads, moves or skips a piece, or stops
      if (Stopped()) return;  // the temporary file goes with file
      if (offset >= regionEnd) {
        hole = content->HoleAt(offset, &regionEnd);
        // Past ReadableEnd() (keepGoing only): zeros to the size.
        if (regionEnd <= offset) {
          hole = false;
          regionEnd = content->Size();
        }
      }
      if (hole) {
        // Bytes the source keeps no data for stay a hole in the copy.
        const std::uint64_t skip = std::min(regionEnd, content->Size()) - offset;
        if (!file->Skip(skip, &error)) {
          Say(WriteFailure(shown, content->Size(), offset, error));
          ++result_.failed;
          done(content->Size() - offset);
          return;
        }
        offset += skip;
        progress_.bytesDone += skip;
        view_.Progress(progress_);
        continue;
      }
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kSendPieceBytes, regionEnd - offset));
      // Straight from the device into the file where the kernel can; else
      // (and for whatever it did not move) read into the buffer.
      const std::size_t moved = content->SendAt(offset, piece, file->Descriptor());
      if (moved > 0) {
        file->Moved(moved);
        offset += moved;
        progress_.bytesDone += moved;
        view_.Progress(progress_);
        continue;
      }
      const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), regionEnd - offset));
      ReadResult r;
      if (options_.keepGoing)
        r.bytes = content->ReadOrZero(offset, buffer_.data(), ask, &lost);
      else
        r = content->ReadAt(offset, buffer_.data(), ask);
      if (r.failed || r.bytes == 0) {
        Say(r.failed ? content->Error() : shown + ": the file ends early");
        ++result_.failed;
        result_.bytesLost += content->Size();
        done(content->Size() - offset);
        return;
      }
      if (!file->Write(buffer_.data(), r.bytes, &error)) {
        Say(WriteFailure(shown, content->Size(), offset, error));
        ++result_.failed;
        done(content->Size() - offset);
        return;
      }
      offset += r.bytes;
      progress_.bytesDone += r.bytes;
      view_.Progress(progress_);
    }
    // Every range given up, before the file is in place: a rerun then sees
    // the file, and these lines say what in it is not the disk's.
    if (!lost.empty()) {
      for (const LostRange& range : lost) {  // bound: the ranges of the file
        Say(LostRangeMessage(shown, range));
        result_.bytesZeroed += range.length;
      }
      ++result_.zeroed;
    }
    if (n.item.Mode != 0 && !file->SetMode(n.item.Mode, &error)) SayModeFailure(shown, errno);
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (content->WriteTime(&seconds, &nanoseconds) && !file->SetWriteTime(seconds, nanoseconds, &error))
      Say(shown + ": the modification time was not set: " + error);
    switch (file->Place(name, replace, &error)) {
      case destination::DestFile::Commit::kDone:
        Wrote(into, name);
        ++result_.copied;
        if (n.item.State == Recovery::kOverwritten) {
          view_.Report(shown + ": " + DeletedNote(n.item));
          ++result_.failed;
        } else if (n.item.State == Recovery::kGuess) {
          view_.Report(shown + ": " + DeletedNote(n.item));
        }
        break;
      case destination::DestFile::Commit::kExists:
        Say(shown + ": " + target + " appeared meanwhile; left alone");
        ++result_.failed;
        break;
      case destination::DestFile::Commit::kFailed:
        Say(shown + ": " + error);
        ++result_.failed;
        break;
    }
    ++progress_.filesDone;
    view_.Progress(progress_);
  }

  void PutLink(const Node& n, destination::DestFolder& into, const std::string& name, const VolumeReader::Link& link,
               bool replace) {
    const std::string shown = Shown(n);
    std::string error;
    switch (into.PlaceLink(name, link.target, link.timed, link.seconds, link.nanoseconds, replace, &error)) {
      case destination::DestFolder::Commit::kDone:
        Wrote(into, name);
        ++result_.copied;
        break;
      case destination::DestFolder::Commit::kExists:
        view_.Report(shown + ": " + into.Path() + "/" + name + " appeared meanwhile; left alone");
        ++result_.failed;
        break;
      case destination::DestFolder::Commit::kFailed:
        view_.Report(shown + ": " + error);
        ++result_.failed;
        break;
    }
    ++progress_.filesDone;
    progress_.bytesDone += n.item.Size;
    view_.Progress(progress_);
  }

  PartInfo* partition_;
  CopyView& view_;
  CopyOptions options_;
  VolumeReader* reader_ = nullptr;
  bool folderIds_ = false;
  std::uint64_t rootId_ = 0;
  std::map<std::uint64_t, std::string> seen_;  // folders read, by identity: where first met
  std::set<destination::DestFolder::Identity> written_;  // what this copy made in the destination
  CopyProgress progress_;
  CopyResult result_;
  platform::PageBuffer buffer_;  // page-aligned: the kernel copies into it fastest
};

// The readers' error boxes on this thread go to the view while it lives.
class ReportBoxes {
 public:
  explicit ReportBoxes(CopyView& view) {
    platform::SetThreadMessageSink([&view](const std::string& title, const std::string& text) {
      view.Report(ShownMessage(title.empty() ? text : title + ": " + text));
    });
  }
  ~ReportBoxes() { platform::SetThreadMessageSink(nullptr); }
};

}  // namespace

CopyResult CopyToHost(PartInfo* partition, const std::vector<CopySource>& sources, const std::string& destination,
                      CopyView& view, const CopyOptions& options) {
  if (partition == nullptr) {
    CopyResult r;
    view.Report("no partition to copy from");
    r.failed = 1;
    return r;
  }
  ReportBoxes boxes(view);
  return Copier(partition, view, options).Run(sources, destination);
}

std::string DeletedNote(Recovery state) {
  switch (state) {
    case Recovery::kLive: break;
    case Recovery::kExact: return "deleted; its clusters are all free and were taken back whole";
    case Recovery::kGuess:
      return "deleted; its clusters were taken back by a guess (the free ones from its first on), "
             "so its bytes may be wrong";
    case Recovery::kOverwritten:
      return "deleted, and its clusters are (partly) in use again: the bytes are another file's (overwritten)";
  }
  return {};
}

std::string DeletedNote(const FileItem& item) {
  if (item.StateNote.empty()) return DeletedNote(item.State);
  // The note says how the bytes were found, which the state's own words
  // (FAT's rule) would contradict on other file systems.
  switch (item.State) {
    case Recovery::kLive: break;
    case Recovery::kExact: return "deleted; its bytes were taken back whole: " + item.StateNote;
    case Recovery::kGuess: return "deleted; its bytes are a guess and may be wrong: " + item.StateNote;
    case Recovery::kOverwritten:
      return "deleted, and its bytes are (partly) another file's or gone (overwritten): " + item.StateNote;
  }
  return {};
}

bool ListFolder(PartInfo* partition, const std::string& directory, std::vector<FileItem>* out, std::string* error,
                const ListOptions& listing, std::string* damage) {
  if (partition == nullptr) {
    *error = "no such partition";
    return false;
  }
  VolumeReader* reader = ReaderOf(partition);
  // A folder named by its entries' real names or by the listing's (the
  // same for FAT, whose short names are listed in their 8.3 form): found
  // first, then listed.
  std::string holder;
  FileItem folder;
  if (!reader->Find(directory, &holder, &folder, error, listing)) return false;
  if (!IsFolder(folder)) {
    *error = "no such folder";
    return false;
  }
  std::vector<FileItem> items;
  std::string lost;
  if (!TakeListing(reader->List(folder.Name.empty() ? holder : holder + folder.Name + "\\", listing), &items, error,
                   &lost))
    return false;
  if (damage != nullptr) *damage = std::move(lost);
  // The links among the folder's entries: by where they lead, from the
  // folder's identity and its parent's (the root's parent is the root).
  const bool folderIds = reader->Traits().folderIds;
  const std::uint64_t root = folderIds ? RootId(reader) : 0;
  std::uint64_t self = root, parent = root;
  if (folderIds && !folder.Name.empty()) {
    self = reader->FolderId(folder);
    std::string above;
    FileItem up;
    std::string ignored;
    if (reader->Find(holder, &above, &up, &ignored)) parent = reader->FolderId(up);
  }
  for (FileItem& i : items)  // bound: the folder's entries
    if (!IsLink(reader, folderIds, i, self, parent, root)) out->push_back(std::move(i));
  return true;
}

bool FindItem(PartInfo* partition, const std::string& path, std::string* directory, FileItem* item,
              std::string* error, const ListOptions& listing) {
  if (partition == nullptr) {
    *error = "no such partition";
    return false;
  }
  return ReaderOf(partition)->Find(path, directory, item, error, listing);
}
