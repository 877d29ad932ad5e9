// What libblkid is given to read a disk image through. libblkid reads only
// through a file descriptor (blkid_probe_set_device), so a raw image is
// handed over as its own descriptor, while an image in a container (E01,
// qcow2, VMDK, VHD, VHDX, split raw) is first copied, in the parts libblkid
// looks at, into a sparse file in memory (memfd) of the disk's size: the
// partition tables (the first and last MiB of the disk, every EBR of the DOS
// walk, a GPT's entry arrays) and, of every volume, its first MiB (its
// budget spent, 64 KiB), its last 128 KiB and an NTFS volume's first MFT
// records. Everything else reads as zeros, where no signature of a file
// system lies. The copy is sealed against writes before libblkid sees it;
// the image itself is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "containers/DosTableWalk.h"
#include "platform/SectorDevice.h"

namespace platform {

class ProbeView {
 public:
  // Over a raw image's descriptor (not owned): libblkid reads the file itself.
  static std::unique_ptr<ProbeView> Direct(int fd);
  // Over any source: the sparse copy. Null with the reason when no memfd
  // can be made.
  static std::unique_ptr<ProbeView> Copied(std::shared_ptr<ByteSource> source, std::string* error);
  ~ProbeView();
  ProbeView(const ProbeView&) = delete;
  ProbeView& operator=(const ProbeView&) = delete;

  int Fd() const { return fd_; }
  // Copies what libblkid reads of the partition tables.
  void CoverTables(std::uint32_t sectorSize);
  // Copies what libblkid reads of a volume's file system.
  void CoverVolume(std::uint64_t offset, std::uint64_t length);
  // No more copies: the view is sealed against writes.
  void Seal();

 private:
  ProbeView() = default;
  void Copy(std::uint64_t offset, std::uint64_t length);

  int fd_ = -1;
  bool owned_ = false;
  std::shared_ptr<ByteSource> source_;
  std::uint64_t copied_ = 0;  // bytes written so far
};

}  // namespace platform
