#include "ntfs/NtfsVolumeReader.h"

#include <algorithm>
#include <string>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ntfs/NtfsLister.h"
#include "ntfs/NtfsProbe.h"
#include "ntfs/NtfsRecord.h"
#include "child/ChildLister.h"
#include "platform/CodePage.h"
#include "platform/FileAttributes.h"
#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "platform/SectorSize.h"
#include "volume/CaseFold.h"
#include "volume/FileContent.h"
#include "volume/Enumeration.h"
#include "volume/FindByListing.h"
#include "volume/DeletedListing.h"
#include "volume/HeldFile.h"
#include "volume/PathNames.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

constexpr std::uint64_t kBytesPerMb = 1048576;

// The first bytes of the volume that the probe reads (every field of the
// boot sector lies in them, whatever the sector size).
constexpr std::size_t kBootBytes = 512;

// $Volume, whose $VOLUME_NAME is the label: the fourth record of the MFT.
constexpr std::uint64_t kVolumeRecord = 3;

// The lister speaks the drive-shaped paths of an enumeration ("X:\DOCS\",
// "X:\\DOCS\*"), the shape its child process carries; its letter means
// nothing to it. ListerPattern and ListerFolder are the only places that
// build them; the messages name the range's own letter.
constexpr char kListerDrive = 'X';
// "X:\" + path + "*" and a terminator fit 1,024 bytes, as the system's drives
// allow: a path of at most 1,019 characters.
constexpr std::size_t kPatternBytes = 1024;

// A panel path with its final "\" (the interface lets it be missing).
std::string WithFinalSeparator(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  return out;
}

// The listing of panel path: "X:\" + path + "*" ("X:\\DOCS\*" for "\DOCS\").
std::string ListerPattern(std::string_view path) {
  return std::string{kListerDrive, ':', '\\'} + WithFinalSeparator(path) + '*';
}

// The folder of OpenFile and ListDeleted: "X:" + directory ("X:\DOCS\").
std::string ListerFolder(std::string_view directory) {
  return std::string{kListerDrive, ':'} + WithFinalSeparator(directory.empty() ? std::string_view("\\") : directory);
}


bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

// The bytes behind a device: what the library reads through its own device
// table, and the probe and the label here.
struct Bytes {
  std::shared_ptr<platform::ByteSource> source;
  std::uint64_t base = 0;
  std::uint64_t length = 0;
};

// A device of another kind than platform::SectorDevice, read as bytes: whole
// sectors through its Read, the bytes asked for cut out of them. Short only
// where the device delivers less (its end, a truncated image), -1 when the
// first sector asked for fails.
class DeviceBytes final : public platform::ByteSource {
 public:
  DeviceBytes(std::unique_ptr<platform::Device> device, std::uint32_t sectorSize, std::uint64_t length)
      : device_(std::move(device)), sector_(sectorSize), length_(length) {}

  std::int64_t ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::uint32_t* code) override {
    std::lock_guard<std::mutex> hold(mutex_);  // the device has one position
    if (offset >= length_ || n == 0) return 0;
    const std::uint64_t want = std::min<std::uint64_t>(n, length_ - offset);
    auto* out = static_cast<std::uint8_t*>(buf);
    std::uint64_t done = 0;
    std::vector<std::uint8_t> chunk;
    while (done < want) {  // bound: every pass stores at least one byte, or ends the read
      const std::uint64_t at = offset + done;
      const std::uint64_t start = at - at % sector_;
      const std::uint64_t end = (at + (want - done) + sector_ - 1) / sector_ * sector_;
      const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - start, kChunkBytes));
      chunk.resize(count);
      std::uint32_t delivered = 0;
      if (!device_->Seek(start) || !device_->Read(chunk.data(), count, &delivered)) {
        if (done > 0) break;
        *code = platform::LastError() != 0 ? platform::LastError() : platform::kErrorIoDevice;
        return -1;
      }
      const std::uint64_t skip = at - start;
      if (delivered <= skip) break;
      const std::uint64_t take = std::min<std::uint64_t>(delivered - skip, want - done);
      std::memcpy(out + done, chunk.data() + skip, static_cast<std::size_t>(take));
      done += take;
      if (delivered < count) break;
    }
    return static_cast<std::int64_t>(done);
  }
  std::uint64_t Size() const override { return length_; }
  // What the device reads through cannot be told.
  bool DescriptorsComplete() const override { return false; }

 private:
  // The most one device read asks for: a multiple of every sector size.
  static constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << 20;
  std::unique_ptr<platform::Device> device_;
  std::uint32_t sector_;
  std::uint64_t length_;
  std::mutex mutex_;
};

Bytes BytesBehind(std::unique_ptr<platform::Device> device, const ByteRange& range) {
  Bytes b;
  if (auto* sectors = dynamic_cast<platform::SectorDevice*>(device.get())) {
    b.source = sectors->Source();
    b.base = sectors->Base();
    b.length = sectors->Length();
    return b;
  }
  const std::uint64_t size = device->Size();
  b.length = size != platform::Device::kUnknownSize ? size : range.length;
  const std::uint32_t sector = platform::IsSectorSize(range.sectorSize) ? range.sectorSize : platform::kMinSectorSize;
  b.source = std::make_shared<DeviceBytes>(std::move(device), sector, b.length);
  return b;
}

// The label: the $VOLUME_NAME of $Volume, read from the MFT's fourth record
// where the boot sector places the table. Only ever shown, so anything
// amiss (a field out of range, a record torn or not in use) gives none.
std::string LabelOf(const Bytes& bytes, std::span<const std::uint8_t> boot) {
  ntfs::MftPlace mft;
  if (!ntfs::MftPlaceOf(boot, &mft)) return {};
  const std::uint64_t need = (kVolumeRecord + 1) * mft.recordBytes;
  if (mft.offset > bytes.length || bytes.length - mft.offset < need) return {};
  std::vector<std::uint8_t> record(mft.recordBytes);
  std::uint32_t code = 0;
  const std::uint64_t at = bytes.base + mft.offset + kVolumeRecord * mft.recordBytes;
  if (bytes.source->ReadAt(at, record.data(), record.size(), &code) != static_cast<std::int64_t>(record.size()))
    return {};
  ntfs::Record r;
  if (!ntfs::ApplyFixups(record) || !ntfs::ParseRecord(record, &r) || !r.inUse || !r.haveVolumeName) return {};
  std::string label(r.volumeName.size() * 3, '\0');  // at most 3 bytes a unit
  label.resize(platform::WideToAnsi(r.volumeName.data(), r.volumeName.size(), label.data(), label.size()));
  return label;
}


class NtfsReader final : public VolumeReader {
 public:
  explicit NtfsReader(ByteRange range) : range_(std::move(range)) {}

  bool Open(std::string* why) override {
    Hold hold(mutex_);
    if (lister_) return true;
    if (failure_.empty()) failure_ = Start();
    if (failure_.empty()) return true;
    if (why != nullptr) *why = failure_;
    return false;
  }

  VolumeTraits Traits() override {
    Hold hold(mutex_);
    VolumeTraits t;
    if (lister_) t.fileSystem = "NTFS";
    return t;  // no folder identities, and every ".." is followed
  }

  ListResult List(std::string_view path, const ListOptions& options) override {
    Hold hold(mutex_);
    return options.deleted ? ListWithDeleted(path) : ListLive(path);
  }

  // Each name exactly first, then without regard to case; with deleted
  // entries, through their listings as a panel walks them.
  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& options) override {
    Hold hold(mutex_);
    // A name not among the entries of a damaged folder may be in what could
    // not be read: the damage is told with the miss.
    std::string damage;
    bool found = false;
    if (options.deleted) {
      auto list = [&](const std::string& folder) {
        ListResult r = ListWithDeleted(folder);
        damage = r.damage;
        return r;
      };
      auto loose = [](const FileItem& i, std::string_view name) { return CaseFolded(i.Name) == CaseFolded(name); };
      found = FindByListing(list, path, directory, item, error, loose);
    } else {
      auto list = [&](const std::string& folder) {
        ListResult r = ListLive(folder);
        damage = r.damage;
        return r;
      };
      found = FindExactThenFolded(list, path, directory, item, error);
    }
    if (!found && !damage.empty() && error != nullptr) *error += " among the entries that could be read: " + damage;
    return found;
  }

  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item, std::string* error) override {
    Hold hold(mutex_);
    const std::string name = Shown(directory, item.Name);
    auto fail = [&](const std::string& why) -> std::unique_ptr<FileContent> {
      if (error != nullptr) *error = name + ": " + why;
      return nullptr;
    };
    if (IsFolder(item)) return fail("is a directory");
    std::string why;
    if (!Open(&why)) return fail(why);
    const std::string folder = ListerFolder(item.State != Recovery::kLive ? ListerPath(directory) : std::string(directory));
    // A deleted file is named to the lister by its own name and its record
    // ("report.txt/75"): it may be listed under a suffixed name, and several
    // deleted files of one name may lie in one folder.
    std::unique_ptr<platform::File> file =
        item.State != Recovery::kLive ? lister_->OpenDeleted(folder, RealNameOf(item) + "/" + std::to_string(item.Node))
                                      : lister_->OpenFile(folder, item.Name);
    if (!file) {
      const std::string detail = lister_->Detail();
      return fail(detail.empty() ? ErrorCodeText(platform::LastError()) : detail);
    }
    return std::make_unique<HeldFileContent>(name, mutex_, std::move(file));
  }

  std::uint64_t FolderId(const FileItem& /*folder*/) override { return 0; }

  // The library tells the figure in one call, made at the first question and
  // kept (the volume is only ever read).
  bool FreeKnown() override { return true; }
  bool CountFreeStep() override { return true; }
  std::uint32_t FreeMb() override {
    Hold hold(mutex_);
    if (freeKnown_) return freeMb_;
    platform::FreeSpace space;
    if (!Open(nullptr) || !lister_->DiskFreeSpace(&space)) return 0;  // asked again next time
    // Truncated; a count of MB beyond 32 bits keeps its low 32 bits.
    freeMb_ = static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
    totalMb_ = space.TotalBytes / kBytesPerMb;
    freeKnown_ = true;
    return freeMb_;
  }
  // The volume's own size, learnt with the free space.
  std::uint64_t TotalMb() override {
    Hold hold(mutex_);
    FreeMb();
    return freeKnown_ ? totalMb_ : 0;
  }

  std::string Label() override {
    Hold hold(mutex_);
    return lister_ ? label_ : std::string();
  }

 private:
  // Opens the volume in its child; empty, or why it does not open.
  std::string Start() {
    std::unique_ptr<platform::Device> device = range_.Open();
    if (!device) return "the device does not open: " + ErrorCodeText(platform::LastError());
    const Bytes bytes = BytesBehind(std::move(device), range_);
    // The boot sector is looked at here: a range that holds no NTFS is told
    // so without a child, and without the library's guess at why.
    std::vector<std::uint8_t> boot(static_cast<std::size_t>(std::min<std::uint64_t>(kBootBytes, bytes.length)));
    std::uint32_t code = 0;
    const std::int64_t got = bytes.source->ReadAt(bytes.base, boot.data(), boot.size(), &code);
    if (got < 0) return "the boot sector cannot be read: " + ErrorCodeText(code);
    boot.resize(static_cast<std::size_t>(got));
    if (!ntfs::IsNtfsBoot(boot)) return "not an NTFS boot sector";
    auto lister = std::make_unique<child::ChildLister>(
        std::make_unique<ntfs::NtfsLister>(bytes.source, bytes.base, bytes.length));
    if (lister->FileSystemName().empty()) {
      // The mount's failure, as every later call of the lister reports it
      // (kErrorIoDevice for a child that died, kErrorTimeout for one that
      // did not answer within the read bound).
      platform::FindData first;
      lister->FindFirst(ListerPattern("\\"), &first);
      return "the NTFS volume does not mount: " + ErrorCodeText(platform::LastError());
    }
    label_ = LabelOf(bytes, boot);
    lister_ = std::move(lister);
    return std::string();
  }

  // The file as messages name it: "C:\DOCS\A.TXT", "\DOCS\A.TXT" without a letter.
  std::string Shown(std::string_view directory, std::string_view name) const {
    if (range_.letter != 0) return DisplayPath(range_.letter, directory, name);
    std::string path(directory.empty() ? std::string_view("\\") : directory);
    path += name;
    return path;
  }

  // The live entries of path in the index's order: "." and ".." first below
  // the root. An empty root is no error; a listing that broke off keeps what
  // it gathered.
  ListResult ListLive(std::string_view path) {
    ListResult r;
    if (3 + path.size() + 2 > kPatternBytes) {
      r.error = "the path is too long";
      return r;
    }
    if (!Open(&r.error)) return r;
    platform::FindData found;
    std::unique_ptr<platform::DirEnum> e = lister_->FindFirst(ListerPattern(path), &found);
    const bool started = e != nullptr;
    const std::string detail = lister_->Detail();
    ListResult listed = ListOfEnumeration(std::move(e), std::move(found), path.empty() || path == "\\", false);
    // What the lister could not read: the folder's index or a record, said
    // instead of a bare code, or beside the entries that were read.
    if (!detail.empty()) (started && listed.Ok() ? listed.damage : listed.error) = detail;
    return listed;
  }

  // The live listing and then the deleted entries (MFT records no longer in
  // use that name the folder as their parent); a deleted folder has no live
  // listing, only its "." and "..".
  ListResult ListWithDeleted(std::string_view path) {
    ListResult r;
    if (!Open(&r.error)) return r;
    std::vector<platform::DeletedFind> found;
    bool inside = false;
    if (!lister_->ListDeleted(ListerFolder(ListerPath(path)), &found, &inside)) {
      r.error = ErrorCodeText(platform::LastError());
      return r;
    }
    return LiveThenDeleted(inside, found, [&] { return ListLive(path); });
  }

  // The lister's name of a panel path with deleted entries: a deleted folder
  // listed under a suffixed name ("Old~2", beside a live or another deleted
  // "Old") is named by its own name and record ("Old:80"). Each such
  // component costs the listing of its parent; a path without "~" is as it
  // stands.
  std::string ListerPath(std::string_view path) {
    if (path.find('~') == std::string_view::npos) return std::string(path);
    std::string shown = "\\", lister = "\\";
    std::size_t start = 0;
    // Bound: the path's components, each listed at most once here.
    while (start < path.size()) {
      std::size_t end = path.find_first_of("\\/", start);
      if (end == std::string_view::npos) end = path.size();
      const std::string name(path.substr(start, end - start));
      start = end + 1;
      if (name.empty()) continue;
      std::string as = name;
      if (name.find('~') != std::string::npos) {
        const ListResult parent = ListWithDeleted(shown);
        for (const FileItem* i = parent.items.get(); i != nullptr; i = i->Next)  // bound: the parent's entries
          if (i->Name == name && i->State != Recovery::kLive && !i->RealName.empty() && IsFolder(*i)) {
            as = i->RealName + ":" + std::to_string(i->Node);
            break;
          }
      }
      shown += name + "\\";
      lister += as + "\\";
    }
    return lister;
  }

  ByteRange range_;
  std::unique_ptr<child::ChildLister> lister_;
  std::string failure_;  // why the volume does not open; empty while it was not tried or opened
  std::string label_;
  bool freeKnown_ = false;
  std::uint32_t freeMb_ = 0;
  std::uint64_t totalMb_ = 0;
};

}  // namespace

std::unique_ptr<VolumeReader> MakeNtfsReader(const ByteRange& range) { return std::make_unique<NtfsReader>(range); }
