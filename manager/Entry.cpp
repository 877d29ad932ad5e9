#include "manager/Entry.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <optional>
#include <vector>

#include "disk/DriveTable.h"
#include "manager/Backend.h"
#include "manager/TextMode.h"
#include "platform/CodePage.h"
#include "platform/Memory.h"
#include "platform/ReadBound.h"
#include "panels/Copy.h"
#include "panels/FileContent.h"
#include "panels/Render.h"
#include "panels/Destination.h"

namespace {

// The piece --cat reads at a time: several device reads of whole runs.
constexpr std::size_t kCatPieceBytes = kMaxRunBytes > (std::size_t{4} << 20) ? kMaxRunBytes : std::size_t{4} << 20;
// The most one move inside the kernel is asked for.
constexpr std::size_t kCatSendBytes = std::size_t{64} << 20;

// The output of the text mode goes out through stdout, fully buffered.
void Emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The error box of the device layer, on stderr.
void BoxesToStderr() {
  // The box's text is the program's own (its explanation may run over
  // lines); names of a disk reach stderr through Fail.
  platform::SetMessageSink([](const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  });
}

// The partition and the listing item named by an X:\PATH argument (after
// ScanDriveTable); false after a message.
bool FindNamedItem(const std::string& text, PartInfo** partition, std::string* directory, FileItem* item,
                   const ListOptions& listing) {
  std::optional<ItemSpec> spec = ParseItemSpec(text);
  *partition = spec ? FindPartitionByLetter(spec->letter) : nullptr;
  if (*partition == nullptr) {
    Fail(spec ? "no partition has the drive letter " + std::string{spec->letter, ':'} : "bad path '" + text + "'");
    return false;
  }
  std::string error;
  if (!FindItem(*partition, spec->path, directory, item, &error, listing)) {
    Fail(std::string{spec->letter, ':'} + spec->path + ": " + error);
    return false;
  }
  return true;
}

bool WriteOut(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {  // bound: every pass writes at least one byte or fails
    ssize_t put = ::write(STDOUT_FILENO, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int RunCat(const Options& options) {
  BoxesToStderr();
  ScanDriveTable();
  PartInfo* partition = nullptr;
  std::string directory;
  FileItem item;
  ListOptions listing;
  listing.deleted = options.deleted;
  if (!FindNamedItem(options.itemPath, &partition, &directory, &item, listing)) return kExitFailure;
  std::string error;
  std::unique_ptr<FileContent> content = OpenFileContent(partition, directory, item, &error);
  if (!content) {
    Fail(error);
    return kExitFailure;
  }
  // A deleted file's bytes are what its recovery rule gives: a guess is told,
  // an overwritten file is written as it stands and fails.
  if (item.State == Recovery::kGuess) Fail(content->DisplayName() + ": " + DeletedNote(item));
  // Large pieces, each a few device reads of whole runs of clusters, into a
  // page-aligned buffer.
  platform::PageBuffer buffer(kCatPieceBytes);
  if (buffer.empty()) {
    Fail(std::string("cannot read ") + content->DisplayName() + ": " + std::strerror(ENOMEM));
    return kExitFailure;
  }
  std::vector<LostRange> lost;  // --keep-going: the ranges written as zeros
  for (std::uint64_t offset = 0; offset < content->Size();) {  // bound: every pass moves or reads a piece, or stops
    // Straight from the device to stdout inside the kernel where it can
    // (sendfile into a pipe or a file); else, and for what it did not move,
    // read into the buffer and written.
    const std::size_t moved = content->SendAt(offset, kCatSendBytes, STDOUT_FILENO);
    if (moved > 0) {
      offset += moved;
      continue;
    }
    ReadResult r;
    if (options.keepGoing)
      r.bytes = content->ReadOrZero(offset, buffer.data(), buffer.size(), &lost);
    else
      r = content->ReadAt(offset, buffer.data(), buffer.size());
    if (r.bytes > 0 && !WriteOut(buffer.data(), r.bytes)) {
      Fail(std::string("cannot write to stdout: ") + std::strerror(errno));
      return kExitFailure;
    }
    if (r.failed || r.bytes == 0) {
      Fail(r.failed ? content->Error() : content->DisplayName() + ": the file ends early");
      return kExitFailure;
    }
    offset += r.bytes;
  }
  for (const LostRange& range : lost) Fail(LostRangeMessage(content->DisplayName(), range));
  if (item.State == Recovery::kOverwritten) {
    Fail(content->DisplayName() + ": " + DeletedNote(item));
    return kExitFailure;
  }
  return lost.empty() ? 0 : kExitFailure;
}

// The copy's last line when bytes were given up: those written as zeros
// (--keep-going) and those of the files that failed to be read. None for a
// copy that read everything.
std::string GivenUpText(const CopyResult& r) {
  if (r.bytesZeroed == 0 && r.bytesLost == 0) return {};
  std::string text = "bytes given up:";
  if (r.bytesZeroed != 0)
    text += " " + std::to_string(r.bytesZeroed) + " written as zeros (" + std::to_string(r.zeroed) +
            (r.zeroed == 1 ? " file)" : " files)");
  if (r.bytesZeroed != 0 && r.bytesLost != 0) text += ",";
  if (r.bytesLost != 0) text += " " + std::to_string(r.bytesLost) + " in files that failed (not copied)";
  return text;
}

// The copy's view on the command line: failures on stderr, existing files
// left alone without --overwrite, progress on a terminal only.
class CommandCopyView final : public CopyView {
 public:
  CommandCopyView() : terminal_(::isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
  ~CommandCopyView() override {
    if (shown_) std::fputc('\n', stderr);
  }
  void Progress(const CopyProgress& p) override {
    if (!terminal_) return;
    const Clock::time_point now = Clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(200) && p.filesDone < p.filesTotal) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mib = 1048576.0;
    std::fprintf(stderr, "\r%.1f of %.1f MiB, %u of %u files, %.1f MiB/s   ", p.bytesDone / mib,
                 p.bytesTotal / mib, p.filesDone, p.filesTotal, seconds > 0 ? p.bytesDone / mib / seconds : 0.0);
    shown_ = true;
  }
  Answer AskOverwrite(const std::string& destination) override {
    Report(destination + " exists; not replaced (--overwrite replaces it)");
    left_ = true;
    return Answer::kSkip;
  }
  void Report(const std::string& message) override {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
    Fail(message);
  }
  bool Cancelled() override { return false; }
  bool LeftAlone() const { return left_; }

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_;
  bool shown_ = false;
  bool left_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

// SIGINT, SIGTERM and SIGHUP end a copy at once: the file being written is
// removed and the exit status is 128 + the signal, as a shell reports it.
// Only async-signal-safe calls here.
extern "C" void StopCopy(int signal) {
  destination::RemoveFilesBeingWritten();
  static const char kText[] = "\nquillmoor: stopped by a signal; the file being written was removed\n";
  const ssize_t put = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)put;
  ::_exit(128 + signal);
}

// Installs StopCopy for the signals that are not ignored (a copy started
// under nohup keeps ignoring SIGHUP).
void StopCopyOnSignals() {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {  // bound: three signals
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = StopCopy;
    sigemptyset(&action.sa_mask);
    // The other two wait while the handler runs: it ends the process anyway.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    ::sigaction(signal, &action, nullptr);
  }
}

int RunCopy(const Options& options) {
  StopCopyOnSignals();
  BoxesToStderr();
  ScanDriveTable();
  PartInfo* partition = nullptr;
  std::string directory;
  FileItem item;
  ListOptions listing;
  listing.deleted = options.deleted;
  if (!FindNamedItem(options.itemPath, &partition, &directory, &item, listing)) return kExitFailure;
  std::vector<CopySource> sources;
  bool rootDamaged = false;
  if (item.Name.empty()) {
    // X:\ copies the root's entries.
    std::vector<FileItem> items;
    std::string error, damage;
    if (!ListFolder(partition, "\\", &items, &error, listing, &damage)) {
      Fail(std::string{partition->Letter, ':', '\\'} + ": " + error);
      return kExitFailure;
    }
    // The entries that were read are copied; what could not be is told.
    if (!damage.empty()) {
      Fail(std::string{partition->Letter, ':', '\\'} + ": " + damage);
      rootDamaged = true;
    }
    for (FileItem& i : items) sources.push_back({"\\", std::move(i)});
  } else {
    sources.push_back({directory, std::move(item)});
  }
  CopyOptions copyOptions;
  copyOptions.overwrite = options.overwrite;
  copyOptions.keepGoing = options.keepGoing;
  copyOptions.listing = listing;
  CopyResult result;
  bool leftAlone = false;
  {
    CommandCopyView view;
    result = CopyToHost(partition, sources, options.destination, view, copyOptions);
    leftAlone = view.LeftAlone();
  }
  const std::string givenUp = GivenUpText(result);
  if (!givenUp.empty()) Fail(givenUp);
  return result.Ok() && !leftAlone && !rootDamaged ? 0 : kExitFailure;
}

int RunList(const Options& options) {
  BoxesToStderr();
  ScanDriveTable();
  if (!AnyDiskOpened()) {
    // No disk was read: the box said why, unless there was none to read.
    if (platform::LastOpenFailure() == nullptr) Fail("no disk to read was found");
    return kExitFailure;
  }
  if (options.mode == Options::Mode::kInfo) {
    std::string text, error;
    if (!InfoText(options.infoLetter, &text, &error)) {
      Fail(error);
      return kExitFailure;
    }
    Emit(text);
    return 0;
  }
  if (options.listPath.empty()) {
    Emit(DriveTableText());
    return 0;
  }
  // A listing of 20,000 lines is 1 MB: written in 64 KiB pieces, not in
  // stdio's default 4 KiB ones (set before anything is written).
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::string error, damage;
  if (!DirectoryText(options.listPath, stdout, &error, options.deleted, &damage)) {
    Fail(error);
    return kExitFailure;
  }
  std::fflush(stdout);
  // The entries that were read are listed; what could not be is told.
  if (!damage.empty()) {
    Fail(damage);
    return kExitFailure;
  }
  return 0;
}

// Why a disk or drive did not open, and what to do, for stderr.
std::string ExplainOnCommandLine(const platform::OpenFailure& f) {
  const platform::DevicePath p = platform::ParseDevicePath(f.device);
  const std::string what = p.kind == platform::DevicePath::Kind::kDisk
                               ? "disk " + std::to_string(p.disk)
                               : "drive " + std::string{p.letter, ':'};
  std::string text = what + " (" + f.node + ") cannot be read";
  if (f.code != platform::kErrorAccessDenied) return text + ".";
  text += ": this user may not open it";
  using U = platform::OpenFailure::Udisks;
  switch (f.udisks) {
    case U::kNotAsked: break;
    case U::kUnavailable: text += ", and udisks2 cannot be asked here (" + f.detail + ")"; break;
    case U::kRefused: text += ", and udisks2 did not allow it (" + f.detail + ")"; break;
    case U::kDismissed: text += ", and the password prompt was closed"; break;
    case U::kEarlierNo: text += ", and udisks2 has already refused in this run"; break;
    case U::kFailed: text += ", and udisks2 could not open it (" + f.detail + ")"; break;
    case U::kNoAnswer: text += ", and udisks2 did not answer (" + f.detail + ")"; break;
  }
  return text +
         ".\nRun quillmoor as root, or as a member of the disk group (sudo adduser \"$USER\" disk, then log in "
         "again), or allow quillmoor through udisks2 (the desktop asks for the password once).";
}

}  // namespace

void Fail(const std::string& message) {
  const std::string line = "quillmoor: " + ShownMessage(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::unique_ptr<platform::Platform> MakeCheckedBackend(const Options& options) {
  std::string error;
  if (!CheckImagesReadable(options.images, &error)) {
    Fail(error);
    return nullptr;
  }
  std::unique_ptr<platform::Platform> backend = MakeBackend(options, &error);
  if (!backend) Fail(error);
  return backend;
}

int RunCommandLine(int argc, char** argv, WindowRunner window) {
  std::string error;
  std::optional<Options> options = ParseCommandLine(argc, argv, &error);
  if (!options) {
    Fail(error + " (see --help)");
    return kExitUsage;
  }
  if (options->mode == Options::Mode::kHelp) {
    Emit(UsageText());
    return 0;
  }
  if (options->mode == Options::Mode::kVersion) {
    Emit(VersionText());
    return 0;
  }
  platform::SetReadBound(std::chrono::seconds(options->readTimeoutSeconds));
  std::string reason;
  if (!platform::SelectOemCodePage(options->codePage, &reason)) {
    Fail(reason);
    return kExitUsage;
  }
  const Options::Mode mode = options->mode;
  if (mode != Options::Mode::kList && mode != Options::Mode::kInfo && mode != Options::Mode::kCat &&
      mode != Options::Mode::kCopy)
    return window(*options, argv);
  std::unique_ptr<platform::Platform> backend = MakeCheckedBackend(*options);
  if (!backend) return kExitUsage;
  platform::Install(backend.get());
  platform::SetOpenFailureExplainer(ExplainOnCommandLine);
  const int status = mode == Options::Mode::kCat    ? RunCat(*options)
                     : mode == Options::Mode::kCopy ? RunCopy(*options)
                                                    : RunList(*options);
  platform::SetMessageSink(nullptr);
  platform::SetOpenFailureExplainer(nullptr);
  return status;
}
