// Directories of an ext volume: listings through ext2fs_dir_iterate2 (linear,
// hashed-tree and inline-data directories alike) and lookup by name.
//
// Names are the bytes the directory entry stores, up to 255 of them, in no
// encoding the file system knows; they are compared byte for byte. The "."
// and ".." entries of a directory are told by their names, not by the
// library's DIRENT_DOT codes: in an inline-data directory they arrive as
// ordinary entries, and a walk that followed them would never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ext/ExtVolume.h"

namespace ext {

inline constexpr std::uint32_t kRootInode = 2;
// Entries gathered per listing at most: a larger directory is listed up to
// there and says it was cut.
inline constexpr std::size_t kMaxEntries = 1000000;

enum class Kind : std::uint8_t {
  kFile,
  kDirectory,
  kSymlink,
  kCharDevice,
  kBlockDevice,
  kFifo,
  kSocket,
  kUnknown,  // an inode that could not be read, or a mode of no known kind
};

// One entry of a directory, with what its inode says.
struct Entry {
  std::string name;         // as stored
  std::uint32_t inode = 0;
  Kind kind = Kind::kUnknown;
  std::uint64_t size = 0;   // a file's data length, a link's target length; 0 for the rest
  std::uint16_t mode = 0;   // permission bits and kind, as the inode holds them
  bool timed = false;       // the inode was read: mtime holds its modification time
  std::int64_t mtime = 0;   // seconds since 1970-01-01 UTC
  std::uint32_t mtimeNs = 0;
  // The inode could not be read (its sector fails, its checksum does not
  // match): kind is what the directory entry records, the rest unknown.
  bool unreadable = false;
};

// Fills the inode's fields of *entry (all but name and inode). False with
// the reason in *error when the inode cannot be read: the library's failure,
// or, where the inode's bytes lay in sectors the disk could not give (the
// library was handed zeros for them), "inode N lies in volume bytes A to B,
// which cannot be read: <the device's error>" with the device's code.
bool StatInode(const Volume& volume, std::uint32_t inode, Entry* entry, Error* error);

struct Listing {
  std::vector<Entry> entries;  // in the order of the directory, "." and ".." left out
  std::uint32_t parent = 0;    // the ".." entry's inode; 0 when there is none
  bool capped = false;         // more than maxEntries entries: the rest left out
  // What of the directory could not be read while entries holds what could,
  // one clause per fault joined by "; " (at most kMaxDamageNamed, then how
  // many more); empty when all of it read.
  std::string damage;
};
inline constexpr std::size_t kMaxDamageNamed = 8;

// The entries of directory dir, block by block in the order of its block
// map (ext2fs_dir_iterate2 for an inline-data directory, which has no
// blocks). A block is read on its own, so that damage costs only what it
// touches, as the kernel reads a directory:
// - a block that does not read: its entries are left out;
// - a block read in part (sectors the disk could not give, zeros in their
//   place): the entries before the first such sector are kept;
// - an entry whose record length or name length cannot be (below 8, not a
//   multiple of 4, past the block's end, shorter than its name): the entries
//   before it are kept, the rest of its block is skipped;
// - a block whose checksum does not match: its entries are kept as they
//   parse, and the mismatch is told;
// - a block map that breaks off: the blocks found before are listed.
// Each is told in out->damage. An entry without a name is left out. An entry
// whose inode does not read is listed with the kind its directory entry
// records (kUnknown without one), unreadable set, and named in the damage.
// False with the reason in *error when dir is no directory, or its inode or
// its block map cannot be read at all.
bool ListDirectory(const Volume& volume, std::uint32_t dir, Listing* out, Error* error,
                   std::size_t maxEntries = kMaxEntries);

// A name a deleted entry left in a directory block: an entry passed over by
// the record length of the entry before it (the file system grows that
// length over an entry it removes, and the name stays in the block), or the
// first entry of a block with its inode number cleared (removed where no
// entry comes before it).
struct Remnant {
  std::string name;          // as stored
  std::uint32_t inode = 0;   // as the entry keeps it; 0 where it was cleared
  Kind kind = Kind::kUnknown;  // the kind the entry records (the filetype feature)
};

// The remnants of directory dir, in the order of its blocks, read as
// ListDirectory reads them (damage told alike in *damage). A remnant is
// taken where the bytes can be an entry: a name of 1 to 255 bytes without
// NUL or "/" inside what the record passed over, an inode number of the
// volume, a record length of at least its name's entry and within its
// block, and a known file type where the volume records types. The walk
// through the bytes passed over moves 4 bytes on where none is found, past
// the entry's own length where one is. An inline-data directory gives none.
// False with the reason in *error as ListDirectory.
bool ListRemnants(const Volume& volume, std::uint32_t dir, std::vector<Remnant>* out, std::string* damage,
                  Error* error);

enum class Found : std::uint8_t { kYes, kNo, kFailed };
// The inode of the entry named name in directory dir ("." and ".." are never
// found: the caller resolves them by the path's text), searched in what of
// the directory reads as ListDirectory reads it.
Found LookUp(const Volume& volume, std::uint32_t dir, std::string_view name, std::uint32_t* inode,
             Error* error);

// The directory named by components, from the root one name at a time (as
// deep as there are names). kNo when a name is missing or not a directory.
Found ResolveDirectory(const Volume& volume, const std::vector<std::string>& components, std::uint32_t* inode,
                       Error* error);

}  // namespace ext
