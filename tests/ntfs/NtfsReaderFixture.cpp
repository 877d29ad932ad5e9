/*
 * Builds one disk image with a filled NTFS volume and hands it to the tests of this process.
 * TheDisk runs Make at its first call and keeps the outcome, be it a disk, a reason to skip or a
 * failure text, and OpenTheDisk opens the resulting file read-only for each caller. Make works on
 * a bare volume file first and its order counts: files go in, big.bin is stretched, then the
 * deletions are made, so that no later file copy can reuse the freed records and clusters. After
 * that the volume is copied to 1 MiB inside the disk file.
 */
#include "tests/ntfs/NtfsReaderFixture.h"
#include "tests/support/SeededBytes.h"

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "tests/host/NtfsFixture.h"
#include "tests/support/Child.h"

namespace ntfsreader {
namespace {

using testsupport::SeededBytes;

// Replaces any earlier content. Empty bytes still leave a file of length zero, which Make needs
// before it stretches the disk image.
bool WriteFile(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// Makes the disk in dir; empty, or what failed.
std::string Make(const ntfsfix::TempDir& dir, Disk* d) {
  d->volume = dir / "volume.ntfs";
  d->path = dir / "disk.img";
  const std::string hello = dir / "hello.txt";
  const std::string image = d->volume;
  if (!ntfsfix::MakeVolume(image, kVolumeBytes) || !WriteFile(hello, "hello\n")) return "mkntfs failed";
  // The bytes stay here after the files are deleted from the volume, so that tests can compare
  // what they recover with what was written.
  d->written = {{"gone.txt", "kept in the record"},
                {"large.bin", SeededBytes("large", 50000)},
                {"Old/leaf.txt", SeededBytes("leaf", 9000)}};
  // big.bin starts as the same six bytes as hello.txt and gets its size further down.
  for (const char* name : {"hello.txt", "big.bin"})
    if (!ntfsfix::Copy(image, hello, name)) return std::string("ntfscp of ") + name + " failed";
  if (!ntfsfix::Copy(image, hello, kCyrillic)) return "ntfscp of " + kCyrillic + " failed";
  // Folders, names and attributes through the library, in a child process:
  // what the library loses stays out of the test's leak check.
  const testsupport::ChildResult made = testsupport::RunFunction([&] {
    // The exit codes 1 to 4 tell which step failed; the parent sees them through the child's
    // result.
    ntfsfix::Writer w(image);
    if (!w.Ok()) return 1;
    if (!w.Mkdir(kFolder) || !w.Mkdir(kFolder + "/Sub") || !w.Mkdir("Old")) return 2;
    if (!w.CreateFile("Case.txt") || !w.CreateFile("CASE.TXT")) return 3;
    return w.CreateFile("ReadOnly.txt") && w.SetAttributes("ReadOnly.txt", 0x21) ? 0 : 4;
  });
  if (!made.Ok()) return "libntfs-3g could not fill the volume: " + made.how;
  if (!ntfsfix::Copy(image, hello, kFolder + "/inner.txt")) return "ntfscp of inner.txt failed";
  for (const auto& [name, bytes] : d->written) {
    // The local name comes from the size, as local-9000 for Old/leaf.txt, because the slash in
    // that name would point into a directory that does not exist here.
    const std::string local = dir / ("local-" + std::to_string(bytes.size()));
    if (!WriteFile(local, bytes) || !ntfsfix::Copy(image, local, name)) return "ntfscp of " + name + " failed";
  }
  // The temporary Writer is gone at the end of this statement, so the volume is no longer held
  // through it when ntfstruncate changes the same file.
  const std::int64_t big = ntfsfix::Writer(image).Record("big.bin");
  if (big <= 0 || !ntfsfix::Truncate(image, big, kFiveGiB)) return "ntfstruncate of big.bin failed";
  const testsupport::ChildResult removed = testsupport::RunFunction([&] {
    ntfsfix::Writer w(image);
    if (!w.Ok()) return 1;
    // Old/leaf.txt has to go before its folder, which is removed further down once it is empty.
    if (!w.Remove("gone.txt") || !w.Remove("large.bin")) return 2;
    return w.Remove("Old/leaf.txt") ? 0 : 3;
  });
  if (!removed.Ok()) return "libntfs-3g could not delete the files: " + removed.how;
  // The folder, emptied, on a mount of its own.
  const testsupport::ChildResult folder = testsupport::RunFunction([&] {
    ntfsfix::Writer w(image);
    return w.Ok() && w.Remove("Old") ? 0 : 1;
  });
  if (!folder.Ok()) return "libntfs-3g could not delete the folder: " + folder.how;
  if (!ntfsfix::Runs({testsupport::FindTool("ntfslabel"), image, kLabel})) return "ntfslabel failed";

  // The disk: its table first where sfdisk is there, then the volume at 1 MiB.
  if (!WriteFile(d->path, "") || ::truncate(d->path.c_str(), static_cast<off_t>(kStart + kVolumeBytes + kStart)) != 0)
    return "the disk could not be made";
  if (!testsupport::FindTool("sfdisk").empty()) {
    testsupport::ChildOptions table;
    // In sectors of 512 bytes: 1 MiB is start 2048, and 64 MiB is size 131072.
    table.input = "label: dos\nstart=" + std::to_string(kStart / 512) + ", size=" + std::to_string(kVolumeBytes / 512) +
                  ", type=7\n";
    // A failing sfdisk does not fail the disk; partitioned just stays false.
    d->partitioned = testsupport::RunProgram({testsupport::FindTool("sfdisk"), "--quiet", d->path}, table).Ok();
  }
  // With blocks of 1 MiB, seek=1 lands on kStart. notrunc keeps the table in front and the spare 1
  // MiB behind, and sparse may skip zero blocks because the stretched file already reads as zeros
  // there.
  if (!testsupport::RunProgram({"dd", "if=" + image, "of=" + d->path, "bs=1M", "seek=1", "conv=notrunc,sparse",
                                "status=none"})
           .Ok())
    return "dd failed";
  return std::string();
}

}  // namespace

const Disk& TheDisk() {
  static ntfsfix::TempDir* dir = new ntfsfix::TempDir();  // removed at exit by the static below
  static struct Remover {
    ~Remover() { delete dir; }
  } remover;
  static Disk disk;
  static bool made = false;
  if (!made) {
    // Set before Make runs, so a failed build is reported to each later caller instead of being
    // tried again.
    made = true;
    if (!ntfsfix::HaveTools() || testsupport::FindTool("ntfslabel").empty())
      disk.skip = "the ntfs-3g tools (mkntfs, ntfscp, ntfstruncate, ntfsinfo, ntfslabel) are not installed";
    else
      disk.failure = Make(*dir, &disk);
  }
  return disk;
}

OpenDisk OpenTheDisk() {
  OpenDisk d;
  d.source = platform::OpenReadOnlySource(TheDisk().path.c_str());
  // The window covers the whole file from byte 0. When the source does not open, device stays
  // null, and that is what callers check.
  if (d.source) d.device = std::make_unique<platform::SectorDevice>(d.source, 0, d.source->Size(), 512);
  return d;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ntfsreader
