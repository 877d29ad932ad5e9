// The text mode (--list): the drive table, or one directory as the left
// panel would show it, without a window.
#pragma once

#include <cstdio>
#include <string>

// Scans the disks of the installed platform into the drive table, as the
// window does when it is created.
void ScanDriveTable();

// Whether the drive table holds a disk that opened: a disk refused at the
// scan keeps its place as a record without a handle, which does not count.
bool AnyDiskOpened();

// One line per partition of the drive table, in scan order, tab-separated:
// disk number, letter ('?' as is, '-' for 0), active mark, type, start
// sector, sector count, size in MB, serial (8 upper-case hex digits), file
// system name as stored, and the GPT partition name (empty for MBR and EBR
// partitions; a control character in it shows as '?', so it stays on its line).
std::string DriveTableText();

// Writes to out the lines panel 1's list box shows for the directory
// "X:\PATH\" (after ScanDriveTable), through the panel's own listing and
// render, one per line. Returns false, having written nothing, with the reason
// in *error when no partition has the letter or the directory cannot be
// listed. The empty root of a FAT volume lists as no lines.
// With deleted, the deleted entries follow the live ones, each line with a tab
// and "deleted exact", "deleted guess" or "deleted overwritten" at its end.
// The reason names the reader's ("cannot list C:\1\: Directory block
// checksum does not match directory block"). A directory that could be read
// only in part is written as far as it was read, true, and *damage (may be
// null) says what could not be: "C:\1\: ...".
bool DirectoryText(const std::string& directory, std::FILE* out, std::string* error, bool deleted = false,
                   std::string* damage = nullptr);

// What the left panel's characteristics and the gauge show for the drive
// letter (after ScanDriveTable), one tab-separated key and value a line:
// filesystem, size_mb, start_sector, free_mb, used_percent. The drive is
// listed as a drive change lists it, which opens it and sets its free space.
// Returns false with the reason in *error when no partition has the letter or
// the drive cannot be opened.
bool InfoText(char letter, std::string* text, std::string* error);
