/*
 * Holds the state behind the platform calls and passes device work on to the installed backend.
 * CreateFileA drops the thread's old open failure, asks Current() for a device and hands it out as
 * a raw handle, which ReadFile and SetFilePointer forward to until CloseHandle deletes it. An
 * errno value becomes a code through CodeFromErrno, and ErrorText goes back from code to text over
 * the same table. The last error, the open failure and one of the message sinks belong to the
 * calling thread; the rest is shared by the process. Install has to come before the first
 * CreateFileA, because Current() aborts without a backend.
 */
#include "platform/Platform.h"

#include "platform/ReadBound.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {
namespace {

thread_local std::uint32_t g_lastError = 0;
// Borrowed, and a plain pointer without synchronisation, so it must be set before other threads
// use it.
Platform* g_platform = nullptr;
MessageSink g_sink;
thread_local MessageSink g_threadSink;
thread_local std::unique_ptr<OpenFailure> g_openFailure;
OpenFailureExplainer g_explainer;
std::atomic<LibraryErrorText> g_libraryText{nullptr};
std::atomic<std::int64_t> g_readBoundMs{kDefaultReadBound.count()};

struct CodeEntry {
  std::uint32_t code;
  int err;           // the errno whose system text describes the code, or 0
  const char* text;  // own text where errno has none that fits
};

// Codes and the errno values they stand for; the first errno listed for a
// code gives its text.
constexpr CodeEntry kCodes[] = {
    {kErrorFileNotFound, ENOENT, nullptr},
    {kErrorPathNotFound, ENOTDIR, nullptr},
    {kErrorTooManyOpenFiles, EMFILE, nullptr},
    {kErrorTooManyOpenFiles, ENFILE, nullptr},
    {kErrorAccessDenied, EACCES, nullptr},
    {kErrorAccessDenied, EPERM, nullptr},
    {kErrorInvalidHandle, EBADF, nullptr},
    {kErrorNotEnoughMemory, ENOMEM, nullptr},
    {kErrorNoMoreFiles, 0, "No more files"},
    {kErrorWriteProtect, EROFS, nullptr},
    {kErrorNotReady, ENOMEDIUM, nullptr},
    {kErrorNotReady, ENXIO, nullptr},
    {kErrorNotReady, ENODEV, nullptr},
    {kErrorSharingViolation, ETXTBSY, nullptr},
    {kErrorHandleEof, 0, "Read starts at or beyond the end of the device"},
    {kErrorInvalidParameter, EINVAL, nullptr},
    {kErrorBusy, EBUSY, nullptr},
    {kErrorFilenameTooLong, ENAMETOOLONG, nullptr},
    {kErrorIoDevice, EIO, nullptr},
    {kErrorTimeout, ETIMEDOUT, nullptr},
};

}  // namespace

std::uint32_t LastError() { return g_lastError; }
// Relaxed order is enough here: the number stands alone and publishes no other data.
void SetReadBound(std::chrono::milliseconds bound) { g_readBoundMs.store(bound.count(), std::memory_order_relaxed); }
std::chrono::milliseconds ReadBound() { return std::chrono::milliseconds(g_readBoundMs.load(std::memory_order_relaxed)); }
void SetLastError(std::uint32_t code) { g_lastError = code; }

// Zero has to return first, since table rows with their own text carry err 0 and would match it.
// Several errno values may share a code: EACCES and EPERM both give 5. One without a row keeps its
// number, so 28 becomes 0x2000001C.
std::uint32_t CodeFromErrno(int err) {
  if (err == 0) return kErrorSuccess;
  for (const CodeEntry& e : kCodes)
    if (e.err == err) return e.code;
  return kErrnoCodeBit | static_cast<std::uint32_t>(err);
}

void SetLibraryErrorText(LibraryErrorText text) { g_libraryText = text; }

std::string ErrorText(std::uint32_t code) {
  if ((code & kLibraryCodeBit) != 0 && (code & kErrnoCodeBit) == 0) {
    const LibraryErrorText library = g_libraryText;
    // An empty library text stays empty, without CR LF, so that callers can still tell that there
    // is none.
    const std::string text = library != nullptr ? library(code & ~kLibraryCodeBit) : std::string();
    return text.empty() ? text : text + "\r\n";
  }
  int err = 0;
  const char* own = nullptr;
  bool known = false;
  if (code & kErrnoCodeBit) {
    err = static_cast<int>(code & ~kErrnoCodeBit);
    // The bit alone, with no errno under it, counts as unknown.
    known = err > 0;
  } else {
    // Stops at the first row of the code, so 5 is described by EACCES and not EPERM. Success has
    // no row and gives the empty string.
    for (const CodeEntry& e : kCodes) {
      if (e.code == code) {
        err = e.err;
        own = e.text;
        known = true;
        break;
      }
    }
  }
  if (!known) return std::string();
  std::string text;
  if (own != nullptr) {
    text = own;
  } else {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    text = strerror_r(err, buf, sizeof buf);
    // glibc makes up this text for numbers it does not know, which counts here as having none.
    if (text.rfind("Unknown error", 0) == 0) return std::string();
  }
  return text + "\r\n";
}

DevicePath ParseDevicePath(const std::string& path) {
  DevicePath d;
  static constexpr char kPrefix[] = "\\\\.\\";
  static constexpr char kDisk[] = "PHYSICALDRIVE";
  if (path.rfind(kPrefix, 0) != 0) return d;
  std::string rest = path.substr(sizeof kPrefix - 1);
  // Exactly two characters: "\\.\e:" gives letter E, while "\\.\E:\" falls through and names
  // nothing.
  if (rest.size() == 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    d.kind = DevicePath::Kind::kVolume;
    d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return d;
  }
  if (rest.rfind(kDisk, 0) != 0) return d;
  std::string num = rest.substr(sizeof kDisk - 1);
  // At most three digits keeps n within 999, so the sum cannot overflow. For "12" n goes 1, then 1
  // * 10 + 2 = 12; "007" is disk 7.
  if (num.empty() || num.size() > 3) return d;
  unsigned n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return d;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  // Set only after every digit has passed, so a bad name returns with kNone.
  d.kind = DevicePath::Kind::kDisk;
  d.disk = n;
  return d;
}

char RootLetter(const std::string& root) {
  if (root.size() < 2 || root.size() > 3 || root[1] != ':') return 0;
  if (root.size() == 3 && root[2] != '\\') return 0;
  if (!std::isalpha(static_cast<unsigned char>(root[0]))) return 0;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
}

void Install(Platform* p) { g_platform = p; }
bool Installed() { return g_platform != nullptr; }
Platform& Current() {
  if (g_platform == nullptr) {
    std::fputs("quillmoor: no platform backend installed\n", stderr);
    std::abort();
  }
  return *g_platform;
}

void SetMessageSink(MessageSink sink) { g_sink = std::move(sink); }

void SetThreadMessageSink(MessageSink sink) { g_threadSink = std::move(sink); }

std::unique_ptr<File> Platform::OpenFile(const std::string&, const std::string&) {
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

// Having no deleted entries is a success, not an error; both out pointers must be valid.
bool Platform::ListDeleted(const std::string&, std::vector<DeletedFind>* out, bool* insideDeleted) {
  out->clear();
  *insideDeleted = false;
  return true;
}

std::unique_ptr<File> Platform::OpenDeleted(const std::string&, const std::string&) {
  SetLastError(kErrorFileNotFound);
  return nullptr;
}

void ShowMessageBox(const std::string& title, const std::string& text) {
  if (g_threadSink) {
    g_threadSink(title, text);
  } else if (g_sink) {
    g_sink(title, text);
  } else {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  }
}

const OpenFailure* LastOpenFailure() { return g_openFailure.get(); }
void SetOpenFailure(OpenFailure failure) { g_openFailure = std::make_unique<OpenFailure>(std::move(failure)); }
void ClearOpenFailure() { g_openFailure.reset(); }
void SetOpenFailureExplainer(OpenFailureExplainer explainer) { g_explainer = std::move(explainer); }

std::string ExplainOpenFailure(const std::string& device) {
  const OpenFailure* f = LastOpenFailure();
  // The names are compared as spelled, so the caller must pass the same string that the failure
  // recorded, letter case included.
  if (f == nullptr || f->device != device || !g_explainer) return std::string();
  return g_explainer(*f);
}

Handle CreateFileA(const std::string& path) {
  ClearOpenFailure();
  std::unique_ptr<Device> d = Current().OpenDevice(path);
  // A failed open releases null, which is the invalid handle, and leaves LastError as the backend
  // set it.
  return d.release();
}

bool ReadFile(Handle h, void* buffer, std::uint32_t count, std::uint32_t* delivered) {
  // A failed open may be passed straight in; *delivered is then left unwritten.
  if (h == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return h->Read(buffer, count, delivered);
}

bool SetFilePointer(Handle h, std::uint64_t offset) {
  if (h == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return h->Seek(offset);
}

// Deleting a null handle does nothing.
void CloseHandle(Handle h) { delete h; }

}  // namespace platform
