// Host folders on file systems a copy may be asked to write to, mounted for a
// test from an image in a folder of the test's own: exFAT through exfat-fuse
// (no no-replace rename, no hard links), NTFS through ntfs-3g (no no-replace
// rename) and FAT through the kernel's vfat (no hard links). Mounting needs
// root, /dev/fuse or the kernel's file system, and for exfat-fuse and vfat a
// loop device; where any is refused the mount is null with the reason, and
// the test skips.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class Mount {
 public:
  enum class Kind { kExfatFuse, kNtfs3g, kVfat };
  // A fresh file system of sizeMb MiB of kind, made in an image under
  // folder and mounted on folder/mnt. Null with the reason in *why.
  static std::unique_ptr<Mount> Make(Kind kind, const std::string& folder, unsigned sizeMb, std::string* why);
  ~Mount();  // unmounts, frees the loop device
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const std::string& Path() const { return mountPoint_; }
  const std::string& Image() const { return image_; }
  // Unmounts now (the image may then be read); true when it went.
  bool Unmount();

 private:
  Mount() = default;
  std::string image_;
  std::string mountPoint_;
  std::string loop_;  // "/dev/loopN" when one was set up
  bool mounted_ = false;
};

}  // namespace testsupport
