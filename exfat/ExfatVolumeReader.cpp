/*
 * Puts the raw exFAT routines behind the VolumeReader and FileContent interfaces. The reader opens
 * its volume at the first call that needs it and keeps it from then on. A path is resolved to an
 * entry set, the set's data is mapped to clusters, and a content object then reads through that
 * map. Deleted entries go another way: the whole folder is listed and the entry picked out of it.
 * Contents borrow the reader's volume and mutex, so the reader has to outlive them.
 */
#include "exfat/ExfatVolumeReader.h"

#include <mutex>
#include <span>
#include <vector>

#include "exfat/ExfatReader.h"
#include "volume/FindByListing.h"
#include "platform/Platform.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// Trailing line breaks are cut because the text ends up inside longer messages; if nothing is
// left, code 5 gives "error 5".
std::string CodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Why a read of the volume stopped short: a truncated image, or the device.
std::string ReadCause() {
  // Takes the platform's last error, so it has to run straight after the read that failed, before
  // another platform call can replace the code.
  const std::uint32_t code = platform::LastError();
  return code == platform::kErrorHandleEof ? "the disk ends before the file (a truncated image)" : CodeText(code);
}

class ExfatContent final : public FileContent {
 public:
  // The base class takes map.size and map.readable before map_ moves the map away; from there on
  // the body has to use map_, not map.
  ExfatContent(std::string name, std::recursive_mutex& lock, ExfatVolume* volume, exfat::FileMap map,
               const exfat::EntrySet& set)
      : FileContent(std::move(name), map.size, map.readable),
        lock_(lock),
        volume_(volume),
        map_(std::move(map)),
        set_(set) {
    const char* what = nullptr;
    // kUnreadable leaves what null because its message is built from map_.why further down.
    switch (map_.end) {
      case exfat::ChainEnd::kWhole: break;
      case exfat::ChainEnd::kShort: what = "the cluster chain ends after "; break;
      case exfat::ChainEnd::kBroken: what = "the clusters are broken after "; break;
      case exfat::ChainEnd::kLoop: what = "the cluster chain runs into a loop after "; break;
      case exfat::ChainEnd::kUnreadable: break;
    }
    // Tested first, so a size no chain could satisfy is reported as such and not as a short chain.
    // The chain messages below also need readable < size: a chain that goes wrong after the file's
    // last byte costs nothing and leaves damage_ unset.
    if (map_.sizeBeyondVolume) {
      damage_ = DisplayName() + ": its size of " + std::to_string(map_.size) +
                " bytes is more than the volume's clusters hold (" + std::to_string(exfat::HeapBytes(volume_)) +
                " bytes)";
    } else if (what != nullptr && map_.readable < map_.size) {
      damage_ = DisplayName() + ": " + what + Bytes(map_.readable, map_.size);
    } else if (map_.end == exfat::ChainEnd::kUnreadable && map_.readable < map_.size) {
      damage_ = DisplayName() + ": " + map_.why + ": its clusters are known for " + Bytes(map_.readable, map_.size);
    }
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    // Needs no lock: it works on this object's own copy of the entry set.
    return exfat::WriteTimeOf(set_, seconds, nanoseconds);
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    Hold hold(lock_);
    std::int64_t got = exfat::ReadMapped(volume_, map_, offset, buffer, n, scratch_);
    // The sign is tested before the cast, since -1 as an unsigned number would pass for a full
    // read. A short count, say 300 of 512, gets a cause too.
    if (got < 0 || static_cast<std::uint64_t>(got) < n) *cause = ReadCause();
    return got;
  }
  // Past ValidDataLength the file reads as zeros that no cluster keeps: a
  // hole to the copy.
  bool HoleSome(std::uint64_t offset, std::uint64_t* end) override {
    // With valid 1000 and readable 4096, offset 500 answers false with end 1000, and offset 1000
    // answers true with end 4096.
    if (offset >= map_.valid) {
      *end = map_.readable;
      return true;
    }
    *end = map_.valid;
    return false;
  }
  std::size_t SendSome(std::uint64_t offset, std::size_t n, int out) override {
    Hold hold(lock_);
    return static_cast<std::size_t>(exfat::SendMapped(volume_, map_, offset, n, out));
  }

 private:
  std::recursive_mutex& lock_;
  ExfatVolume* volume_;
  exfat::FileMap map_;
  exfat::EntrySet set_;
  std::vector<std::uint8_t> scratch_;
};

// The public operations take the mutex, except Volume(); the private helpers expect it to be held
// already. An opened volume is never replaced, which is what lets contents keep a plain pointer to
// it.
class ExfatReader final : public VolumeReader {
 public:
  // letter_ is declared before range_ and so initialised first, before range is moved from.
  explicit ExfatReader(ByteRange range) : letter_(range.letter), range_(std::move(range)) {}

  bool Open(std::string* why) override {
    Hold hold(mutex_);
    return Ready(why);
  }

  VolumeTraits Traits() override {
    Hold hold(mutex_);
    VolumeTraits t;
    t.folderIds = true;
    // Does not open the volume itself, so the file system has no name here until another call has
    // opened it.
    if (volume_ != nullptr) t.fileSystem = "exFAT";
    return t;
  }

  ListResult List(std::string_view path, const ListOptions& options) override {
    Hold hold(mutex_);
    ListResult r;
    if (!Ready(&r.error)) return r;
    if (options.deleted) return ListWithDeleted(path);
    // The lookup resolves "." and ".." itself, as a system listing does.
    std::string why;
    r.items.reset(ListExfatDirectory(volume_.get(), path, &r.damage, &why));
    if (r.items == nullptr) {
      // A null list alone does not tell an empty root from a failure: a reason in why decides
      // first, then whether the path leads to the root.
      exfat::Target target;
      // A root that lists nothing is an empty root, no failure.
      if (!why.empty()) {
        r.error = why;
      } else if (!exfat::FindPath(volume_.get(), path, &target) || !target.Root) {
        r.error = "no such folder, or it cannot be read";
      }
    }
    return r;
  }

  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& options) override {
    Hold hold(mutex_);
    if (!Ready(error)) return false;
    if (options.deleted) {
      auto list = [&](const std::string& directory) { return ListWithDeleted(directory); };
      // Compares through the volume's up-case table, as a live lookup does; a name that does not
      // convert from UTF-8 matches nothing.
      auto loose = [&](const FileItem& i, std::string_view name) {
        std::u16string a, b;
        return exfat::Utf8ToUnits(i.Name, &a) && exfat::Utf8ToUnits(name, &b) && exfat::SameName(volume_.get(), a, b);
      };
      return FindByListing(list, path, directory, item, error, loose);
    }
    exfat::Target target;
    std::string why;
    if (!exfat::FindPath(volume_.get(), path, &target, directory, &why)) {
      *error = why.empty() ? "no such file or folder" : why;
      return false;
    }
    // The root has no entry set of its own for ItemOf to read, so its item is filled by hand.
    if (target.Root) {
      *item = FileItem{};
      item->Attributes = exfat::kAttrDirectory;
      item->FirstCluster = volume_->RootCluster;
      return true;
    }
    *item = exfat::ItemOf(target.Set);
    return true;
  }

  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item,
                                    std::string* error) override {
    Hold hold(mutex_);
    const std::string name = DisplayPath(letter_, directory, item.Name);
    auto fail = [&](const std::string& text) -> std::unique_ptr<FileContent> {
      if (error != nullptr) *error = name + ": " + text;
      return nullptr;
    };
    if ((item.Attributes & exfat::kAttrDirectory) != 0) return fail("is a directory");
    std::string why;
    if (!Ready(&why)) return fail("the exFAT volume " + std::string{letter_, ':'} + " does not open: " + why);
    if (item.State != Recovery::kLive) {
      // The deleted set of the folder listed with the item's name and first
      // cluster.
      exfat::FolderEntry found;
      if (!FindDeleted(directory, item, &found)) return fail("no such deleted file");
      exfat::RecoveredFile r = exfat::MapDeletedFile(volume_.get(), found.Set.Data);
      return std::make_unique<ExfatContent>(name, mutex_, volume_.get(), std::move(r.map), found.Set);
    }
    // The item's name is the entry's own; the lookup finds it again.
    exfat::Target target;
    // Nothing is put between the two parts, so directory has to end in a backslash: "\DOCS\" and
    // "A.TXT" make "\DOCS\A.TXT".
    const std::string inside = std::string(directory.empty() ? std::string_view("\\") : directory) + item.Name;
    why.clear();
    if (!exfat::FindPath(volume_.get(), inside, &target, nullptr, &why)) return fail(why.empty() ? "no such file" : why);
    // Checked again on the set just found, because the item comes from the caller and may no
    // longer match what the path leads to.
    if (target.Root || (target.Set.Attributes & exfat::kAttrDirectory) != 0) return fail("no such file");
    exfat::FileMap map = exfat::MapFile(volume_.get(), target.Set.Data);
    return std::make_unique<ExfatContent>(name, mutex_, volume_.get(), std::move(map), target.Set);
  }

  std::uint64_t FolderId(const FileItem& folder) override {
    Hold hold(mutex_);
    if (volume_ == nullptr) return 0;
    // The listings' ".." and the root item hold 0: the root.
    return folder.FirstCluster == 0 ? volume_->RootCluster : folder.FirstCluster;
  }

  bool FreeKnown() override {
    Hold hold(mutex_);
    // Without a volume there is nothing to count, so the answer is true here and in CountFreeStep,
    // and FreeMb gives 0.
    return volume_ == nullptr || exfat::FreeCounted(*volume_);
  }
  bool CountFreeStep() override {
    Hold hold(mutex_);
    return volume_ == nullptr || exfat::CountFreeStep(volume_.get());
  }
  std::uint32_t FreeMb() override {
    Hold hold(mutex_);
    if (volume_ == nullptr || !exfat::FreeCounted(*volume_)) return 0;
    const double mb = volume_->FreeMb;
    if (!(mb > 0)) return 0;  // also NaN
    // Capped before the cast, as converting a double beyond the target's range is undefined in
    // C++. Fractions are dropped: 1536.7 gives 1536.
    if (mb >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(mb);
  }
  std::uint64_t TotalMb() override {
    Hold hold(mutex_);
    if (volume_ == nullptr) return 0;
    // VolumeLength sectors of 2^SectorShift bytes (a shift of 9 to 12, checked
    // at open) in MB of 2^20 bytes, truncated, without a product that could
    // pass 64 bits.
    const std::uint32_t shift = volume_->SectorShift;
    // For 512-byte sectors the shift is 20 - 9 = 11, so 2,048,000 sectors give 1000 MB. The test
    // keeps the unsigned subtraction from wrapping.
    return shift <= 20 ? volume_->VolumeLength >> (20 - shift) : 0;
  }

  // Null until a call has opened the volume; the pointer is borrowed and no lock is taken for its
  // user.
  ExfatVolume* Volume() { return volume_.get(); }

 private:
  // The folder of path and its entries: live ones ("." and ".." first below
  // the root, as the plain listing gives them), then the deleted sets, each
  // under a name of its own and with its claims settled (exfat::ListFolder).
  ListResult ListWithDeleted(std::string_view path) {
    ListResult r;
    exfat::Target target;
    std::vector<exfat::FolderEntry> entries;
    if (!Folder(path, &target, &entries, &r.damage)) {
      // When nothing could be listed, the damage text becomes part of the error and is cleared, so
      // damage left in a result describes a listing that is only partial.
      r.error = r.damage.empty() ? "no such folder, or it cannot be read"
                                 : exfat::FolderText(volume_.get(), path) + " cannot be read: " + r.damage;
      r.damage.clear();
      return r;
    }
    // Keeps the tail so that each append is one step; r.items holds the head and the rest hang
    // from it by Next.
    FileItem* last = nullptr;
    auto append = [&](FileItem* item) {
      if (last == nullptr) {
        r.items.reset(item);
      } else {
        last->Next = item;
      }
      last = item;
    };
    if (!target.Root) {
      FileItem dot;
      dot.Name = ".";
      dot.Attributes = exfat::kAttrDirectory;
      dot.FirstCluster = target.Set.Data.FirstCluster;
      append(new FileItem(dot));
      dot.Name = "..";
      // 0 is the value FolderId turns into the root's cluster.
      dot.FirstCluster = 0;
      append(new FileItem(dot));
    }
    for (exfat::FolderEntry& e : entries) append(new FileItem(std::move(e.Item)));  // bound: the folder's entries
    return r;
  }

  // The folder path names, live or deleted, and its entries as the listing
  // with deleted entries gives them, as far as it can be read; *damage (may
  // be null) tells what could not be, or why nothing could.
  bool Folder(std::string_view path, exfat::Target* target, std::vector<exfat::FolderEntry>* entries,
              std::string* damage = nullptr) {
    bool deleted = false;
    std::string listed;
    std::uint32_t cluster = 0;
    if (!exfat::FindPathWithDeleted(volume_.get(), path, target, &deleted, &listed, &cluster)) return false;
    // dir is only a view: of this buffer for a subfolder, of the volume's own root buffer
    // otherwise. The buffer therefore has to live until ListFolder is done.
    std::unique_ptr<std::uint8_t[]> owned;
    std::span<const std::uint8_t> dir;
    if (target->Root) {
      if (damage != nullptr) *damage = exfat::RootDamage(volume_.get());
      dir = {volume_->Root.get(), static_cast<std::size_t>(volume_->RootBytes)};
    } else {
      if ((target->Set.Attributes & exfat::kAttrDirectory) == 0) return false;
      std::uint64_t bytes = 0;
      owned = exfat::ReadAnyDirectory(volume_.get(), target->Set.Data, deleted, &bytes, damage);
      if (owned == nullptr) return false;
      dir = {owned.get(), static_cast<std::size_t>(bytes)};
    }
    *entries = exfat::ListFolder(volume_.get(), dir, cluster, listed == "\\" ? listed : listed + "\\");
    return true;
  }

  bool FindDeleted(std::string_view directory, const FileItem& item, exfat::FolderEntry* out) {
    exfat::Target target;
    std::vector<exfat::FolderEntry> entries;
    // Lists the folder the same way ListWithDeleted does, because a deleted item's name is the one
    // that listing gave it.
    if (!Folder(directory.empty() ? std::string_view("\\") : directory, &target, &entries)) return false;
    for (exfat::FolderEntry& e : entries) {  // bound: the folder's entries
      // The first cluster must agree as well as the name, so an item from an older listing is not
      // matched to another file by name alone.
      if (!e.Deleted || e.Item.Name != item.Name || e.Set.Data.FirstCluster != item.FirstCluster) continue;
      *out = std::move(e);
      return true;
    }
    return false;
  }

  bool Ready(std::string* why) {
    // A failed open leaves volume_ null, so the next call tries again; why is written only on
    // failure.
    if (volume_ != nullptr) return true;
    std::string reason;
    volume_.reset(OpenExfatVolume(range_, &reason));
    if (volume_ == nullptr && why != nullptr) *why = reason.empty() ? "the exFAT volume does not open" : reason;
    return volume_ != nullptr;
  }

  char letter_;
  ByteRange range_;
  std::unique_ptr<ExfatVolume> volume_;
};

}  // namespace

// Only stores the range; the volume is not opened here.
std::unique_ptr<VolumeReader> MakeExfatReader(const ByteRange& range) { return std::make_unique<ExfatReader>(range); }

ExfatVolume* ExfatVolumeOf(VolumeReader* reader) {
  // The cast gives null for a null reader or one of another kind; an exFAT reader not yet opened
  // also yields null, through Volume().
  auto* r = dynamic_cast<ExfatReader*>(reader);
  return r != nullptr ? r->Volume() : nullptr;
}
