#include "platform/HostPlatform.h"

#include "platform/BoundedSource.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "platform/FindPattern.h"
#include "platform/SectorDevice.h"
#include "platform/SectorSize.h"
#include "platform/UdisksOpener.h"

namespace platform {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  std::optional<std::string> line = ReadLine(path);
  if (!line || line->empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(line->c_str(), &end, 10);
  if (errno != 0 || end == line->c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string BaseName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in a directory (sysfs entries are symbolic links to directories).
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The unit of sysfs's size and start files.
constexpr std::uint64_t kSysfsUnit = 512;

// The logical sector size in a sysfs queue directory; 512 when missing or
// not a sector size.
std::uint32_t LogicalSectorSize(const std::string& deviceDir) {
  std::optional<std::uint64_t> v = ReadNumber(deviceDir + "/queue/logical_block_size");
  if (!v || *v > kMaxSectorSize || !IsSectorSize(static_cast<std::uint32_t>(*v))) return kMinSectorSize;
  return static_cast<std::uint32_t>(*v);
}

// Where a device appears in sysfs: its own directory and that of its whole
// disk (the same for a whole disk; the parent for a partition). Partitions
// sit below their disk: <sys>/block/sda/sda1.
struct SysPlace {
  std::string self;
  std::string disk;
};

std::optional<SysPlace> FindInSys(const std::string& sys, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::string whole = sys + "/block/" + name;
  if (Exists(whole + "/size")) return SysPlace{whole, whole};
  for (const std::string& disk : Entries(sys + "/block")) {
    std::string part = sys + "/block/" + disk + "/" + name;
    if (Exists(part + "/partition")) return SysPlace{part, sys + "/block/" + disk};
  }
  return std::nullopt;
}

// Disk kinds in numbering order; anything unlisted ranks between mmcblk and loop.
int KindRank(const std::string& name) {
  static const struct {
    const char* prefix;
    int rank;
  } kKinds[] = {{"nvme", 0}, {"sd", 1}, {"hd", 2}, {"vd", 3}, {"xvd", 4}, {"mmcblk", 5}, {"loop", 7}};
  for (const auto& k : kKinds)
    if (StartsWith(name, k.prefix)) return k.rank;
  return 6;
}

// Natural order: digit runs compare as numbers, other runs shorter first
// (the kernel names sdz before sdaa), then by their bytes.
bool NaturalBefore(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    std::size_t ei = i, ej = j;
    while (ei < a.size() && (std::isdigit(static_cast<unsigned char>(a[ei])) != 0) == da) ++ei;
    while (ej < b.size() && (std::isdigit(static_cast<unsigned char>(b[ej])) != 0) == db) ++ej;
    std::string ra = a.substr(i, ei - i), rb = b.substr(j, ej - j);
    if (da != db) return da;  // digits before letters
    if (da) {
      ra.erase(0, std::min(ra.find_first_not_of('0'), ra.size()));
      rb.erase(0, std::min(rb.find_first_not_of('0'), rb.size()));
    }
    if (ra.size() != rb.size()) return ra.size() < rb.size();
    if (ra != rb) return ra < rb;
    i = ei;
    j = ej;
  }
  if ((i < a.size()) != (j < b.size())) return i >= a.size();
  return a < b;  // equal by the rules above ("sd01" and "sd1"): any fixed order
}

// A node of the <dev> tree that stands for a block device.
bool AcceptedNode(const std::string& path, const HostOptions& options, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return false;
  return S_ISBLK(st->st_mode) || (options.acceptRegularFiles && S_ISREG(st->st_mode));
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct MountLine {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;
  std::string mountPoint;
  std::string fsType;
  std::string source;
};

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
std::optional<MountLine> ParseMountLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  // Six fixed fields, optional ones, "-", then type, source and options.
  if (f.size() < 9) return std::nullopt;
  auto dash = std::find(f.begin() + 6, f.end(), "-");
  if (dash == f.end() || f.end() - dash < 3) return std::nullopt;
  MountLine m;
  if (std::sscanf(f[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) return std::nullopt;
  m.root = Unescape(f[3]);
  m.mountPoint = Unescape(f[4]);
  m.fsType = *(dash + 1);
  m.source = Unescape(*(dash + 2));
  return m;
}

std::uint32_t PathCode(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return kErrorPathNotFound;
    default:
      return CodeFromErrno(err);
  }
}

std::uint32_t AttributesOf(const struct stat& st) {
  std::uint32_t a;
  if (S_ISDIR(st.st_mode)) a = attr::kDirectory;
  else if (S_ISREG(st.st_mode)) a = attr::kArchive;
  else if (S_ISLNK(st.st_mode)) return attr::kReparsePoint;  // links carry no modes of their own
  else a = attr::kNormal;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a = a == attr::kNormal ? attr::kReadOnly : a | attr::kReadOnly;
  return a;
}

FindData EntryOf(const char* name, const struct stat& st) {
  FindData d;
  d.Name = name;
  d.Attributes = AttributesOf(st);
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    d.SizeLow = static_cast<std::uint32_t>(size);
    d.SizeHigh = static_cast<std::uint32_t>(size >> 32);
  }
  return d;
}

class HostEnum final : public DirEnum {
 public:
  HostEnum(DIR* dir, std::vector<FindData> dots) : dir_(dir), dots_(std::move(dots)) {}
  ~HostEnum() override { ::closedir(dir_); }
  HostEnum(const HostEnum&) = delete;
  HostEnum& operator=(const HostEnum&) = delete;

  bool Next(FindData* out) override {
    if (nextDot_ < dots_.size()) {
      *out = dots_[nextDot_++];
      return true;
    }
    // Ends with the directory: readdir returns each entry once.
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        SetLastError(errno != 0 ? CodeFromErrno(errno) : kErrorNoMoreFiles);
        return false;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *out = EntryOf(e->d_name, st);
        return true;
      }
      if (errno == ENOENT) continue;  // gone since readdir saw it
      // Listed with what readdir knows of it.
      out->Name = e->d_name;
      out->Attributes = e->d_type == DT_DIR ? attr::kDirectory
                        : e->d_type == DT_REG ? attr::kArchive
                        : e->d_type == DT_LNK ? attr::kReparsePoint
                                              : attr::kNormal;
      out->SizeLow = out->SizeHigh = 0;
      return true;
    }
  }

 private:
  DIR* dir_;
  std::vector<FindData> dots_;
  std::size_t nextDot_ = 0;
};

// The first 32 bits of a UUID as written: its first eight hex digits.
std::optional<std::uint32_t> UuidPrefix(const char* uuid) {
  std::uint32_t v = 0;
  int digits = 0;
  for (const char* p = uuid; *p != '\0' && digits < 8; ++p) {
    if (*p == '-') continue;
    int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
            : std::isxdigit(static_cast<unsigned char>(*p))
                ? std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10
                : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
    ++digits;
  }
  if (digits < 8) return std::nullopt;
  return v;
}

// True when a is numbered before b among the physical disks.
bool DiskNameBefore(const std::string& a, const std::string& b) {
  int ra = KindRank(a), rb = KindRank(b);
  if (ra != rb) return ra < rb;
  return NaturalBefore(a, b);
}

}  // namespace

HostPlatform::HostPlatform(std::string sysRoot, std::string procRoot, std::string devRoot, HostOptions options)
    : sys_(std::move(sysRoot)), proc_(std::move(procRoot)), dev_(std::move(devRoot)), options_(options) {
  // Physical disks.
  for (const std::string& name : Entries(sys_ + "/block")) {
    std::string dir = sys_ + "/block/" + name;
    if (StartsWith(name, "ram") || StartsWith(name, "zram") || StartsWith(name, "sr") || StartsWith(name, "fd"))
      continue;
    if (Exists(dir + "/partition")) continue;
    std::optional<std::uint64_t> size = ReadNumber(dir + "/size");
    if (!size || *size == 0) continue;
    if (StartsWith(name, "loop") && !Exists(dir + "/loop/backing_file")) continue;
    if (ReadNumber(dir + "/hidden").value_or(0) == 1) continue;
    struct stat st {};
    std::string node = dev_ + "/" + name;
    if (!AcceptedNode(node, options_, &st)) continue;
    if (!options_.onlyDisks.empty() &&
        std::find(options_.onlyDisks.begin(), options_.onlyDisks.end(), name) == options_.onlyDisks.end())
      continue;
    disks_.push_back({name, node, LogicalSectorSize(dir)});
  }
  std::sort(disks_.begin(), disks_.end(), [](const Disk& a, const Disk& b) { return DiskNameBefore(a.name, b.name); });

  // Drives: block-device mounts in mount order, one letter per device.
  std::ifstream in(proc_ + "/self/mountinfo");
  struct Chosen {
    MountLine mount;  // the mount the letter lists
    std::string node;
    std::string name;
  };
  std::vector<std::tuple<bool, std::uint64_t, std::uint64_t>> seen;  // identities of the devices lettered
  std::vector<Chosen> chosen;
  std::string line;
  while (std::getline(in, line)) {
    std::optional<MountLine> m = ParseMountLine(line);
    if (!m) continue;
    std::string node, name;
    struct stat st {};
    if (StartsWith(m->source, "/dev/") && AcceptedNode(dev_ + m->source.substr(4), options_, &st)) {
      node = dev_ + m->source.substr(4);
      // Through links such as /dev/disk/by-uuid/... or /dev/mapper/... to the kernel name.
      char* real = ::realpath(node.c_str(), nullptr);
      name = BaseName(real != nullptr ? real : node);
      std::free(real);
    } else if (m->major != 0) {
      // A source that names no node ("/dev/root"): the device number's sysfs entry.
      std::string link = sys_ + "/dev/block/" + std::to_string(m->major) + ":" + std::to_string(m->minor);
      char* real = ::realpath(link.c_str(), nullptr);
      if (real == nullptr) continue;
      name = BaseName(real);
      std::free(real);
      node = dev_ + "/" + name;
      if (!AcceptedNode(node, options_, &st)) continue;
    } else {
      continue;
    }
    if (!options_.onlyDisks.empty()) {
      std::optional<SysPlace> place = FindInSys(sys_, name);
      const std::string disk = place ? BaseName(place->disk) : name;
      if (std::find(options_.onlyDisks.begin(), options_.onlyDisks.end(), disk) == options_.onlyDisks.end()) continue;
    }
    auto id = S_ISBLK(st.st_mode) ? std::make_tuple(true, static_cast<std::uint64_t>(st.st_rdev), std::uint64_t{0})
                                  : std::make_tuple(false, static_cast<std::uint64_t>(st.st_dev),
                                                    static_cast<std::uint64_t>(st.st_ino));
    auto it = std::find(seen.begin(), seen.end(), id);
    if (it != seen.end()) {
      // Seen before: a later mount of the whole file system replaces a first
      // mount of a subdirectory.
      MountLine& first = chosen[static_cast<std::size_t>(it - seen.begin())].mount;
      if (first.root != "/" && m->root == "/") first = *m;
      continue;
    }
    seen.push_back(id);
    chosen.push_back({*m, node, name});
  }
  char letter = 'C';
  for (const Chosen& c : chosen) {
    if (letter > 'Y') break;
    const MountLine& m = c.mount;
    Drive d;
    d.letter = letter++;
    d.node = c.node;
    d.name = c.name;
    d.mountPoint = m.mountPoint;
    d.fsType = m.fsType;
    std::optional<SysPlace> place = FindInSys(sys_, d.name);
    d.sectorSize = place ? LogicalSectorSize(place->disk) : 512;
    if (place) {
      // sysfs counts both in 512-byte units, whatever the sector size.
      const std::uint64_t start = place->self == place->disk ? 0 : ReadNumber(place->self + "/start").value_or(~0ull);
      const std::optional<std::uint64_t> size = ReadNumber(place->self + "/size");
      constexpr std::uint64_t kMaxUnits = std::numeric_limits<std::uint64_t>::max() / kSysfsUnit;
      if (size && start <= kMaxUnits && *size <= kMaxUnits - start) {
        d.disk = BaseName(place->disk);
        d.offset = start * kSysfsUnit;
        d.length = *size * kSysfsUnit;
      }
    }
    if (StartsWith(d.name, "sr") || m.fsType == "iso9660" || m.fsType == "udf") d.type = kDriveCdrom;
    else if (place && ReadNumber(place->disk + "/removable").value_or(0) == 1) d.type = kDriveRemovable;
    else d.type = kDriveFixed;
    struct stat st {};
    if (::stat(d.mountPoint.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      d.mountPointKnown = true;
      d.mountDev = st.st_dev;
    }
    drives_.push_back(std::move(d));
  }
}

bool HostPlatform::MountedFrom(unsigned disk, std::uint64_t offset, std::uint64_t length, MountedDrive* out) {
  if (disk >= disks_.size()) return false;
  for (const Drive& d : drives_) {
    if (d.disk.empty() || d.disk != disks_[disk].name || d.offset != offset || d.length != length) continue;
    out->root = std::string{d.letter, ':'};
    out->mountPoint = d.mountPoint;
    out->fsType = d.fsType;
    return true;
  }
  return false;
}

const HostPlatform::Drive* HostPlatform::DriveOf(char letter) const {
  for (const Drive& d : drives_)
    if (d.letter == letter) return &d;
  return nullptr;
}

std::unique_ptr<Device> HostPlatform::OpenDevice(const std::string& path) {
  DevicePath p = ParseDevicePath(path);
  const std::string* node = nullptr;
  std::uint32_t sectorSize = 512;
  if (p.kind == DevicePath::Kind::kDisk && p.disk < disks_.size()) {
    node = &disks_[p.disk].node;
    sectorSize = disks_[p.disk].sectorSize;
  } else if (p.kind == DevicePath::Kind::kVolume) {
    if (const Drive* d = DriveOf(p.letter)) {
      node = &d->node;
      sectorSize = d->sectorSize;
    }
  }
  if (node == nullptr) {
    SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  const int fd = OpenNode(path, *node);
  if (fd < 0) return nullptr;
  std::shared_ptr<FdSource> src = DescriptorSource(fd);
  if (!src) return nullptr;
  std::uint64_t size = src->Size();
  // Every read of the device is held to the read bound (a stall costs one read).
  return std::make_unique<SectorDevice>(Bounded(std::move(src)), 0, size, sectorSize);
}

int HostPlatform::OpenNode(const std::string& device, const std::string& node) {
  OpenFailure failure;
  const int fd = OpenNodeReadOnly(node, options_.udisks.get(), &failure);
  if (fd >= 0) return fd;
  failure.device = device;
  failure.node = node;
  SetLastError(failure.code);
  SetOpenFailure(std::move(failure));
  return -1;
}

std::uint32_t HostPlatform::LogicalDrives() {
  std::uint32_t bits = 0;
  for (const Drive& d : drives_) bits |= 1u << (d.letter - 'A');
  return bits;
}

std::uint32_t HostPlatform::DriveType(const std::string& root) {
  const Drive* d = DriveOf(RootLetter(root));
  return d != nullptr ? d->type : kDriveNoRootDir;
}

bool HostPlatform::VolumeSerial(const std::string& root, std::uint32_t* serial) {
  const Drive* d = DriveOf(RootLetter(root));
  if (d == nullptr) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  // Through the same road as the drive's reads: udisks2 when the node may
  // not be opened.
  const int opened = OpenNode(std::string("\\\\.\\") + d->letter + ":", d->node);
  if (opened < 0) return false;
  // libblkid reads the device itself: on a thread of its own, held to the
  // read bound, which owns all it touches (a stuck probe ends by itself).
  struct Probe {
    Fd fd;
    std::optional<std::uint32_t> value;
    std::uint32_t failure = CodeFromErrno(ENODATA);  // no file system, or one without a serial
  };
  auto probe = std::make_shared<Probe>();
  probe->fd = Fd(opened);
  const bool answered = RunWithinBound([probe] {
    errno = 0;
    blkid_probe pr = blkid_new_probe();
    if (pr == nullptr || blkid_probe_set_device(pr, probe->fd.get(), 0, 0) != 0) {
      probe->failure = CodeFromErrno(errno != 0 ? errno : EIO);
      if (pr != nullptr) blkid_free_probe(pr);
      return;
    }
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID | BLKID_SUBLKS_UUIDRAW);
    int rc = blkid_do_safeprobe(pr);
    if (rc < 0) probe->failure = CodeFromErrno(errno != 0 ? errno : EIO);
    const char* type = nullptr;
    const char* raw = nullptr;
    const char* uuid = nullptr;
    std::size_t rawLen = 0;
    if (rc == 0) {
      blkid_probe_lookup_value(pr, "TYPE", &type, nullptr);
      blkid_probe_lookup_value(pr, "UUID_RAW", &raw, &rawLen);
      blkid_probe_lookup_value(pr, "UUID", &uuid, nullptr);
      std::string t = type != nullptr ? type : "";
      if ((t == "vfat" || t == "exfat" || t == "ntfs") && raw != nullptr && rawLen >= 4) {
        // The serial bytes as the boot sector holds them, little-endian.
        auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])); };
        probe->value = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
      } else if (uuid != nullptr) {
        probe->value = UuidPrefix(uuid);
      }
    }
    blkid_free_probe(pr);
  });
  if (!answered) {
    SetLastError(kErrorTimeout);
    return false;
  }
  const std::optional<std::uint32_t> value = probe->value;
  const std::uint32_t failure = probe->failure;
  if (!value) {
    SetLastError(failure);
    return false;
  }
  *serial = *value;
  return true;
}

std::uint32_t HostPlatform::BytesPerSector(const std::string& root) {
  const Drive* d = DriveOf(RootLetter(root));
  return d != nullptr ? d->sectorSize : 0;
}

int HostPlatform::OpenMountPoint(const Drive& d) {
  Fd fd(::open(d.mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorNotReady : CodeFromErrno(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !d.mountPointKnown || st.st_dev != d.mountDev) {
    SetLastError(kErrorNotReady);  // something else is mounted there now
    return -1;
  }
  return fd.release();
}

std::unique_ptr<DirEnum> HostPlatform::FindFirst(const std::string& pattern, FindData* first) {
  FindPattern parsed;
  if (!ParseFindPattern(pattern, &parsed)) return nullptr;
  const Drive* d = DriveOf(parsed.letter);
  if (d == nullptr) {
    SetLastError(kErrorPathNotFound);
    return nullptr;
  }
  Fd parent;
  Fd dir(OpenMountPoint(*d));
  if (!dir.ok()) return nullptr;
  // One name at a time, never through a link, never onto another file system;
  // the walk is as deep as the pattern has names. Only the last directory is
  // opened for reading; the ones on the way need no more than search rights.
  const std::vector<std::string>& names = parsed.components;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    bool last = i + 1 >= n;
    int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(::openat(dir.get(), n == 0 ? "." : names[i].c_str(), flags));
    if (!next.ok()) {
      SetLastError(PathCode(errno));
      return nullptr;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != d->mountDev) {
      SetLastError(kErrorPathNotFound);
      return nullptr;
    }
    parent = std::move(dir);
    dir = std::move(next);
  }
  std::vector<FindData> dots;
  if (n != 0) {
    struct stat self {}, up {};
    if (::fstat(dir.get(), &self) != 0 || ::fstat(parent.get(), &up) != 0) {
      SetLastError(CodeFromErrno(errno));
      return nullptr;
    }
    dots.push_back(EntryOf(".", self));
    dots.push_back(EntryOf("..", up));
  }
  DIR* stream = ::fdopendir(dir.get());
  if (stream == nullptr) {
    SetLastError(CodeFromErrno(errno));
    return nullptr;
  }
  dir.release();  // the stream owns it now
  auto e = std::make_unique<HostEnum>(stream, std::move(dots));
  if (!e->Next(first)) {
    if (LastError() == kErrorNoMoreFiles) SetLastError(kErrorFileNotFound);
    return nullptr;
  }
  return e;
}

bool HostPlatform::DiskFreeSpace(const std::string& dir, FreeSpace* out) {
  const Drive* d = DriveOf(RootLetter(dir));
  if (d == nullptr) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  Fd fd(OpenMountPoint(*d));
  if (!fd.ok()) return false;
  struct statvfs sv {};
  if (::fstatvfs(fd.get(), &sv) != 0) {
    SetLastError(CodeFromErrno(errno));
    return false;
  }
  unsigned __int128 unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  auto bytes = [&](std::uint64_t blocks) {
    unsigned __int128 v = unit * blocks;
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(v);
  };
  out->FreeToCaller = bytes(sv.f_bavail);
  out->TotalBytes = bytes(sv.f_blocks);
  out->TotalFree = bytes(sv.f_bfree);
  return true;
}

namespace {

// A regular file of a drive, read with pread on its own descriptor, each read
// held to the read bound (a file of a mounted failing disk stalls as the
// disk does).
class HostFile final : public File {
 public:
  HostFile(Fd fd, const struct stat& st)
      : fd_(fd.get()),
        st_(st),
        source_(Bounded(std::make_shared<FdSource>(fd.release(), st.st_size < 0 ? 0 : st.st_size))) {}
  std::uint64_t Size() const override { return st_.st_size < 0 ? 0 : static_cast<std::uint64_t>(st_.st_size); }
  std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) override {
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    std::uint32_t code = 0;
    const std::int64_t got = source_->ReadAt(offset, buffer, n, &code);
    if (got < 0) SetLastError(code);
    return got;
  }
  bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const override {
    *seconds = static_cast<std::int64_t>(st_.st_mtim.tv_sec);
    *nanoseconds = static_cast<std::uint32_t>(st_.st_mtim.tv_nsec);
    return true;
  }
  // The file system's own answer through SEEK_DATA and SEEK_HOLE, cut to the
  // length seen at open. ENXIO from SEEK_DATA: no data from offset on, a
  // hole to the end, or to where the file ends now if it shrank since it
  // was opened; from there on it is data, so that the read tells the file
  // ends early. A file system without the support answers data to the end
  // (the kernel's default: SEEK_DATA is offset, SEEK_HOLE the length);
  // another refusal is data to the end as well.
  bool HoleAt(std::uint64_t offset, std::uint64_t* end) override {
    const std::uint64_t size = Size();
    *end = size;
    SetLastError(0);
    if (offset >= size) return false;
    const auto at = static_cast<off_t>(offset);  // below st_size, so an off_t
    off_t data = ::lseek(fd_, at, SEEK_DATA);
    if (data < 0) {
      struct stat now {};
      if (errno != ENXIO || ::fstat(fd_, &now) != 0 || now.st_size <= at) return false;
      *end = std::min(static_cast<std::uint64_t>(now.st_size), size);
      return true;
    }
    if (data > at) {
      *end = std::min(static_cast<std::uint64_t>(data), size);
      return true;
    }
    off_t hole = ::lseek(fd_, at, SEEK_HOLE);
    if (hole > at) *end = std::min(static_cast<std::uint64_t>(hole), size);
    return false;
  }

 private:
  int fd_;  // owned by source_
  struct stat st_;
  std::shared_ptr<ByteSource> source_;
};

}  // namespace

std::unique_ptr<File> HostPlatform::OpenFile(const std::string& directory, const std::string& name) {
  FindPattern parsed;
  if (!ParseFilePath(directory, name, &parsed)) return nullptr;
  const Drive* d = DriveOf(parsed.letter);
  if (d == nullptr) {
    SetLastError(kErrorPathNotFound);
    return nullptr;
  }
  Fd dir(OpenMountPoint(*d));
  if (!dir.ok()) return nullptr;
  // The directories as the listing walks them: one name at a time, never
  // through a link, never onto another file system.
  for (const std::string& component : parsed.components) {  // bound: the names of the path
    Fd next(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      SetLastError(PathCode(errno));
      return nullptr;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != d->mountDev) {
      SetLastError(kErrorPathNotFound);
      return nullptr;
    }
    dir = std::move(next);
  }
  // The file itself: not a link (O_NOFOLLOW), and O_NONBLOCK so that a FIFO
  // or a device never blocks the open before it is turned away below.
  Fd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.ok()) {
    SetLastError(errno == ENOENT || errno == ELOOP ? kErrorFileNotFound : CodeFromErrno(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    SetLastError(CodeFromErrno(errno));
    return nullptr;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != d->mountDev) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return std::make_unique<HostFile>(std::move(file), st);
}

}  // namespace platform
