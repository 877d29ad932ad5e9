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
#include <vector>

// The most bytes one device read of a file asks for; a copy reads in pieces
// of this size.
inline constexpr std::size_t kMaxRunBytes = std::size_t{1} << 20;
// How far past a piece being read a file read tells the device of the bytes
// that come next (a read-ahead hint, posix_fadvise WILLNEED on images).
inline constexpr std::uint64_t kReadAheadBytes = std::uint64_t{8} << 20;

// The unit a failed read is narrowed to: the good bytes before a bad sector
// are found to the sector (file offsets that are multiples of it), and a read
// that goes on past bad bytes tries them one unit at a time.
inline constexpr std::uint64_t kBadUnitBytes = 512;

// The result of one read: the bytes stored from offset on, and whether the
// read stopped early through damage or a failed device read (Error() then
// says why and where).
struct ReadResult {
  std::size_t bytes = 0;
  bool failed = false;
  // Why a failed device read failed (platform::kErrorIoDevice,
  // platform::kErrorTimeout, ...; 0 when the device gave no code); 0 when the
  // read stopped at ReadableEnd().
  std::uint32_t code = 0;
};

// A range of a file that could not be read, given as zeros by ReadOrZero.
struct LostRange {
  std::uint64_t offset = 0;  // bytes from the file's start
  std::uint64_t length = 0;
  std::string cause;         // "Input/output error", "the cluster chain ends after 1024 of 4096 bytes"
};

// "C:\F.BIN: bytes 4096 to 8191 (4096 bytes) could not be read: Input/output
// error; written as zeros": one range as the copy and --cat tell it.
std::string LostRangeMessage(const std::string& file, const LostRange& range);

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
  // and how many bytes from 0 were good), and platform::LastError() the
  // code of a failed device read (ReadResult::code). The good bytes are
  // exact to kBadUnitBytes: a piece that fails is read again in halves down
  // to single units, so that one bad sector costs only itself; a read that
  // did not answer in time (kErrorTimeout) is not split, as each half would
  // stall again. A sound read is one ReadSome, as before.
  ReadResult ReadAt(std::uint64_t offset, void* buffer, std::size_t n);
  const std::string& Error() const { return error_; }
  // The cause of the last failed read alone ("Input/output error"), without
  // the file and the count Error() gives.
  const std::string& Cause() const { return cause_; }

  // ReadAt that goes on past what cannot be read, for a copy the user asked
  // to keep going: stores min(n, Size() - offset) bytes (0 only at or past
  // Size()), the unreadable ones as zeros, each such range appended to *lost
  // (joined to the last one when it continues it). After a bad unit the
  // units that follow are tried one at a time, and the call returns after
  // the first that reads, so that the next read is a large piece again; a
  // read that timed out gives up the rest of its piece, and the bytes past
  // ReadableEnd() are zeros at once. A caller checks for a cancel between
  // calls: one call tries at most n / kBadUnitBytes units.
  std::size_t ReadOrZero(std::uint64_t offset, void* buffer, std::size_t n, std::vector<LostRange>* lost);

  // Where the file's bytes from offset (below ReadableEnd()) are kept: true
  // when they lie in a hole, a range the file system keeps no data for and
  // that reads as zeros (an NTFS sparse run, an ext hole or unwritten
  // extent, a host file's hole), false in data; either way up to *end (past
  // offset, at most ReadableEnd()). A copy leaves a hole as a hole in its
  // destination. A file system without holes, or that cannot tell, is data
  // to the end.
  bool HoleAt(std::uint64_t offset, std::uint64_t* end);

  // Moves up to n bytes at offset straight into the descriptor out (a file
  // or a pipe, at its current position) inside the kernel, where the file's
  // bytes lie on a device the kernel reads itself (a raw image file or a
  // disk): the count moved, never past ReadableEnd(). 0 when nothing can be
  // moved so (a container image, a file system read through a library, a
  // kernel or a descriptor that refuses, a device read that fails): the
  // caller then reads those bytes with ReadAt, which tells of damage and of
  // failing reads as always. A count short of n is no failure either.
  std::size_t SendAt(std::uint64_t offset, std::size_t n, int out);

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
  // HoleAt for an offset below ReadableEnd(); *end is cut to ReadableEnd()
  // by the caller. By default all data.
  virtual bool HoleSome(std::uint64_t /*offset*/, std::uint64_t* end) {
    *end = readable_;
    return false;
  }
  // SendAt for n bytes below ReadableEnd() (n already cut to it); by default
  // nothing is moved in the kernel. Takes the reader's lock itself.
  virtual std::size_t SendSome(std::uint64_t /*offset*/, std::size_t /*n*/, int /*out*/) { return 0; }
  // For the damage messages: "1024 of 4096 bytes".
  static std::string Bytes(std::uint64_t good, std::uint64_t size);
  std::string damage_;

 private:
  // The first unit of [from, to) of the file that does not read, the bytes
  // before it stored at buffer (which holds from); to when all of it reads
  // after all. Called with a piece that failed; *code and *cause are the
  // last failure's.
  std::uint64_t FirstBad(std::uint64_t from, std::uint64_t to, std::uint8_t* buffer, std::uint32_t* code,
                         std::string* cause);

  std::string name_;
  std::uint64_t size_;
  std::uint64_t readable_;
  std::string error_;
  std::string cause_;
};

// "D:" + directory + name: "D:\DOCS\A.TXT" (an empty directory is the root).
std::string DisplayPath(char letter, std::string_view directory, std::string_view name);
