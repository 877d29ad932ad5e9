// The containers disk images are kept in, and the bytes of the disk inside.
//
// What a file holds decides how it is read, never its name:
// - E01 (EnCase / Expert Witness): every segment (.E01, .E02, ...) found by
//   libewf, the media size and the bytes per sector as acquired;
// - qcow2 (versions 2 and 3, Qcow2Source.h) over its backing files, qcow2
//   or raw, opened read-only, named relative to the folder of the image that
//   names them, a chain of at most kMaxBackingChain files in which no file
//   comes twice; the older qcow through libqcow;
// - VMDK (VmdkSource.h): a sparse file as the one extent it is, whatever
//   file its embedded descriptor names, or a descriptor with its flat,
//   sparse and zero extents, each flat one from its sector offset, over the
//   parent the descriptor names (the same bound and loop check); extent and
//   parent names count from the naming file's folder; other extent types
//   (ESX sparse, raw device mappings) through libvmdk;
// - VHD: fixed and dynamic disks (VhdSource.h), differencing ones and VHDX
//   through libvhdi over their parents (the same bound and loop check);
// - raw: everything else, the file's bytes as they stand; a raw file named
//   NAME.001 / NAME.000 (or NAME.aa) is read together with NAME.002, ... (or
//   NAME.ab, ...) as one disk when the next segment exists; a segment
//   shorter than another one before the last is refused.
// A file whose header claims a format but fails its checks is refused with a
// text that names the format and the check.
//
// Every file is opened O_RDONLY; the libraries are opened with their read
// flag alone and write nothing beside the image. The libraries run in this
// process: a fuzzing run over their headers found no crash (libewf does
// allocate for a chunk whatever size its table claims, up to 2 GiB, and
// loses it when the chunk fails to read).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/SectorDevice.h"

namespace containers {

using platform::ByteSource;

enum class ImageFormat { kRaw, kE01, kQcow, kVmdk, kVhd, kVhdx };

// The format's name as messages and the drive table name it.
const char* FormatName(ImageFormat format);

// Files of a backing or parent chain, the image itself included.
inline constexpr std::size_t kMaxBackingChain = 16;
// Segments of a split raw image (NAME.001 to NAME.999, NAME.aa to NAME.zz, ...).
inline constexpr std::size_t kMaxRawSegments = 4096;

// What the first bytes of a file (head, up to 4 KiB of it) and its last 512
// bytes (tail; empty for a file shorter than that) say it is. A claimed
// format that fails a check of the header returns the format and a text in
// *failed naming the check; kRaw leaves *failed empty.
ImageFormat DetectImageFormat(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                              std::uint64_t fileSize, std::string* failed);

struct OpenedImage {
  ImageFormat format = ImageFormat::kRaw;
  std::shared_ptr<ByteSource> source;  // the disk's bytes
  // The descriptor of a single raw file, read directly by probes that need
  // one; -1 for every other format (owned by source).
  int rawFd = -1;
  std::uint32_t sectorSize = 0;  // recorded by the format (E01, VHD, VHDX); 0 when it records none
  std::vector<std::string> files;  // every file the disk is read from, the given one first
  std::string note;  // something the user should know of the disk (a partial last sector), else empty
};

// Opens the image at path by its content. False with a one-line reason in
// *error (without the path) when it cannot be read.
bool OpenImageFile(const std::string& path, OpenedImage* out, std::string* error);

}  // namespace containers
