// A file's bytes by its listing item, read-only, from every reader: the raw
// FAT and exFAT readers, and the system's drives (NTFS volumes of images
// through libntfs-3g, the host's mounted file systems). The copy and the
// viewer read through it; a reader makes it (VolumeReader::Open).
//
// An open is cheap whatever the file's size: the raw readers keep the file's
// clusters once, as runs, and a read at any offset finds its run by a
// search; the system side keeps an open file.
//
// Threads: a content reads through its reader's device handle, which the
// reader serialises itself (ReadSome takes the reader's lock): a content may
// be read on any thread while the window lists the same volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most bytes one device read of a file asks for; a copy reads in pieces
// of this size.
inline constexpr std::size_t kMaxRunBytes = std::size_t{1} << 20;
// How far past a piece being read a file read tells the device of the bytes
// that come next (a read-ahead hint, posix_fadvise WILLNEED on images).
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{8} << 20;

// The result of one read: the bytes stored from offset on, and whether the
// read stopped early through damage or a failed device read (Error() then
// says why and where).
struct ReadResult {
  std::size_t bytes = 0;
  bool failed = false;
};

class FileContent {
 public:
  virtual ~FileContent() = default;
  FileContent(const FileContent&) = delete;
  FileContent& operator=(const FileContent&) = delete;

  // The file's length in bytes: the size of its directory entry, or of its
  // data stream on the system's drives (all 64 bits).
  std::uint64_t Size() const { return size_; }
  // Bytes from 0 that can be read at all: Size() for a sound file, less when
  // a cluster chain ends, breaks or loops before the size is reached.
  std::uint64_t ReadableEnd() const { return readable_; }
  // Why ReadableEnd() is below Size(), as a message that names the file and
  // the good bytes; empty for a sound file.
  const std::string& Damage() const { return damage_; }
  // The file as messages name it: "D:\DOCS\A.TXT".
  const std::string& DisplayName() const { return name_; }

  // Reads up to n bytes at offset into buffer. A full read stores
  // min(n, Size() - offset) bytes (0 at or past Size()). A read that meets
  // ReadableEnd() or a failing device stores the good bytes before that point
  // and has failed set; Error() then holds the message (the file, the cause,
  // and how many bytes from 0 were good).
  ReadResult ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
  const std::string& Error() const { return error_; }

  // The last write time, seconds and nanoseconds since 1970-01-01 UTC: FAT's
  // write date and time (local time, as the entry keeps it), exFAT's with its
  // UTC offset, NTFS's last write time, the host file's mtime. False when the
  // entry holds none.
  virtual bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const = 0;

 protected:
  FileContent(std::string name, std::uint64_t size, std::uint64_t readable)
      : name_(std::move(name)), size_(size), readable_(readable) {}
  // Reads up to n bytes at offset (below ReadableEnd(), n already cut to it);
  // the count stored, or -1 with the cause's text in *cause. Takes the
  // reader's lock itself.
  virtual std::int64_t ReadSome(std::uint64_t offset, void* buffer, std::size_t n, std::string* cause) = 0;
  // For the damage messages: "1024 of 4096 bytes".
  static std::string Bytes(std::uint64_t good, std::uint64_t size);
  std::string damage_;

 private:
  std::string name_;
  std::uint64_t size_;
  std::uint64_t readable_;
  std::string error_;
};

// "D:" + directory + name: "D:\DOCS\A.TXT" (an empty directory is the root).
std::string DisplayPath(char letter, std::string_view directory, std::string_view name);
