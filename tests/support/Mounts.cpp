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
  return ::truncate(path.c_str(), static_cast<off_t>(sizeMb) << 20) == 0;
}

}  // namespace

std::unique_ptr<Mount> Mount::Make(Kind kind, const std::string& folder, unsigned sizeMb, std::string* why) {
  if (::geteuid() != 0) {
    *why = "mounting needs root";
    return nullptr;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "/dev/fuse cannot be opened";
    return nullptr;
  }
  const char* tools[] = {kind == Kind::kExfatFuse ? "mkfs.exfat" : "mkntfs",
                         kind == Kind::kExfatFuse ? "mount.exfat-fuse" : "ntfs-3g",
                         kind == Kind::kExfatFuse ? "losetup" : "fusermount"};
  for (const char* tool : tools) {
    if (FindTool(tool).empty()) {
      *why = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<Mount> m(new Mount);
  m->image_ = folder + (kind == Kind::kExfatFuse ? "/exfat.img" : "/ntfs.img");
  m->mountPoint_ = folder + "/mnt";
  ::mkdir(m->mountPoint_.c_str(), 0755);
  if (!Sparse(m->image_, sizeMb)) {
    *why = "cannot make " + m->image_;
    return nullptr;
  }
  ChildOptions bounded;
  bounded.seconds = 60;
  ChildResult made = kind == Kind::kExfatFuse ? RunProgram({"mkfs.exfat", m->image_}, bounded)
                                              : RunProgram({"mkntfs", "-F", "-Q", "-q", m->image_}, bounded);
  if (!made.Ok()) {
    *why = "making the file system failed: " + made.how + " " + made.err;
    return nullptr;
  }
  std::string device = m->image_;
  if (kind == Kind::kExfatFuse) {
    // Run as root, exfat-fuse wants a block device.
    ChildResult loop = RunProgram({"losetup", "-f", "--show", m->image_}, bounded);
    if (!loop.Ok()) {
      *why = "no loop device: " + loop.how + " " + loop.err;
      return nullptr;
    }
    m->loop_ = Trim(loop.out);
    device = m->loop_;
  }
  ChildResult mounted = kind == Kind::kExfatFuse ? RunProgram({"mount.exfat-fuse", device, m->mountPoint_}, bounded)
                                                 : RunProgram({"ntfs-3g", device, m->mountPoint_}, bounded);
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
  if (!mounted_ && !loop_.empty()) {
    ChildOptions bounded;
    bounded.seconds = 60;
    RunProgram({"losetup", "-d", loop_}, bounded);
    loop_.clear();
  }
  return !mounted_;
}

Mount::~Mount() { Unmount(); }

}  // namespace testsupport
