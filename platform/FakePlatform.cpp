/*
 * Plays disks and drives from scripted data and records what callers ask of them. FakePlatform
 * looks up a FakeMedium or FakeDrive and either sets the scripted error code or hands out a
 * FakeDevice or FakeEnum that works on its own copy of the script. Devices append to the logs of
 * the FakePlatform that opened them through a plain pointer, so that platform must outlive them.
 * FakeSession installs such a platform and collects message boxes for as long as it exists.
 */
#include "platform/FakePlatform.h"

namespace platform {
namespace {

class FakeDevice final : public Device {
 public:
  // Without a scripted length the device runs from base to the end of source, or is empty when
  // base lies at or past that end, which keeps the subtraction from wrapping.
  FakeDevice(FakePlatform* owner, std::string path, const FakeMedium& m)
      : owner_(owner), path_(std::move(path)), medium_(m),
        dev_(m.source, m.base, m.length ? *m.length : (m.source->Size() > m.base ? m.source->Size() - m.base : 0),
             m.sectorSize) {}
  // A window of another fake device: its reads are logged, and its scripted
  // failures struck, at the positions of the device it was cut from.
  FakeDevice(const FakeDevice& from, std::uint64_t base, std::uint64_t length)
      : owner_(from.owner_), path_(from.path_), medium_(from.medium_), shift_(from.shift_ + base),
        dev_(from.medium_.source, from.medium_.base + from.shift_ + base, length, from.medium_.sectorSize) {}

  bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) override {
    // Taken before the read so that the record holds where the read began. Failed reads are logged
    // too, with ok false.
    std::uint64_t pos = dev_.Position() + shift_;
    bool ok = ReadInner(buffer, count, delivered, pos);
    owner_->reads.push_back({path_, pos, count, ok});
    return ok;
  }

  bool Seek(std::uint64_t offset) override {
    if (medium_.seekError) {
      SetLastError(*medium_.seekError);
      return false;
    }
    // Scripted offsets count from the device first opened, so the shift is added before the
    // lookup. In a window cut at 1024, a seek to 512 matches an entry for 1536.
    auto it = medium_.seekErrorAt.find(offset + shift_);
    if (it != medium_.seekErrorAt.end()) {
      SetLastError(it->second);
      return false;
    }
    return dev_.Seek(offset);
  }

  std::unique_ptr<Device> Window(std::uint64_t base, std::uint64_t length) override {
    // The window is clipped to this device: with a size of 1000, a request for 500 bytes at 600
    // gets 400, and a base past the end gives an empty window. Comparing length with size - start
    // avoids the overflow that base + length could have.
    const std::uint64_t size = dev_.Size();
    const std::uint64_t start = base < size ? base : size;
    return std::make_unique<FakeDevice>(*this, start, length < size - start ? length : size - start);
  }

  std::uint64_t Position() const override { return dev_.Position(); }
  std::uint64_t Size() const override { return dev_.Size(); }

 private:
  // Scripted failures are tried from the broadest to the narrowest, and the first match sets the
  // code. They return without touching *delivered or moving the device's position.
  bool ReadInner(void* buffer, std::uint32_t count, std::uint32_t* delivered, std::uint64_t pos) {
    if (medium_.readError) {
      SetLastError(*medium_.readError);
      return false;
    }
    if (medium_.refusedCounts.count(count) || medium_.refusedAt.count({pos, count})) {
      SetLastError(medium_.refusedCode);
      return false;
    }
    // Matches the start of a read only: an entry at 1024 does not strike a read of 1024 bytes that
    // begins at 512.
    auto it = medium_.readErrorAt.find(pos);
    if (it != medium_.readErrorAt.end()) {
      SetLastError(it->second);
      return false;
    }
    return dev_.Read(buffer, count, delivered);
  }
  // The hint is only recorded, at the position on the device first opened; no data is read.
  void WillNeed(std::uint64_t offset, std::uint64_t count) override {
    owner_->advised.push_back({path_, offset + shift_, static_cast<std::uint32_t>(count), true});
  }

  FakePlatform* owner_;
  std::string path_;
  FakeMedium medium_;  // a copy: the script may change after the open
  std::uint64_t shift_ = 0;  // where position 0 lies on the device this one was cut from
  SectorDevice dev_;
};

class FakeEnum final : public DirEnum {
 public:
  FakeEnum(std::vector<FindData> entries, std::optional<std::uint32_t> endError)
      : entries_(std::move(entries)), endError_(endError) {}
  bool Next(FindData* out) override {
    if (next_ >= entries_.size()) {
      SetLastError(endError_ ? *endError_ : kErrorNoMoreFiles);
      return false;
    }
    *out = entries_[next_++];
    return true;
  }

 private:
  std::vector<FindData> entries_;
  std::optional<std::uint32_t> endError_;
  std::size_t next_ = 1;  // entry 0 went out with FindFirst
};

}  // namespace

FakeMedium FakePlatform::Memory(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize) {
  FakeMedium m;
  // The source is shared, so copies of the medium, including those inside open devices, use the
  // same bytes.
  m.source = std::make_shared<MemorySource>(std::move(bytes));
  m.sectorSize = sectorSize;
  return m;
}

std::unique_ptr<Device> FakePlatform::OpenDevice(const std::string& path) {
  // Logged before the lookup, so failed opens appear in the list as well.
  opened.push_back(path);
  DevicePath p = ParseDevicePath(path);
  const FakeMedium* m = nullptr;
  if (p.kind == DevicePath::Kind::kDisk && p.disk < disks.size()) {
    m = &disks[p.disk];
  } else if (p.kind == DevicePath::Kind::kVolume) {
    auto it = drives.find(p.letter);
    if (it != drives.end()) m = &it->second.medium;
  }
  // A medium without a source counts as missing, and this test comes first: openError takes effect
  // only on a medium that has a source.
  if (m == nullptr || !m->source) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  if (m->openError) {
    SetLastError(*m->openError);
    return nullptr;
  }
  return std::make_unique<FakeDevice>(this, path, *m);
}

std::uint32_t FakePlatform::LogicalDrives() {
  std::uint32_t bits = 0;
  // Bit 0 stands for A, so drives A and C give 1 + 4 = 5.
  for (const auto& [letter, drive] : drives)
    if (letter >= 'A' && letter <= 'Z') bits |= 1u << (letter - 'A');
  return bits;
}

FakeDrive* FakePlatform::Drive(const std::string& root) {
  char letter = RootLetter(root);
  // find, unlike the map's [] operator, does not add a drive when an unknown letter is asked for.
  auto it = drives.find(letter);
  return it == drives.end() ? nullptr : &it->second;
}

std::uint32_t FakePlatform::DriveType(const std::string& root) {
  FakeDrive* d = Drive(root);
  return d ? d->type : kDriveNoRootDir;
}

bool FakePlatform::VolumeSerial(const std::string& root, std::uint32_t* serial) {
  FakeDrive* d = Drive(root);
  if (d == nullptr || !d->serial) {
    // An unknown drive and a known drive without a scripted serial give different codes, so
    // callers can be tested against both; *serial is left alone either way.
    SetLastError(d ? kErrorNotReady : kErrorPathNotFound);
    return false;
  }
  *serial = *d->serial;
  return true;
}

std::uint32_t FakePlatform::BytesPerSector(const std::string& root) {
  FakeDrive* d = Drive(root);
  return d ? d->bytesPerSector : 0;
}

std::unique_ptr<DirEnum> FakePlatform::FindFirst(const std::string& pattern, FindData* first) {
  patterns.push_back(pattern);
  // The first two characters, such as "D:", pick the drive, while the whole pattern is the key of
  // the listing, so another spelling of the same directory is not found.
  FakeDrive* d = Drive(pattern.substr(0, 2));
  if (d == nullptr) {
    SetLastError(kErrorPathNotFound);
    return nullptr;
  }
  if (d->findError) {
    SetLastError(*d->findError);
    return nullptr;
  }
  auto it = d->listings.find(pattern);
  if (it == d->listings.end() || it->second.empty()) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  *first = it->second.front();
  // The enumerator gets the full list, with the entry just returned still at index 0, and starts
  // from index 1.
  return std::make_unique<FakeEnum>(it->second, d->findNextError);
}

bool FakePlatform::DiskFreeSpace(const std::string& dir, FreeSpace* out) {
  FakeDrive* d = Drive(dir);
  if (d == nullptr || !d->freeSpace) {
    SetLastError(d ? kErrorNotReady : kErrorPathNotFound);
    return false;
  }
  *out = *d->freeSpace;
  return true;
}

FakeSession::FakeSession() {
  Install(&fake);
  // The sink captures this, so it is valid only while the session stays at its address; the
  // deleted copy operations keep it there.
  SetMessageSink([this](const std::string& title, const std::string& text) { boxes.push_back({title, text}); });
}

FakeSession::~FakeSession() {
  // The destructor's body runs before the members are destroyed, so the sink and the platform
  // pointer are withdrawn while boxes and fake still exist.
  SetMessageSink(nullptr);
  Install(nullptr);
}

}  // namespace platform
