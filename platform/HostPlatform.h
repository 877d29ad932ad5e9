// The machine's own disks and mounted file systems, read-only.
//
// The backend reads three trees whose roots it is given: sysfs ("/sys"), procfs
// ("/proc") and the device nodes ("/dev"); tests hand it a fake tree. Both
// lists below are taken once, when the backend is made, so that disk numbers
// and drive letters stay put for the whole run.
//
// Physical disks, "\\.\PHYSICALDRIVE0", 1, 2, ...: the entries of <sys>/block
// that are whole disks with a medium, that is all of them except
// - those whose size (<sys>/block/X/size) is 0 or unreadable: empty card
//   readers and optical drives, detached loop devices;
// - RAM and compressed-RAM disks (ram*, zram*), optical drives (sr*: Windows
//   counts them as CD-ROM drives, not as disks) and floppies (fd*);
// - loop devices without a backing file, hidden devices (<sys>/block/X/hidden
//   is 1: the paths of multipath NVMe) and partitions;
// - those without a block device node <dev>/X.
// They are numbered in this order: NVMe (nvme*), SCSI/SATA/USB (sd*), IDE
// (hd*), virtio (vd*), Xen (xvd*), MMC/SD cards (mmcblk*), every other kind
// (md*, dm-*, nbd*, ...), and last loop devices; within a kind by name in
// natural order (sdb < sdz < sdaa, nvme2n1 < nvme10n1). A disk opens read-only
// as a device with its logical sector size
// (<sys>/block/X/queue/logical_block_size): a read of fewer bytes fails with
// kErrorInvalidParameter (87). Without the right to open the node, the
// device is asked of udisks2 when an opener is set (HostOptions::udisks), and
// read through the descriptor it hands over; when that is refused too, or no
// opener is set, the open fails with kErrorAccessDenied (5) and records what
// was tried (LastOpenFailure). Every failed open of a disk or drive records
// its node so.
//
// Drives C: to Y:: the file systems mounted from block devices, taken from
// <proc>/self/mountinfo in mount order. A mount counts when its source names
// a block device under /dev (looked up in <dev>), or else when its device
// number names one in <sys>/dev/block; every other mount (proc, tmpfs,
// overlay, fuse over a file, network file systems) is passed over. A device
// mounted more than once gets one letter, at its first mount; its listing
// uses its first mount of the whole file system (mount root "/"), or its
// first mount when all are of subdirectories. Letters go in that order from
// C: to Y:; further mounts get none.
// - Kind: kDriveCdrom for optical drives (sr*) and ISO 9660 or UDF mounts,
//   kDriveRemovable when sysfs marks the disk removable, else kDriveFixed.
// - Serial number, read with libblkid from the device: for FAT, exFAT and
//   NTFS the value in the boot sector (the low 32 bits of the NTFS serial),
//   for other file systems the first 32 bits of the UUID as written (the
//   first eight hex digits), and no serial (the query fails) without a UUID.
// - "\\.\X:" opens the device read-only with the logical sector size of its
//   disk, which BytesPerSector reports as well.
// - Listings of "X:\" + path + "*" show the mount point's directory: see
//   FindFirst. Free space comes from statvfs of the mount point.
// - Where its bytes lie on which disk, from sysfs (<sys>/block/DISK/PART/start
//   and size, in 512-byte units; a whole disk from 0), taken with the drives:
//   MountedFrom finds a drive by a disk's byte range.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform {

class UdisksOpener;

struct HostOptions {
  HostOptions(bool acceptRegularFilesToo = false) : acceptRegularFiles(acceptRegularFilesToo) {}
  // Tests: regular files in the <dev> tree stand in for block devices.
  bool acceptRegularFiles = false;
  // A block device node that may not be opened (EACCES, EPERM) is asked of
  // udisks2 through this opener (UdisksOpener.h); null: never asked.
  std::shared_ptr<UdisksOpener> udisks;
  // Tests only: when not empty, the kernel names of the whole disks that are
  // seen at all; every other disk, and every drive that is not one of these
  // disks or a partition of one, is left out (the program sets it from the
  // environment variable QUILLMOOR_TEST_ONLY_DISKS, a comma-separated list).
  std::vector<std::string> onlyDisks;
};

class HostPlatform final : public Platform {
 public:
  struct Disk {
    std::string name;  // kernel name, "sda"
    std::string node;  // "<dev>/sda"
    std::uint32_t sectorSize = 512;
  };
  struct Drive {
    char letter = 0;
    std::string name;        // kernel name of the device, "sda1"
    std::string node;        // "<dev>/sda1"
    std::string mountPoint;  // the directory listed as the drive's root
    std::string fsType;      // from mountinfo: "vfat", "ntfs3", "fuseblk", ...
    std::uint32_t type = kDriveFixed;
    std::uint32_t sectorSize = 512;
    bool mountPointKnown = false;  // the mount point could be examined at scan time
    dev_t mountDev = 0;            // its file system, checked at every listing
    // Where its bytes lie: on the whole disk of this kernel name, from byte
    // offset for length bytes (sysfs start and size, in 512-byte units); an
    // empty disk when sysfs does not place it (a device-mapper or RAID device).
    std::string disk;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  HostPlatform(std::string sysRoot, std::string procRoot, std::string devRoot, HostOptions options = {});

  const std::vector<Disk>& Disks() const { return disks_; }
  const std::vector<Drive>& Drives() const { return drives_; }

  // The lettered drive mounted from exactly length bytes at offset of disk
  // n: a partition of that disk whose sysfs start and size are those bytes,
  // or the disk's own node for offset 0 and the disk's whole length (a disk
  // formatted whole). Its root ("X:"), mount point and mountinfo's file
  // system type; false when no drive is.
  bool MountedFrom(unsigned disk, std::uint64_t offset, std::uint64_t length, MountedDrive* out) override;
  // Drives are told by the bytes they are mounted from, never by serial number.
  bool TellsMountsByPlace() const override { return true; }
  // With an opener for udisks2: its open may wait at polkit's prompt.
  bool OpenMayAsk() const override { return options_.udisks != nullptr; }
  std::unique_ptr<Device> OpenDevice(const std::string& path) override;
  std::uint32_t LogicalDrives() override;
  std::uint32_t DriveType(const std::string& root) override;
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override;
  std::uint32_t BytesPerSector(const std::string& root) override;

  // Lists the drive's mount point, path normalised as Windows does (".."
  // never climbs above the drive's root). Every name is opened with
  // O_NOFOLLOW below the mount point and must lie on the drive's own file
  // system, so symbolic links are never followed and no other file system
  // mounted below is entered. Entries come in the order readdir returns them;
  // a subdirectory starts with "." and "..", the root has neither. Attributes:
  // 0x10 directory, 0x20 regular file, 0x400 symbolic link (a reparse point:
  // listed, not entered), 0x80 any other kind; 0x01 added when no write bit is
  // set. Size: regular files only, split into low and high 32 bits.
  // Null with LastError: kErrorPathNotFound (no such drive, or a name missing,
  // not a directory, a link, or on another file system), kErrorAccessDenied,
  // kErrorNotReady (the drive is no longer mounted there), kErrorFileNotFound
  // (an empty root), kErrorInvalidParameter (a pattern not of that form).
  std::unique_ptr<DirEnum> FindFirst(const std::string& pattern, FindData* first) override;
  bool DiskFreeSpace(const std::string& dir, FreeSpace* out) override;
  // A regular file of the drive, opened read-only with the listing's path
  // rules: the directories walked name by name with O_NOFOLLOW on the drive's
  // own file system, the file itself not a link and on that file system too.
  // Its size and mtime are those of the open. Null with LastError:
  // kErrorFileNotFound (no such file, or a link), kErrorPathNotFound (no such
  // directory), kErrorAccessDenied (not a regular file, another file system,
  // no right), kErrorNotReady (the drive is no longer mounted there).
  std::unique_ptr<File> OpenFile(const std::string& directory, const std::string& name) override;

 private:
  const Drive* DriveOf(char letter) const;
  // The drive's mount point opened O_PATH, checked to still hold the drive.
  int OpenMountPoint(const Drive& d);
  // The node opened read-only: directly, else through udisks2 when the right
  // is missing and an opener is set. -1 with LastError set and the failure
  // recorded for device (SetOpenFailure).
  int OpenNode(const std::string& device, const std::string& node);

  std::string sys_;
  std::string proc_;
  std::string dev_;
  HostOptions options_;
  std::vector<Disk> disks_;
  std::vector<Drive> drives_;
};

}  // namespace platform
