#include "readers/SystemReader.h"



#include <mutex>
#include <vector>

#include "platform/FileAttributes.h"
#include "platform/Platform.h"
#include "volume/CaseFold.h"
#include "volume/Enumeration.h"
#include "volume/FindByListing.h"
#include "volume/DeletedListing.h"
#include "volume/HeldFile.h"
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



bool IsFolder(const FileItem& item) { return (item.Attributes & attr::kDirectory) != 0; }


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
      auto loose = [](const FileItem& i, std::string_view name) { return CaseFolded(i.Name) == CaseFolded(name); };
      return FindByListing(list, path, directory, item, error, loose);
    }
    return FindExactThenFolded([&](const std::string& d) { return ListSystemDirectory(letter_, d); }, path, directory, item, error);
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
      if (error != nullptr) *error = name + ": " + ErrorCodeText(platform::LastError());
      return nullptr;
    }
    return std::make_unique<HeldFileContent>(name, mutex_, std::move(file), &PlatformLock());
  }

  std::uint64_t FolderId(const FileItem& /*folder*/) override { return 0; }

  // The live listing and then the deleted entries the drive's backend keeps
  // apart, where it keeps any; a deleted folder
  // has no live listing, only its "." and "..".
  ListResult ListWithDeleted(std::string_view path) {
    std::vector<platform::DeletedFind> found;
    bool inside = false;
    {
      Hold platform(PlatformLock());
      if (!platform::Current().ListDeleted(DisplayPath(letter_, path.empty() ? "\\" : path, ""), &found, &inside)) {
        ListResult r;
        r.error = ErrorCodeText(platform::LastError());
        return r;
      }
    }
    return LiveThenDeleted(inside, found, [&] { return ListSystemDirectory(letter_, path); });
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
  // An empty root: the system finds no entry, and nothing failed.
  return ListOfEnumeration(std::move(e), std::move(found), path.empty() || path == "\\", false);
}

std::uint32_t SystemFreeMb(char letter) {
  Hold platformHold(PlatformLock());
  const std::string dir{letter, ':'};
  platform::FreeSpace space;
  if (!platform::Current().DiskFreeSpace(dir, &space)) return 0;
  // Truncated; a count of MB beyond 32 bits keeps its low 32 bits.
  return static_cast<std::uint32_t>(space.TotalFree / kBytesPerMb);
}
