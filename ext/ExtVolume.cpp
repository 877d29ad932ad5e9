#include "ext/ExtVolume.h"

#include <mutex>
#include <utility>

extern "C" {
#include <et/com_err.h>
#include <ext2fs/ext2_err.h>
#include <ext2fs/ext2fs.h>
}

#include "ext/IoChannel.h"

namespace ext {
namespace {

void LoadErrorTable() {
  static std::once_flag once;
  std::call_once(once, [] { initialize_ext2_error_table(); });
}

}  // namespace

std::string LibraryText(long code) {
  LoadErrorTable();
  const char* text = error_message(code);
  return text != nullptr ? text : "error " + std::to_string(code);
}

void Fail(Error* error, long code) {
  if (error == nullptr) return;
  error->code = code;
  error->text = LibraryText(code);
}

void Fail(Error* error, std::string text) {
  if (error == nullptr) return;
  error->code = 0;
  error->text = std::move(text);
}

std::unique_ptr<Volume> Volume::Open(platform::Device* device, std::uint32_t sectorBytes, std::uint64_t length,
                                     Error* error) {
  LoadErrorTable();
  SetPendingDevice({device, sectorBytes, length});
  ext2_filsys fs = nullptr;
  // Read-only, 64-bit block numbers; no write flag of any kind.
  const errcode_t err = ext2fs_open2("device", nullptr, EXT2_FLAG_64BITS, 0, 0, DeviceManager(), &fs);
  SetPendingDevice({});
  if (err != 0) {
    Fail(error, err);
    return nullptr;
  }
  // Checks the library leaves to e2fsck, on which its bitmap reads rely (a
  // first data block out of its place makes them write past their buffer):
  // blocks of 1 KiB (without clusters) start at block 1, every other size at
  // block 0, and the volume holds blocks past that.
  const std::uint64_t firstData = fs->super->s_first_data_block;
  const std::uint64_t shouldBe = fs->blocksize == 1024 && EXT2FS_CLUSTER_RATIO(fs) == 1 ? 1 : 0;
  const std::uint64_t blocks = ext2fs_blocks_count(fs->super);
  if (firstData != shouldBe || blocks <= firstData) {
    ext2fs_free(fs);
    Fail(error, EXT2_ET_CORRUPT_SUPERBLOCK);
    return nullptr;
  }
  return std::unique_ptr<Volume>(new Volume(fs));
}

Volume::~Volume() {
  // ext2fs_free, not ext2fs_close: a close may flush, a free never writes.
  ext2fs_free(fs_);
}

const char* Volume::Name() const {
  ext2_super_block* sb = fs_->super;
  if (ext2fs_has_feature_extents(sb) || ext2fs_has_feature_64bit(sb) || ext2fs_has_feature_flex_bg(sb))
    return "ext4  ";
  if (ext2fs_has_feature_journal(sb)) return "ext3  ";
  return "ext2  ";
}

bool Volume::NeedsRecovery() const { return ext2fs_has_feature_journal_needs_recovery(fs_->super); }

std::uint32_t Volume::Serial() const {
  const __u8* u = fs_->super->s_uuid;
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

std::uint32_t Volume::BlockBytes() const { return fs_->blocksize; }
std::uint64_t Volume::BlockCount() const { return ext2fs_blocks_count(fs_->super); }
std::uint64_t Volume::ReservedBlocks() const { return ext2fs_r_blocks_count(fs_->super); }

}  // namespace ext
