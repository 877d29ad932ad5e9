#include "panels/FileContent.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "exfat/ExfatReader.h"
#include "fat/FatReader.h"
#include "panels/Listing.h"
#include "platform/Platform.h"

namespace {

std::string Bytes(std::uint64_t good, std::uint64_t size) {
  return std::to_string(good) + " of " + std::to_string(size) + " bytes";
}

// The system's text for a code, without its line end.
std::string CodeText(std::uint32_t code) {
  std::string text = platform::ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// A FAT date and time (local time, 2-second steps) as seconds since 1970 UTC,
// through the local time zone as the entry was written in it. False for a
// date of 0 or fields out of their ranges.
bool FatTimeToUnix(std::uint16_t date, std::uint16_t time, std::int64_t* seconds) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  if (date == 0 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return false;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *seconds = static_cast<std::int64_t>(t);
  return true;
}

class FatContent final : public FileContent {
 public:
  FatContent(std::string name, FatVolume* volume, fat::FileMap map, const FileItem& item)
      : FileContent(std::move(name), map.size, map.readable),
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
    }
    if (what != nullptr && map_.readable < map_.size)
      damage_ = DisplayName() + ": " + what + Bytes(map_.readable, map_.size);
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    if (!FatTimeToUnix(date_, time_, seconds)) return false;
    *nanoseconds = 0;
    return true;
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    std::int64_t got = fat::ReadMapped(volume_, map_, offset, buffer, n, scratch_);
    if (got < 0) *cause = CodeText(platform::LastError());
    return got;
  }

 private:
  FatVolume* volume_;
  fat::FileMap map_;
  std::uint16_t date_;
  std::uint16_t time_;
  std::vector<std::uint8_t> scratch_;
};

// exFAT keeps the FAT date and time, hundredths of a second on top of its
// 2-second steps, and, when bit 7 of its offset byte is set, the offset from
// UTC in signed 15-minute steps; without it the time is local, as on FAT.
bool ExfatTimeToUnix(const exfat::EntrySet& set, std::int64_t* seconds, std::uint32_t* nanoseconds) {
  const auto date = static_cast<std::uint16_t>(set.LastModified >> 16);
  const auto time = static_cast<std::uint16_t>(set.LastModified & 0xFFFF);
  std::int64_t s = 0;
  if (!FatTimeToUnix(date, time, &s)) return false;
  if ((set.LastModifiedUtcOffset & 0x80) != 0) {
    // FatTimeToUnix read the fields as local time; taken as UTC instead, then
    // moved by the stored offset.
    std::tm tm{};
    const auto t = static_cast<std::time_t>(s);
    if (localtime_r(&t, &tm) == nullptr) return false;
    s = static_cast<std::int64_t>(timegm(&tm));
    const int steps = (set.LastModifiedUtcOffset & 0x40) != 0 ? (set.LastModifiedUtcOffset & 0x7F) - 128
                                                              : set.LastModifiedUtcOffset & 0x7F;
    s -= std::int64_t{steps} * 15 * 60;
  }
  const unsigned hundredths = set.LastModified10ms < 200 ? set.LastModified10ms : 0;
  *seconds = s + hundredths / 100;
  *nanoseconds = (hundredths % 100) * 10000000u;
  return true;
}

class ExfatContent final : public FileContent {
 public:
  ExfatContent(std::string name, ExfatVolume* volume, exfat::FileMap map, const exfat::EntrySet& set)
      : FileContent(std::move(name), map.size, map.readable), volume_(volume), map_(std::move(map)), set_(set) {
    const char* what = nullptr;
    switch (map_.end) {
      case exfat::ChainEnd::kWhole: break;
      case exfat::ChainEnd::kShort: what = "the cluster chain ends after "; break;
      case exfat::ChainEnd::kBroken: what = "the clusters are broken after "; break;
      case exfat::ChainEnd::kLoop: what = "the cluster chain runs into a loop after "; break;
    }
    if (what != nullptr && map_.readable < map_.size)
      damage_ = DisplayName() + ": " + what + Bytes(map_.readable, map_.size);
  }

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    return ExfatTimeToUnix(set_, seconds, nanoseconds);
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
    std::int64_t got = exfat::ReadMapped(volume_, map_, offset, buffer, n, scratch_);
    if (got < 0) *cause = CodeText(platform::LastError());
    return got;
  }

 private:
  ExfatVolume* volume_;
  exfat::FileMap map_;
  exfat::EntrySet set_;
  std::vector<std::uint8_t> scratch_;
};

class SystemContent final : public FileContent {
 public:
  SystemContent(std::string name, std::unique_ptr<platform::File> file)
      : FileContent(std::move(name), file->Size(), file->Size()), file_(std::move(file)) {}

  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    return file_->WriteTime(seconds, nanoseconds);
  }

 protected:
  std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) override {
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

 private:
  std::unique_ptr<platform::File> file_;
};

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

}  // namespace

std::recursive_mutex& ReaderLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string DisplayPath(const PartInfo* partition, std::string_view panelPath, std::string_view name) {
  std::string path{partition != nullptr ? partition->Letter : '?', ':'};
  path += panelPath.empty() ? std::string_view("\\") : panelPath;
  path += name;
  return path;
}

ReadResult FileContent::ReadAt(std::uint64_t offset, void* buffer, std::size_t n) {
  ReadResult r;
  if (offset >= size_ || n == 0) return r;
  const std::uint64_t want = std::min<std::uint64_t>(n, size_ - offset);
  const std::uint64_t good = offset < readable_ ? std::min<std::uint64_t>(want, readable_ - offset) : 0;
  if (good > 0) {
    std::string cause;
    std::int64_t got = 0;
    {
      std::lock_guard<std::recursive_mutex> hold(ReaderLock());
      got = ReadSome(offset, buffer, static_cast<std::size_t>(good), &cause);
    }
    if (got < 0 || static_cast<std::uint64_t>(got) < good) {
      r.bytes = got < 0 ? 0 : static_cast<std::size_t>(got);
      r.failed = true;
      error_ = name_ + ": read error after " + Bytes(offset + r.bytes, size_) + ": " + cause;
      return r;
    }
    r.bytes = static_cast<std::size_t>(got);
  }
  if (good < want) {
    r.failed = true;
    error_ = damage_;
  }
  return r;
}

std::unique_ptr<FileContent> OpenFileContent(PartInfo* partition, std::string_view panelPath, const FileItem& item,
                                             std::string* error) {
  const std::string name = DisplayPath(partition, panelPath, item.RealName.empty() ? item.Name : item.RealName);
  if (partition == nullptr) {
    SetError(error, name + ": no such partition");
    return nullptr;
  }
  if ((item.Attributes & attr::kDirectory) != 0) {
    SetError(error, name + ": is a directory");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> hold(ReaderLock());
  if (ExfatVolume* exfatVolume = ExfatVolumeOf(partition)) {
    // The item's name is the entry's own; the lookup finds it again.
    exfat::Target target;
    if (!exfat::FindPath(exfatVolume, std::string(panelPath) + item.Name, &target) || target.Root ||
        (target.Set.Attributes & exfat::kAttrDirectory) != 0) {
      SetError(error, name + ": no such file");
      return nullptr;
    }
    exfat::FileMap map = exfat::MapFile(exfatVolume, target.Set.Data);
    return std::make_unique<ExfatContent>(name, exfatVolume, std::move(map), target.Set);
  }
  if (IsSystemListed(partition->Type)) {
    std::unique_ptr<platform::File> file =
        platform::Current().OpenFile(DisplayPath(partition, panelPath, ""), item.Name);
    if (!file) {
      SetError(error, name + ": " + CodeText(platform::LastError()));
      return nullptr;
    }
    return std::make_unique<SystemContent>(name, std::move(file));
  }
  FatVolume* volume = FatVolumeOf(partition);
  if (volume == nullptr) {
    SetError(error, name + ": the FAT volume " + std::string{partition->Letter, ':'} + " does not open");
    return nullptr;
  }
  fat::FileMap map = fat::MapFile(volume, item.FirstCluster, item.Size);
  return std::make_unique<FatContent>(name, volume, std::move(map), item);
}
