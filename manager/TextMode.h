// The text mode (--list): the drive table, or one directory as the left
// panel would show it, without a window.
#pragma once

#include <cstdio>
#include <string>

// Scans the disks of the installed platform into the drive table, as the
// window does when it is created.
void ScanDriveTable();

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
bool DirectoryText(const std::string& directory, std::FILE* out, std::string* error);
