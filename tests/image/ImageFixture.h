// Disk images made by the system's partitioning and formatting tools at test
// time, with what each partition should look like in the drive table built
// over the image backend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagefix {

enum class Fs { kNone, kFat12, kFat16, kFat32, kNtfs, kExfat, kExt4 };

// One line of the partition table script and what goes into the partition.
struct Part {
  std::string line;      // sfdisk script line ("size=16M, type=6")
  Fs fs = Fs::kNone;
  // FAT volume id, the 64-bit NTFS serial number, the first eight hex
  // digits of an ext4 UUID (exFAT: the tool's).
  std::uint64_t id = 0;
  char letter = 0;       // the drive letter the drive table gives it, 0 for none
  // The Letter of its record in the drive table: the same letter, or for a
  // partition without one '?' when no serial number was read, else 0.
  char tableLetter = 0;
  // GPT: the type byte the scan gives the partition (GPT stores none).
  std::uint32_t gptType = 0;
};

struct Layout {
  std::uint32_t sectorSize = 512;
  std::uint64_t bytes = 0;  // size of the sparse image file
  std::vector<Part> parts;  // in the partitioning tool's numbering order
  std::string label = "dos";  // the script's label: dos or gpt (with any header lines after it)
};

// One partition as the partitioning tool reads it back.
struct TableRow {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint32_t type = 0;  // MBR: the type byte
  bool bootable = false;   // MBR: the boot indicator; GPT: the LegacyBIOSBootable attribute
  std::string typeGuid;    // GPT
  std::string name;        // GPT
};

struct Image {
  std::string path;
  std::uint32_t sectorSize = 512;
  std::vector<TableRow> table;  // one row per Part, in order
};

// Partition types of extended containers.
bool IsExtendedType(std::uint32_t type);

// The 32-bit serial number a file system of that kind carries for an id.
std::uint32_t Serial32(const Part& part);
// The UUID an ext4 volume is made with for an id.
std::string Ext4Uuid(std::uint64_t id);

// Builds the image of a layout under name in this process's work folder.
// False when a tool is missing, with the reason in *skip; a tool that fails
// fails the test (ADD_FAILURE) and returns false with *skip empty.
bool Build(const std::string& name, const Layout& layout, Image* out, std::string* skip);

// A FAT file system over a whole image of bytes, with no partition table.
bool BuildSuperfloppy(const std::string& name, std::uint64_t bytes, std::uint32_t sectorSize, int bits,
                      std::uint32_t id, std::string* path, std::string* skip);

// This process's folder for images, under the build tree; removed at exit.
std::string WorkDir();

// n bytes of a file at offset (short at the end of the file).
std::vector<std::uint8_t> FileBytes(const std::string& path, std::uint64_t offset, std::size_t n);
// True when the two files hold the same bytes.
bool SameContent(const std::string& a, const std::string& b);

// The layouts the tests share.
// 512-byte sectors: primaries of types 0x0c (active), 0x06, 0x01, an
// extended partition of type 0x0f with six logicals (0x0e, 0x0b, 0x07, a FAT
// file system in a 0x83 partition, 0x01, an empty 0x06).
const Layout& Mbr512();
// 4,096-byte sectors: 0x0c (active), 0x06, extended 0x05 with 0x0e, 0x07, 0x01.
const Layout& Mbr4096();
// 512-byte sectors: 0x06 (active), extended 0x05 with two 0x06 logicals; the
// file is cut 1 MiB into the first logical, so the second one's EBR is lost.
const Layout& Truncated();
// Builds Truncated() and cuts the file.
bool BuildTruncated(Image* out, std::string* skip);

// GPT layouts. 512-byte sectors, an array of one entry: an EFI system
// partition (FAT32, legacy BIOS bootable).
const Layout& Gpt1();
// 512-byte sectors: EFI system FAT32 (bootable), Microsoft reserved, basic
// data FAT16, basic data NTFS, Linux; names with blanks and Cyrillic.
const Layout& Gpt5();
// The same partitions on 4,096-byte sectors.
const Layout& Gpt5Sectors4096();
// 512-byte sectors, all 128 entries of the array used: FAT16 partitions
// first, then Linux ones.
const Layout& Gpt128();

}  // namespace imagefix
