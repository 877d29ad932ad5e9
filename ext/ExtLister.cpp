/*
 * Serves listings, file reads, deleted entries and free space of one ext volume, addressing files
 * by path text. Path calls clear detail_, parse the path, mount the volume on first need and walk
 * it from the root, one name at a time. Failures come back as null or false, with a code in the
 * last error and, where the code alone says too little, words in detail_. Opened files share
 * ownership of the mounted volume with the lister; a link opens as its target text.
 */
#include "ext/ExtLister.h"

#include "platform/SectorDevice.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

#include "ext/Deleted.h"
#include "ext/Directory.h"
#include "ext/ExtVolume.h"
#include "ext/FileData.h"
#include "ext/FreeBlocks.h"
#include "child/ChildLister.h"
#include "platform/FindPattern.h"
#include "volume/DeletedListing.h"

namespace ext {
namespace {

using platform::SetLastError;

// Codes of the library's errors: kLibraryCodeBit and the error's place in
// its table. Other codes of the library (errno values) map as errno does.
std::uint32_t CodeOf(long error) { return CodeOfLibraryError(error); }

// The inverse of CodeOfLibraryError for table errors: the number is the place in the table, so
// adding the base gives back the library's error.
std::string TextOfNumber(std::uint32_t number) {
  return LibraryText(static_cast<long>(EXT2_ET_BASE) + static_cast<long>(number));
}

// The attribute word of an entry's kind and mode (ExtLister.h).
std::uint32_t KindAttributes(const Entry& e) {
  // Read-only is added when no write bit is set for owner, group or others: 0444 & 0222 is 0,
  // while 0644 & 0222 is 0200. Links and unknown kinds return before that test.
  std::uint32_t a = 0;
  switch (e.kind) {
    case Kind::kDirectory: a = attr::kDirectory; break;
    case Kind::kFile: a = attr::kArchive; break;
    case Kind::kSymlink: return attr::kReparsePoint;  // a link's mode bits mean nothing
    case Kind::kCharDevice:
    case Kind::kBlockDevice:
    case Kind::kFifo:
    case Kind::kSocket: a = kDeviceAttribute; break;
    case Kind::kUnknown: return attr::kNormal;
  }
  // An inode that did not read has no mode to tell.
  if (!e.unreadable && (e.mode & 0222) == 0) a |= attr::kReadOnly;
  return a;
}

// The attribute word of an entry (ExtLister.h).
std::uint32_t AttributesOf(const Entry& e) {
  if (e.unreadable) return KindAttributes(e) | kUnreadableAttribute;
  return KindAttributes(e);
}

platform::FindData FindDataOf(const Entry& e) {
  platform::FindData d;
  d.Name = e.name;
  d.Attributes = AttributesOf(e);
  // The 64-bit size is split in two words: 0x140000000 (5 GiB) gives low 0x40000000 and high 1.
  d.SizeLow = static_cast<std::uint32_t>(e.size);
  d.SizeHigh = static_cast<std::uint32_t>(e.size >> 32);
  d.Node = e.inode;
  // An inode that did not read has no mode or time to tell.
  if (!e.unreadable) {
    // Keeps the permission, set-id and sticky bits and drops the kind, which Attributes tells:
    // 0100644 becomes 0644.
    d.Mode = e.mode & 07777;
    d.Timed = e.timed;
    d.Seconds = e.mtime;
    d.Nanoseconds = e.mtimeNs;
  }
  return d;
}

// The code of the library's failure: one of its table, else the generic
// device error (a failure the reader found itself).
std::uint32_t CodeOfFailure(const Error& error) {
  // A code of 0 marks a failure without a library error, so it must not reach CodeOf as if it were
  // one.
  return error.code != 0 ? CodeOf(error.code) : platform::kErrorIoDevice;
}

// A regular file's bytes through the library.
class ExtFile final : public platform::File {
 public:
  // Holding a share of the volume keeps it mounted for as long as the file is open, even after the
  // lister has let go of its own share.
  ExtFile(std::shared_ptr<Volume> volume, std::unique_ptr<FileData> data)
      : volume_(std::move(volume)), data_(std::move(data)) {}
  ~ExtFile() override { data_.reset(); }  // before the volume it reads
  std::uint64_t Size() const override { return data_->Size(); }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    Error error;
    const std::int64_t got = data_->ReadAt(offset, buffer, n, &error);
    // A negative count is the failure result. It is passed on unchanged, with its reason left in
    // the last error.
    if (got < 0) SetLastError(CodeOfFailure(error));
    return got;
  }
  bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
    // Cleared first, so that a false result is not read together with a code left by an earlier
    // call.
    SetLastError(0);
    return data_->HoleAt(offset, end);
  }
  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    // Without a time the outputs stay untouched, and the caller must go by the result.
    if (!data_->Stat().timed) return false;
    *seconds = data_->Stat().mtime;
    *nanoseconds = data_->Stat().mtimeNs;
    return true;
  }

 private:
  std::shared_ptr<Volume> volume_;
  std::unique_ptr<FileData> data_;
};

// A link's target text, read whole at the open.
class LinkFile final : public platform::File {
 public:
  LinkFile(std::string target, const Entry& stat) : target_(std::move(target)), stat_(stat) {}
  std::uint64_t Size() const override { return target_.size(); }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    // This test gives the end of the file and also keeps the subtraction below from wrapping. With
    // a target of 10 bytes, offset 8 and n 100, 2 bytes are copied.
    if (offset >= target_.size()) return 0;
    const std::size_t take = std::min<std::size_t>(n, target_.size() - static_cast<std::size_t>(offset));
    std::copy_n(target_.data() + offset, take, static_cast<char*>(buffer));
    return static_cast<std::int64_t>(take);
  }
  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    if (!stat_.timed) return false;
    *seconds = stat_.mtime;
    *nanoseconds = stat_.mtimeNs;
    return true;
  }

 private:
  std::string target_;
  Entry stat_;
};


// The names a listing gives the deleted entries of a folder: the live
// entries (none inside a deleted folder) and then the deleted ones, each
// under a name of its own, as the reader lists them (LiveThenDeleted).
std::vector<std::string> ListedNames(const std::vector<Entry>& live, const std::vector<DeletedEntry>& gone) {
  // Builds one list, live entries first, because a deleted name may clash with a live one as well
  // as with another deleted one. The result runs parallel to gone: names[k] belongs to gone[k],
  // which GatherDeleted relies on.
  FileList list;
  FileItem* last = nullptr;
  auto append = [&](const std::string& name, Recovery state) {
    auto* item = new FileItem;
    item->Name = name;
    item->State = state;
    // The first item becomes the head that list owns; later ones are chained behind last, which
    // saves walking the list for each append.
    if (last == nullptr)
      list.reset(item);
    else
      last->Next = item;
    last = item;
  };
  for (const Entry& e : live) append(e.name, Recovery::kLive);  // bound: the listing
  // The state only sets these items apart from the live ones while names are suffixed; the entry's
  // own state plays no part here.
  for (const DeletedEntry& d : gone) append(d.name, Recovery::kGuess);  // bound: the deleted entries
  SuffixClashingDeleted(list.get(), NameMatch::kExact);
  std::vector<std::string> names;
  names.reserve(gone.size());
  const FileItem* i = list.get();
  // Skips as many items as there were live entries, which leaves the iterator at the first deleted
  // one.
  for (std::size_t k = 0; k < live.size() && i != nullptr; ++k) i = i->Next;  // bound: the live entries
  for (; i != nullptr; i = i->Next) names.push_back(i->Name);  // bound: the deleted entries
  return names;
}

}  // namespace

// Paths are matched against listed, since stored names can repeat within a folder. ListDeleted
// still hands out the stored name.
struct ExtLister::Gone {
  DeletedEntry entry;
  std::string listed;  // the name the listing gives it
};

// Walks components from the root, then gathers the deleted entries of the folder reached. Each
// name is tried as a live directory first and as a deleted one second. Once a deleted folder is
// entered, *inside stays true and the remaining names are sought among deleted entries only. With
// no components it gathers the root's.
bool ExtLister::GatherDeleted(const std::vector<std::string>& components, bool* inside, std::vector<Gone>* out) {
  const Volume& v = *volume_;
  // Made once and kept by the lister, so later gathers, in this call or another, use the same
  // bitmap.
  if (!bitmap_) bitmap_ = std::make_unique<BlockBitmap>();
  std::uint32_t at = kRootInode;
  // The path text of at, extended in step with it: components "a" and "b" end as "\a\b\".
  std::string folder = "\\";
  *inside = false;
  // The deleted entries of at, with their listing names.
  auto gather = [&](std::vector<Gone>* gone) {
    Error code;
    std::vector<DeletedEntry> found;
    std::string damage;
    if (!ListDeletedIn(v, at, *inside, folder, bitmap_.get(), &found, &damage, &code)) {
      SetFailure(code);
      return false;
    }
    Listing live;
    // Inside a deleted folder there are no live entries to clash with, so live stays empty and
    // only the deleted names are told apart.
    if (!*inside && !ListDirectory(v, at, &live, &code)) {
      SetFailure(code);
      return false;
    }
    // Each gather replaces the detail, so after the walk it holds the damage of the last folder
    // gathered.
    detail_ = std::move(damage);
    const std::vector<std::string> names = ListedNames(live.entries, found);
    gone->clear();
    for (std::size_t k = 0; k < found.size(); ++k) gone->push_back({std::move(found[k]), names[k]});  // bound: found
    return true;
  };
  // Bound: one step per component.
  for (const std::string& name : components) {
    if (!*inside) {
      std::uint32_t next = 0;
      Error code;
      const Found f = LookUp(v, at, name, &next, &code);
      // Only a failed lookup ends the walk here. A name that is missing, is no directory or has an
      // unreadable inode goes on to the deleted entries of the same folder.
      if (f == Found::kFailed) {
        SetFailure(code);
        return false;
      }
      Entry e;
      if (f == Found::kYes && StatInode(v, next, &e, nullptr) && e.kind == Kind::kDirectory) {
        at = next;
        folder += name + "\\";
        continue;
      }
    }
    std::vector<Gone> gone;
    if (!gather(&gone)) return false;
    // Points into gone, which lives for this pass of the loop only, so the inode is copied to at
    // before the pass ends. A deleted directory is entered only when own is set.
    const Gone* into = nullptr;
    for (const Gone& g : gone)  // bound: the deleted entries
      if (g.listed == name && g.entry.kind == Kind::kDirectory && g.entry.own) into = &g;
    if (into == nullptr) {
      SetLastError(platform::kErrorPathNotFound);
      return false;
    }
    at = into->entry.inode;
    *inside = true;
    folder += name + "\\";
  }
  return gather(out);
}

bool ExtLister::ListDeleted(const std::string& directory, std::vector<platform::DeletedFind>* out,
                            bool* insideDeleted) {
  out->clear();
  *insideDeleted = false;
  detail_.clear();
  platform::FindPattern parsed;
  // The added "*" makes the directory a find pattern, whose components then name the folder
  // itself. The directory is expected to end in its separator.
  if (!platform::ParseFindPattern(directory + "*", &parsed)) return false;
  if (!Mount()) return false;
  std::vector<Gone> gone;
  if (!GatherDeleted(parsed.components, insideDeleted, &gone)) return false;
  for (const Gone& g : gone) {  // bound: the deleted entries
    const DeletedEntry& d = g.entry;
    // A stand-alone Entry that only feeds KindAttributes. Mode 0 is marked unreadable because 0 &
    // 0222 is 0 and would otherwise show the entry as read-only. AttributesOf is not used, as it
    // would add kUnreadableAttribute.
    Entry kind;
    kind.kind = d.kind;
    kind.mode = d.mode;
    kind.unreadable = d.mode == 0;  // an inode not the entry's tells no mode of it
    platform::DeletedFind f;
    f.Name = d.name;
    f.Attributes = KindAttributes(kind);
    f.Size = d.kind == Kind::kDirectory ? 0 : d.size;
    f.Record = d.inode;
    f.State = d.state;
    f.WriteSeconds = d.mtime;
    f.Note = d.note;
    out->push_back(std::move(f));
  }
  return true;
}

std::unique_ptr<platform::File> ExtLister::OpenDeleted(const std::string& directory, const std::string& name) {
  detail_.clear();
  platform::FindPattern parsed;
  if (!platform::ParseFilePath(directory, name, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  bool inside = false;
  std::vector<Gone> gone;
  if (!GatherDeleted(parsed.components, &inside, &gone)) return nullptr;
  // Drops the folder's damage that the gather left, so the detail speaks only of the file being
  // opened.
  detail_.clear();
  const Gone* file = nullptr;
  // Matches the name the listing gives, suffix included, so that one of several deleted files with
  // the same stored name can be chosen.
  for (const Gone& g : gone)  // bound: the deleted entries
    if (g.listed == name) file = &g;
  if (file == nullptr) {
    SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  if (file->entry.kind == Kind::kDirectory) {
    SetLastError(platform::kErrorAccessDenied);
    return nullptr;
  }
  // The entry's note explains why it cannot be opened; the code alone would look like a name that
  // does not exist.
  if (!file->entry.opens) {
    detail_ = file->entry.note;
    SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  Error code;
  std::unique_ptr<FileData> data = FileData::Open(*volume_, file->entry.inode, &code);
  if (!data) {
    SetFailure(code);
    return nullptr;
  }
  return std::make_unique<ExtFile>(volume_, std::move(data));
}


std::uint32_t CodeOfLibraryError(long error) {
  // Table errors lie in the 256 places from the base: base + 5 gives kLibraryCodeBit | 5. A plain
  // 5 lies far below the base and is mapped as errno 5. Whatever fits neither range, 0 included,
  // becomes the generic device error.
  const long number = error - static_cast<long>(EXT2_ET_BASE);
  if (number >= 0 && number < 256) return platform::kLibraryCodeBit | static_cast<std::uint32_t>(number);
  if (error > 0 && error < 4096) return platform::CodeFromErrno(static_cast<int>(error));
  return platform::kErrorIoDevice;
}

// Registers the way back from a number to its text, so that a code carrying kLibraryCodeBit can be
// put into words.
void InstallErrorTexts() { platform::SetLibraryErrorText(TextOfNumber); }

ExtLister::ExtLister(std::unique_ptr<platform::Device> device, std::uint32_t sectorBytes, std::uint64_t length)
    : device_(std::move(device)), sectorBytes_(sectorBytes), length_(length) {}

ExtLister::~ExtLister() = default;

void ExtLister::SetFailure(const Error& error) {
  SetLastError(CodeOfFailure(error));
  // The library's own text is its code's, which crosses the child as the
  // code; the reader's words (an inode's bytes, a link's fault) would not.
  if (error.code == 0 || error.text != LibraryText(error.code)) detail_ = error.text;
}

bool ExtLister::Mount() {
  if (volume_) {
    // Each call starts from the disk: the library's inode cache keeps what a
    // damaged inode table gave an earlier call, and would answer from it.
    ext2fs_flush_icache(volume_->Fs());
    return true;
  }
  // A failed open is remembered and answered with the same code, without trying the device again.
  // 0 means that no open has failed yet.
  if (openFailure_ != 0) {
    SetLastError(openFailure_);
    return false;
  }
  Error error;
  std::unique_ptr<Volume> v = Volume::Open(device_.get(), sectorBytes_, length_, &error);
  if (!v) {
    // The fallback also keeps openFailure_ from being 0, which would read as no failure.
    openFailure_ = error.code != 0 ? CodeOf(error.code) : platform::kErrorIoDevice;
    SetLastError(openFailure_);
    return false;
  }
  // Turned into a shared pointer so that each ExtFile can hold the volume too.
  volume_ = std::shared_ptr<Volume>(std::move(v));
  return true;
}

std::unique_ptr<platform::DirEnum> ExtLister::FindFirst(const std::string& pattern, platform::FindData* first) {
  detail_.clear();
  platform::FindPattern parsed;
  if (!platform::ParseFindPattern(pattern, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  const Volume& v = *volume_;
  std::uint32_t dir = 0;
  Error code;
  const Found f = ResolveDirectory(v, parsed.components, &dir, &code);
  if (f == Found::kNo) {
    SetLastError(platform::kErrorPathNotFound);
    return nullptr;
  }
  if (f == Found::kFailed) {
    SetFailure(code);
    return nullptr;
  }
  Listing listing;
  if (!ListDirectory(v, dir, &listing, &code)) {
    SetFailure(code);
    return nullptr;
  }
  // Damage does not fail the listing: the entries that could be read are returned, and the detail
  // tells what is lacking.
  detail_ = std::move(listing.damage);
  std::vector<platform::FindData> out;
  out.reserve(listing.entries.size() + 2);
  // ListDirectory leaves "." and ".." out, so they are made up here, for folders below the root
  // only.
  if (!parsed.components.empty()) {
    Entry self;
    self.inode = dir;
    // The directory was just listed, so its kind is known even when this read of its inode fails.
    if (!StatInode(v, dir, &self, nullptr)) self.kind = Kind::kDirectory;
    platform::FindData dot = FindDataOf(self);
    dot.Name = ".";
    dot.SizeLow = dot.SizeHigh = 0;
    out.push_back(std::move(dot));
    Entry parent;
    if (listing.parent == 0 || !StatInode(v, listing.parent, &parent, nullptr) || parent.kind != Kind::kDirectory) {
      // Starts afresh, since the inode may have been read and found to be no directory; its fields
      // must not show up under "..".
      parent = Entry{};
      parent.kind = Kind::kDirectory;
    }
    parent.inode = listing.parent;
    platform::FindData up = FindDataOf(parent);
    up.Name = "..";
    up.SizeLow = up.SizeHigh = 0;
    out.push_back(std::move(up));
  }
  for (const Entry& e : listing.entries) out.push_back(FindDataOf(e));
  // Can only happen at the root, because any other folder has at least its two dot entries.
  if (out.empty()) {
    SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  *first = out.front();
  // The closing code tells a complete listing from one cut at the entry limit.
  return std::make_unique<child::EntryListEnum>(
      std::move(out), listing.capped ? platform::kErrorNotEnoughMemory : platform::kErrorNoMoreFiles);
}

bool ExtLister::DiskFreeSpace(platform::FreeSpace* out) {
  if (!Mount()) return false;
  FreeBytes bytes;
  Error code;
  // The outputs are written only once the count has succeeded.
  if (!CountFree(*volume_, &bytes, &code)) {
    SetLastError(CodeOfFailure(code));
    return false;
  }
  out->TotalBytes = bytes.total;
  out->TotalFree = bytes.free;
  out->FreeToCaller = bytes.available;
  return true;
}

std::unique_ptr<platform::File> ExtLister::OpenFile(const std::string& directory, const std::string& name) {
  detail_.clear();
  platform::FindPattern parsed;
  if (!platform::ParseFilePath(directory, name, &parsed)) return nullptr;
  if (!Mount()) return nullptr;
  const Volume& v = *volume_;
  std::uint32_t dir = 0;
  Error code;
  Found f = ResolveDirectory(v, parsed.components, &dir, &code);
  if (f == Found::kNo) {
    SetLastError(platform::kErrorPathNotFound);
    return nullptr;
  }
  std::uint32_t inode = 0;
  // f carries the outcome of both steps, so a failure in either reaches the one handler below, and
  // StatInode runs only with an inode that was found.
  if (f == Found::kYes) f = LookUp(v, dir, name, &inode, &code);
  if (f == Found::kNo) {
    SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  Entry e;
  if (f == Found::kFailed || !StatInode(v, inode, &e, &code)) {
    SetFailure(code);
    return nullptr;
  }
  // Links are not followed: opening one gives the text of its target. The text is read here, so a
  // read failure shows at the open and not in a later ReadAt.
  if (e.kind == Kind::kSymlink) {
    std::string target;
    if (!ReadLinkTarget(v, inode, &target, &code)) {
      SetFailure(code);
      return nullptr;
    }
    return std::make_unique<LinkFile>(std::move(target), e);
  }
  // Directories, devices, pipes, sockets and unknown kinds have no bytes to hand out.
  if (e.kind != Kind::kFile) {
    SetLastError(platform::kErrorAccessDenied);
    return nullptr;
  }
  std::unique_ptr<FileData> data = FileData::Open(v, inode, &code);
  if (!data) {
    SetFailure(code);
    return nullptr;
  }
  return std::make_unique<ExtFile>(volume_, std::move(data));
}

std::optional<std::vector<int>> ExtLister::Descriptors() const {
  const auto* sectors = dynamic_cast<const platform::SectorDevice*>(device_.get());
  // No value means the descriptors are not fully known, which a caller must keep apart from an
  // empty list.
  if (sectors == nullptr || !sectors->Source()->DescriptorsComplete()) return std::nullopt;
  return sectors->Source()->Descriptors();
}

std::string ExtLister::FileSystemName() { return Mount() ? volume_->Name() : std::string(); }

std::string ExtLister::Notice() {
  // A volume that does not mount gives an empty notice too, with the reason in the last error.
  if (!Mount() || !volume_->NeedsRecovery()) return std::string();
  return "the volume's journal holds changes not yet written to their places: it is read as it stands, and its "
         "latest changes may be missing";
}

std::unique_ptr<child::ChildLister> MakeExtChild(std::unique_ptr<platform::Device> device,
                                                    std::uint32_t sectorBytes, std::uint64_t length) {
  // Error texts are registered before the lister exists. The volume is not opened here but by the
  // first call that mounts it, so a bad volume shows only then.
  InstallErrorTexts();
  return std::make_unique<child::ChildLister>(std::make_unique<ExtLister>(std::move(device), sectorBytes, length));
}

}  // namespace ext
