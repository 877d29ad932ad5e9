// FindPath with an arbitrary path over a fixed, populated FAT16 volume (one
// of the fat_open seeds, made by mkfs.fat and mtools: nested directories,
// long names, Cyrillic names, a deleted entry, a label). The input is the
// path, up to its first NUL. The directory found is then read and listed as
// the panels list it.
//
// Checked beyond "no crash": a lookup repeated on the same volume gives the
// same cluster (short names are cut in the root buffer itself at the first
// lookup), and a path without its final "\" gives what the path with it gives.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/DriveRange.h"
#include "fat/FatReader.h"
#include "fuzz/FuzzSupport.h"

// The volume's bytes, compiled in from the seed (PathVolume.cpp, generated).
extern const std::uint8_t kPathVolume[];
extern const std::size_t kPathVolumeSize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto source = std::make_shared<platform::MemorySource>(
      std::vector<std::uint8_t>(kPathVolume, kPathVolume + kPathVolumeSize));
  fuzz::Session session;
  platform::FakeDrive drive;
  drive.medium.source = source;
  drive.serial = 0x16CD56EF;
  session.Fake().drives['C'] = drive;

  std::unique_ptr<FatVolume> volume(OpenFatVolume(testsupport::DriveRange('C')));
  if (volume == nullptr || volume->Root == nullptr) std::abort();  // the seed volume always opens
  FatVolume* v = volume.get();

  std::string path(reinterpret_cast<const char*>(data), size);
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));

  std::uint32_t cluster = FindPath(v, path.c_str());
  if (FindPath(v, path.c_str()) != cluster) std::abort();
  if (path.empty() || path.back() != '\\') {
    if (FindPath(v, (path + "\\").c_str()) != cluster) std::abort();
  }
  if (cluster != 0) {
    std::uint32_t blocks = 0;
    std::unique_ptr<std::uint8_t[]> buffer = ReadChain(v, cluster, &blocks);
    FileItem* list = nullptr;
    DecodeDirectory(v, buffer.get(), blocks, nullptr, &list);
    FreeFileList(list);
  }
  return 0;
}
