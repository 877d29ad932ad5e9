#include "containers/ImagePlatform.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "containers/DosTableWalk.h"
#include "containers/ImageFormats.h"
#include "containers/ProbeView.h"
#include "platform/SectorSize.h"
#include "platform/UdisksOpener.h"

namespace platform {

using containers::FormatName;
using containers::OpenedImage;
using containers::OpenImageFile;

namespace {

// libblkid gives partition starts and sizes in 512-byte units whatever the
// sector size of the disk.
constexpr std::uint64_t kBlkidUnit = 512;
// Partitions of one image looked at: far more than a partition table holds
// in practice (the drive letters run out after 23). libblkid itself does not
// bound its walk of an EBR chain: it is given only tables whose chains end
// within kMaxBlkidChainLinks EBRs (DosTableWalk.h).
constexpr std::size_t kMaxPartitionsProbed = 1024;
// Primaries are numbered 1 to 4, logical partitions from 5.
constexpr int kLastPrimaryNumber = 4;

constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Y';
constexpr std::size_t kLetterCount = kLastLetter - kFirstLetter + 1;

// libblkid marks the descriptor it is given for random access
// (POSIX_FADV_RANDOM), which turns the kernel's read-ahead off for every later
// read of the same open file: the probe is read with our descriptor, so the
// normal hint is restored when the probe is freed.
struct ProbeDeleter {
  void operator()(blkid_struct_probe* p) const {
    const int fd = blkid_probe_get_fd(p);
    blkid_free_probe(p);
    if (fd >= 0) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
  }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// A probe of bytes [offset, offset + length) of fd, which libblkid only reads.
Probe NewProbe(int fd, std::uint64_t offset, std::uint64_t length, std::uint32_t sectorSize) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<blkid_loff_t>::max());
  if (length == 0 || offset > kMaxOffset || length > kMaxOffset - offset) return nullptr;
  Probe p(blkid_new_probe());
  if (!p) return nullptr;
  if (blkid_probe_set_device(p.get(), fd, static_cast<blkid_loff_t>(offset), static_cast<blkid_loff_t>(length)) != 0)
    return nullptr;
  // Without it a partition table of a 4,096-byte-sector disk is read as if
  // its sector numbers counted 512-byte sectors.
  blkid_probe_set_sectorsize(p.get(), sectorSize);
  return p;
}

std::string LookupValue(blkid_probe p, const char* name) {
  const char* value = nullptr;
  std::size_t len = 0;
  if (blkid_probe_lookup_value(p, name, &value, &len) != 0 || value == nullptr) return std::string();
  return std::string(value);  // NUL-terminated; len counts the terminator
}

struct FileSystem {
  std::string type;
  std::string uuid;
};

// The file system in bytes [offset, offset + length) of fd, a file of
// fileSize bytes: blkid's TYPE and UUID, both empty when none was recognised
// or the answer was ambiguous (as a mount without an explicit type refuses
// such a volume).
FileSystem ProbeFileSystem(int fd, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t length,
                           std::uint32_t sectorSize) {
  FileSystem fs;
  // libblkid refuses an area that runs past the end of the file; a partition
  // cut short by a truncated image is probed on what is left of it.
  if (offset >= fileSize) return fs;
  if (length > fileSize - offset) length = fileSize - offset;
  Probe p = NewProbe(fd, offset, length, sectorSize);
  if (!p) return fs;
  blkid_probe_enable_partitions(p.get(), 0);
  blkid_probe_enable_superblocks(p.get(), 1);
  blkid_probe_set_superblocks_flags(p.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID);
  // Only the file systems that take a drive letter are looked for (two of
  // them at one place are still refused as ambiguous): a Windows system,
  // whose drive letters the table gives, mounts a FAT whatever RAID or
  // volume-manager signature a Linux system left near the partition's end.
  // The other probes (ZFS's four labels of 256 KiB, the RAID superblocks at
  // the area's end) were the larger part of a small listing's start.
  static const char* kProbed[] = {"vfat", "exfat", "ntfs", "ext2", "ext3", "ext4", nullptr};
  blkid_probe_filter_superblocks_type(p.get(), BLKID_FLTR_ONLYIN, const_cast<char**>(kProbed));
  if (blkid_do_safeprobe(p.get()) != 0) return fs;  // 1: nothing, -2: ambiguous, -1: error
  fs.type = LookupValue(p.get(), "TYPE");
  fs.uuid = LookupValue(p.get(), "UUID");
  return fs;
}

struct FoundPartition {
  int partno = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool extended = false;
};

// The partition table of a whole image as libblkid reads it. tableType stays
// empty when the image holds none.
void ProbePartitions(int fd, std::uint64_t size, std::uint32_t sectorSize, std::string* tableType,
                     std::vector<FoundPartition>* found) {
  Probe p = NewProbe(fd, 0, size, sectorSize);
  if (!p) return;
  blkid_probe_enable_superblocks(p.get(), 0);
  blkid_probe_enable_partitions(p.get(), 1);
  blkid_partlist list = blkid_probe_get_partitions(p.get());
  if (list == nullptr) return;
  blkid_parttable table = blkid_partlist_get_table(list);
  if (table == nullptr) return;
  const char* type = blkid_parttable_get_type(table);
  *tableType = type != nullptr ? type : "?";
  int count = blkid_partlist_numof_partitions(list);
  if (count > static_cast<int>(kMaxPartitionsProbed)) count = static_cast<int>(kMaxPartitionsProbed);
  for (int i = 0; i < count; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    if (part == nullptr) continue;
    const blkid_loff_t start = blkid_partition_get_start(part);
    const blkid_loff_t length = blkid_partition_get_size(part);
    constexpr auto kMaxUnits = std::numeric_limits<std::uint64_t>::max() / kBlkidUnit;
    if (start < 0 || length <= 0 || static_cast<std::uint64_t>(start) > kMaxUnits ||
        static_cast<std::uint64_t>(length) > kMaxUnits - static_cast<std::uint64_t>(start))
      continue;
    FoundPartition f;
    f.partno = blkid_partition_get_partno(part);
    f.offset = static_cast<std::uint64_t>(start) * kBlkidUnit;
    f.length = static_cast<std::uint64_t>(length) * kBlkidUnit;
    f.extended = blkid_partition_is_extended(part) != 0;
    found->push_back(f);
  }
}

// The partitions of a table whose EBR chain did not end within the bound, as
// the walk found them up to there (at most kMaxPartitionsProbed).
std::vector<FoundPartition> WalkedPartitions(const DosTableWalk& walk, std::uint32_t sectorSize) {
  std::vector<FoundPartition> found;
  for (const DosEntry& e : walk.entries) {
    if (found.size() == kMaxPartitionsProbed) break;
    // 32-bit sectors of at most 32,768 bytes: below 2^47 bytes.
    found.push_back({e.number, e.firstSector * sectorSize, e.sectors * sectorSize, e.extended});
  }
  return found;
}

bool IsExt(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4"; }

// The file systems that get a drive letter: those a Windows system mounts
// from a disk, and ext2/3/4, which quillmoor reads itself.
bool TakesDriveLetter(const std::string& type) {
  return type == "vfat" || type == "exfat" || type == "ntfs" || IsExt(type);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of hex digits, keeping the low 32 bits; false on any other character.
bool ParseHex(const std::string& digits, std::uint32_t* value) {
  std::uint32_t v = 0;
  for (char c : digits) {
    int h = HexValue(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  *value = v;
  return true;
}

// The system's text for code without its closing CR LF.
std::string ReasonText(std::uint32_t code) {
  std::string text = ErrorText(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::uint32_t SerialFromUuid(const std::string& type, const std::string& uuid) {
  std::uint32_t serial = 0;
  if (type == "vfat" || type == "exfat") {
    // "ABCD-1234": the 32-bit BS_VolID (exFAT: VolumeSerialNumber), high half first.
    if (uuid.size() != 9 || uuid[4] != '-') return 0;
    if (!ParseHex(uuid.substr(0, 4) + uuid.substr(5), &serial)) return 0;
    return serial;
  }
  if (type == "ntfs") {
    // The 64-bit volume serial number in 16 hex digits; the last 8 are its low half.
    if (uuid.size() != 16 || !ParseHex(uuid, &serial)) return 0;
    return serial;
  }
  if (IsExt(type)) {
    // "1b4e28ba-2fa1-11d2-883f-b9a761bde3fb": the first eight hex digits.
    if (uuid.size() != 36 || uuid[8] != '-' || !ParseHex(uuid.substr(0, 8), &serial)) return 0;
    return serial;
  }
  return 0;
}

std::unique_ptr<ImagePlatform> ImagePlatform::Open(const std::vector<ImageSpec>& images, std::string* error,
                                                   ListerFactory listers, const TableReader& reader,
                                                   UdisksOpener* udisks) {
  auto fail = [error](std::string text) -> std::unique_ptr<ImagePlatform> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  if (images.size() > kMaxImages)
    return fail("too many disk images: " + std::to_string(images.size()) + " given, at most " +
                std::to_string(kMaxImages) + " are seen as disks 0 to " + std::to_string(kMaxImages - 1));

  std::unique_ptr<ImagePlatform> platform(new ImagePlatform);
  platform->listerFactory_ = std::move(listers);
  std::size_t lettersTaken = 0;  // volumes so far that get a letter while letters last
  for (const ImageSpec& spec : images) {
    const std::string name = "disk image " + Quoted(spec.path);
    if (!IsSectorSize(spec.sectorSize))
      return fail(name + ": sector size " + std::to_string(spec.sectorSize) +
                  " is not a power of two from 512 to 32768");
    // A directory opens O_RDONLY without complaint, and opening a FIFO would
    // wait for a writer: only files and block devices are let through.
    struct stat st {};
    if (::stat(spec.path.c_str(), &st) != 0) return fail("cannot open " + name + ": " + ReasonText(CodeFromErrno(errno)));
    if (S_ISDIR(st.st_mode)) return fail("cannot open " + name + ": it is a directory");
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
      return fail("cannot open " + name + ": not a regular file or block device");

    ImageDisk disk;
    disk.path = spec.path;
    disk.sectorSize = spec.sectorSize;
    OpenedImage opened;
    std::string why;
    if (S_ISBLK(st.st_mode)) {
      // A device node, opened as the host backend opens the machine's disks.
      OpenFailure failure;
      const int fd = OpenNodeReadOnly(spec.path, udisks, &failure, true);
      if (fd < 0 && failure.code != kErrorAccessDenied)
        return fail("cannot open " + name + ": " + ReasonText(failure.code));
      if (fd < 0) {
        // Left to the scan, which reports it with the explanation and goes on.
        failure.node = spec.path;
        disk.refusal = std::move(failure);
        platform->disks_.push_back(std::move(disk));
        continue;
      }
      if (failure.code == kErrorSuccess) {
        ::close(fd);  // the user may open it: read as any image, by its path
      } else {
        // Handed over by udisks2, which no path opens again: the device's
        // bytes as a raw disk, read through the descriptor alone.
        std::shared_ptr<FdSource> source = DescriptorSource(fd);
        if (!source) return fail("cannot open " + name + ": " + ReasonText(LastError()));
        opened.rawFd = source->Fd();
        opened.source = std::move(source);
        opened.files = {spec.path};
      }
    }
    // The container (E01, qcow2, VMDK, VHD/VHDX, split raw, or none) decides
    // where the disk's bytes come from, and may record its sector size.
    if (!opened.source && !OpenImageFile(spec.path, &opened, &why)) return fail("cannot open " + name + ": " + why);
    disk.source = opened.source;
    disk.format = FormatName(opened.format);
    disk.files = opened.files;
    if (opened.sectorSize != 0) {
      if (!IsSectorSize(opened.sectorSize))
        return fail("cannot use " + name + ": " + disk.format + ": its sector size " +
                    std::to_string(opened.sectorSize) + " is not a power of two from 512 to 32768");
      disk.sectorSize = opened.sectorSize;
    }
    if (!opened.note.empty()) ShowMessageBox("#Quillmoor#", name + ": " + opened.note);
    disk.fileSize = disk.source->Size();
    if (disk.fileSize == 0) return fail("cannot use " + name + ": it is empty");
    std::uint8_t first[kMinSectorSize];
    std::uint32_t code = 0;
    if (disk.source->ReadAt(0, first, sizeof first, &code) < 0)
      return fail("cannot read " + name + ": " + ReasonText(code));
    if (spec.findSectorSize && opened.sectorSize == 0) {
      if (S_ISBLK(st.st_mode) && opened.rawFd >= 0) {
        // A block device: its logical block size, as the kernel reads it.
        int bytes = 0;
        if (::ioctl(opened.rawFd, BLKSSZGET, &bytes) == 0 && bytes > 0 &&
            IsSectorSize(static_cast<std::uint32_t>(bytes)))
          disk.sectorSize = static_cast<std::uint32_t>(bytes);
      } else if (reader.sectorSize) {
        std::string reason;
        const std::uint32_t found = reader.sectorSize(disk.source, &reason);
        if (IsSectorSize(found) && found != disk.sectorSize) {
          disk.sectorSize = found;
          platform->notes_.push_back(name + " is read with " + std::to_string(found) + "-byte sectors: " + reason +
                                     " (--sector-size sets another)");
        }
      }
    }
    // libblkid reads a raw image itself, any other through a copy of the
    // parts it looks at (ProbeView.h).
    std::unique_ptr<ProbeView> view;
    if (opened.rawFd >= 0) {
      view = ProbeView::Direct(opened.rawFd);
    } else {
      view = ProbeView::Copied(disk.source, &why);
      if (!view) return fail("cannot read " + name + ": " + why);
      view->CoverTables(disk.sectorSize);
    }

    const unsigned number = static_cast<unsigned>(platform->disks_.size());
    const int fd = view->Fd();
    std::vector<FoundPartition> partitions;
    // libblkid reads the partition table only when its EBR chains end within
    // kMaxBlkidChainLinks; a longer chain would hold the start for minutes.
    // Past that bound the partitions come from the walk, up to the bound, and
    // only their file systems are probed, while drive letters are left.
    const DosTableWalk walk = WalkDosTable(*disk.source, disk.sectorSize, kMaxBlkidChainLinks);
    const bool walked = !walk.chainsEnded;
    if (walked) {
      disk.tableType = "dos";
      partitions = WalkedPartitions(walk, disk.sectorSize);
    } else {
      ProbePartitions(fd, disk.fileSize, disk.sectorSize, &disk.tableType, &partitions);
    }
    disk.diskLength = disk.fileSize;
    for (const FoundPartition& f : partitions) {
      // An image cut short (a copy that stopped early) still spans what its
      // table claims; the missing bytes read as zeros. Of a chain given up
      // on, only the MBR's own entries count.
      const bool claimed = !walked || f.partno <= kLastPrimaryNumber;
      if (claimed && f.offset + f.length > disk.diskLength) disk.diskLength = f.offset + f.length;
    }
    auto addVolume = [&](int partno, std::uint64_t offset, std::uint64_t length, const FileSystem& fs) {
      ImageVolume v;
      v.disk = number;
      v.partno = partno;
      v.offset = offset;
      v.length = length;
      v.type = fs.type;
      v.uuid = fs.uuid;
      if (TakesDriveLetter(v.type)) ++lettersTaken;
      platform->volumes_.push_back(v);
    };
    if (reader.partitions) {
      // The partitions as the drive table will find them, on the very device
      // it reads; libblkid only names the file system at each.
      SectorDevice device(disk.source, 0, disk.diskLength, disk.sectorSize);
      const std::vector<PartitionPlace> places = reader.partitions(device);
      // Bound: what the scan returns, itself bounded (1,024 EBRs, a GPT
      // array of 1 MiB).
      for (const PartitionPlace& place : places) view->CoverVolume(place.offset, place.length);
      view->Seal();
      int partno = 0;
      // Probed only while letters last.
      for (const PartitionPlace& place : places) {
        ++partno;
        if (lettersTaken >= kLetterCount) break;  // no letter left to give
        addVolume(place.offset == 0 ? 0 : partno, place.offset, place.length,
                  ProbeFileSystem(fd, disk.fileSize, place.offset, place.length, disk.sectorSize));
      }
    } else {
      if (disk.tableType.empty()) view->CoverVolume(0, disk.fileSize);
      for (const FoundPartition& f : partitions)
        if (!f.extended) view->CoverVolume(f.offset, f.length);
      view->Seal();
      if (disk.tableType.empty()) {
        // No partition table: a file system over the whole image (a superfloppy).
        FileSystem fs = ProbeFileSystem(fd, disk.fileSize, 0, disk.fileSize, disk.sectorSize);
        if (!fs.type.empty()) addVolume(0, 0, disk.fileSize, fs);
      }
      for (const FoundPartition& f : partitions) {
        if (f.extended) continue;  // the container of logical partitions holds no file system itself
        if (walked && lettersTaken >= kLetterCount) continue;  // no letter left to give
        addVolume(f.partno, f.offset, f.length, ProbeFileSystem(fd, disk.fileSize, f.offset, f.length, disk.sectorSize));
      }
    }
    platform->disks_.push_back(std::move(disk));
  }

  // Letters in disk order and partition order, as long as they last.
  char next = kFirstLetter;
  for (ImageVolume& v : platform->volumes_) {
    v.serial = SerialFromUuid(v.type, v.uuid);
    if (TakesDriveLetter(v.type) && next <= kLastLetter) v.letter = next++;
  }
  return platform;
}

void ImagePlatform::SetListerFactory(ListerFactory listers) {
  listerFactory_ = std::move(listers);
  listers_.clear();
}

void ImagePlatform::ForgetDrives() { listers_.clear(); }

const ImageVolume* ImagePlatform::VolumeOf(char letter) const {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (upper < kFirstLetter || upper > kLastLetter) return nullptr;
  for (const ImageVolume& v : volumes_)
    if (v.letter == upper) return &v;
  return nullptr;
}

std::unique_ptr<Device> ImagePlatform::OpenDevice(const std::string& path) {
  const DevicePath d = ParseDevicePath(path);
  if (d.kind == DevicePath::Kind::kDisk && d.disk < disks_.size()) {
    const ImageDisk& disk = disks_[d.disk];
    if (!disk.source) {
      // A device that did not open, told as the host backend tells it.
      OpenFailure failure = disk.refusal;
      failure.device = path;
      SetLastError(failure.code);
      SetOpenFailure(std::move(failure));
      return nullptr;
    }
    return std::make_unique<SectorDevice>(disk.source, 0, disk.diskLength, disk.sectorSize);
  }
  if (d.kind == DevicePath::Kind::kVolume) {
    if (const ImageVolume* v = VolumeOf(d.letter)) {
      const ImageDisk& disk = disks_[v->disk];
      return std::make_unique<SectorDevice>(disk.source, v->offset, v->length, disk.sectorSize);
    }
  }
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

std::uint32_t ImagePlatform::LogicalDrives() {
  std::uint32_t bits = 0;
  for (const ImageVolume& v : volumes_)
    if (v.letter != 0) bits |= 1u << (v.letter - 'A');
  return bits;
}

std::uint32_t ImagePlatform::DriveType(const std::string& root) {
  return VolumeOf(RootLetter(root)) != nullptr ? kDriveFixed : kDriveNoRootDir;
}

bool ImagePlatform::VolumeSerial(const std::string& root, std::uint32_t* serial) {
  const ImageVolume* v = VolumeOf(RootLetter(root));
  if (v == nullptr) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  *serial = v->serial;
  return true;
}

std::uint32_t ImagePlatform::BytesPerSector(const std::string& root) {
  const ImageVolume* v = VolumeOf(RootLetter(root));
  return v != nullptr ? disks_[v->disk].sectorSize : 0;
}

VolumeLister* ImagePlatform::ListerOf(const ImageVolume& volume) {
  ListerSlot& slot = listers_[volume.letter];
  if (!slot.asked) {
    // One attempt per drive until the drive table is built again: an image
    // does not change while it is open.
    slot.asked = true;
    if (listerFactory_) slot.lister = listerFactory_(disks_[volume.disk].source, volume.offset, volume.length, volume.type);
  }
  return slot.lister.get();
}

VolumeLister* ImagePlatform::ListerFor(const std::string& root) {
  const ImageVolume* v = VolumeOf(RootLetter(root));
  if (v == nullptr) {
    SetLastError(kErrorPathNotFound);
    return nullptr;
  }
  VolumeLister* lister = ListerOf(*v);
  if (lister == nullptr) SetLastError(kErrorNotReady);
  return lister;
}

std::unique_ptr<DirEnum> ImagePlatform::FindFirst(const std::string& pattern, FindData* first) {
  VolumeLister* lister = ListerFor(pattern.substr(0, 2));
  return lister != nullptr ? lister->FindFirst(pattern, first) : nullptr;
}

bool ImagePlatform::DiskFreeSpace(const std::string& dir, FreeSpace* out) {
  VolumeLister* lister = ListerFor(dir);
  return lister != nullptr && lister->DiskFreeSpace(out);
}

std::unique_ptr<File> ImagePlatform::OpenFile(const std::string& directory, const std::string& name) {
  VolumeLister* lister = ListerFor(directory.substr(0, 2));
  return lister != nullptr ? lister->OpenFile(directory, name) : nullptr;
}

bool ImagePlatform::ListDeleted(const std::string& directory, std::vector<DeletedFind>* out, bool* insideDeleted) {
  out->clear();
  *insideDeleted = false;
  VolumeLister* lister = ListerFor(directory.substr(0, 2));
  return lister != nullptr && lister->ListDeleted(directory, out, insideDeleted);
}

std::unique_ptr<File> ImagePlatform::OpenDeleted(const std::string& directory, const std::string& name) {
  VolumeLister* lister = ListerFor(directory.substr(0, 2));
  return lister != nullptr ? lister->OpenDeleted(directory, name) : nullptr;
}

}  // namespace platform
