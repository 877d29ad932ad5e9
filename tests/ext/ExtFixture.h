// Pieces shared by the ext tests: a host folder of every kind of entry,
// images made from it by mkfs.ext2/3/4 (mke2fs -d) and changed by debugfs,
// and the reader opened over an image file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ext/Directory.h"
#include "ext/ExtVolume.h"
#include "platform/SectorDevice.h"

namespace exttest {

// A scratch folder of its own (mkdtemp), removed with the object.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One entry of a tree as a listing should show it.
struct Expected {
  ext::Kind kind = ext::Kind::kUnknown;
  std::uint64_t size = 0;  // files: length; links: target length; else 0
};
// Directory (relative path, "" for the root) -> name -> entry.
using Tree = std::map<std::string, std::map<std::string, Expected>>;

// What the host folder at root holds, read with lstat (links not followed).
Tree ReadHostTree(const std::string& root);

struct TreeOptions {
  bool sparseBeyond4GiB = true;  // a 5 GiB file with data at both ends
  std::size_t manyFiles = 1500;  // entries of "many/": a hashed directory
};
// Fills the empty folder root: files small and large, an empty one, a hard
// link, fast and slow symbolic links, a FIFO (and a character device when
// run as root), Cyrillic and 255-byte names, a name that is no UTF-8 and one
// with a tab, nested folders.
void MakeHostTree(const std::string& root, const TreeOptions& options = {});

// Runs mkfs (e.g. {"mkfs.ext4", "-b", "4096"}) on a new image of bytes
// bytes at path, filled from folder (empty: nothing). The tool's output on
// failure in *log. False when the tool is missing or fails.
bool MakeImage(const std::string& path, std::uint64_t bytes, const std::vector<std::string>& mkfs,
               const std::string& folder, std::string* log);
// Runs debugfs -w on image with the requests (one per -R); false on failure.
bool Debugfs(const std::string& image, const std::vector<std::string>& requests, std::string* out = nullptr,
             bool write = true);

// The image file's bytes [offset, offset + length) as a device of
// sectorBytes sectors, and the volume opened on it.
struct Opened {
  std::unique_ptr<platform::SectorDevice> device;
  std::unique_ptr<ext::Volume> volume;
};
Opened OpenImage(const std::string& path, ext::Error* error, std::uint64_t offset = 0, std::uint64_t length = 0,
                 std::uint32_t sectorBytes = 512);

// Writes bytes at offset of the file at path (an image made by a test).
bool Patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFileBytes(const std::string& path, std::uint64_t offset, std::size_t n);
// The deterministic bytes of the large file: n bytes from a seed.
std::vector<std::uint8_t> PatternBytes(std::size_t n, std::uint32_t seed);

}  // namespace exttest
