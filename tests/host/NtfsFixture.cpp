/*
 * Builds and alters NTFS images for the host tests by two routes. The free functions run
 * command-line programs on an image file, and Info picks figures out of what one of them prints.
 * Writer mounts the image through libntfs-3g instead and holds that mount for its whole life; its
 * path-based methods open the inodes they need, act and leave none open on return. A failed mount
 * leaves the handle null, and every later call then does nothing or reports failure. Destroy the
 * Writer before another program reads the image, since unmounting completes what it wrote.
 */
#include "tests/host/NtfsFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "tests/support/Child.h"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/support.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/volume.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
}
#undef min
#undef max

namespace ntfsfix {
namespace {

// The header keeps the handle as void* so that its users need no ntfs-3g headers; the cast back
// happens here.
ntfs_volume* Vol(void* v) { return static_cast<ntfs_volume*>(v); }

// "a/b/c" gives "/a/b" and "c"; a bare "c" gives "/" and "c". Only the parent gains the leading
// slash that the library lookups here are given. A trailing slash leaves the name empty, which
// Create and Remove refuse through their length check.
void Split(const std::string& path, std::string* parent, std::string* name) {
  std::size_t slash = path.rfind('/');
  *parent = slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool HaveTools() {
  for (const char* t : {"mkntfs", "ntfscp", "ntfstruncate", "ntfsinfo"})
    if (testsupport::FindTool(t).empty()) return false;
  return true;
}

bool Runs(const std::vector<std::string>& argv, const std::string& input) {
  testsupport::ChildOptions options;
  options.input = input;
  const testsupport::ChildResult r = testsupport::RunProgram(argv, options);
  if (!r.Ok()) std::fprintf(stderr, "%s: %s\n%s", argv.front().c_str(), r.how.c_str(), r.err.c_str());
  return r.Ok();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-host-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy. If it
  // fails, path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool MakeVolume(const std::string& file, std::uint64_t bytes, unsigned clusterSize) {
  // The file must have its full length before mkntfs runs, because the volume is sized from it; if
  // truncate fails, mkntfs is not started.
  return Runs({"truncate", "-s", std::to_string(bytes), file}) &&
         Runs({"mkntfs", "-F", "-Q", "-q", "-c", std::to_string(clusterSize), "-L", "QMTEST", file});
}

bool Copy(const std::string& volume, const std::string& localFile, const std::string& dest) {
  return Runs({"ntfscp", "-q", volume, localFile, dest});
}

bool Truncate(const std::string& volume, std::int64_t record, std::uint64_t size) {
  return Runs({"ntfstruncate", "-q", volume, std::to_string(record), std::to_string(size)});
}

std::optional<InfoFigures> Info(const std::string& volume) {
  const std::string out = testsupport::RunProgram({"ntfsinfo", "-m", volume}).out;
  // Reads the number after the first occurrence of the key: strtoull skips the blanks and stops at
  // the first non-digit, so "Cluster Size: 4096" gives 4096. A missing key gives nullopt, and one
  // missing figure voids the whole result.
  auto field = [&](const std::string& key) -> std::optional<std::uint64_t> {
    std::size_t at = out.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(out.c_str() + at + key.size(), nullptr, 10);
  };
  auto freeClusters = field("Free Clusters:");
  auto clusterSize = field("Cluster Size:");
  auto total = field("Volume Size in Clusters:");
  if (!freeClusters || !clusterSize || !total) return std::nullopt;
  return InfoFigures{*freeClusters, *clusterSize, *total};
}

Writer::Writer(const std::string& volume) {
  // Set before mounting so that messages from the mount are dropped too. The handler belongs to
  // the library, not to this mount, and stays in place after the Writer is gone.
  ntfs_log_set_handler(ntfs_log_handler_null);
  vol_ = ntfs_mount(volume.c_str(), 0);
}

Writer::~Writer() {
  if (vol_ != nullptr) ntfs_umount(Vol(vol_), FALSE);
}

bool Writer::Create(const std::string& path, unsigned mode) {
  if (!Ok()) return false;
  std::string parent, name;
  Split(path, &parent, &name);
  ntfs_inode* dir = ntfs_pathname_to_inode(Vol(vol_), nullptr, parent.c_str());
  if (dir == nullptr) return false;
  // Must start null: ntfs_mbstoucs then allocates the buffer, which is freed below whether or not
  // the creation worked.
  ntfschar* uname = nullptr;
  int len = ntfs_mbstoucs(name.c_str(), &uname);
  ntfs_inode* ni = len > 0 ? ntfs_create(dir, 0, uname, static_cast<u8>(len), mode) : nullptr;
  std::free(uname);
  bool ok = ni != nullptr;
  // The new inode closes first, while its parent is still open, so that the library can update the
  // directory entry through dir rather than open the parent a second time.
  if (ni != nullptr) ntfs_inode_close_in_dir(ni, dir);
  ntfs_inode_close(dir);
  return ok;
}

bool Writer::Mkdir(const std::string& path) { return Create(path, S_IFDIR); }
bool Writer::CreateFile(const std::string& path) { return Create(path, S_IFREG); }

bool Writer::SetAttributes(const std::string& path, std::uint32_t attributes) {
  if (!Ok()) return false;
  ntfs_inode* ni = ntfs_pathname_to_inode(Vol(vol_), nullptr, ("/" + path).c_str());
  if (ni == nullptr) return false;
  // The attribute is stored little-endian: 0x810 (directory and compressed) becomes the bytes 10
  // 08 00 00.
  le32 value = cpu_to_le32(attributes);
  int r = ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&value), sizeof value, 0);
  ntfs_inode_close(ni);
  return r == 0;
}

bool Writer::SetDosName(const std::string& path, const std::string& dosName) {
  if (!Ok()) return false;
  std::string parent, name;
  Split(path, &parent, &name);
  ntfs_inode* dir = ntfs_pathname_to_inode(Vol(vol_), nullptr, parent.c_str());
  if (dir == nullptr) return false;
  ntfs_inode* ni = ntfs_pathname_to_inode(Vol(vol_), nullptr, ("/" + path).c_str());
  if (ni == nullptr) {
    // The call that takes over both inodes is not reached on this path, so dir has to be closed by
    // hand.
    ntfs_inode_close(dir);
    return false;
  }
  // Closes both inodes.
  return ntfs_set_ntfs_dos_name(ni, dir, dosName.c_str(), dosName.size(), 0) == 0;
}

bool Writer::Remove(const std::string& path) {
  if (!Ok()) return false;
  std::string parent, name;
  Split(path, &parent, &name);
  ntfs_inode* dir = ntfs_pathname_to_inode(Vol(vol_), nullptr, parent.c_str());
  if (dir == nullptr) return false;
  ntfs_inode* ni = ntfs_pathname_to_inode(Vol(vol_), nullptr, ("/" + path).c_str());
  if (ni == nullptr) {
    ntfs_inode_close(dir);
    return false;
  }
  ntfschar* uname = nullptr;
  const int len = ntfs_mbstoucs(name.c_str(), &uname);
  // Closes both inodes, whatever the result.
  const int r = len > 0 ? ntfs_delete(Vol(vol_), ("/" + path).c_str(), ni, dir, uname, static_cast<u8>(len)) : -1;
  // With no usable name ntfs_delete was never called, so both inodes are still owned here. After a
  // call to it, closing them again would be a double free.
  if (len <= 0) {
    ntfs_inode_close(ni);
    ntfs_inode_close(dir);
  }
  std::free(uname);
  return r == 0;
}

std::int64_t Writer::Record(const std::string& path) {
  if (!Ok()) return -1;
  ntfs_inode* ni = ntfs_pathname_to_inode(Vol(vol_), nullptr, ("/" + path).c_str());
  if (ni == nullptr) return -1;
  std::int64_t record = static_cast<std::int64_t>(ni->mft_no);
  ntfs_inode_close(ni);
  return record;
}

namespace {

// The unnamed data of a file, opened for a change and closed with its inode.
template <typename Change>
bool ChangeData(void* vol, const std::string& path, Change change) {
  // SetLength and WriteAt don't check the mount themselves; a failed one is caught here.
  if (vol == nullptr) return false;
  ntfs_inode* ni = ntfs_pathname_to_inode(Vol(vol), nullptr, ("/" + path).c_str());
  if (ni == nullptr) return false;
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  bool ok = na != nullptr && change(na);
  if (na != nullptr) ntfs_attr_close(na);
  // The close stands first so that it runs even when the change failed. Its own result counts too,
  // as closing writes the inode's pending metadata back. The attribute has to be closed before its
  // inode.
  return ntfs_inode_close(ni) == 0 && ok;
}

}  // namespace

void Writer::AllowCompression() {
  // Sets a flag on this mount only, so call it before creating the files that should inherit
  // compression from their folder.
  if (vol_ != nullptr) NVolSetCompression(Vol(vol_));
}

bool Writer::SetLength(const std::string& path, std::uint64_t size) {
  return ChangeData(vol_, path, [&](ntfs_attr* na) { return ntfs_attr_truncate(na, static_cast<s64>(size)) == 0; });
}

bool Writer::WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  return ChangeData(vol_, path, [&](ntfs_attr* na) {
    const s64 n = static_cast<s64>(bytes.size());
    // A short write counts as failure: 4096 of 10000 bytes written returns false, though those
    // 4096 may already be in the file.
    return ntfs_attr_pwrite(na, static_cast<s64>(offset), n, bytes.data()) == n;
  });
}

}  // namespace ntfsfix
