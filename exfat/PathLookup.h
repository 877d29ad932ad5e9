// Path lookup from the root, and the listing of a directory by its path.
#pragma once

#include <string>
#include <string_view>

#include "exfat/EntrySet.h"
#include "exfat/ExfatVolume.h"
#include "volume/FileItem.h"

namespace exfat {

// Where a path leads: the root, or the entry set of what it names.
struct Target {
  bool Root = true;
  EntrySet Set;
};

// Resolves a path relative to the root, components split at "\" ("\DOCS\SUB\",
// "DOCS\SUB" and "" alike): empty and "." components stay where they are, ".."
// goes back one level and never above the root, every other component is
// looked up by name through the up-case table. The last component may name a
// file; every other must be a directory. False when a component is missing,
// not valid UTF-8, or a directory on the way cannot be read.
bool FindPath(ExfatVolume* volume, std::string_view path, Target* target);
// The same, and *directory gets the folder that holds the target, "\" and
// the names of the folders on the way as their entries hold them, each with
// "\" after it ("\" for the root and what lies in it). *why (may be null)
// gets the cause where damage is one: a folder on the way that cannot be
// read ("E:\A\ cannot be read: bytes ... cannot be read: Input/output
// error"), or one read only in part that does not hold the name among what
// could be read ("\"b.txt\" is not among the entries of E:\A\ that could
// be read: ..."); empty for a name that is simply not there.
bool FindPath(ExfatVolume* volume, std::string_view path, Target* target, std::string* directory,
              std::string* why = nullptr);

// The folder as messages name it: "E:\A\B\" (no letter when the volume
// has none).
std::string FolderText(const ExfatVolume* volume, std::string_view folder);

// What of the root could not be read and the up-case table's note, joined;
// empty for a sound root read with the volume's own table.
std::string RootDamage(const ExfatVolume* volume);

}  // namespace exfat

// A new list of the directory a path names: the root's entries from the
// buffer read at open, a subdirectory's with "." and ".." first (exFAT keeps
// no such entries; the panels count and navigate by them). Null when the
// path names no directory or the directory cannot be read, and for a root
// that lists nothing. *damage (may be null) gets what of the directory could
// not be read while the list holds what could (ReadDirectory; for the root
// also the up-case table's note), *why (may be null) why there is no list
// where a failing disk is the cause (FindPath's why, or the directory's own).
FileItem* ListExfatDirectory(ExfatVolume* volume, std::string_view path, std::string* damage = nullptr,
                             std::string* why = nullptr);
