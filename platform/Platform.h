// The one boundary between quillmoor and the operating system.
//
// Everything above this layer (disk/, fat/, panels/) sees devices, drives,
// directory listings and the error box only through the calls declared here.
// The calls keep the contracts the disk logic was designed against: devices are
// named "\\.\PHYSICALDRIVEn" (whole disk n) and "\\.\X:" (the volume mounted as
// X:), are opened for reading only, and report failures through a last-error
// code that carries Windows-style numbers for the conditions the logic tests.
//
// Three backends implement Platform: ImagePlatform (disk image files stand in
// for physical disks), HostPlatform (the machine's own block devices) and
// FakePlatform (scripted, for tests and fuzzers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileAttributes.h"

namespace platform {

// Error codes. The numbers are those of the Windows error space so that the
// logic above can test them by value; every code has a text (ErrorText).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;    // no disk / drive / file of that name
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorNoMoreFiles = 18;    // end of a directory enumeration
inline constexpr std::uint32_t kErrorWriteProtect = 19;
inline constexpr std::uint32_t kErrorNotReady = 21;       // no medium, device gone
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorHandleEof = 38;      // read that starts at or past the device end
inline constexpr std::uint32_t kErrorInvalidParameter = 87;  // read smaller than the sector size
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorFilenameTooLong = 206;
inline constexpr std::uint32_t kErrorIoDevice = 1117;     // the device reported an I/O error
inline constexpr std::uint32_t kErrorTimeout = 1460;      // a read did not answer within the read bound
// Codes for errno values without a counterpart above: this bit plus errno.
inline constexpr std::uint32_t kErrnoCodeBit = 0x20000000u;
// Codes of a file-system library's own errors: this bit plus the error's
// number in the library's table. Their texts come from the library
// (SetLibraryErrorText).
inline constexpr std::uint32_t kLibraryCodeBit = 0x10000000u;

// Drive kinds (the values of GetDriveType).
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;
inline constexpr std::uint32_t kDriveRamdisk = 6;

// The calling thread's last error, as GetLastError/SetLastError.
std::uint32_t LastError();
void SetLastError(std::uint32_t code);

// Maps an errno value to an error code of the list above.
std::uint32_t CodeFromErrno(int err);

// The system's text for an error code, as FormatMessage gives it: the text
// followed by CR LF, or the empty string when there is no text for the code.
std::string ErrorText(std::uint32_t code);
// The text of a library error by its number (the code without
// kLibraryCodeBit); empty when it has none. Set once by the reader that uses
// the library.
using LibraryErrorText = std::string (*)(std::uint32_t number);
void SetLibraryErrorText(LibraryErrorText text);

// An open device: a whole disk or one volume, always read-only. Reads and
// seeks set the last error when they fail.
class Device {
 public:
  virtual ~Device() = default;
  // Reads count bytes at the current position. On success stores the number
  // of bytes delivered through delivered (may be null), advances the position
  // by count and returns true. On failure returns false with the cause in
  // LastError and the position unchanged.
  virtual bool Read(void* buffer, std::uint32_t count, std::uint32_t* delivered) = 0;
  // Positions the device at a byte offset from its start. Returns false on
  // failure; LastError then holds the cause, which may be 0.
  virtual bool Seek(std::uint64_t offset) = 0;
  virtual std::uint64_t Position() const = 0;
  // The device's length in bytes, or kUnknownSize when the system cannot tell.
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
  virtual std::uint64_t Size() const { return kUnknownSize; }
  // A hint that count bytes at offset will be read soon, so that the system
  // may start reading them from a cold device now. Reads nothing into the
  // program, changes no position, never fails.
  virtual void WillNeed(std::uint64_t /*offset*/, std::uint64_t /*count*/) {}
  // Moves count bytes at offset straight into the descriptor out (a file or
  // a pipe, at its position) inside the kernel, without reading them into
  // the program: the count moved, short at the device's end. 0 when nothing
  // was moved: the bytes lie where the kernel cannot move them from (a
  // container image, memory), the kernel refuses the pair of descriptors, or
  // the read fails; the caller reads them then, which tells why. Changes no
  // position.
  virtual std::uint64_t SendTo(int /*out*/, std::uint64_t /*offset*/, std::uint64_t /*count*/) { return 0; }
  // A new device over length bytes of this one from byte base (cut at this
  // device's end), with the same sector size and failures and a position of
  // its own at 0: a partition of a disk. It reads the bytes this device
  // reads, so it outlives neither the bytes nor the backend, but it may
  // outlive this device. Null with LastError kErrorInvalidHandle where the
  // device cannot be windowed.
  virtual std::unique_ptr<Device> Window(std::uint64_t /*base*/, std::uint64_t /*length*/) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
};
using Handle = Device*;  // null is the invalid handle

// One entry of a directory enumeration (the fields of WIN32_FIND_DATA used).
struct FindData {
  std::string Name;  // UTF-8, the system's 8-bit code page here
  std::uint32_t Attributes = 0;  // attr:: bits
  std::uint32_t SizeLow = 0;
  std::uint32_t SizeHigh = 0;
  // The entry's number in its file system where the lister has one (an
  // inode number), so that folders can be told apart; 0 when none.
  std::uint64_t Node = 0;
  // The last write time where the lister knows it (Timed), in seconds and
  // nanoseconds since 1970-01-01 UTC, and the POSIX permission bits where
  // the file system keeps them (0 where it keeps none).
  bool Timed = false;
  std::int64_t Seconds = 0;
  std::uint32_t Nanoseconds = 0;
  std::uint32_t Mode = 0;
};

// An open directory enumeration (FindFirstFile / FindNextFile / FindClose).
class DirEnum {
 public:
  virtual ~DirEnum() = default;
  // The next entry; false at the end with LastError kErrorNoMoreFiles, or
  // false with another code when the enumeration failed.
  virtual bool Next(FindData* out) = 0;
};
using FindHandle = DirEnum*;  // null is the invalid handle

// An open file of a drive, for reading only (CreateFile on "X:\PATH\NAME"
// with GENERIC_READ, ReadFile, GetFileTime). Never a device, a directory or a
// link.
class File {
 public:
  virtual ~File() = default;
  // The length of the file's data in bytes.
  virtual std::uint64_t Size() const = 0;
  // Reads up to n bytes at offset into buffer: the count stored, short only
  // at Size() (0 at or past it), or -1 with the cause in LastError.
  virtual std::int64_t ReadAt(std::uint64_t offset, void* buffer, std::size_t n) = 0;
  // The last write time in seconds and nanoseconds since 1970-01-01 UTC;
  // false when the file system keeps none.
  virtual bool WriteTime(std::int64_t* seconds, std::uint32_t* nanoseconds) const = 0;
  // Whether the bytes from offset (below Size()) lie in a hole, a range the
  // file system keeps no data for and reads as zeros, or in data; either
  // way up to *end (past offset, at most Size()). False with LastError 0 and
  // *end = Size() where the file system has no holes or cannot tell.
  virtual bool HoleAt(std::uint64_t /*offset*/, std::uint64_t* end) {
    *end = Size();
    return false;
  }
};

// A deleted file or folder of a volume whose library keeps no deleted
// entries in its directories (NTFS: a record of the MFT no longer in use that
// names the directory as its parent).
struct DeletedFind {
  std::string Name;
  std::uint32_t Attributes = 0;  // as a live entry's, 0x10 for a folder
  std::uint64_t Size = 0;        // of the unnamed data; 0 for a folder
  std::uint64_t Record = 0;      // the file's number on the volume
  // 1 exact (every cluster still free, or data kept in the record), 2 a
  // guess, 3 (partly) overwritten: clusters in use again, or data that cannot
  // be taken back as it stands (compressed, encrypted).
  std::uint8_t State = 3;
  std::uint32_t Percent = 0;     // the share of its clusters still free, 0..100
  std::int64_t WriteSeconds = 0;  // last write, seconds since 1970 UTC; 0 when unknown
  std::string Note;               // FileItem::StateNote
};

inline constexpr std::uint8_t kDeletedExact = 1;
inline constexpr std::uint8_t kDeletedGuess = 2;
inline constexpr std::uint8_t kDeletedOverwritten = 3;

// Free space of a drive (GetDiskFreeSpaceEx).
struct FreeSpace {
  std::uint64_t FreeToCaller = 0;
  std::uint64_t TotalBytes = 0;
  std::uint64_t TotalFree = 0;
};

// A file system the system has mounted from a range of one of its disks.
struct MountedDrive {
  std::string root;        // the backend's name of the drive, "X:": what FindFirst and DiskFreeSpace take
  std::string mountPoint;  // where the system shows it ("/media/stick"); empty where it tells none
  std::string fsType;      // the system's name of its file system ("btrfs", "vfat"); empty when unknown
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The drive that the system has mounted from length bytes at byte offset
  // of whole disk n ("\\.\PHYSICALDRIVEn"), the same bytes, not only
  // the same serial number; false when none is (or the backend cannot tell).
  virtual bool MountedFrom(unsigned /*disk*/, std::uint64_t /*offset*/, std::uint64_t /*length*/,
                           MountedDrive* /*out*/) {
    return false;
  }
  // True when MountedFrom answers by place; false for a backend that tells
  // its drives only by their volumes' serial numbers.
  virtual bool TellsMountsByPlace() const { return false; }

  // Whether opening a disk may wait for a person: a password asked for the
  // open by polkit (the host backend through udisks2). The window then shows
  // itself before the drive table is scanned.
  virtual bool OpenMayAsk() const { return false; }

  // Opens "\\.\PHYSICALDRIVEn" or "\\.\X:" for reading, positioned at byte 0.
  // Null on failure, the cause in LastError: kErrorFileNotFound when no disk
  // or drive has that name.
  virtual std::unique_ptr<Device> OpenDevice(const std::string& path) = 0;

  // Bit i set when the drive with letter 'A' + i exists.
  virtual std::uint32_t LogicalDrives() = 0;
  // The kind of the drive named by root ("X:\"), kDriveCdrom for CD-ROMs.
  virtual std::uint32_t DriveType(const std::string& root) = 0;
  // The 32-bit volume serial number of the drive named by root ("X:\").
  virtual bool VolumeSerial(const std::string& root, std::uint32_t* serial) = 0;
  // Bytes per sector of the drive named by root ("X:"); 0 when unknown.
  virtual std::uint32_t BytesPerSector(const std::string& root) = 0;

  // Starts enumerating the entries that match pattern ("X:\" + path + "*").
  // Stores the first entry through first; null on failure with LastError set.
  virtual std::unique_ptr<DirEnum> FindFirst(const std::string& pattern, FindData* first) = 0;
  // Free space of the drive named by dir ("X:"); false on failure.
  virtual bool DiskFreeSpace(const std::string& dir, FreeSpace* out) = 0;

  // The drive table is about to be built again: what the backend learnt of
  // its drives since may be forgotten, so that a drive that did not answer
  // is asked once more.
  virtual void ForgetDrives() {}
  // Opens the file name (exactly as listed) in directory ("X:\" or
  // "X:\DOCS\", the listing's pattern without its "*") for reading, with the
  // rules of the drive's listing. Null on failure with LastError set: by
  // default kErrorFileNotFound, for a backend whose drives hold no files.
  virtual std::unique_ptr<File> OpenFile(const std::string& directory, const std::string& name);
  // The deleted entries of directory ("X:\" or "X:\DOCS\", as OpenFile
  // takes it; a component may name a deleted folder) and the recovered bytes
  // of one of them, for the drives whose volumes keep such entries out of
  // their directories. By default a drive keeps none: an
  // empty list, and no file (kErrorFileNotFound).
  virtual bool ListDeleted(const std::string& directory, std::vector<DeletedFind>* out, bool* insideDeleted);
  virtual std::unique_ptr<File> OpenDeleted(const std::string& directory, const std::string& name);
};

// The backend in use. Install takes no ownership; the caller keeps the
// platform alive while it is installed. Current() needs an installed one.
void Install(Platform* p);
Platform& Current();
bool Installed();

// The blocking message box: title, text, one OK button, no icon. The window
// installs a Qt box; the text mode prints to stderr; tests record the calls.
using MessageSink = std::function<void(const std::string& title, const std::string& text)>;
void SetMessageSink(MessageSink sink);
void ShowMessageBox(const std::string& title, const std::string& text);
// A sink for the calling thread only, in place of the one above (a worker
// thread must not open the window's boxes); empty to go back to it.
void SetThreadMessageSink(MessageSink sink);

// What a backend knows of a failed device open beyond its code: the
// system's name of the device and what udisks2 answered when it was asked.
struct OpenFailure {
  enum class Udisks {
    kNotAsked,     // refused for another reason than the right, or asking is off
    kUnavailable,  // no system bus, or no udisks2 on it
    kRefused,      // udisks2 (polkit) did not allow the open
    kDismissed,    // the user closed the password prompt
    kEarlierNo,    // refused or dismissed earlier in this run: not asked again
    kFailed,       // udisks2 does not know the device, or its open failed
    kNoAnswer,     // udisks2 or polkit did not answer in time (stopped or hung), now or earlier in this run
  };
  std::string device;  // as asked: "\\.\PHYSICALDRIVE0", "\\.\E:"
  std::string node;    // the system's name of the device: "/dev/sda"
  std::uint32_t code = 0;
  Udisks udisks = Udisks::kNotAsked;
  std::string detail;  // udisks2's own words (error name and message)
};
// The calling thread's last device open, when it failed and its backend said
// more than the code (the host backend); null otherwise. CreateFileA clears
// it first.
const OpenFailure* LastOpenFailure();
void SetOpenFailure(OpenFailure failure);
void ClearOpenFailure();
// The program's explanation of such a failure, in its own language: what was
// refused and what to do. Installed by the program; without one, or when the
// last open was not of device or said nothing more, ExplainOpenFailure is "".
using OpenFailureExplainer = std::function<std::string(const OpenFailure&)>;
void SetOpenFailureExplainer(OpenFailureExplainer explainer);
std::string ExplainOpenFailure(const std::string& device);

// Device names. "\\.\PHYSICALDRIVE" + decimal number names a whole disk,
// "\\.\X:" the volume of drive X (either case). Anything else names nothing.
struct DevicePath {
  enum class Kind { kNone, kDisk, kVolume };
  Kind kind = Kind::kNone;
  unsigned disk = 0;  // kDisk
  char letter = 0;    // kVolume, upper case
};
DevicePath ParseDevicePath(const std::string& path);
// The drive letter of a root name "X:" or "X:\" (upper case), or 0.
char RootLetter(const std::string& root);

// Convenience wrappers in the shape of the kernel32 calls the logic uses.
Handle CreateFileA(const std::string& path);  // owned by the caller: CloseHandle
bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* delivered);
bool SetFilePointer(Handle h, std::uint64_t offset);
void CloseHandle(Handle h);

}  // namespace platform
