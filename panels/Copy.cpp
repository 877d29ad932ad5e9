#include "panels/Copy.h"

#include <memory>
#include <mutex>
#include <set>

#include "exfat/ExfatReader.h"
#include "fat/FatReader.h"
#include "panels/FileContent.h"
#include "panels/Listing.h"
#include "panels/SafeName.h"
#include "platform/Destination.h"
#include "platform/Platform.h"

namespace {

constexpr std::size_t kPieceBytes = fat::kMaxRunBytes;

bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The entry's own name: a FAT short name with its extension and case.
const std::string& RealName(const FileItem& item) { return item.RealName.empty() ? item.Name : item.RealName; }

// The links of a folder to itself and to its parent. A FAT short name keeps
// the blank after a lone dot.
bool IsDotEntry(const FileItem& item) {
  return IsFolder(item) && (item.Name == "." || item.Name == ". " || item.Name == "..");
}

std::string CodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// The item named name: its own name exactly, else (fold) with ASCII letters
// in either case, as FAT names match.
const FileItem* Match(const std::vector<FileItem>& items, const std::string& name, bool fold) {
  for (const FileItem& i : items)  // bound: the folder's entries
    if (RealName(i) == name) return &i;
  if (!fold) return nullptr;
  auto upper = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  };
  const std::string wanted = upper(name);
  for (const FileItem& i : items)  // bound: the folder's entries
    if (upper(RealName(i)) == wanted) return &i;
  return nullptr;
}

// Items of a list, copied out (Next cleared) without dot entries; the list freed.
void TakeItems(FileItem* list, std::vector<FileItem>* out) {
  for (FileItem* p = list; p != nullptr; p = p->Next) {  // bound: the list
    if (IsDotEntry(*p)) continue;
    FileItem copy = *p;
    copy.Next = nullptr;
    out->push_back(std::move(copy));
  }
  FreeFileList(list);
}

// A FAT folder by its first cluster (0 and the FAT32 root cluster: the root).
bool ListFatCluster(FatVolume* volume, std::uint32_t cluster, std::vector<FileItem>* out, std::string* error) {
  if (cluster == 0 || (!HasFixedRoot(*volume) && cluster == volume->RootCluster)) {
    if (volume->Root == nullptr) {
      *error = "the root folder cannot be read";
      return false;
    }
    TakeItems(ListRoot(volume), out);
    return true;
  }
  std::uint32_t blocks = 0;
  std::unique_ptr<std::uint8_t[]> buffer = ReadChain(volume, cluster, &blocks);
  if (!buffer) {
    *error = "the folder's cluster chain cannot be read";
    return false;
  }
  FileItem* list = nullptr;
  DecodeDirectory(volume, buffer.get(), blocks, nullptr, &list);
  TakeItems(list, out);
  return true;
}

bool ListSystem(PartInfo* partition, const std::string& directory, std::vector<FileItem>* out, std::string* error) {
  const std::string pattern = std::string{partition->Letter, ':'} + directory + "*";
  platform::FindData found;
  std::unique_ptr<platform::DirEnum> e = platform::Current().FindFirst(pattern, &found);
  if (!e) {
    const std::uint32_t code = platform::LastError();
    if (code == platform::kErrorFileNotFound && directory == "\\") return true;  // an empty root
    *error = CodeText(code);
    return false;
  }
  do {  // bound: the entries the enumeration gives
    FileItem item;
    item.Name = std::move(found.Name);
    item.Attributes = found.Attributes;
    item.Size = (std::uint64_t{found.SizeHigh} << 32) | found.SizeLow;
    if (!IsDotEntry(item)) out->push_back(std::move(item));
    found = platform::FindData{};
  } while (e->Next(&found));
  if (platform::LastError() != platform::kErrorNoMoreFiles) {
    *error = "the listing broke off: " + CodeText(platform::LastError());
    return false;
  }
  return true;
}

// The tree to copy, read before anything is written so that the totals are
// known.
struct Node {
  std::string directory;  // panel path of the folder holding the item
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
    {
      std::lock_guard<std::recursive_mutex> hold(ReaderLock());
      if (!IsSystemListed(partition_->Type)) {
        volume_ = FatVolumeOf(partition_);
        if (volume_ == nullptr) return Fail(std::string{partition_->Letter, ':'} + ": the FAT volume does not open");
      }
    }
    std::vector<Node> roots;
    for (const CopySource& s : sources) {  // bound: the sources
      Node node;
      node.directory = s.directory.empty() ? "\\" : s.directory;
      node.item = s.item;
      node.item.Next = nullptr;
      if (IsDotEntry(node.item)) continue;
      roots.push_back(std::move(node));
    }
    std::vector<std::uint32_t> path;
    if (volume_ != nullptr) path.push_back(RootId());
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

  std::uint32_t RootId() const { return HasFixedRoot(*volume_) ? 0 : volume_->RootCluster; }
  std::uint32_t FolderId(const FileItem& item) const { return item.FirstCluster == 0 ? RootId() : item.FirstCluster; }

  std::string Shown(const Node& n) const { return DisplayPath(partition_, n.directory, RealName(n.item)); }

  // Reads the folders below node; path holds the FAT folders on the way down.
  void Scan(Node& node, std::uint32_t depth, std::vector<std::uint32_t>& path) {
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
    const std::string inside = node.directory + RealName(node.item) + "\\";
    std::vector<FileItem> items;
    std::string error;
    bool listed = false;
    {
      std::lock_guard<std::recursive_mutex> hold(ReaderLock());
      if (volume_ != nullptr) {
        const std::uint32_t id = FolderId(node.item);
        for (std::uint32_t on : path) {  // bound: at most kMaxCopyDepth + 1 folders
          if (on == id) {
            node.skip = Shown(node) + ": skipped, the folder contains itself";
            return;
          }
        }
        listed = ListFatCluster(volume_, id, &items, &error);
      } else {
        listed = ListSystem(partition_, inside, &items, &error);
      }
    }
    if (!listed) {
      node.skip = Shown(node) + ": cannot be listed: " + error;
      return;
    }
    if (volume_ != nullptr) path.push_back(FolderId(node.item));
    node.children.reserve(items.size());
    for (FileItem& item : items) {  // bound: the folder's entries
      Node child;
      child.directory = inside;
      child.item = std::move(item);
      node.children.push_back(std::move(child));
      Scan(node.children.back(), depth + 1, path);
    }
    if (volume_ != nullptr) path.pop_back();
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
    std::unique_ptr<platform::DestFile> file = into.NewFile(&error);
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
  FatVolume* volume_ = nullptr;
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
  std::lock_guard<std::recursive_mutex> hold(ReaderLock());
  if (ExfatVolume* exfatVolume = ExfatVolumeOf(partition)) {
    // The lookup takes the path as the panels do ("\" or "\DOCS\SUB\"). An
    // empty root lists nothing, as a folder that cannot be read does.
    FileItem* list = ListExfatDirectory(exfatVolume, directory);
    if (list == nullptr && directory != "\\") {
      *error = "no such folder, or it cannot be read";
      return false;
    }
    TakeItems(list, out);
    return true;
  }
  if (IsSystemListed(partition->Type)) return ListSystem(partition, directory, out, error);
  FatVolume* volume = FatVolumeOf(partition);
  if (volume == nullptr) {
    *error = "the FAT volume does not open";
    return false;
  }
  // Down from the root by the entries' own names (FAT names match with ASCII
  // letters in either case); bound: one folder per name of the path.
  std::uint32_t cluster = 0;
  std::size_t start = 1;
  while (start < directory.size()) {
    std::size_t stop = directory.find('\\', start);
    if (stop == std::string::npos) stop = directory.size();
    const std::string name = directory.substr(start, stop - start);
    start = stop + 1;
    if (name.empty()) continue;
    std::vector<FileItem> items;
    if (!ListFatCluster(volume, cluster, &items, error)) return false;
    const FileItem* found = Match(items, name, true);
    if (found == nullptr || !IsFolder(*found)) {
      *error = "no such folder";
      return false;
    }
    cluster = found->FirstCluster;
  }
  return ListFatCluster(volume, cluster, out, error);
}

bool FindItem(PartInfo* partition, const std::string& path, std::string* directory, FileItem* item,
              std::string* error) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  if (p.empty() || p == "\\") {
    *directory = "\\";
    *item = FileItem{};
    item->Attributes = attr::kDirectory;
    return true;
  }
  const std::size_t slash = p.rfind('\\');
  *directory = p.substr(0, slash + 1);
  const std::string name = p.substr(slash + 1);
  std::vector<FileItem> items;
  if (!ListFolder(partition, *directory, &items, error)) return false;
  if (const FileItem* found = Match(items, name, !IsSystemListed(partition->Type))) {
    *item = *found;
    return true;
  }
  *error = "no such file or folder";
  return false;
}
