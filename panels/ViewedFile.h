// The bytes a viewer shows: a listed file read through FileContent, the one
// read-only file reading of every listing source.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "disk/DriveTable.h"
#include "volume/FileItem.h"
#include "panels/ViewerView.h"

// Opens the file of item in the directory panelPath ("\" or "\DOCS\", the
// panel path form) of partition for a viewer, and stores its full name as
// messages give it ("C:\DOCS\NOTE.TXT", the entry's own name) in *name. Null
// with the reason in *error (may be null) when the file cannot be read at
// all; a FAT file whose chain ends early opens, with Readable() where the
// good bytes end.
std::unique_ptr<FileBytes> OpenViewedFile(PartInfo* partition, std::string_view panelPath, const FileItem& item,
                                          std::string* name, std::string* error);
