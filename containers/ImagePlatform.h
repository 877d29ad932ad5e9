// Disk image files standing in for a machine's physical disks.
//
// Image k of the list is physical disk k ("\\.\PHYSICALDRIVEk"). The drives
// are what an operating system would mount from the images: libblkid reads
// each image's partition table and the file system of every partition, on the
// image's own descriptor (of an image in a container, a copy of the parts it
// reads: ProbeView.h) and with the image's sector size, and every FAT, exFAT,
// NTFS or ext2/3/4 volume gets the next free letter from C: (up to Y:) in disk order and
// partition order. That view is independent of quillmoor's own partition scan,
// so a partition of the drive table gets a letter only when both readers agree
// on its volume serial number.
//
// When the program hands in its own reading of partition tables
// (TableReader), the volumes and their letters follow the partitions that
// the drive table's scan finds, and libblkid only names the file system at
// each of them; an image whose sector size was not given is read with the
// size its own bytes tell.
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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"
#include "platform/TableReader.h"
#include "child/VolumeLister.h"

namespace platform {

using child::ListerFactory;
using child::VolumeLister;

class UdisksOpener;

// One image to open: its path and the sector size of the disk it holds.
struct ImageSpec {
  std::string path;
  std::uint32_t sectorSize = 512;
  // The sector size was not given: a block device is read with its logical
  // block size, an image file with the size its bytes tell (TableReader),
  // else with sectorSize.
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
                                 // end of the furthest partition when the file is
                                 // shorter than its partition table claims
  std::string tableType;         // blkid PTTYPE ("dos", "gpt", ...), empty when none
};

// One partition of an image, or the whole image when it holds a file system
// without a partition table; extended containers are not listed.
struct ImageVolume {
  unsigned disk = 0;         // image number
  int partno = 0;            // blkid's partition number (with a TableReader: 1, 2, ... in the scan's
                             // order); 0 for a whole-image file system
  std::uint64_t offset = 0;  // bytes from the start of the image
  std::uint64_t length = 0;  // bytes, as the partition table claims
  std::string type;          // blkid TYPE ("vfat", "ntfs", ...); empty when none was recognised
  std::string uuid;          // blkid UUID as reported; empty when none
  std::uint32_t serial = 0;  // 32-bit volume serial number taken from uuid (0 when none)
  char letter = 0;           // 'C'..'Y', or 0 when the volume got no drive letter
};

class ImagePlatform final : public Platform {
 public:
  // Opens the images read-only, in order, and probes them. Returns null when
  // an image cannot be used (missing, unreadable, a directory or other
  // non-file, empty, an unsupported sector size, or more than kMaxImages), with
  // a one-line text for the command line in *error (may be null); a block
  // device that the user may not open is not such a failure (see above).
  // With a reader, the volumes follow its partitions (see above); udisks,
  // when not null, is asked for block devices the user may not open.
  static std::unique_ptr<ImagePlatform> Open(const std::vector<ImageSpec>& images, std::string* error,
                                             ListerFactory listers = {}, const TableReader& reader = {},
                                             UdisksOpener* udisks = nullptr);

  // Sets the factory of directory listers; drives whose lister was already
  // asked for are asked again at their next use.
  void SetListerFactory(ListerFactory listers);

  const std::vector<ImageDisk>& Disks() const { return disks_; }
  const std::vector<ImageVolume>& Volumes() const { return volumes_; }
  // One line for each image read with a sector size that was found rather
  // than given, for the user to be told once.
  const std::vector<std::string>& Notes() const { return notes_; }
  // The volume of a drive letter (either case), or null.
  const ImageVolume* VolumeOf(char letter) const;

  std::unique_ptr<Device> OpenDevice(const std::string& path) override;
  std::uint32_t LogicalDrives() override;
  std::uint32_t DriveType(const std::string& root) override;
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override;
  std::uint32_t BytesPerSector(const std::string& root) override;
  std::unique_ptr<DirEnum> FindFirst(const std::string& pattern, FindData* first) override;
  bool DiskFreeSpace(const std::string& dir, FreeSpace* out) override;
  void ForgetDrives() override;
  // The file through the drive's lister (NTFS volumes); kErrorNotReady for a
  // drive without one.
  std::unique_ptr<File> OpenFile(const std::string& directory, const std::string& name) override;
  // Through the drive's lister, as OpenFile.
  bool ListDeleted(const std::string& directory, std::vector<DeletedFind>* out, bool* insideDeleted) override;
  std::unique_ptr<File> OpenDeleted(const std::string& directory, const std::string& name) override;

 private:
  ImagePlatform() = default;
  // The drive's lister, made on first use and kept until ForgetDrives; null
  // when there is none.
  VolumeLister* ListerOf(const ImageVolume& volume);
  // The lister of the drive root names ("C:", "C:\\"); null with
  // kErrorPathNotFound for no such drive, kErrorNotReady for no lister.
  VolumeLister* ListerFor(const std::string& root);

  std::vector<ImageDisk> disks_;
  std::vector<ImageVolume> volumes_;
  std::vector<std::string> notes_;
  ListerFactory listerFactory_;
  struct ListerSlot {
    bool asked = false;
    std::unique_ptr<VolumeLister> lister;
  };
  std::map<char, ListerSlot> listers_;  // by upper-case letter
};

// The 32-bit volume serial number of a blkid UUID: "ABCD-1234" of a FAT or
// exFAT volume gives 0xABCD1234; the 16 hex digits of an NTFS volume give their low 32 bits;
// the UUID of an ext2/3/4 volume its first eight hex digits.
// 0 for an empty or malformed UUID.
std::uint32_t SerialFromUuid(const std::string& type, const std::string& uuid);

}  // namespace platform
