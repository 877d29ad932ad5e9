#include "readers/SystemReader.h"

#include <clocale>
#include <cwctype>
#include <mutex>
#include <vector>

#include "platform/FileAttributes.h"
#include "platform/Platform.h"
#include "volume/FindByListing.h"
#include "volume/PathNames.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

constexpr std::uint64_t kBytesPerMb = 1048576;

// Every system reader goes through the one platform backend, which holds
// the drives' listers and devices: they share one lock, taken after their
// own.
std::recursive_mutex& PlatformLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string CodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// The code points of UTF-8 text, each taken to its upper case; a byte that
// starts no valid sequence is kept as itself.
std::u32string Folded(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {  // bound: every pass takes at least one byte
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    bool valid = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; valid && k < n; ++k) {  // bound: at most 3 bytes
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t >> 6) != 2) valid = false;
      c = (c << 6) | (t & 0x3F);
    }
    if (!valid) {
      out.push_back(0xDC00 + b);  // a lone byte, apart from every code point of valid text
      ++i;
      continue;
    }
    if (utf8 != static_cast<locale_t>(0)) c = static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
    out.push_back(c);
    i += n;
  }
  return out;
}

bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }

class SystemContent final : public FileContent {
 public:
  SystemContent(std::string name, std::recursive_mutex& lock, std::unique_ptr<platform::File> file)
      : FileContent(std::move(name), file->Size(), file->Size()), lock_(lock), file_(std::move(file)) {}
  // Closing the file is a call of the backend too (the NTFS lister's child
  // is told to let it go).
  ~SystemContent() override {
    Hold hold(lock_);
    Hold platform(PlatformLock());
    file_.reset();
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    Hold hold(lock_);
    Hold platform(PlatformLock());
    return file_->WriteTime(seconds, nanoseconds);
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    Hold hold(lock_);
    Hold platform(PlatformLock());
    // A file that ends early (it shrank since it was opened) counts as a
    // failed read at the point where it ends.
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < n) {  // bound: every pass stores at least one byte or stops
      std::int64_t got = file_->ReadAt(offset + done, out + done, n - done);
      if (got < 0) {
        *cause = CodeText(platform::LastError());
        return done == 0 ? -1 : static_cast<std::int64_t>(done);
      }
      if (got == 0) {
        *cause = "the file ends early";
        return done == 0 ? -1 : static_cast<std::int64_t>(done);
      }
      done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
  }
  // The file's own answer (the caller cuts it to the readable end).
  bool HoleSome(std::uint64_t offset, std::uint64_t* end) override {
    Hold hold(lock_);
    Hold platform(PlatformLock());
    return file_->HoleAt(offset, end);
  }

 private:
  std::recursive_mutex& lock_;
  std::unique_ptr<platform::File> file_;
};

class SystemReader final : public VolumeReader {
 public:
  SystemReader(char letter, char label) : letter_(letter), label_(label != 0 ? label : letter) {}

  bool Open(std::string* /*why*/) override { return true; }  // the system opens its drives itself

  VolumeTraits Traits() override { return {}; }

  ListResult List(std::string_view path, const ListOptions& options) override {
    Hold hold(mutex_);
    if (options.deleted) return ListWithDeleted(path);
    return ListSystemDirectory(letter_, path);
  }

  bool Find(std::string_view path, std::string* directory, FileItem* item, std::string* error,
            const ListOptions& options) override {
    Hold hold(mutex_);
    if (options.deleted) {
      auto list = [&](const std::string& directory) { return ListWithDeleted(directory); };
      auto loose = [](const FileItem& i, std::string_view name) { return Folded(i.Name) == Folded(name); };
      return FindByListing(list, path, directory, item, error, loose);
    }
    const std::vector<std::string_view> names = PathNames(path);
    *directory = "\\";
    if (names.empty()) {
      *item = FileItem{};
      item->Attributes = attr::kDirectory;
      return true;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {  // bound: the path's names
      ListResult listed = ListSystemDirectory(letter_, *directory);
      if (!listed.Ok() && listed.items == nullptr) {
        *error = listed.error;
        return false;
      }
      const FileItem* found = nullptr;
      for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
        if (i->Name == names[k]) found = i;
      if (found == nullptr) {
        const std::u32string wanted = Folded(names[k]);
        for (const FileItem* i = listed.items.get(); i != nullptr && found == nullptr; i = i->Next)  // bound: the list
          if (Folded(i->Name) == wanted) found = i;
      }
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

  std::unique_ptr<FileContent> Open(std::string_view directory, const FileItem& item,
                                    std::string* error) override {
    Hold hold(mutex_);
    Hold platform(PlatformLock());
    const std::string name = DisplayPath(label_, directory, item.Name);
    if (IsFolder(item)) {
      if (error != nullptr) *error = name + ": is a directory";
      return nullptr;
    }
    const std::string folder = DisplayPath(letter_, directory, "");
    std::unique_ptr<platform::File> file = item.State != Recovery::kLive
                                               ? platform::Current().OpenDeleted(folder, item.Name)
                                               : platform::Current().OpenFile(folder, item.Name);
    if (!file) {
      if (error != nullptr) *error = name + ": " + CodeText(platform::LastError());
      return nullptr;
    }
    return std::make_unique<SystemContent>(name, mutex_, std::move(file));
  }

  std::uint64_t FolderId(const FileItem& /*folder*/) override { return 0; }

  // The live listing and then the deleted entries the drive's backend keeps
  // apart (NTFS of images: MFT records no longer in use); a deleted folder
  // has no live listing, only its "." and "..".
  ListResult ListWithDeleted(std::string_view path) {
    std::vector<platform::DeletedFind> found;
    bool inside = false;
    {
      Hold platform(PlatformLock());
      if (!platform::Current().ListDeleted(DisplayPath(letter_, path.empty() ? "\\" : path, ""), &found, &inside)) {
        ListResult r;
        r.error = CodeText(platform::LastError());
        return r;
      }
    }
    ListResult r;
    FileItem* last = nullptr;
    auto append = [&](FileItem item) {
      auto* linked = new FileItem(std::move(item));
      if (last == nullptr) {
        r.items.reset(linked);
      } else {
        last->Next = linked;
      }
      last = linked;
    };
    if (inside) {
      FileItem dot;
      dot.Name = ".";
      dot.Attributes = attr::kDirectory;
      append(dot);
      dot.Name = "..";
      append(dot);
    } else {
      r = ListSystemDirectory(letter_, path);
      if (!r.Ok()) return r;
      for (last = r.items.get(); last != nullptr && last->Next != nullptr;) last = last->Next;  // bound: the list
    }
    for (const platform::DeletedFind& d : found) {  // bound: the deleted entries
      FileItem item;
      item.Name = d.Name;
      item.Attributes = d.Attributes;
      item.Size = d.Size;
      item.Node = d.Record;
      item.State = d.State == platform::kDeletedExact   ? Recovery::kExact
                   : d.State == platform::kDeletedGuess ? Recovery::kGuess
                                                        : Recovery::kOverwritten;
      append(std::move(item));
    }
    return r;
  }

  // The system tells its figure at once.
  bool FreeKnown() override { return true; }
  bool CountFreeStep() override { return true; }
  std::uint32_t FreeMb() override {
    Hold hold(mutex_);
    return SystemFreeMb(letter_);
  }
  // The free-space query's total, truncated; 0 when the system cannot tell.
  std::uint64_t TotalMb() override {
    Hold hold(mutex_);
    Hold platformHold(PlatformLock());
    platform::FreeSpace space;
    if (!platform::Current().DiskFreeSpace(std::string{letter_, ':'}, &space)) return 0;
    return space.TotalBytes / kBytesPerMb;
  }

 private:
  char letter_;  // the system's drive
  char label_;   // the letter it is shown under
};

}  // namespace

std::unique_ptr<VolumeReader> MakeSystemReader(char letter, char label) {
  return std::make_unique<SystemReader>(letter, label);
}

ListResult ListSystemDirectory(char letter, std::string_view path) {
  Hold platformHold(PlatformLock());
  ListResult r;
  std::string pattern{letter, ':', '\\'};
  // "X:\" + path + "*" and the terminator must fit the pattern buffer.
  if (pattern.size() + path.size() + 2 > kPatternBufferBytes) {
    r.error = "the path is too long";
    return r;
  }
  pattern += path;  // begins with "\": two in a row, as in C:\\DOCS\*
  pattern += '*';

  platform::FindData found;
  std::unique_ptr<platform::DirEnum> e = platform::Current().FindFirst(pattern, &found);
  if (!e) {
    const std::uint32_t code = platform::LastError();
    // An empty root: the system finds no entry, and nothing failed.
    if (code != platform::kErrorFileNotFound || !(path.empty() || path == "\\")) r.error = CodeText(code);
    return r;
  }
  FileItem* head = nullptr;
  FileItem** tail = &head;
  // Ends at the enumeration's end. A failure other than the normal end
  // (kErrorNoMoreFiles) also ends it; what was gathered is kept.
  do {
    auto* item = new FileItem;
    item->Name = std::move(found.Name);
    item->Attributes = found.Attributes;
    item->Size = (std::uint64_t{found.SizeHigh} << 32) | found.SizeLow;
    *tail = item;
    tail = &item->Next;
    found = platform::FindData{};
  } while (e->Next(&found));
  if (platform::LastError() != platform::kErrorNoMoreFiles)
    r.error = "the listing broke off: " + CodeText(platform::LastError());
  e.reset();  // FindClose
  r.items.reset(head);
  return r;
}

std::uint32_t SystemFreeMb(char letter) {
  Hold platformHold(PlatformLock());
  const std::string dir{letter, ':'};
  platform::FreeSpace space;
  if (!platform::Current().DiskFreeSpace(dir, &space)) return 0;
  // Truncated; a count of MB beyond 32 bits keeps its low 32 bits.
  return static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
}
