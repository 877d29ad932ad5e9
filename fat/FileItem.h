// One entry of a directory listing, and one link of a singly linked list.
#pragma once

#include <cstdint>
#include <string>

struct FileItem {
  std::string Name;                // the system's 8-bit code page (UTF-8 here)
  std::uint32_t Attributes = 0;    // FAT attribute byte zero-extended, or the system's attribute word
  std::uint32_t FirstCluster = 0;  // FAT listings only
  std::uint32_t Size = 0;          // bytes; a system listing keeps the low 32 bits
  FileItem* Next = nullptr;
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
