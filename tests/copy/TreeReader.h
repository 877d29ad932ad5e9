// A reader over a tree held in memory, for what the readers of disks give
// only with their own work: listings read in part (ListResult::damage) or
// not at all, entries with a write time of their own (FileItem::Timed) and
// permission bits (FileItem::Mode), names that differ only in case. Put in
// a partition record (PartInfo::Reader); names are found exactly.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileAttributes.h"
#include "volume/FileContent.h"
#include "volume/VolumeReader.h"

namespace copytest {

// A file of the tree: its item, and its bytes (the item's size).
inline FileItem TreeFile(const std::string& name, std::uint32_t mode = 0, std::int64_t seconds = 0,
                         std::uint32_t nanoseconds = 0) {
  FileItem item;
  item.Name = name;
  item.Attributes = attr::kArchive;
  item.Mode = mode;
  item.Timed = seconds != 0;
  item.Seconds = seconds;
  item.Nanoseconds = nanoseconds;
  return item;
}
inline FileItem TreeFolder(const std::string& name, std::uint32_t mode = 0, std::int64_t seconds = 0,
                           std::uint32_t nanoseconds = 0) {
  FileItem item = TreeFile(name, mode, seconds, nanoseconds);
  item.Attributes = attr::kDirectory;
  return item;
}

class TreeReader final : public VolumeReader {
 public:
  struct Folder {
    std::vector<FileItem> items;
    std::string damage;  // given beside the items
    std::string error;   // the listing fails with it
  };

  // Adds item to the folder of panel path folder ("\" or "\A\B\"); a file
  // gets bytes (its size set from them), a folder an empty listing of its own.
  void Add(const std::string& folder, FileItem item, const std::string& bytes = {}) {
    if ((item.Attributes & attr::kDirectory) != 0) {
      folders_[folder + item.Name + "\\"];
    } else {
      item.Size = bytes.size();
      bytes_[folder + item.Name] = bytes;
    }
    folders_[folder].items.push_back(std::move(item));
  }
  Folder& At(const std::string& folder) { return folders_[folder]; }

  bool Open(std::string*) override { return true; }
  VolumeTraits Traits() override {
    VolumeTraits t;
    t.fileSystem = "tree";
    return t;
  }
  ListResult List(std::string_view path, const ListOptions&) override {
    ListResult r;
    std::string key(path.empty() ? std::string_view("\\") : path);
    if (key.back() != '\\') key += '\\';
    auto it = folders_.find(key);
    if (it == folders_.end()) {
      r.error = "no such folder";
      return r;
    }
    if (!it->second.error.empty()) {
      r.error = it->second.error;
      return r;
    }
    r.damage = it->second.damage;
    FileItem* head = nullptr;
    for (auto item = it->second.items.rbegin(); item != it->second.items.rend(); ++item) {
      FileItem* copy = new FileItem(*item);
      copy->Next = head;
      head = copy;
    }
    r.items.reset(head);
    return r;
  }
  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions&) override {
    std::string rest(path);
    while (rest.size() > 1 && rest.back() == '\\') rest.pop_back();
    if (rest.empty() || rest == "\\") {
      *directory = "\\";
      *item = TreeFolder("");
      return true;
    }
    const std::size_t last = rest.rfind('\\');
    const std::string folder = rest.substr(0, last + 1), name = rest.substr(last + 1);
    auto it = folders_.find(folder);
    if (it != folders_.end()) {
      for (const FileItem& i : it->second.items) {
        if (i.Name != name) continue;
        *directory = folder;
        *item = i;
        item->Next = nullptr;
        return true;
      }
    }
    *error = "no such file or folder";
    return false;
  }
  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item, std::string* error) override {
    auto it = bytes_.find(std::string(directory) + item.Name);
    if (it == bytes_.end()) {
      if (error != nullptr) *error = "no such file";
      return nullptr;
    }
    return std::make_unique<Content>(DisplayPath('T', directory, item.Name), it->second, item);
  }
  std::uint64_t FolderId(const FileItem&) override { return 0; }
  bool FreeKnown() override { return true; }
  bool CountFreeStep() override { return true; }
  std::uint32_t FreeMb() override { return 0; }

 private:
  class Content final : public FileContent {
   public:
    Content(std::string name, const std::string& bytes, const FileItem& item)
        : FileContent(std::move(name), bytes.size(), bytes.size()), bytes_(bytes), item_(item) {}
    bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
      *seconds = item_.Seconds;
      *nanoseconds = item_.Nanoseconds;
      return item_.Timed;
    }

   protected:
    std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string*) override {
      bytes_.copy(static_cast<char*>(buffer), n, static_cast<std::size_t>(offset));
      return static_cast<std::int64_t>(n);
    }

   private:
    std::string bytes_;
    FileItem item_;
  };

  std::map<std::string, Folder> folders_ = {{"\\", {}}};
  std::map<std::string, std::string> bytes_;
};

}  // namespace copytest
