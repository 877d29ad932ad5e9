#include "panels/Copy.h"

#include <memory>
#include <set>

#include "panels/FileContent.h"
#include "panels/SafeName.h"
#include "platform/Destination.h"
#include "platform/Platform.h"
#include "readers/Readers.h"

namespace {

constexpr std::size_t kPieceBytes = kMaxRunBytes;

bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The entry's own name: a FAT short name with its extension and case.
const std::string& RealName(const FileItem& item) { return RealNameOf(item); }

// The links of a folder to itself and to its parent. A FAT short name keeps
// the blank after a lone dot.
bool IsDotEntry(const FileItem& item) {
  return IsFolder(item) && (item.Name == "." || item.Name == ". " || item.Name == "..");
}

// The entries of a folder through its reader, as a copy takes them: dot
// entries left out. False with the reason in *error.
bool ListThrough(VolumeReader* reader, const std::string& directory, std::vector<FileItem>* out, std::string* error) {
  ListResult listed = reader->List(directory);
  if (!listed.Ok()) {
    *error = listed.error;
    return false;
  }
  for (const FileItem* p = listed.items.get(); p != nullptr; p = p->Next) {  // bound: the list
    if (IsDotEntry(*p)) continue;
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
};

class Copier {
 public:
  Copier(PartInfo* partition, CopyView& view, const CopyOptions& options)
      : partition_(partition), view_(view), options_(options) {}

  CopyResult Run(const std::vector<CopySource>& sources, const std::string& destination) {
    std::string error;
    std::unique_ptr<platform::DestFolder> dest = platform::DestFolder::Open(destination, &error);
    if (!dest) return Fail(error);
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
      if (IsDotEntry(node.item)) continue;
      roots.push_back(std::move(node));
    }
    std::vector<std::uint64_t> path;
    if (folderIds_) {
      FileItem root;
      root.Attributes = attr::kDirectory;
      path.push_back(reader_->FolderId(root));
    }
    for (Node& n : roots) {  // bound: the sources
      if (Stopped()) return result_;
      Scan(n, 1, path);
    }
    view_.Progress(progress_);
    std::set<std::string> used;
    for (Node& n : roots) {  // bound: the sources
      if (Stopped()) break;
      Put(n, *dest, used);
    }
    return result_;
  }

 private:
  CopyResult Fail(const std::string& message) {
    view_.Report(message);
    ++result_.failed;
    return result_;
  }

  bool Stopped() {
    if (!result_.cancelled && view_.Cancelled()) result_.cancelled = true;
    return result_.cancelled;
  }

  std::string Shown(const Node& n) const { return DisplayPath(partition_, n.shown, RealName(n.item)); }

  // Reads the folders below node; path holds the identities of the folders
  // on the way down, where the reader has them.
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
    }
    std::vector<FileItem> items;
    std::string error;
    if (!ListThrough(reader_, inside, &items, &error)) {
      node.skip = Shown(node) + ": cannot be listed: " + error;
      return;
    }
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

  // The host name of a node in its folder, with a report when it changed.
  std::string HostName(const Node& n, std::set<std::string>& used) {
    SafeName safe = MakeSafeName(RealName(n.item));
    std::string name = UniqueName(safe.name, used);
    if (safe.changed || name != safe.name) {
      view_.Report(Shown(n) + ": copied as \"" + name + "\"");
      ++result_.renamed;
    }
    return name;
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

  void Put(const Node& n, platform::DestFolder& into, std::set<std::string>& used) {
    const std::string name = HostName(n, used);
    if (!IsFolder(n.item)) {
      PutFile(n, into, name);
      return;
    }
    if (!n.skip.empty()) {
      view_.Report(n.skip);
      ++result_.failed;
      return;
    }
    bool created = false;
    std::string error;
    std::unique_ptr<platform::DestFolder> sub = into.Folder(name, &created, &error);
    if (!sub) {
      view_.Report(Shown(n) + ": " + error);
      ++result_.failed;
      PassOver(n);
      view_.Progress(progress_);
      return;
    }
    std::set<std::string> inner;
    for (const Node& c : n.children) {  // bound: the tree read by Scan
      if (Stopped()) return;
      Put(c, *sub, inner);
    }
  }

  void PutFile(const Node& n, platform::DestFolder& into, const std::string& name) {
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
      case platform::DestFolder::Kind::kNone: break;
      case platform::DestFolder::Kind::kFile:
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
        view_.Report(shown + ": " + target + " exists and is not a file");
        ++result_.failed;
        done(listedSize);
        return;
    }

    std::string error;
    std::unique_ptr<FileContent> content = OpenFileContent(partition_, n.directory, n.item, &error);
    if (!content) {
      view_.Report(error);
      ++result_.failed;
      done(listedSize);
      return;
    }
    // The system's listing keeps the low 32 bits of a size; the open file has them all.
    progress_.bytesTotal += content->Size() - listedSize;
    if (content->ReadableEnd() < content->Size()) {
      view_.Report(content->Damage());
      ++result_.failed;
      done(content->Size());
      return;
    }
    std::unique_ptr<platform::DestFile> file = into.NewFile(name, &error);
    if (!file) {
      view_.Report(shown + ": " + error);
      ++result_.failed;
      done(content->Size());
      return;
    }
    if (buffer_.empty()) buffer_.resize(kPieceBytes);
    std::uint64_t offset = 0;
    while (offset < content->Size()) {  // bound: every pass reads a piece or stops
      if (Stopped()) return;  // the temporary file goes with file
      ReadResult r = content->ReadAt(offset, buffer_.data(), buffer_.size());
      if (r.failed || r.bytes == 0) {
        view_.Report(r.failed ? content->Error() : shown + ": the file ends early");
        ++result_.failed;
        done(content->Size() - offset);
        return;
      }
      if (!file->Write(buffer_.data(), r.bytes, &error)) {
        view_.Report(shown + ": " + error);
        ++result_.failed;
        done(content->Size() - offset);
        return;
      }
      offset += r.bytes;
      progress_.bytesDone += r.bytes;
      view_.Progress(progress_);
    }
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    if (content->WriteTime(&seconds, &nanoseconds) && !file->SetWriteTime(seconds, nanoseconds, &error))
      view_.Report(shown + ": the modification time was not set: " + error);
    switch (file->Place(name, replace, &error)) {
      case platform::DestFile::Commit::kDone: ++result_.copied; break;
      case platform::DestFile::Commit::kExists:
        view_.Report(shown + ": " + target + " appeared meanwhile; left alone");
        ++result_.failed;
        break;
      case platform::DestFile::Commit::kFailed:
        view_.Report(shown + ": " + error);
        ++result_.failed;
        break;
    }
    ++progress_.filesDone;
    view_.Progress(progress_);
  }

  PartInfo* partition_;
  CopyView& view_;
  CopyOptions options_;
  VolumeReader* reader_ = nullptr;
  bool folderIds_ = false;
  CopyProgress progress_;
  CopyResult result_;
  std::vector<std::uint8_t> buffer_;
};

// The readers' error boxes on this thread go to the view while it lives.
class ReportBoxes {
 public:
  explicit ReportBoxes(CopyView& view) {
    platform::SetThreadMessageSink([&view](const std::string& title, const std::string& text) {
      view.Report(title.empty() ? text : title + ": " + text);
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

bool ListFolder(PartInfo* partition, const std::string& directory, std::vector<FileItem>* out, std::string* error) {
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
  if (!reader->Find(directory, &holder, &folder, error)) return false;
  if (!IsFolder(folder)) {
    *error = "no such folder";
    return false;
  }
  return ListThrough(reader, folder.Name.empty() ? holder : holder + folder.Name + "\\", out, error);
}

bool FindItem(PartInfo* partition, const std::string& path, std::string* directory, FileItem* item,
              std::string* error) {
  if (partition == nullptr) {
    *error = "no such partition";
    return false;
  }
  return ReaderOf(partition)->Find(path, directory, item, error);
}
