// Writes the seeds of the NTFS target: volumes made by mkntfs, given a tree
// of directories and files through libntfs-3g (read-write, on the seed's own
// file only), written in the target's input form (fuzz/NtfsVolumeInput.h).
//   build-fuzz/fuzz/ntfs_seeds fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/NtfsVolumeInput.h"
#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"

namespace {

// Makes four NTFS volumes that differ in cluster size and content and stores each as a compact
// list of runs. For each one, Seed creates the volume in a temporary folder, optionally adds a
// tree and removes some files again, then reads the finished image and hands it to Pack. Pack
// walks the image sector by sector and picks the shortest run kind that fits. Its number fields go
// through Le, low byte first, the order in which SparseVolume takes them back.
void Le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool SameAs(const std::uint8_t* sector, std::uint8_t byte) {
  for (std::size_t i = 0; i < fuzz::kInputSector; ++i)
    if (sector[i] != byte) return false;
  return true;
}

// The runs of a volume: sectors of zeros left out, sectors of one byte as
// fills, the upcase table by name, the rest as bytes.
std::vector<std::uint8_t> Pack(const std::vector<std::uint8_t>& image) {
  const std::size_t sectors = image.size() / fuzz::kInputSector;
  const std::vector<std::uint8_t>& up = fuzz::DefaultUpcase();
  std::vector<std::uint8_t> out;
  Le(out, sectors, 4);
  std::size_t s = 0;
  while (s < sectors) {
    const std::uint8_t* at = image.data() + s * fuzz::kInputSector;
    if (SameAs(at, 0)) {
      ++s;
      continue;
    }
    std::size_t n = 0;
    // The table is 131,072 bytes, so n becomes 256 sectors. The room left is checked first, as the
    // comparison would otherwise read past the image's end.
    if (s + up.size() / fuzz::kInputSector <= sectors && std::equal(up.begin(), up.end(), at)) {
      n = up.size() / fuzz::kInputSector;
      Le(out, s, 4), Le(out, n, 2), out.push_back(fuzz::kRunUpcase);
    } else if (SameAs(at, at[0])) {
      while (s + n < sectors && n < 0xFFFF && SameAs(image.data() + (s + n) * fuzz::kInputSector, at[0])) ++n;
      // Zero sectors were skipped above, so a fill byte is never 0 here. The count field has two
      // bytes: a stretch over 65,535 sectors goes on in another run.
      Le(out, s, 4), Le(out, n, 2), out.push_back(fuzz::kRunFill), out.push_back(at[0]);
    } else {
      while (s + n < sectors && n < 0xFFFF) {
        const std::uint8_t* next = image.data() + (s + n) * fuzz::kInputSector;
        // The first sector is taken untested, so n is at least 1 and the outer loop moves on. The
        // table is only probed by its first 64 bytes; if the full comparison then fails, that
        // sector simply starts a new run of bytes.
        if (n != 0 && (SameAs(next, next[0]) || std::equal(up.begin(), up.begin() + 64, next))) break;
        ++n;
      }
      Le(out, s, 4), Le(out, n, 2), out.push_back(fuzz::kRunBytes);
      out.insert(out.end(), at, at + n * fuzz::kInputSector);
    }
    s += n;
  }
  return out;
}

bool Seed(const std::string& out, const std::string& name, unsigned clusterSize, bool tree, bool removed = false) {
  ntfsfix::TempDir dir;
  const std::string image = dir / "volume.ntfs";
  // 2u << 20 bytes are 4,096 sectors, exactly kMaxWrittenSectors, so the reader's budget covers
  // the volume even if no sector is zero.
  if (!ntfsfix::MakeVolume(image, 2u << 20, clusterSize)) return false;
  if (tree) {
    const std::string hello = dir / "hello.txt";
    std::ofstream(hello) << "quillmoor seed\n";
    bool ok = ntfsfix::Copy(image, hello, "README.TXT") && ntfsfix::Copy(image, hello, "Документ.txt");
    // Each step runs only if the one before succeeded, and a directory must be made before what
    // goes into it.
    ok = ok && testsupport::RunFunction([&] {
                 ntfsfix::Writer w(image);
                 const bool written = w.Ok() && w.Mkdir("DOCS") && w.Mkdir("DOCS/SUB") && w.Mkdir("Папка") &&
                                      w.CreateFile("DOCS/notes.txt") && w.CreateFile("DOCS/SUB/deep.txt") &&
                                      w.CreateFile("Hidden.sys") && w.SetAttributes("Hidden.sys", 0x26);
                 return written ? 0 : 1;
               }).Ok();
    if (!ok) return false;
    // Removed again: records no longer in use that keep their names and data.
    ok = !removed || testsupport::RunFunction([&] {
                       ntfsfix::Writer w(image);
                       // The directories stay, so deleted records are left in the root, in DOCS
                       // and in DOCS/SUB.
                       const bool gone = w.Ok() && w.Remove("DOCS/SUB/deep.txt") && w.Remove("DOCS/notes.txt") &&
                                         w.Remove("README.TXT");
                       return gone ? 0 : 1;
                     }).Ok();
    if (!ok) return false;
  }
  // Both writers are local to their lambdas and gone by now, so the image is read after their
  // changes.
  std::ifstream in(image, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> packed = Pack(bytes);
  std::ofstream(out + "/ntfs_list/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()), static_cast<std::streamsize>(packed.size()));
  std::printf("%s: %zu bytes\n", name.c_str(), packed.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !ntfsfix::HaveTools()) {
    std::fprintf(stderr, "usage: ntfs_seeds CORPUS_DIR (needs mkntfs and ntfscp)\n");
    return 2;
  }
  const std::string out = argv[1];
  std::filesystem::create_directories(out + "/ntfs_list");
  // The first failure stops the rest and gives status 1; seeds already written stay.
  bool ok = Seed(out, "mkntfs-empty-4k-clusters", 4096, false) && Seed(out, "mkntfs-tree-4k-clusters", 4096, true) &&
            Seed(out, "mkntfs-tree-512-clusters", 512, true) && Seed(out, "mkntfs-deleted-4k-clusters", 4096, true, true);
  return ok ? 0 : 1;
}
