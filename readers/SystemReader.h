// The system's drives behind the one face of every volume (VolumeReader):
// the directory enumeration, the file open and the free-space query of the
// platform for a drive letter (NTFS of images through libntfs-3g, the
// host's mounted file systems).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "volume/VolumeReader.h"

// The search pattern "X:\" + path + "*" must fit a buffer of this many bytes
// with its terminator: a path of at most 1,019 characters.
inline constexpr std::size_t kPatternBufferBytes = 1024;

// The reader of the system's drive letter ("X:" as the backend names it),
// shown under label (the drive table's letter; letter itself when 0).
std::unique_ptr<VolumeReader> MakeSystemReader(char letter, char label = 0);

// The enumeration of directory path of drive letter through the pattern
// "X:\" + path + "*" (a path that begins with "\" gives two in a row, as in
// C:\\DOCS\*, which the system accepts): every entry, "." and ".." included,
// in the system's order. An error when the pattern does not fit
// kPatternBufferBytes or the enumeration cannot start (the items are null
// then), and when it breaks off with an error after it started (the items
// gathered until then are kept).
ListResult ListSystemDirectory(char letter, std::string_view path);

// The free space of drive letter ("X:") in MB, truncated (a count beyond 32
// bits keeps its low 32 bits); 0 when the system cannot tell.
std::uint32_t SystemFreeMb(char letter);
