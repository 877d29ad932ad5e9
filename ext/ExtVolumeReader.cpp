#include "ext/ExtVolumeReader.h"

#include <mutex>
#include <utility>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtLister.h"
#include "child/ChildLister.h"
#include "platform/FileAttributes.h"
#include "platform/Platform.h"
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
    failure_ = Start();
    if (!failure_.empty()) {
      if (why != nullptr) *why = failure_;
      return false;
    }
    return true;
  }

  VolumeTraits Traits() override {
    Hold hold(mutex_);
    VolumeTraits t;
    t.fileSystem = fileSystem_;
    t.folderIds = true;
    return t;
  }

  ListResult List(std::string_view path, const ListOptions& /*options*/) override {
    Hold hold(mutex_);
    ListResult r;
    if (!Open(&r.error)) return r;
    std::string pattern{kListerDrive, ':', '\\'};
    pattern += path;
    pattern += '*';
    platform::FindData found;
    std::unique_ptr<platform::DirEnum> e = lister_->FindFirst(pattern, &found);
    return ListOfEnumeration(std::move(e), std::move(found), path.empty() || path == "\\", true);
  }

  // An ext volume keeps no deleted entries that the reader lists: options
  // change nothing.
  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& /*options*/) override {
    Hold hold(mutex_);
    const std::vector<std::string_view> names = PathNames(path);
    *directory = "\\";
    if (names.empty()) {
      *item = FileItem{};
      item->Attributes = attr::kDirectory;
      item->Node = ext::kRootInode;
      return Open(error);
    }
    for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
      ListResult listed = List(*directory, ListOptions{});
      if (!listed.Ok() && listed.items == nullptr) {
        *error = listed.error;
        return false;
      }
      const FileItem* found = nullptr;
      // Exactly as stored: ext names are bytes, without case.
      for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
        if (i->Name == names[k] && i->Name != "." && i->Name != "..") found = i;
      if (found == nullptr) {
        *error = "no such file or folder";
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
    std::unique_ptr<platform::File> file = lister_->OpenFile(DisplayPath(kListerDrive, directory, ""), item.Name);
    if (!file) {
      const std::uint32_t code = platform::LastError();
      if (error != nullptr)
        *error = name + ": " + ((item.Attributes & ext::kDeviceAttribute) != 0 ? "a device, FIFO or socket is never opened"
                                                                               : ErrorCodeText(code));
      return nullptr;
    }
    return std::make_unique<HeldFileContent>(name, mutex_, std::move(file));
  }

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
    link->timed = content->WriteTime(&link->seconds, &link->nanoseconds);
    return true;
  }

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
    if (Open(nullptr) && lister_->DiskFreeSpace(&space)) {
      freeMb_ = static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
      // Blocks count x block size, as the child's free count gives it.
      totalMb_ = space.TotalBytes / kBytesPerMb;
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
  // Opens the volume in its child; empty, or why it does not open.
  std::string Start() {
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
      return ErrorCodeText(platform::LastError());
    }
    // A volume whose root cannot be read (its inode damaged, its blocks
    // unreadable) gives nothing to browse: it does not open, and says why.
    platform::FindData first;
    if (!lister->FindFirst(std::string{kListerDrive, ':', '\\', '*'}, &first) &&
        platform::LastError() != platform::kErrorFileNotFound)
      return "the root folder cannot be read: " + ErrorCodeText(platform::LastError());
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
