// One disk image for the NTFS reader's tests, made once per test process with
// the ntfs-3g tools (tests/host/NtfsFixture.h): an NTFS volume of 64 MiB from
// 1 MiB on, behind an MBR whose one entry (type 7) holds it where sfdisk is
// installed. Its files:
//
//   hello.txt            "hello\n" (ntfscp)
//   big.bin              "hello\n", then a hole to 5 GiB (ntfstruncate)
//   Документ.txt         "hello\n"
//   Case.txt, CASE.TXT   empty, two names that differ in case alone
//   ReadOnly.txt         empty, attributes 0x21
//   Папка\inner.txt      "hello\n"
//   Папка\Sub\           empty
// and, deleted by libntfs-3g as the driver deletes: gone.txt (18 bytes kept
// in its record), large.bin (50,000 bytes in clusters), the folder Old with
// Old\leaf.txt (9,000 bytes). The label is "Архив 2024" (ntfslabel).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/SectorDevice.h"
#include "volume/ByteRange.h"

namespace ntfsreader {

inline constexpr std::uint64_t kStart = 1u << 20;
inline constexpr std::uint64_t kVolumeBytes = 64ull << 20;
inline constexpr std::uint64_t kFiveGiB = 5ull << 30;
inline const std::string kCyrillic = "Документ.txt";
inline const std::string kFolder = "Папка";
inline const std::string kLabel = "Архив 2024";

struct Disk {
  std::string skip;         // why the tests cannot run here (tools missing); empty when they can
  std::string failure;      // what failed in making the disk; empty when it was made
  std::string path;         // the disk image
  std::string volume;       // the volume alone, as made
  bool partitioned = false;  // sector 0 holds the MBR (sfdisk was there)
  // The bytes of the files as written, by their path in the volume ("Old/leaf.txt").
  std::map<std::string, std::string> written;
};

// The disk, made at the first call.
const Disk& TheDisk();

// The disk image opened read-only as a raw disk of 512-byte sectors, and the
// range of the volume on it, labelled letter (0: none). The device must
// outlive the range's use.
struct OpenDisk {
  std::shared_ptr<platform::FdSource> source;
  std::unique_ptr<platform::SectorDevice> device;
  ByteRange Volume(char letter = 'C') const {
    return RangeOfDisk(device.get(), kStart, kVolumeBytes, 512, letter);
  }
};
OpenDisk OpenTheDisk();

// The whole content of a file.
std::string ReadWhole(const std::string& file);

}  // namespace ntfsreader
