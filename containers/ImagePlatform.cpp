#include "containers/ImagePlatform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "containers/ImageFormats.h"
#include "format/MbrLayout.h"
#include "platform/BoundedSource.h"
#include "platform/SectorSize.h"
#include "platform/UdisksOpener.h"

namespace platform {

using containers::FormatName;
using containers::OpenedImage;
using containers::OpenImageFile;

namespace {

// Partition types of an MBR's extended partition, the container of the EBR
// chain.
constexpr std::uint8_t kExtendedTypes[] = {0x05, 0x0F, 0x85};
constexpr std::uint8_t kBootIndicatorActive = 0x80;

// The end in bytes of the extended partitions that the MBR in sector0 (its
// first 512 bytes) lists, as stored; 0 when it lists none or sector0 holds no
// table (no signature, or boot indicators other than 0 and 0x80: boot code).
std::uint64_t ExtendedEnd(std::span<const std::uint8_t> sector0, std::uint32_t sectorSize) {
  if (!mbr::HasSignature(sector0)) return 0;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < mbr::kEntryCount; ++i) {  // bound: the four entries
    const mbr::Entry e = mbr::EntryAt(sector0, i);
    if (e.bootIndicator != 0 && e.bootIndicator != kBootIndicatorActive) return 0;
    if (std::find(std::begin(kExtendedTypes), std::end(kExtendedTypes), e.type) == std::end(kExtendedTypes)) continue;
    // 33-bit sectors of at most 32,768 bytes: below 2^48 bytes.
    end = std::max(end, (std::uint64_t{e.firstSector} + e.sectorCount) * sectorSize);
  }
  return end;
}

// The bytes the table of disk spans as reader reads it: the end of the
// furthest partition it finds and, unless the disk is one volume from byte
// 0, of the MBR's extended partition, whose EBRs the drive table reads. The
// disk is read as a device of the file's length, so that a table cut short
// is read as far as it goes.
std::uint64_t TableEnd(const ImageDisk& disk, const TableReader& reader, std::span<const std::uint8_t> sector0) {
  SectorDevice device(disk.source, 0, disk.fileSize, disk.sectorSize);
  std::uint64_t end = 0;
  bool wholeDisk = false;
  // Bound: the scan's partitions, themselves bounded (1,024 EBRs, a GPT
  // array of 1 MiB).
  for (const PartitionPlace& place : reader.partitions(device)) {
    if (place.offset == 0) wholeDisk = true;
    if (place.length <= std::numeric_limits<std::uint64_t>::max() - place.offset)
      end = std::max(end, place.offset + place.length);
  }
  if (!wholeDisk) end = std::max(end, ExtendedEnd(sector0, disk.sectorSize));
  return end;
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

std::unique_ptr<ImagePlatform> ImagePlatform::Open(const std::vector<ImageSpec>& images, std::string* error,
                                                   const TableReader& reader, UdisksOpener* udisks) {
  auto fail = [error](std::string text) -> std::unique_ptr<ImagePlatform> {
    if (error != nullptr) *error = std::move(text);
    return nullptr;
  };
  if (images.size() > kMaxImages)
    return fail("too many disk images: " + std::to_string(images.size()) + " given, at most " +
                std::to_string(kMaxImages) + " are seen as disks 0 to " + std::to_string(kMaxImages - 1));

  std::unique_ptr<ImagePlatform> platform(new ImagePlatform);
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
    // Every read of the disk is held to the read bound (a stall costs one read).
    disk.source = Bounded(opened.source);
    disk.format = FormatName(opened.format);
    disk.files = opened.files;
    if (opened.sectorSize != 0) {
      if (!IsSectorSize(opened.sectorSize))
        return fail("cannot use " + name + ": " + disk.format + ": its sector size " +
                    std::to_string(opened.sectorSize) + " is not a power of two from 512 to 32768");
      // --sector-size wins over what the container records.
      if (spec.findSectorSize) disk.sectorSize = opened.sectorSize;
    }
    if (!opened.note.empty()) ShowMessageBox("#Quillmoor#", name + ": " + opened.note);
    disk.fileSize = disk.source->Size();
    if (disk.fileSize == 0) return fail("cannot use " + name + ": it is empty");
    // A first sector that cannot be read reads as zeros here: the drive
    // table's scan reads it again and reports it, and keeps what else it finds.
    std::uint8_t first[kMinSectorSize] = {};
    std::uint32_t code = 0;
    if (disk.source->ReadAt(0, first, sizeof first, &code) < 0) std::memset(first, 0, sizeof first);
    // A size the container records is a hint, as 512 is for a raw image: the
    // table's own evidence overrules it (a VHDX made of a 4Kn disk records 512).
    if (spec.findSectorSize) {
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
          const std::string recorded = opened.sectorSize == 0 ? std::string()
                                       : "; the " + disk.format + " records " + std::to_string(opened.sectorSize);
          disk.sectorSize = found;
          platform->notes_.push_back(name + " is read with " + std::to_string(found) + "-byte sectors: " + reason +
                                     recorded + " (--sector-size sets another)");
        }
      }
    }
    disk.diskLength = disk.fileSize;
    // An image cut short (a copy that stopped early) still spans what its
    // table claims; the missing bytes read as zeros.
    if (reader.partitions) disk.diskLength = std::max(disk.diskLength, TableEnd(disk, reader, first));
    platform->disks_.push_back(std::move(disk));
  }

  return platform;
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
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

std::uint32_t ImagePlatform::DriveType(const std::string&) { return kDriveNoRootDir; }

bool ImagePlatform::VolumeSerial(const std::string&, std::uint32_t*) {
  SetLastError(kErrorPathNotFound);
  return false;
}

std::uint32_t ImagePlatform::BytesPerSector(const std::string&) { return 0; }

std::unique_ptr<DirEnum> ImagePlatform::FindFirst(const std::string&, FindData*) {
  SetLastError(kErrorPathNotFound);
  return nullptr;
}

bool ImagePlatform::DiskFreeSpace(const std::string&, FreeSpace*) {
  SetLastError(kErrorPathNotFound);
  return false;
}

}  // namespace platform
