// A file's bytes by its listing item, read-only, from whichever reader lists
// the partition (volume/FileContent.h tells the content itself).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "disk/DriveTable.h"
#include "volume/FileContent.h"
#include "volume/FileItem.h"

// Opens the file of item (a file line, not a directory) in the directory
// panelPath ("\" or "\DOCS\SUB\", the panel path form) of partition. Null with
// the reason in *error (may be null) when the file cannot be read at all: no
// partition, a directory, a volume that does not open, a system file that
// does not open. A damaged chain still opens: see ReadableEnd().
std::unique_ptr<FileContent> OpenFileContent(PartInfo* partition, std::string_view panelPath, const FileItem& item,
                                             std::string* error);

// "D:" + panelPath + name: "D:\DOCS\A.TXT".
std::string DisplayPath(const PartInfo* partition, std::string_view panelPath, std::string_view name);
