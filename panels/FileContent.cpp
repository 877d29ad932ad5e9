/*
 * Hands the opening of a partition's file to the reader ReaderOf picks, answering a null partition
 * itself with an error that names the file.
 */
#include "panels/FileContent.h"

#include "readers/Readers.h"

// A null partition gives the letter '?', so the error below can still name the file:
// "?:\DOCS\A.TXT: no such partition".
std::string DisplayPath(const PartInfo* partition, std::string_view panelPath, std::string_view name) {
  return DisplayPath(partition != nullptr ? partition->Letter : '?', panelPath, name);
}

std::unique_ptr<FileContent> OpenFileContent(PartInfo* partition, std::string_view panelPath, const FileItem& item,
                                             std::string* error) {
  if (partition == nullptr) {
    if (error != nullptr) *error = DisplayPath(partition, panelPath, RealNameOf(item)) + ": no such partition";
    return nullptr;
  }
  return ReaderOf(partition)->Open(panelPath, item, error);
}
