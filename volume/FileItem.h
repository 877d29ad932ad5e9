// One entry of a directory listing, and one link of a singly linked list.
// Every reader (FAT, exFAT, the system's drives, and those to come) lists
// into it; the panels, the copy and the viewer read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Whether an entry is a live one, or a deleted one listed on request
// (ListOptions::deleted) and how well its data can be brought back.
enum class Recovery : std::uint8_t {
  kLive,         // a live entry: every listing's default
  kExact,        // deleted; its data is known exactly (a contiguous run, or a chain still whole)
  kGuess,        // deleted; its data is guessed (clusters taken as contiguous from the first)
  kOverwritten,  // deleted; its first cluster is in use again: the data is gone
};

struct FileItem {
  std::string Name;                // as the file system holds it, UTF-8 where it is valid
  std::uint32_t Attributes = 0;    // FAT attribute byte zero-extended, or the system's attribute word
  std::uint32_t FirstCluster = 0;  // FAT and exFAT listings: the entry's first cluster
  std::uint64_t Size = 0;          // bytes: 32 bits on FAT by format, all 64 of the system's
  FileItem* Next = nullptr;
  std::uint16_t WriteTime = 0;     // FAT listings only: the entry's write time and date,
  std::uint16_t WriteDate = 0;     // local time in the FAT encoding
  // The entry's name where Name shows another; empty when Name is the
  // entry's name (every FAT entry: a short name is listed in its 8.3 form,
  // "README.TXT", lower case where the entry's case bits say so).
  std::string RealName = {};
  // The entry's number where its file system has one beyond the first
  // cluster (an inode number, an MFT reference); 0 when none.
  std::uint64_t Node = 0;
  Recovery State = Recovery::kLive;
  // The last write time in seconds and nanoseconds since 1970-01-01 UTC,
  // where the reader knows it from the entry (exFAT, NTFS, ext; FAT keeps
  // WriteDate and WriteTime instead): a copy gives a folder its time from it.
  bool Timed = false;
  std::int64_t Seconds = 0;
  std::uint32_t Nanoseconds = 0;
  // The POSIX permission bits (0777 and the set-id and sticky bits) where the
  // file system keeps them (ext); 0 where it keeps none.
  std::uint32_t Mode = 0;
  // A deleted entry's state in words where the state alone does not say
  // enough: which entry also claims its clusters ("clusters 120 to 127 are
  // claimed by the deleted entry \OLD\B.TXT too"), how much of it is still
  // free ("87% of its clusters are free"). Empty for live entries and where
  // there is nothing to add; shown beside the state (the window's tooltip,
  // the messages of a copy).
  std::string StateNote = {};
};

// The entry's own name: RealName where there is one, else Name.
inline const std::string& RealNameOf(const FileItem& item) {
  return item.RealName.empty() ? item.Name : item.RealName;
}

// Frees a whole list, each item with its name. Iterative: lists of tens of
// thousands of entries must not recurse.
inline void FreeFileList(FileItem* head) {
  while (head != nullptr) {
    FileItem* next = head->Next;
    delete head;
    head = next;
  }
}

// A list owned as a whole: its head, freed with FreeFileList.
struct FileListDeleter {
  void operator()(FileItem* head) const { FreeFileList(head); }
};
using FileList = std::unique_ptr<FileItem, FileListDeleter>;
