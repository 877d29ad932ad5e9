/*
 * Builds a file system in a sparse image file, mounts it for a test and takes the mount down
 * later. Make checks for root and the tools first, then makes the image, formats it, attaches a
 * loop device where one is needed, and mounts. The last two steps are recorded in loop_ and
 * mounted_, and Unmount undoes just what these say, so an early return can leave the clean-up to
 * the destructor.
 */
#include "tests/support/Mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/Child.h"

namespace testsupport {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool Sparse(const std::string& path, unsigned sizeMb) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.close();
  // The cast comes before the shift, so that 4096 MiB gives 4294967296 rather than wrapping to 0
  // in 32 bits.
  return ::truncate(path.c_str(), static_cast<off_t>(sizeMb) << 20) == 0;
}

}  // namespace

std::unique_ptr<Mount> Mount::Make(Kind kind, const std::string& folder, unsigned sizeMb, std::string* why) {
  if (::geteuid() != 0) {
    *why = "mounting needs root";
    return nullptr;
  }
  // The kernel mounts vfat itself, so that kind does without FUSE.
  if (kind != Kind::kVfat && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "/dev/fuse cannot be opened";
    return nullptr;
  }
  struct Tools {
    const char* make;
    const char* mount;
    const char* loop;
    const char* image;
  };
  const Tools t = kind == Kind::kExfatFuse ? Tools{"mkfs.exfat", "mount.exfat-fuse", "losetup", "/exfat.img"}
                  : kind == Kind::kNtfs3g  ? Tools{"mkntfs", "ntfs-3g", "fusermount", "/ntfs.img"}
                                           : Tools{"mkfs.fat", "mount", "losetup", "/vfat.img"};
  for (const char* tool : {t.make, t.mount, t.loop}) {
    if (FindTool(tool).empty()) {
      *why = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<Mount> m(new Mount);
  m->image_ = folder + t.image;
  m->mountPoint_ = folder + "/mnt";
  ::mkdir(m->mountPoint_.c_str(), 0755);
  if (!Sparse(m->image_, sizeMb)) {
    *why = "cannot make " + m->image_;
    return nullptr;
  }
  ChildOptions bounded;
  bounded.seconds = 60;
  ChildResult made = kind == Kind::kNtfs3g ? RunProgram({"mkntfs", "-F", "-Q", "-q", m->image_}, bounded)
                                           : RunProgram({t.make, m->image_}, bounded);
  if (!made.Ok()) {
    *why = "making the file system failed: " + made.how + " " + made.err;
    return nullptr;
  }
  std::string device = m->image_;
  if (kind != Kind::kNtfs3g) {
    // Run as root, exfat-fuse wants a block device; the kernel's vfat one.
    ChildResult loop = RunProgram({"losetup", "-f", "--show", m->image_}, bounded);
    if (!loop.Ok()) {
      *why = "no loop device: " + loop.how + " " + loop.err;
      return nullptr;
    }
    // losetup ends the device name with a newline, which would otherwise become part of the name
    // given to the mount command and to losetup -d.
    m->loop_ = Trim(loop.out);
    device = m->loop_;
  }
  ChildResult mounted = kind == Kind::kVfat ? RunProgram({"mount", "-t", "vfat", device, m->mountPoint_}, bounded)
                                            : RunProgram({t.mount, device, m->mountPoint_}, bounded);
  if (!mounted.Ok()) {
    *why = "the mount was refused: " + mounted.how + " " + mounted.err;
    return nullptr;  // the destructor frees the loop device
  }
  m->mounted_ = true;
  return m;
}

bool Mount::Unmount() {
  if (mounted_) {
    ChildOptions bounded;
    bounded.seconds = 60;
    // Bound: a few tries, a busy mount settles within them.
    for (int tries = 0; tries < 20 && mounted_; ++tries) {
      if (RunProgram({"umount", mountPoint_}, bounded).Ok()) {
        mounted_ = false;
      } else {
        ::usleep(100000);
      }
    }
  }
  // The loop device goes only after the mount that uses it. While the mount stays busy loop_ is
  // kept, so that a later call can try again.
  if (!mounted_ && !loop_.empty()) {
    ChildOptions bounded;
    bounded.seconds = 60;
    RunProgram({"losetup", "-d", loop_}, bounded);
    loop_.clear();
  }
  // Also true when nothing was mounted, so a second call, such as the destructor's after an
  // explicit one, finds nothing left to unmount.
  return !mounted_;
}

Mount::~Mount() { Unmount(); }

}  // namespace testsupport
