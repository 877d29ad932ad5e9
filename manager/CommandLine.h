// The command line: which disk images stand behind the disk numbers, and
// what to do with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ImageArg {
  std::string path;
  std::uint32_t sectorSize = 512;
  bool sectorSizeGiven = false;  // --sector-size stood before it; else the size is found from the image
};

struct Options {
  enum class Mode { kWindow, kList, kInfo, kCat, kCopy, kScreenshot, kHelp, kVersion };
  Mode mode = Mode::kWindow;
  std::vector<ImageArg> images;  // disk 0, 1, ... in this order
  std::string listPath;          // --list: "X:\PATH\" to list a directory; empty for the drive table
  char infoLetter = 0;           // --info: the drive, upper case
  std::string screenshotFile;    // --screenshot
  unsigned codePage = 866;       // --codepage: the OEM code page of short names
  std::string itemPath;          // --cat, --copy: "X:\PATH\FILE" or "X:\PATH"
  std::string destination;       // --copy: the host folder
  bool overwrite = false;        // --copy --overwrite
  std::string language;          // --lang: "ru" or "en" for the window; empty when not given
  bool deleted = false;          // --deleted: deleted entries too (with --list X:\PATH\, --cat, --copy)
  bool keepGoing = false;        // --keep-going: unreadable ranges of a file written as zeros (--cat, --copy)
  unsigned readTimeoutSeconds = 30;  // --read-timeout: the bound of one disk read
};

// Parses argv[1..argc). On a bad command line returns nullopt with the reason
// in *error.
//   quillmoor [--sector-size N] IMAGE...            the window
//   quillmoor [--deleted] --list [--sector-size N] IMAGE... [X:\PATH\]
//   quillmoor --info [--sector-size N] IMAGE... X:
//   quillmoor --cat [--sector-size N] IMAGE... X:\PATH\FILE
//   quillmoor --copy [--sector-size N] IMAGE... X:\PATH DEST [--overwrite]
//   quillmoor --screenshot FILE [--sector-size N] IMAGE...
//   quillmoor --help
//   quillmoor --version
// --sector-size applies to the images after it: a power of two from 512 to
// 32,768; an image without one is read with the size its device or its own
// bytes tell, else 512. In --list mode a last argument of the form X: or X:\... names the
// directory to list; --info needs a last argument X: (or X:\). --codepage N
// (decimal digits) may stand in every mode; whether the system can convert
// that code page is asked later (platform::SelectOemCodePage). So may
// --lang ru|en, the window's language: the other modes print English
// whatever it says.
std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::string* error);

// The text of --help.
std::string UsageText();

// The text of --version: "quillmoor VERSION" and a newline, VERSION being the
// project's version in the build.
std::string VersionText();

// A directory named on the command line: drive letter and panel path.
struct DirectorySpec {
  char letter = 0;   // upper case
  std::string path;  // "\" for the root, else "\NAME\...\NAME\"
};
// "X:", "X:\", "X:\DOCS\SUB" or "X:\DOCS\SUB\" (either case, "/" taken as
// "\"); nullopt for anything else. "." and ".." segments are resolved by the
// text: "X:\DOCS\SUB\..\" is "\DOCS\", "X:\DOCS\..\" and "X:\..\" the root.
std::optional<DirectorySpec> ParseDirectorySpec(const std::string& text);

// A file or folder named on the command line: drive letter and its path
// below the root ("\" for the root itself, else "\NAME\...\NAME" without a
// final "\").
struct ItemSpec {
  char letter = 0;   // upper case
  std::string path;
};
// "X:", "X:\", "X:\DOCS\A.TXT" or "X:\DOCS\" (either case, "/" taken as
// "\"); nullopt for anything else.
std::optional<ItemSpec> ParseItemSpec(const std::string& text);

// Checks that every image can be opened for reading and is not a directory;
// the first that cannot gives false and a message naming it and the cause.
// A block device that the user may not open passes: the backend asks
// udisks2 for it, and the drive table's scan tells a refusal.
bool CheckImagesReadable(const std::vector<ImageArg>& images, std::string* error);
