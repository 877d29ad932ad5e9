// One entry of a directory listing, and one link of a singly linked list.
#pragma once

#include <cstdint>
#include <string>

struct FileItem {
  std::string Name;                // as the file system holds it, UTF-8 where it is valid
  std::uint32_t Attributes = 0;    // FAT attribute byte zero-extended, or the system's attribute word
  std::uint32_t FirstCluster = 0;  // FAT listings only
  std::uint64_t Size = 0;          // bytes: 32 bits on FAT by format, all 64 of the system's
  FileItem* Next = nullptr;
  std::uint16_t WriteTime = 0;     // FAT listings only: the entry's write time and date,
  std::uint16_t WriteDate = 0;     // local time in the FAT encoding
  // FAT listings only, for an entry without a long name: its short name as
  // the file system means it ("README.TXT", lower case where the entry's case
  // bits say so, a first 0x05 read as 0xE5), which Name shows cut to the
  // bytes before the first blank. Empty when Name is the entry's name.
  std::string RealName = {};
};

// Frees a whole list, each item with its name. Iterative: lists of tens of
// thousands of entries must not recurse.
inline void FreeFileList(FileItem* head) {
  while (head != nullptr) {
    FileItem* next = head->Next;
    delete head;
    head = next;
  }
}
