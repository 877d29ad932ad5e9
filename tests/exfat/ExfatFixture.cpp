/*
 * Builds exFAT volumes for the tests and runs outside programs on them. Builder lets mkfs.exfat
 * format a scratch file, loads the result into memory and reads the layout from its boot sector
 * and root directory; later writes change only that in-memory image. AddFile and AddDirectory take
 * clusters with Allocate, make an entry set with FileSet and place it with Append. After bytes are
 * changed by hand, Reseal or ResealBoot has to run for the checksums to match again.
 */
#include "tests/exfat/ExfatFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/Child.h"

namespace exfattest {

int Run(const std::vector<std::string>& argv, unsigned seconds) {
  testsupport::ChildOptions options;
  options.seconds = seconds;
  const testsupport::ChildResult r = testsupport::RunProgram(argv, options);
  return r.ending == testsupport::Ending::kExited ? r.status : -1;
}

// Creates the directory but not the file. The process id keeps test processes apart, while the
// same name asked twice in one process gives the same path.
std::string ScratchPath(const std::string& name) {
  std::filesystem::path dir = std::filesystem::path(QM_BINARY_DIR) / "tests" / "exfat" / "scratch";
  std::filesystem::create_directories(dir);
  return (dir / (name + "-" + std::to_string(::getpid()))).string();
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256(const std::vector<std::uint8_t>& bytes) {
  const std::string path = ScratchPath("sha");
  {
    // The inner block closes the stream, so the bytes are flushed before sha256sum opens the file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const testsupport::ChildResult r = testsupport::RunProgram({"sha256sum", path});
  std::filesystem::remove(path);
  return r.Ok() ? r.out.substr(0, 64) : std::string();
}

Drive::Drive(std::vector<std::uint8_t> bytes, std::uint32_t sectorBytes) {
  platform::FakeDrive drive;
  drive.medium = platform::FakePlatform::Memory(std::move(bytes), sectorBytes);
  drive.bytesPerSector = sectorBytes;
  drive.serial = 0x1234;
  session_.fake.drives['E'] = drive;
}

namespace {

std::uint32_t Load32(const std::vector<std::uint8_t>& b, std::uint64_t at) {
  // Little-endian. The top byte is widened to unsigned before its shift because a byte promotes to
  // int, where 0x80 << 24 would reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

Builder::Builder(std::uint64_t bytes, std::uint32_t clusterBytes) : clusterBytes_(clusterBytes) {
  const std::string path = ScratchPath("builder");
  {
    std::ofstream out(path, std::ios::binary);
  }
  std::filesystem::resize_file(path, bytes);
  // On failure image_ stays empty and the layout fields stay zero, so callers check Ok() before
  // they add anything.
  if (Run({"mkfs.exfat", "-c", std::to_string(clusterBytes), path}) == 0) image_ = ReadAll(path);
  std::filesystem::remove(path);
  if (image_.empty()) return;
  fatOffset_ = Load32(image_, 80);
  heapOffset_ = Load32(image_, 88);
  clusterCount_ = Load32(image_, 92);
  rootCluster_ = Load32(image_, 96);
  // Entries are 32 bytes and a zero type byte ends the directory. The bitmap (0x81) and the
  // up-case table (0x82) both hold their first cluster at byte 20.
  for (std::uint64_t at = ClusterOffset(rootCluster_);; at += 32) {
    if (image_[at] == 0x00) break;
    if (image_[at] == 0x81) bitmapCluster_ = Load32(image_, at + 20);
    if (image_[at] == 0x82) {
      const std::uint64_t from = ClusterOffset(Load32(image_, at + 20));
      const std::uint64_t length = Load32(image_, at + 24);
      upCase_ = exfat::DecodeUpCase(std::span<const std::uint8_t>(image_.data() + from, length));
    }
  }
  nextFree_ = clusterCount_ + 1;
}

std::uint64_t Builder::ClusterOffset(std::uint32_t cluster) const {
  // Cluster 2 is the first of the heap: with 4096-byte clusters, cluster 5 starts 3 * 4096 = 12288
  // bytes into it. Numbers below 2 would wrap.
  return std::uint64_t{heapOffset_} * 512 + std::uint64_t{cluster - 2} * clusterBytes_;
}

std::uint64_t Builder::FatEntryOffset(std::uint32_t cluster) const {
  return std::uint64_t{fatOffset_} * 512 + std::uint64_t{cluster} * 4;
}

void Builder::Put16(std::uint64_t at, std::uint16_t v) {
  image_[at] = static_cast<std::uint8_t>(v);
  image_[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Builder::Put32(std::uint64_t at, std::uint32_t v) {
  Put16(at, static_cast<std::uint16_t>(v));
  Put16(at + 2, static_cast<std::uint16_t>(v >> 16));
}
void Builder::Put64(std::uint64_t at, std::uint64_t v) {
  Put32(at, static_cast<std::uint32_t>(v));
  Put32(at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t Builder::Get32(std::uint64_t at) const { return Load32(image_, at); }

std::uint32_t Builder::Allocate(const std::vector<std::uint8_t>& data, std::uint32_t clusters, bool fatChain) {
  // nextFree_ is the highest cluster not handed out yet. With 4001 there and 3 clusters wanted it
  // drops to 3998, and the run is 3999 to 4001. The caller must not ask for more than the free
  // tail holds.
  nextFree_ -= clusters;
  const std::uint32_t first = nextFree_ + 1;
  for (std::uint32_t i = 0; i < clusters; ++i) {
    // Bit 0 stands for cluster 2: cluster 3999 is bit 3997, which is bit 5 of byte 499.
    const std::uint32_t bit = first + i - 2;
    image_[ClusterOffset(bitmapCluster_) + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    if (fatChain) Put32(FatEntryOffset(first + i), i + 1 == clusters ? 0xFFFFFFFF : first + i + 1);
  }
  // Zeroing first pads the last cluster and gives a new directory the zero type byte that Append
  // searches for.
  std::fill(image_.begin() + static_cast<std::ptrdiff_t>(ClusterOffset(first)),
            image_.begin() + static_cast<std::ptrdiff_t>(ClusterOffset(first) + std::uint64_t{clusters} * clusterBytes_), 0);
  std::copy(data.begin(), data.end(), image_.begin() + static_cast<std::ptrdiff_t>(ClusterOffset(first)));
  return first;
}

std::vector<std::uint8_t> Builder::FileSet(const std::u16string& name, std::uint16_t attributes,
                                           std::uint32_t firstCluster, std::uint64_t length, bool noFatChain,
                                           const std::vector<char16_t>& upCase) {
  const std::size_t names = (name.size() + 14) / 15;
  std::vector<std::uint8_t> set((2 + names) * 32, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    set[at] = static_cast<std::uint8_t>(v);
    set[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    put16(at, static_cast<std::uint16_t>(v));
    put16(at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  set[0] = 0x85;
  set[1] = static_cast<std::uint8_t>(1 + names);
  put16(4, attributes);
  set[32] = 0xC0;
  // An empty stream has no clusters and so no contiguous run.
  set[33] = static_cast<std::uint8_t>(0x01 | (noFatChain && length > 0 ? 0x02 : 0));
  set[35] = static_cast<std::uint8_t>(name.size());
  // The hash rotates right by one, then adds each byte of the upper-cased name, low byte first. A
  // lone 'a' folds to 0x41 and goes 0, 0x0041, 0x8020.
  std::uint16_t hash = 0;
  for (char16_t c : name) {
    const char16_t u = upCase.empty() ? AsciiUpper(c) : upCase[c];
    for (std::uint8_t b : {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)})
      hash = static_cast<std::uint16_t>(((hash & 1) != 0 ? 0x8000 : 0) + (hash >> 1) + b);
  }
  put16(36, hash);
  put32(40, static_cast<std::uint32_t>(length));
  put32(44, static_cast<std::uint32_t>(length >> 32));
  put32(52, firstCluster);
  put32(56, static_cast<std::uint32_t>(length));
  put32(60, static_cast<std::uint32_t>(length >> 32));
  for (std::size_t u = 0; u < name.size(); ++u) {
    const std::size_t entry = 2 + u / 15;
    set[entry * 32] = 0xC1;
    put16(entry * 32 + 2 + 2 * (u % 15), name[u]);
  }
  put16(2, exfat::SetChecksum(set));
  return set;
}

std::uint64_t Builder::Append(std::uint32_t dirCluster, const std::vector<std::uint8_t>& entries) {
  // The search steps straight through the image without following the FAT, and the directory must
  // have room left for the entries.
  std::uint64_t at = ClusterOffset(dirCluster);
  while (image_[at] != 0) at += 32;
  std::copy(entries.begin(), entries.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
  return at;
}

std::uint32_t Builder::AddDirectory(std::uint32_t parentCluster, const std::u16string& name) {
  const std::uint32_t cluster = Allocate({}, 1, false);
  Append(parentCluster, FileSet(name, 0x10, cluster, clusterBytes_, true, upCase_));
  return cluster;
}

std::uint64_t Builder::AddFile(std::uint32_t parentCluster, const std::u16string& name,
                               const std::vector<std::uint8_t>& data, bool fatChain) {
  std::uint32_t first = 0;
  if (!data.empty()) {
    // Rounds up: with 4096-byte clusters, 3000 bytes take one and 4097 take two.
    const auto clusters = static_cast<std::uint32_t>((data.size() + clusterBytes_ - 1) / clusterBytes_);
    first = Allocate(data, clusters, fatChain);
  }
  return Append(parentCluster, FileSet(name, 0x20, first, data.size(), !fatChain, upCase_));
}

void Builder::Reseal(std::uint64_t setOffset) {
  // Byte 1 counts the entries after the first, so it must be right before this call: 2 means three
  // entries, 96 bytes.
  const std::size_t entries = 1 + image_[setOffset + 1];
  std::span<const std::uint8_t> set(image_.data() + setOffset, entries * 32);
  Put16(setOffset + 2, exfat::SetChecksum(set));
}

void Builder::ResealBoot() {
  const std::uint32_t sum = exfat::BootChecksum(image_, 512);
  // Sector 11 is filled with 128 copies of the sum; the sectors after it are left alone.
  for (std::uint64_t at = 11 * 512; at < 12 * 512; at += 4) Put32(at, sum);
}

}  // namespace exfattest
