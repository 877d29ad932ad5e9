#include "ext/ExtVolumeReader.h"

#include <mutex>
#include <utility>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtLister.h"
#include "child/ChildLister.h"
#include "platform/FileAttributes.h"
#include "platform/Platform.h"
#include "volume/DeletedListing.h"
#include "volume/Enumeration.h"
#include "volume/HeldFile.h"
#include "volume/PathNames.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

constexpr std::uint64_t kBytesPerMb = 1048576;


bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The drive name the child's lister is asked in: it answers one volume, so
// any name does; the volume's own letter is only for what is shown.
constexpr char kListerDrive = 'C';

class ExtReader final : public VolumeReader {
 public:
  explicit ExtReader(ByteRange range) : letter_(range.letter), range_(std::move(range)) {}

  bool Open(std::string* why) override {
    Hold hold(mutex_);
    if (lister_) return true;
    if (!failure_.empty()) {
      if (why != nullptr) *why = failure_;
      return false;
    }
    bool lasting = true;
    const std::string failure = Start(&lasting);
    if (failure.empty()) return true;
    if (lasting) failure_ = failure;
    if (why != nullptr) *why = failure;
    return false;
  }

  // The file system's name is empty until Open has succeeded.
  VolumeTraits Traits() override {
    Hold hold(mutex_);
    VolumeTraits t;
    t.fileSystem = fileSystem_;
    t.folderIds = true;
    return t;
  }

  ListResult List(std::string_view path, const ListOptions& options) override {
    Hold hold(mutex_);
    if (!options.deleted) return ListPath(path, nullptr);
    ListResult r = ListWithDeleted(path, nullptr);
    if (r.Ok()) TellNoneKept(path, r);
    return r;
  }

  ListResult ListInside(std::string_view directory, const FileItem& folder) override {
    Hold hold(mutex_);
    // A deleted folder is listed by the name it is listed with, among deleted entries.
    if (folder.State != Recovery::kLive) {
      std::string path(directory.empty() ? std::string_view("\\") : directory);
      path += folder.Name + "\\";
      return ListWithDeleted(path, nullptr);
    }
    std::string path(directory.empty() ? std::string_view("\\") : directory);
    path += folder.Name;
    path += '\\';
    bool detailed = false;
    ListResult r = ListPath(path, &detailed);
    if (!r.Ok() && r.items == nullptr) r.error = WhyNotListed(folder, r.error, detailed);
    return r;
  }

  // Each name exactly as stored; with deleted entries, among them too (a
  // live entry first: a deleted one of its name is listed as "name~2").
  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& options) override {
    Hold hold(mutex_);
    const std::vector<std::string_view> names = PathNames(path);
    *directory = "\\";
    if (names.empty()) {
      *item = FileItem{};
      item->Attributes = attr::kDirectory;
      item->Node = ext::kRootInode;
      return Open(error);
    }
    FileItem folder;  // the folder listed, once below the root
    for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
      bool detailed = false;
      ListResult listed = options.deleted ? ListWithDeleted(*directory, &detailed) : ListPath(*directory, &detailed);
      if (!listed.Ok() && listed.items == nullptr) {
        *error = k == 0 ? listed.error
                        : DisplayPath(letter_, *directory, "") + ": " + WhyNotListed(folder, listed.error, detailed);
        return false;
      }
      const FileItem* found = nullptr;
      // Exactly as stored: ext names are bytes, without case.
      for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
        if (i->Name == names[k] && i->Name != "." && i->Name != "..") found = i;
      if (found == nullptr) {
        *error = listed.damage.empty() ? "no such file or folder"
                                       : "no such file or folder in what of " + DisplayPath(letter_, *directory, "") +
                                             " could be read (" + listed.damage + ")";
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
      folder = *found;
      folder.Next = nullptr;
      *directory += found->Name + "\\";
    }
    return false;
  }

  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item, std::string* error) override {
    Hold hold(mutex_);
    const std::string name = DisplayPath(letter_, directory, item.Name);
    std::string why;
    if (!Open(&why)) {
      if (error != nullptr) *error = name + ": " + why;
      return nullptr;
    }
    if (IsFolder(item)) {
      if (error != nullptr) *error = name + ": is a directory";
      return nullptr;
    }
    const std::string folder = DisplayPath(kListerDrive, directory, "");
    std::unique_ptr<platform::File> file = item.State != Recovery::kLive ? lister_->OpenDeleted(folder, item.Name)
                                                                         : lister_->OpenFile(folder, item.Name);
    if (!file) {
      const std::uint32_t code = platform::LastError();
      if (error != nullptr) *error = name + ": " + WhyNotOpened(item, code, lister_->Detail());
      return nullptr;
    }
    return std::make_unique<HeldFileContent>(name, mutex_, std::move(file));
  }

  // False with *error untouched means the item is no link; a link that cannot be read gives false
  // with a text.
  bool ReadLink(std::string_view directory, const FileItem& item, Link* link, std::string* error) override {
    Hold hold(mutex_);
    if ((item.Attributes & attr::kReparsePoint) == 0) return false;
    std::unique_ptr<FileContent> content = Open(directory, item, error);
    if (!content) return false;
    link->target.assign(static_cast<std::size_t>(content->Size()), '\0');
    const ReadResult r = content->ReadAt(0, link->target.data(), link->target.size());
    if (r.failed || r.bytes != link->target.size()) {
      if (error != nullptr) *error = r.failed ? content->Error() : content->DisplayName() + ": the link ends early";
      return false;
    }
    // A missing write time does not fail the link; timed records whether the time is valid.
    link->timed = content->WriteTime(&link->seconds, &link->nanoseconds);
    return true;
  }

  // Ext inode numbers start at 1, so a Node of 0 means an item without one, which is taken as the
  // root.
  std::uint64_t FolderId(const FileItem& folder) override {
    return folder.Node != 0 ? folder.Node : std::uint64_t{ext::kRootInode};
  }

  bool FreeKnown() override {
    Hold hold(mutex_);
    return freeKnown_;
  }
  bool CountFreeStep() override {
    Hold hold(mutex_);
    if (freeKnown_) return true;
    platform::FreeSpace space;
    if (!Open(nullptr)) {
      freeKnown_ = true;  // a volume that is not open: 0
      return true;
    }
    if (lister_->DiskFreeSpace(&space)) {
      freeMb_ = static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
      // Blocks count x block size, as the child's free count gives it.
      totalMb_ = space.TotalBytes / kBytesPerMb;
    } else {
      platform::ShowMessageBox("#Quillmoor#", range_.Name() + ": the free space cannot be counted: " +
                                                  ErrorCodeText(platform::LastError()));
    }
    freeKnown_ = true;
    return true;
  }
  std::uint32_t FreeMb() override {
    Hold hold(mutex_);
    return freeKnown_ ? freeMb_ : 0;
  }
  // Known with the free space, from the same answer.
  std::uint64_t TotalMb() override {
    Hold hold(mutex_);
    return freeKnown_ ? totalMb_ : 0;
  }

 private:
  // The listing of path ("\\" or "\\A\\B\\"): the lister's entries, its
  // detail as the damage beside them, or as the error where none were given
  // (*detailed then set, when not null): the lister's words name the inode
  // and the bytes that failed, as its code alone does not.
  ListResult ListPath(std::string_view path, bool* detailed) {
    ListResult r;
    if (!Open(&r.error)) return r;
    std::string pattern{kListerDrive, ':', '\\'};
    pattern += path;
    pattern += '*';
    platform::FindData found;
    std::unique_ptr<platform::DirEnum> e = lister_->FindFirst(pattern, &found);
    const bool started = e != nullptr;
    std::string detail = lister_->Detail();
    r = ListOfEnumeration(std::move(e), std::move(found), path.empty() || path == "\\", true);
    if (detail.empty()) return r;
    // An empty root is no failure: what of it could not be read is damage.
    if (started || r.Ok()) {
      r.damage = std::move(detail);
    } else {
      r.error = std::move(detail);
      if (detailed != nullptr) *detailed = true;
    }
    return r;
  }

  // The live listing of path and then its deleted entries, each under a
  // name of its own; inside a deleted folder, its "." and ".." and its
  // entries. The damage of the deleted entries' walk is told beside.
  ListResult ListWithDeleted(std::string_view path, bool* detailed) {
    ListResult r;
    if (!Open(&r.error)) return r;
    std::vector<platform::DeletedFind> found;
    bool inside = false;
    if (!lister_->ListDeleted(DisplayPath(kListerDrive, path, ""), &found, &inside)) {
      const std::uint32_t code = platform::LastError();
      const std::string detail = lister_->Detail();
      r.error = code == platform::kErrorPathNotFound ? "no such folder" : detail.empty() ? ErrorCodeText(code) : detail;
      if (detailed != nullptr) *detailed = !detail.empty();
      return r;
    }
    const std::string passed = lister_->Detail();
    r = LiveThenDeleted(inside, found, [&] { return ListPath(path, detailed); });
    if (r.Ok() && r.damage.empty()) r.damage = passed;
    return r;
  }

  // Once a volume: a folder listed with its deleted entries that holds none
  // says why an ext volume keeps so few, in a box (a sound listing, which
  // is no damage). Never inside a deleted folder.
  void TellNoneKept(std::string_view path, const ListResult& r) {
    if (toldNoneKept_) return;
    for (const FileItem* i = r.items.get(); i != nullptr; i = i->Next)  // bound: the list
      if (i->State != Recovery::kLive) return;
    toldNoneKept_ = true;
    platform::ShowMessageBox("#Quillmoor#", DisplayPath(letter_, path, "") +
                                                " holds no deleted entry: an ext volume keeps a deleted file's name "
                                                "only in its folder's blocks, until they are written again, and "
                                                "where it was not wiped at deletion");
  }

  // Why item did not open, the lister's failure being code and its words
  // for it detail (empty where the code tells all).
  static std::string WhyNotOpened(const FileItem& item, std::uint32_t code, const std::string& detail) {
    const std::string inode = "inode " + std::to_string(item.Node);
    if ((item.Attributes & ext::kUnreadableAttribute) != 0)
      return detail.empty() ? inode + " cannot be read: " + ErrorCodeText(code) : detail;
    if ((item.Attributes & ext::kDeviceAttribute) != 0) return "a device, FIFO or socket is never opened";
    if (item.Attributes == attr::kNormal && code == platform::kErrorAccessDenied)
      return item.Mode == 0 ? inode + " has mode 0: no file type, nothing to open"
                            : inode + " has a mode of no known file type: nothing to open";
    return detail.empty() ? ErrorCodeText(code) : detail;
  }

  // Why folder did not list, its listing's error being error (the lister's
  // own words, which name the inode, where detailed).
  static std::string WhyNotListed(const FileItem& folder, const std::string& error, bool detailed) {
    if ((folder.Attributes & ext::kUnreadableAttribute) == 0 || detailed) return error;
    return "the folder's inode " + std::to_string(folder.Node) + " cannot be read: " + error;
  }

  // Whether a failure of code tells of the disk's trouble at the time (a
  // read that failed or stalled, a child that did not answer) rather than of
  // the volume: the next call tries the volume again.
  static bool Passing(std::uint32_t code) {
    return code == platform::kErrorIoDevice || code == platform::kErrorTimeout || code == platform::kErrorNotReady;
  }

  // Opens the volume in its child; empty, or why it does not open, with
  // *lasting false when it may open at a later try.
  std::string Start(bool* lasting) {
    *lasting = true;
    std::unique_ptr<platform::Device> handle = range_.Open();
    if (!handle) return "cannot open " + range_.Name() + ": " + ErrorCodeText(platform::LastError());
    const std::uint64_t length = handle->Size();
    if (length == platform::Device::kUnknownSize) return "the volume's length is unknown";
    const std::uint32_t sector = range_.sectorSize != 0 ? range_.sectorSize : 512;
    std::unique_ptr<child::ChildLister> lister = ext::MakeExtChild(std::move(handle), sector, length);
    std::string name = lister->FileSystemName();
    if (name.empty()) {
      // The open's failure, as the volume's first listing reports it.
      platform::FindData first;
      lister->FindFirst(std::string{kListerDrive, ':', '\\', '*'}, &first);
      const std::uint32_t code = platform::LastError();
      *lasting = !Passing(code);
      return ErrorCodeText(code);
    }
    // A volume whose root cannot be read (its inode damaged, its blocks
    // unreadable) gives nothing to browse: it does not open, and says why.
    platform::FindData first;
    if (!lister->FindFirst(std::string{kListerDrive, ':', '\\', '*'}, &first) &&
        platform::LastError() != platform::kErrorFileNotFound) {
      const std::uint32_t code = platform::LastError();
      *lasting = !Passing(code);
      const std::string detail = lister->Detail();
      return "the root folder cannot be read: " + (detail.empty() ? ErrorCodeText(code) : detail);
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    fileSystem_ = name;
    const std::string notice = lister->Notice();
    lister_ = std::move(lister);
    if (!notice.empty()) platform::ShowMessageBox("#Quillmoor#", range_.Name() + " " + notice);
    return std::string();
  }

  char letter_;
  ByteRange range_;
  std::unique_ptr<child::ChildLister> lister_;
  std::string failure_;
  std::string fileSystem_;
  bool freeKnown_ = false;
  bool toldNoneKept_ = false;
  std::uint32_t freeMb_ = 0;
  std::uint64_t totalMb_ = 0;  // with freeMb_
};

}  // namespace

std::unique_ptr<VolumeReader> MakeExtReader(const ByteRange& range) {
  // The codes of the library's errors come back from the child; their texts
  // are looked up here, also for a volume whose device does not open.
  ext::InstallErrorTexts();
  return std::make_unique<ExtReader>(range);
}
