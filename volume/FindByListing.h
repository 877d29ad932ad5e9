// A path found by listing each folder on its way, as a panel walks it: the
// road the readers take when deleted entries count too (a deleted folder has
// no live lookup of its own).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "volume/VolumeReader.h"

// Lists *directory ("\" first) as list does; each component of path is the
// entry of its folder whose Name equals it, else the first one for which
// loose(entry, name) holds. "." and ".." are steps of the path's text (never
// above the root). *directory gets the folder that holds the item, built from
// the listed names; the root itself is a folder item with no name. False
// with the reason in *error: the failed listing's error, or "no such file or
// folder", which names the folder and its ListResult::damage where the
// folder was read only in part.
bool FindByListing(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                   std::string* directory, FileItem* item, std::string* error,
                   const std::function<bool(const FileItem&, std::string_view)>& loose);

// The live lookup of the readers that compare names as the system's drives
// do (the system's drives, NTFS): each component of path is the entry of its
// folder's listing (list) whose Name equals it, else the first whose
// CaseFolded name equals its own. A listing that fails with no entries fails
// the lookup with its error; one that broke off is searched as far as it
// got. *directory, *item and *error as FindByListing gives them ("no such
// file or folder", "no such folder").
bool FindExactThenFolded(const std::function<ListResult(const std::string&)>& list, std::string_view path,
                         std::string* directory, FileItem* item, std::string* error);
