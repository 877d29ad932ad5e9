// An open ext2, ext3 or ext4 file system, read through libext2fs.
//
// The library opens the volume read-only (never EXT2_FLAG_RW, with
// EXT2_FLAG_64BITS) over an open device of the program (IoChannel.h); its
// reads are the only access to the disk, and every write it could try is
// refused below it. The journal is not replayed: a volume that needs
// recovery is read as it stands, which may miss its latest changes.
//
// libext2fs is not hardened against hostile images: the program runs a
// volume in a child process of its own (ExtLister.h), so that a crash or a
// stall costs that volume only.
//
// The operations are declared beside the code that implements them:
// Directory.h (listing and lookup), FileData.h (file bytes and link targets)
// and FreeBlocks.h (free space from the block bitmaps).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Platform.h"

struct struct_ext2_filsys;

namespace ext {

// Why an operation failed: the library's error code (0 for a failure the
// reader found itself) and the text to show.
struct Error {
  long code = 0;
  std::string text;
};
// Sets *error (when not null) from a library code, or from a text of the reader.
void Fail(Error* error, long code);
void Fail(Error* error, std::string text);

class Volume {
 public:
  // Opens the file system on device (sectorBytes a sector, length bytes
  // long); the device stays the caller's and must outlive the volume. Null
  // with the reason in *error (the library's text) when it does not open:
  // no ext superblock, a damaged one, features the library cannot read.
  static std::unique_ptr<Volume> Open(platform::Device* device, std::uint32_t sectorBytes, std::uint64_t length,
                                      Error* error);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // "ext4  " when the volume has extents, 64-bit block numbers or flexible
  // block groups; else "ext3  " with a journal; else "ext2  ".
  const char* Name() const;
  // The superblock's needs_recovery flag: the journal holds changes not yet
  // written to their places, and the volume is read without them.
  bool NeedsRecovery() const;
  // The first 32 bits of the UUID as written (its first eight hex digits).
  std::uint32_t Serial() const;
  std::uint32_t BlockBytes() const;
  std::uint64_t BlockCount() const;
  std::uint64_t ReservedBlocks() const;

  struct_ext2_filsys* Fs() const { return fs_; }

 private:
  explicit Volume(struct_ext2_filsys* fs) : fs_(fs) {}
  struct_ext2_filsys* fs_;
};

// The text of a libext2fs error code.
std::string LibraryText(long code);

}  // namespace ext
