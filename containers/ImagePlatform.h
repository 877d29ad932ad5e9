// Disk image files standing in for a machine's physical disks.
//
// Image k of the list is physical disk k ("\\.\PHYSICALDRIVEk"). The drive
// table reads each disk's partition tables, and every partition is read by
// its reader through a window of its disk (Device::Window). The backend has
// no drives of its own: no letter names a volume here, "\\.\X:" does not
// open, and the drive queries answer as for a drive that does not exist; the
// letters the user sees are the drive table's (disk/DriveTable.h).
//
// When the program hands in its own reading of partition tables
// (TableReader), an image whose sector size was not given is read with the
// size its own bytes tell, and an image cut short (a copy that stopped
// early) still spans what its table claims, the missing bytes reading as
// zeros.
//
// A block device named as an image (/dev/sdb, /dev/sdb1, /dev/mmcblk0, a
// loop device) opens as the host backend opens the machine's disks: without
// the right to open its node it is asked of udisks2 when an opener is given
// (UdisksOpener.h), and read as a raw disk through the descriptor handed
// over. When that is refused too, or no opener is given, the device stays in
// the list as a disk that does not open: its open fails with the code of the
// refusal and records what was tried (LastOpenFailure), so that the drive
// table's scan reports it in its box and goes on with the next disk.
//
// Every image is opened O_RDONLY and stays so; nothing here writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "platform/TableReader.h"

namespace platform {

class UdisksOpener;

// One image to open: its path and the sector size of the disk it holds.
struct ImageSpec {
  std::string path;
  std::uint32_t sectorSize = 512;
  // The sector size was not given: a block device is read with its logical
  // block size, an image file with the size its bytes tell (TableReader),
  // else with the size its container records (E01, VHDX), else with
  // sectorSize. Given, sectorSize holds whatever the container records.
  bool findSectorSize = false;
};

// Disks are found by number 0, 1, 2, ... up to 9; a tenth image would never be seen.
inline constexpr std::size_t kMaxImages = 10;

// One opened image.
struct ImageDisk {
  std::string path;
  std::uint32_t sectorSize = 512;
  std::shared_ptr<ByteSource> source;  // the disk's bytes, from whatever container holds them;
                                       // null for a block device that did not open
  // Why a block device did not open (source null): the code, udisks2's
  // outcome and words; its node is path.
  OpenFailure refusal;
  std::string format;                  // "raw", "E01", "qcow2", "VMDK", "VHD", "VHDX"
  std::vector<std::string> files;      // every file read for it, the given one first
  std::uint64_t fileSize = 0;    // bytes of the disk the file holds
  std::uint64_t diskLength = 0;  // bytes the disk device spans: the file, or the
                                 // end of its table (TableReader) when the file is
                                 // shorter than its partition table claims
};

class ImagePlatform final : public Platform {
 public:
  // Opens the images read-only, in order. Returns null when an image cannot
  // be used (missing, unreadable, a directory or other non-file, empty, an
  // unsupported sector size, or more than kMaxImages), with a one-line text
  // for the command line in *error (may be null); a block device that the
  // user may not open is not such a failure (see above). With a reader, the
  // sector sizes and the disks' lengths follow its reading (see above);
  // udisks, when not null, is asked for block devices the user may not open.
  static std::unique_ptr<ImagePlatform> Open(const std::vector<ImageSpec>& images, std::string* error,
                                             const TableReader& reader = {}, UdisksOpener* udisks = nullptr);

  const std::vector<ImageDisk>& Disks() const { return disks_; }
  // One line for each image read with a sector size that was found rather
  // than given, for the user to be told once.
  const std::vector<std::string>& Notes() const { return notes_; }

  // "\\.\PHYSICALDRIVEn" of an image; any other name fails with
  // kErrorFileNotFound.
  std::unique_ptr<Device> OpenDevice(const std::string& path) override;
  // No drives: 0, kDriveNoRootDir, and the queries fail with
  // kErrorPathNotFound (BytesPerSector 0).
  std::uint32_t LogicalDrives() override { return 0; }
  std::uint32_t DriveType(const std::string& root) override;
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override;
  std::uint32_t BytesPerSector(const std::string& root) override;
  std::unique_ptr<DirEnum> FindFirst(const std::string& pattern, FindData* first) override;
  bool DiskFreeSpace(const std::string& dir, FreeSpace* out) override;

 private:
  ImagePlatform() = default;

  std::vector<ImageDisk> disks_;
  std::vector<std::string> notes_;
};

}  // namespace platform
