#include "fat/FatVolumeReader.h"

#include <mutex>
#include <span>
#include <vector>

#include "fat/FatReader.h"
#include "platform/Platform.h"
#include "volume/DosTime.h"
#include "volume/DeletedListing.h"
#include "volume/FindByListing.h"
#include "volume/PathNames.h"
#include "volume/RecoveryWord.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// How a listing of a folder none of whose clusters could be read begins; the
// cause follows.
constexpr char kFolderUnreadable[] = "the folder cannot be read: ";

bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The system's text for a code, without its line end.
std::string CodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Why a read of the volume stopped short: a truncated image, or the device.
std::string ReadCause() {
  const std::uint32_t code = platform::LastError();
  return code == platform::kErrorHandleEof ? "the disk ends before the file (a truncated image)" : CodeText(code);
}

std::string AsciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The item of list named name: its listed name or its real short name
// exactly, else with the case of the ASCII letters ignored (every other byte
// compared exactly), as FAT names match.
const FileItem* MatchName(const FileItem* list, std::string_view name) {
  for (const FileItem* i = list; i != nullptr; i = i->Next)  // bound: the folder's entries
    if (i->Name == name || RealNameOf(*i) == name) return i;
  const std::string wanted = AsciiUpper(std::string(name));
  for (const FileItem* i = list; i != nullptr; i = i->Next)  // bound: the folder's entries
    if (AsciiUpper(i->Name) == wanted || AsciiUpper(RealNameOf(*i)) == wanted) return i;
  return nullptr;
}

class FatContent final : public FileContent {
 public:
  FatContent(std::string name, std::recursive_mutex& lock, FatVolume* volume, fat::FileMap map,
             const FileItem& item, Recovery recovered = Recovery::kLive)
      : FileContent(std::move(name), map.size, map.readable),
        lock_(lock),
        volume_(volume),
        map_(std::move(map)),
        date_(item.WriteDate),
        time_(item.WriteTime) {
    const char* what = nullptr;
    switch (map_.end) {
      case fat::ChainEnd::kWhole: break;
      case fat::ChainEnd::kShort: what = "the cluster chain ends after "; break;
      case fat::ChainEnd::kBroken: what = "the cluster chain is broken after "; break;
      case fat::ChainEnd::kLoop: what = "the cluster chain runs into a loop after "; break;
      case fat::ChainEnd::kUnknown: what = "the cluster chain ends at an unknown FAT entry after "; break;
    }
    if (what != nullptr && map_.readable < map_.size)
      damage_ = DisplayName() + ": " + what + Bytes(map_.readable, map_.size);
    if (map_.end == fat::ChainEnd::kUnknown && map_.readable < map_.size)
      damage_ += " (" + fat::UnknownEntryText(volume_, map_.stopCluster) + ")";
    // A deleted file has no chain: what fails is that its clusters were taken.
    if (recovered == Recovery::kOverwritten && map_.readable < map_.size)
      damage_ = DisplayName() + ": deleted, and its clusters are in use again (overwritten) after " +
                Bytes(map_.readable, map_.size);
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    if (!DosTimeToUnix(date_, time_, seconds)) return false;
    *nanoseconds = 0;
    return true;
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    Hold hold(lock_);
    std::int64_t got = fat::ReadMapped(volume_, map_, offset, buffer, n, scratch_);
    if (got < 0 || static_cast<std::uint64_t>(got) < n) *cause = ReadCause();
    return got;
  }
  std::size_t SendSome(std::uint64_t offset, std::size_t n, int out) override {
    Hold hold(lock_);
    return static_cast<std::size_t>(fat::SendMapped(volume_, map_, offset, n, out));
  }

 private:
  std::recursive_mutex& lock_;
  FatVolume* volume_;
  fat::FileMap map_;
  std::uint16_t date_;
  std::uint16_t time_;
  std::vector<std::uint8_t> scratch_;
};

class FatReader final : public VolumeReader {
 public:
  explicit FatReader(ByteRange range) : letter_(range.letter), range_(std::move(range)) {}
  explicit FatReader(std::unique_ptr<FatVolume> volume) : letter_(volume->Letter), volume_(std::move(volume)) {}

  bool Open(std::string* why) override {
    Hold hold(mutex_);
    return Ready(why);
  }

  VolumeTraits Traits() override {
    Hold hold(mutex_);
    VolumeTraits t;
    t.folderIds = true;
    t.parentOfTopByPath = true;
    if (volume_ != nullptr)
      t.fileSystem = volume_->Type == FatType::Fat12 ? "FAT12" : volume_->Type == FatType::Fat16 ? "FAT16" : "FAT32";
    return t;
  }

  ListResult List(std::string_view path, const ListOptions& options) override {
    Hold hold(mutex_);
    ListResult r;
    if (!Ready(&r.error)) return r;
    if (options.deleted) return WithNotes(ListWithDeleted(path));
    if (path.empty() || path == "\\") return WithNotes(RootListing());
    // The lookup takes the path without its leading "\": \DOCS\SUB\ as DOCS\SUB\.
    const std::string rest(path.substr(1));
    const std::uint32_t cluster = FindPath(volume_.get(), rest.c_str());
    if (cluster == 0) {
      // Why: a folder on the way that could not be read is named with its
      // cause, as the lookup by listings finds it.
      std::string directory, error;
      FileItem item;
      r.error = Find(path, &directory, &item, &error, ListOptions{}) || error.empty() ? "no such folder" : error;
      return WithNotes(std::move(r));
    }
    return WithNotes(ListCluster(cluster));
  }

  ListResult ListInside(std::string_view directory, const FileItem& folder) override {
    Hold hold(mutex_);
    ListResult r;
    if (!Ready(&r.error)) return r;
    // A deleted folder has no chain: its entries, live and deleted, from
    // its first cluster as the deleted listing reads it.
    if (folder.State != Recovery::kLive) {
      std::string path(directory.empty() ? std::string_view("\\") : directory);
      if (path.back() != '\\') path += '\\';
      return WithNotes(ListDeletedFolder(path + folder.Name + "\\", folder));
    }
    // By the folder's first cluster (0, a ".." under the root: the root).
    return WithNotes(ListCluster(folder.FirstCluster));
  }

  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& options) override {
    Hold hold(mutex_);
    if (!Ready(error)) return false;
    if (options.deleted) return FindWithDeleted(path, directory, item, error);
    // Down from the root by cluster, each name matched in its folder's
    // listing; "." and ".." components are taken as steps of the path itself.
    const std::vector<std::string_view> names = PathNames(path);
    *directory = "\\";
    if (names.empty()) {
      *item = FileItem{};
      item->Attributes = attr::kDirectory;
      return true;
    }
    std::uint32_t cluster = 0;  // the root
    for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
      ListResult listed = k == 0 ? RootListing() : ListCluster(cluster);
      // A folder on the way that could not be read is named, with why: the
      // name looked for may well be in what was lost.
      const std::string folder = *directory == "\\" ? std::string("the root folder") : "the folder " + *directory;
      if (!listed.Ok()) {
        // The folder by its path in place of "the folder".
        const std::string_view unread(kFolderUnreadable);
        *error = listed.error.rfind(unread, 0) == 0 ? folder + " cannot be read: " + listed.error.substr(unread.size())
                                                    : listed.error;
        return false;
      }
      const FileItem* found = MatchName(listed.items.get(), names[k]);
      if (found == nullptr) {
        *error = "no such file or folder";
        if (!listed.damage.empty()) *error += " (" + folder + " was read only in part: " + listed.damage + ")";
        return false;
      }
      if (k + 1 == names.size()) {
        *item = *found;
        item->Next = nullptr;
        return true;
      }
      if (!IsFolder(*found)) {
        *error = "no such folder";
        return false;
      }
      *directory += found->Name + "\\";
      cluster = found->FirstCluster;
      if (cluster == 0 || (!HasFixedRoot(*volume_) && cluster == volume_->RootCluster)) {
        *error = "no such folder";  // a sound folder below the root never starts at the root
        return false;
      }
    }
    return false;
  }

  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item,
                                    std::string* error) override {
    Hold hold(mutex_);
    const std::string name = DisplayPath(letter_, directory, RealNameOf(item));
    if (IsFolder(item)) {
      if (error != nullptr) *error = name + ": is a directory";
      return nullptr;
    }
    std::string why;
    if (!Ready(&why)) {
      if (error != nullptr) *error = name + ": the FAT volume " + std::string{letter_, ':'} + " does not open: " + why;
      return nullptr;
    }
    if (item.State != Recovery::kLive) {
      fat::RecoveredFile r = fat::MapDeletedFile(volume_.get(), item.FirstCluster, item.Size);
      return std::make_unique<FatContent>(name, mutex_, volume_.get(), std::move(r.map), item, r.state);
    }
    fat::FileMap map = fat::MapFile(volume_.get(), item.FirstCluster, item.Size);
    return std::make_unique<FatContent>(name, mutex_, volume_.get(), std::move(map), item);
  }

  std::uint64_t FolderId(const FileItem& folder) override {
    Hold hold(mutex_);
    if (volume_ == nullptr) return 0;
    const std::uint32_t root = HasFixedRoot(*volume_) ? 0 : volume_->RootCluster;
    return folder.FirstCluster == 0 ? root : folder.FirstCluster;
  }

  std::string Label() override {
    Hold hold(mutex_);
    return volume_ == nullptr ? std::string() : RootLabel(volume_.get());
  }

  bool FreeKnown() override {
    Hold hold(mutex_);
    return volume_ == nullptr || FreeCounted(*volume_);
  }
  bool CountFreeStep() override {
    Hold hold(mutex_);
    return volume_ == nullptr || ::CountFreeStep(volume_.get());
  }
  std::uint32_t FreeMb() override {
    Hold hold(mutex_);
    if (volume_ == nullptr || !FreeCounted(*volume_)) return 0;
    // A damaged volume may give any value: held to the 32-bit range before the truncation.
    const double mb = volume_->FreeMb;
    if (!(mb > 0)) return 0;  // also NaN
    if (mb >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(mb);
  }
  std::uint64_t TotalMb() override {
    Hold hold(mutex_);
    if (volume_ == nullptr) return 0;
    // The boot sector's total sectors in the sectors the reader reads, as
    // the free count's clusters are; MB of 2^20 bytes, truncated.
    return (std::uint64_t{volume_->TotalSectors} * volume_->BytesPerSector) >> 20;
  }

  FatVolume* Volume() { return volume_.get(); }

 private:
  // Opens the volume when it is not open; a failed open is tried again at the next call.
  bool Ready(std::string* why) {
    if (volume_ != nullptr) return true;
    std::string reason;
    volume_.reset(OpenFatVolume(range_, &reason));
    if (volume_ == nullptr && why != nullptr) *why = reason.empty() ? "the FAT volume does not open" : reason;
    return volume_ != nullptr;
  }

  // The entry of a listing with deleted entries that a name gives: its
  // listed name exactly, else with ASCII letters folded. Listed names only:
  // every deleted entry has one of its own (SuffixClashingDeleted), and the
  // name a suffixed one had is the live or earlier entry's.
  static const FileItem* MatchListed(const FileItem* list, std::string_view name) {
    const FileItem* found = nullptr;
    for (const FileItem* i = list; i != nullptr && found == nullptr; i = i->Next)  // bound: the folder's entries
      if (i->Name == name) found = i;
    const std::string wanted = AsciiUpper(std::string(name));
    for (const FileItem* i = list; i != nullptr && found == nullptr; i = i->Next)  // bound: the folder's entries
      if (AsciiUpper(i->Name) == wanted) found = i;
    // "." and ".." (". " of a short name) are steps of the path, never entries.
    if (found != nullptr && (found->Name == "." || found->Name == ". " || found->Name == "..")) return nullptr;
    return found;
  }

  // The lookup with deleted entries: down from the root, each name matched
  // in its folder's listing with deleted entries, so that every name such a
  // listing shows is reached, inside deleted folders too. *directory is built
  // from the listed names.
  bool FindWithDeleted(std::string_view path, std::string* directory, FileItem* item, std::string* error) {
    const std::vector<std::string_view> names = PathNames(path);
    *directory = "\\";
    *item = FileItem{};
    item->Attributes = attr::kDirectory;
    if (names.empty()) return true;
    ListResult listed = ListDeletedAt(true, 0, "\\");
    for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
      if (!listed.Ok()) {
        *error = listed.error;
        return false;
      }
      const FileItem* found = MatchListed(listed.items.get(), names[k]);
      if (found == nullptr) {
        *error = "no such file or folder";
        if (!listed.damage.empty())
          *error += " (" + (*directory == "\\" ? std::string("the root folder") : "the folder " + *directory) +
                    " was read only in part: " + listed.damage + ")";
        return false;
      }
      *item = *found;
      item->Next = nullptr;
      if (k + 1 == names.size()) return true;
      if (!IsFolder(*item)) {
        *error = "no such folder";
        return false;
      }
      *directory += item->Name + "\\";
      listed = ListDeletedFolder(*directory, *item);
    }
    return true;
  }

  // The live entries of a folder and then its deleted ones, the folder
  // found through deleted folders too; inside a deleted folder, its live
  // entries are listed as they stand (their chains are read as any other).
  ListResult ListWithDeleted(std::string_view path) {
    std::string directory;
    FileItem folder;
    ListResult r;
    if (!FindWithDeleted(path, &directory, &folder, &r.error)) return r;
    if (!IsFolder(folder)) {
      r.error = "no such folder";
      return r;
    }
    if (folder.Name.empty()) return ListDeletedAt(true, 0, "\\");
    return ListDeletedFolder(directory + folder.Name + "\\", folder);
  }

  // The listing with deleted entries of folder (a folder line of such a
  // listing), listed as path.
  ListResult ListDeletedFolder(const std::string& path, const FileItem& folder) {
    ListResult r;
    if (folder.State == Recovery::kOverwritten) {
      r.error = "the deleted folder cannot be read: its first cluster is in use again";
      return r;
    }
    const std::uint32_t cluster = folder.FirstCluster;
    const bool root = cluster == 0 || (!HasFixedRoot(*volume_) && cluster == volume_->RootCluster);
    if (root && folder.Name != "..") {
      r.error = "no such folder";  // a sound folder below the root never starts at the root
      return r;
    }
    return ListDeletedAt(root, cluster, path);
  }

  // The live and the deleted entries of the root, or of the folder whose
  // first cluster is cluster (live or deleted), listed as path ("\DOCS\").
  ListResult ListDeletedAt(bool root, std::uint32_t cluster, std::string_view path) {
    ListResult r;
    fat::DeletedPath target;
    target.Root = root || cluster == 0 || (!HasFixedRoot(*volume_) && cluster == volume_->RootCluster);
    target.Cluster = cluster;
    std::span<const std::uint8_t> entries;
    std::unique_ptr<std::uint8_t[]> owned;
    if (target.Root) {
      if (volume_->Root == nullptr) {
        r.error = RootErrorText();
        return r;
      }
      entries = fat::RootDirectoryEntries(volume_.get());
      r.damage = volume_->RootDamage;
    } else if (fat::IsFreeCluster(volume_.get(), target.Cluster)) {
      std::uint32_t blocks = 0;
      owned = fat::ReadDeletedDirectory(volume_.get(), target.Cluster, &blocks);
      if (!owned) {
        r.error = "the deleted folder cannot be read";
        return r;
      }
      entries = {owned.get(), static_cast<std::size_t>(std::uint64_t{blocks} * volume_->ClusterBytes)};
    } else {
      DirectoryRead read = ReadDirectory(volume_.get(), target.Cluster);
      if (!read.buffer) {
        r.error = "the folder cannot be read: " + read.error;
        return r;
      }
      owned = std::move(read.buffer);
      r.damage = std::move(read.damage);
      entries = {owned.get(), static_cast<std::size_t>(std::uint64_t{read.blocks} * volume_->ClusterBytes)};
    }
    r.items.reset(fat::ListEntries(entries));
    FileItem* last = r.items.get();
    while (last != nullptr && last->Next != nullptr) last = last->Next;  // bound: the live list
    std::vector<fat::DeletedEntry> deleted = fat::ListDeletedEntries(volume_.get(), entries);
    FileItem* firstDeleted = nullptr;
    for (const fat::DeletedEntry& d : deleted) {  // bound: the deleted entries
      auto* item = new FileItem;
      if (last == nullptr) {  // linked first, so that the list frees it whatever follows
        r.items.reset(item);
      } else {
        last->Next = item;
      }
      last = item;
      if (firstDeleted == nullptr) firstDeleted = item;
      item->Name = d.Name;
      item->RealName = d.RealName;
      item->Attributes = d.Attributes;
      item->FirstCluster = d.FirstCluster;
      item->Size = d.Size;
      item->WriteTime = d.WriteTime;
      item->WriteDate = d.WriteDate;
      item->State = d.State;
    }
    // Every deleted entry under a name of its own, then the clusters each
    // claims weighed against the others', by the names now listed.
    SuffixClashingDeleted(r.items.get(), NameMatch::kAsciiFold);
    FileItem* item = firstDeleted;
    for (fat::DeletedEntry& d : deleted) {  // bound: the deleted entries, one item each
      d.Name = item->Name;
      item = item->Next;
    }
    fat::SettleClaims(&claims_, target.Root ? 0 : target.Cluster, path, deleted);
    item = firstDeleted;
    for (const fat::DeletedEntry& d : deleted) {  // bound: the deleted entries, one item each
      item->State = d.State;
      item->StateNote = d.StateNote;
      item = item->Next;
    }
    return r;
  }

  std::string RootErrorText() const {
    return volume_->RootError.empty() ? std::string("the root folder cannot be read")
                                      : "the root folder cannot be read: " + volume_->RootError;
  }

  // The root from the buffer read at open, with what of it was lost.
  ListResult RootListing() {
    ListResult r;
    if (volume_->Root == nullptr) {
      r.error = RootErrorText();
      return r;
    }
    r.items.reset(ListRoot(volume_.get()));
    r.damage = volume_->RootDamage;
    return r;
  }

  // A folder by its first cluster (0 and the FAT32 root cluster: the root):
  // the entries read, and beside them what could not be.
  ListResult ListCluster(std::uint32_t cluster) {
    if (cluster == 0 || (!HasFixedRoot(*volume_) && cluster == volume_->RootCluster)) return RootListing();
    ListResult r;
    DirectoryRead read = ReadDirectory(volume_.get(), cluster);
    if (!read.buffer) {
      r.error = kFolderUnreadable + read.error;
      return r;
    }
    FileItem* list = nullptr;
    DecodeDirectory(volume_.get(), read.buffer.get(), read.blocks, nullptr, &list);
    r.items.reset(list);
    r.damage = std::move(read.damage);
    return r;
  }

  // A listing handed out, with the FAT's damage not told yet: each note once
  // per volume, beside the first listing made after it was met.
  ListResult WithNotes(ListResult r) {
    if (volume_ != nullptr) fat::TakeFatNotes(volume_.get(), r.Ok() ? &r.damage : &r.error);
    return r;
  }

  char letter_;
  ByteRange range_;
  std::unique_ptr<FatVolume> volume_;
  // The clusters the deleted entries listed so far claim (fat/Claims.h).
  fat::ClaimRecord claims_;
};

}  // namespace

std::unique_ptr<VolumeReader> MakeFatReader(const ByteRange& range) { return std::make_unique<FatReader>(range); }

std::unique_ptr<VolumeReader> MakeFatReader(std::unique_ptr<FatVolume> volume) {
  if (volume == nullptr) return nullptr;
  return std::make_unique<FatReader>(std::move(volume));
}

FatVolume* FatVolumeOf(VolumeReader* reader) {
  auto* fat = dynamic_cast<FatReader*>(reader);
  return fat != nullptr ? fat->Volume() : nullptr;
}
