// GPT disks built in memory: a protective MBR, the primary header and array
// at LBA 1 and 2, the backup array and header at the end, every CRC32 right
// unless a test breaks one on purpose.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FakePlatform.h"
#include "tests/disk/DiskFixture.h"

namespace gptfix {

// Type GUIDs in their text form.
inline constexpr const char* kEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
inline constexpr const char* kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
inline constexpr const char* kMsReserved = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
inline constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr const char* kLinuxSwap = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
inline constexpr const char* kLinuxLvm = "E6D6D379-F507-44C2-A23C-238F2A3DF928";
inline constexpr const char* kLinuxRaid = "A19D880F-05FC-4D3B-A006-743F0F84911E";

// The 16 bytes of a GUID as GPT stores them (first three groups little-endian).
std::vector<std::uint8_t> GuidBytes(const std::string& text);

struct Part {
  std::string type;  // text GUID; empty for an unused slot
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t attributes = 0;
  std::u16string name;
};

enum class Copy { kPrimary, kBackup };

// Header fields, by offset.
inline constexpr std::size_t kSignature = 0;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kHeaderCrc = 16;
inline constexpr std::size_t kMyLba = 24;
inline constexpr std::size_t kAlternateLba = 32;
inline constexpr std::size_t kFirstUsable = 40;
inline constexpr std::size_t kLastUsable = 48;
inline constexpr std::size_t kArrayLba = 72;
inline constexpr std::size_t kEntryCount = 80;
inline constexpr std::size_t kEntrySize = 84;
inline constexpr std::size_t kArrayCrc = 88;

class GptDisk {
 public:
  // sectors of sectorSize bytes; parts in array order, in an array of
  // entryCount entries of 128 bytes (the usual 128 when 0).
  GptDisk(std::uint32_t sectorSize, std::uint64_t sectors, std::vector<Part> parts, std::uint32_t entryCount = 128);

  // The parts of the backup array only (the primary keeps its own), so that
  // a test sees which copy was read.
  GptDisk& BackupParts(std::vector<Part> parts);
  // A header field set on one copy; the header's CRC is made right again
  // unless recrc is false.
  GptDisk& Set(Copy c, std::size_t offset, std::uint64_t value, int width, bool recrc = true);
  // A copy's array also written at lba, and its header pointing there.
  GptDisk& MoveArray(Copy c, std::uint64_t lba);
  // One byte of a copy's array changed, its CRC in the header left as it was.
  GptDisk& BreakArray(Copy c);
  // The MBR entries (slot 0 is the protective 0xEE entry unless replaced).
  GptDisk& Mbr(std::vector<fixture::Entry> entries);
  // Bytes at a byte offset of the disk (boot sectors of the partitions).
  GptDisk& Bytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);

  std::uint64_t LastLba() const { return sectors_ - 1; }
  std::uint64_t FirstUsable() const { return 2 + ArraySectors(); }
  std::uint64_t LastUsable() const { return sectors_ - 2 - ArraySectors(); }
  std::uint64_t ArraySectors() const;

  // The disk, with every table written as it stands now.
  platform::FakeMedium Medium() const;

 private:
  std::vector<std::uint8_t>& Header(Copy c) { return c == Copy::kPrimary ? primary_ : backup_; }
  std::vector<std::uint8_t> Array(const std::vector<Part>& parts) const;
  void Seal(Copy c);  // both CRCs of a copy from its array and header

  std::uint32_t sectorSize_;
  std::uint64_t sectors_;
  std::uint32_t entryCount_;
  std::vector<std::uint8_t> primary_, backup_;            // the header sectors
  std::vector<std::uint8_t> primaryArray_, backupArray_;  // the entry arrays
  std::vector<fixture::Entry> mbr_;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> extra_;
};

// A FAT boot sector with the serial at the place its layout keeps it
// (fat32: 0x29 at 66, serial at 67; else 0x29 at 38, serial at 39).
std::vector<std::uint8_t> FatBootSector(bool fat32, std::uint32_t serial);
// A boot sector with an OEM name at 3 ("NTFS    ", "EXFAT   ") and the signature.
std::vector<std::uint8_t> OemBootSector(const std::string& oem);

}  // namespace gptfix
