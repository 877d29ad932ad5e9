/*
 * Turns the arguments into an Options value, or into one error message for the first problem met.
 * The parser first looks for help or version, then collects switches and plain arguments, and last
 * checks which switches go together and takes drive paths off the end of the image list. The small
 * number parsers write their result only on success, so a rejected text leaves the caller's value
 * alone. The path parsers split a drive letter from its path by text alone and look up nothing on
 * disk. Only the readability check touches the file system, and it works on the image list as it
 * is left after parsing.
 */
#include "manager/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/SectorSize.h"

namespace {

// Takes decimal digits only: signs, spaces and hex prefixes fail. The five-character cap keeps v
// at 99999 or less, so the sum cannot overflow, and still admits 32768. Leading zeros count
// towards the cap: "00512" is 512, "000512" fails.
bool ParseSectorSize(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // Digits alone do not make a sector size; the platform layer decides which numbers it takes, and
  // *out is set only after that.
  if (!platform::IsSectorSize(v)) return false;
  *out = v;
  return true;
}

// Checks the form only: any number from 0 to 99999 passes, whether or not such a code page exists.
bool ParseCodePage(const std::string& text, unsigned* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *out = v;
  return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE" at argv[*i];
// false when a is not that option. *i moves past a separate value.
bool OptionValue(const std::string& a, const char* name, int argc, const char* const* argv, int* i,
                 std::string* value, bool* missing) {
  const std::string option = name;
  if (a == option) {
    *missing = *i + 1 >= argc;
    // The step comes before the read, so *i ends on the value and the caller's own ++i then passes
    // it. The next argument is taken whatever it looks like: "--codepage --list" yields the value
    // "--list", which the number check then refuses.
    if (!*missing) *value = argv[++*i];
    // True even when the value is missing, since the option was recognised. The caller has to test
    // missing before value, which may still hold the text of an earlier option.
    return true;
  }
  // rfind from position 0 matches only at the start, so this is a prefix test. "--lang=ru" gives
  // "ru"; "--lang=" gives an empty value that is not missing and is left to the caller's check to
  // refuse.
  if (a.rfind(option + "=", 0) == 0) {
    *missing = false;
    *value = a.substr(option.size() + 1);
    return true;
  }
  return false;
}

// Tests the shape alone: "C:", "C:\" and "c:/x" pass, "C:x" does not. The size tests come before
// the indexing, and the cast is needed because isalpha is undefined for negative char values.
bool LooksLikeDirectorySpec(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
         (s.size() == 2 || s[2] == '\\' || s[2] == '/');
}

// Whole seconds, 1 to a day.
bool ParseSeconds(const std::string& text, unsigned* seconds) {
  constexpr unsigned kMaxSeconds = 86400;
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {  // bound: at most five digits
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits reach 99999, so the upper bound needs its own test; "0" and "86401" both fail
  // here.
  if (value == 0 || value > kMaxSeconds) return false;
  *seconds = value;
  return true;
}

}  // namespace

// The defaults and ranges quoted in this text are typed in by hand, not taken from Options or the
// parsers, so a change there has to be repeated here.
std::string UsageText() {
  return "usage: quillmoor [--sector-size N] [IMAGE...]\n"
         "       quillmoor [--deleted] --list [--sector-size N] [IMAGE...] [X:\\PATH\\]\n"
         "       quillmoor --info [--sector-size N] [IMAGE...] X:\n"
         "       quillmoor [--deleted] [--keep-going] --cat [--sector-size N] [IMAGE...] X:\\PATH\\FILE\n"
         "       quillmoor [--deleted] [--keep-going] --copy [--sector-size N] [IMAGE...] X:\\PATH DEST [--overwrite]\n"
         "       quillmoor --screenshot FILE [--sector-size N] [IMAGE...]\n"
         "       quillmoor --help | --version\n"
         "\n"
         "Opens the disk images as physical disks 0, 1, ... (read-only) and shows\n"
         "their partitions in the two-panel window.\n"
         "\n"
         "  --sector-size N     sector size of the images that follow: 512, 1024, 2048,\n"
         "                      4096, 8192, 16384 or 32768; without it a block device's\n"
         "                      own, 4096 for an image whose GPT or boot sectors say so,\n"
         "                      else 512\n"
         "  --list              print the drive table, one partition a line, tab-separated:\n"
         "                      disk, letter ('-' for none), active mark, type, start\n"
         "                      sector, sectors, MB, serial, file system name, GPT\n"
         "                      partition name (empty for MBR partitions);\n"
         "                      with X:\\PATH\\ print the left panel's lines for that\n"
         "                      directory instead (exit status 1 when it cannot be listed)\n"
         "  --info              print what the window's characteristics and gauge show\n"
         "                      for drive X:, a tab-separated key and value a line:\n"
         "                      filesystem, size_mb, start_sector, free_mb, used_percent\n"
         "                      (exit status 1 when the drive cannot be opened)\n"
         "  --codepage N        the code page of FAT short names: 866 (default), 437,\n"
         "                      850, 852, 1251, ... (one byte per character)\n"
         "  --lang ru|en        the language of the window: Russian or English (by\n"
         "                      default English when the desktop's languages put\n"
         "                      English before Russian, else Russian)\n"
         "  --cat               write the file X:\\PATH\\FILE (the last argument) to stdout\n"
         "  --copy              copy the file or folder X:\\PATH into the existing host\n"
         "                      folder DEST (the last two arguments); X:\\ copies the\n"
         "                      root's entries; exit status 1 when anything failed\n"
         "  --overwrite         with --copy: replace existing files\n"
         "  --keep-going        with --cat and --copy: write a file whose bytes cannot all\n"
         "                      be read with zeros for the unreadable ranges, which are\n"
         "                      listed on stderr (exit status 1); without it such a file\n"
         "                      fails after its good bytes\n"
         "  --read-timeout S    give up a disk read that has not answered in S seconds\n"
         "                      (default 30): that read fails, the program goes on\n"
         "  --deleted           with --list X:\\PATH\\, --cat and --copy: deleted files and\n"
         "                      folders too; a deleted entry's line ends in a tab and\n"
         "                      'deleted exact', 'deleted guess' or 'deleted overwritten';\n"
         "                      an overwritten file's bytes are written, exit status 1\n"
         "  --screenshot FILE   start the window off screen, save it as PNG and exit\n"
         "  -h, --help          this text\n"
         "  --version           print the program's name and version\n"
         "\n"
         "Without images the machine's own disks are read (whole-disk block devices\n"
         "and mounted drives); opening them needs read access to /dev (root or the\n"
         "group disk), or else udisks2 is asked, which may ask for a password.\n";
}

// The version macro has to expand to a string literal, as it is joined to its neighbours at
// compile time.
std::string VersionText() { return "quillmoor " QUILLMOOR_VERSION "\n"; }

std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::string* error) {
  Options o;
  // Running state of the second loop: each image copies the size and flag in force when it is met.
  // With "a.img --sector-size 4096 b.img", a.img keeps the starting size marked as not given and
  // b.img gets 4096 marked as given.
  std::uint32_t sectorSize = platform::kMinSectorSize;
  bool sectorSizeGiven = false;
  bool list = false;
  bool info = false;
  bool screenshot = false;
  std::string value;
  bool missing = false;
  bool cat = false;
  bool copy = false;
  // --help or --version anywhere wins over everything else; the first of
  // them decides.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Arguments after "--" are plain names, so an image called "--help" can be given there.
    if (a == "--") break;
    if (a == "--help" || a == "-h" || a == "--version") {
      // Returns before the second loop, so mistakes elsewhere on the line are not reported. This
      // search does not know option values: "--screenshot --help" prints the help.
      o.mode = a == "--version" ? Options::Mode::kVersion : Options::Mode::kHelp;
      return o;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (a == "--cat") {
      cat = true;
    } else if (a == "--copy") {
      copy = true;
    } else if (a == "--overwrite") {
      o.overwrite = true;
    } else if (a == "--deleted") {
      o.deleted = true;
    } else if (a == "--keep-going") {
      o.keepGoing = true;
    } else if (OptionValue(a, "--read-timeout", argc, argv, &i, &value, &missing)) {
      if (missing) {
        *error = "--read-timeout needs a number of seconds";
        return std::nullopt;
      }
      if (!ParseSeconds(value, &o.readTimeoutSeconds)) {
        *error = "bad read timeout '" + value + "': give whole seconds from 1 to 86400";
        return std::nullopt;
      }
    } else if (a == "--screenshot") {
      if (i + 1 >= argc) {
        *error = "--screenshot needs a file name";
        return std::nullopt;
      }
      screenshot = true;
      o.screenshotFile = argv[++i];
    } else if (a == "--info") {
      info = true;
    } else if (OptionValue(a, "--sector-size", argc, argv, &i, &value, &missing)) {
      if (missing) {
        *error = "--sector-size needs a value";
        return std::nullopt;
      }
      if (!ParseSectorSize(value, &sectorSize)) {
        *error = "bad sector size '" + value + "': a power of two from 512 to 32768";
        return std::nullopt;
      }
      // Not reset later, so each image after the first --sector-size counts as having a given
      // size, and the backend is told not to find one for it.
      sectorSizeGiven = true;
    } else if (OptionValue(a, "--codepage", argc, argv, &i, &value, &missing)) {
      if (missing) {
        *error = "--codepage needs a code page number";
        return std::nullopt;
      }
      if (!ParseCodePage(value, &o.codePage)) {
        *error = "bad code page '" + value + "': give its number, such as 866, 437 or 1251";
        return std::nullopt;
      }
    } else if (OptionValue(a, "--lang", argc, argv, &i, &value, &missing)) {
      // missing is tested first, because value is then left over from an earlier option or empty.
      if (missing || (value != "ru" && value != "en")) {
        *error = missing ? "--lang needs a language, ru or en" : "bad language '" + value + "': give ru or en";
        return std::nullopt;
      }
      o.language = value;
    } else if (a == "--") {
      // Everything left is taken as a plain argument, even with a leading "-". These still join
      // the one list from which the modes below take their paths, and the sector size in force
      // applies to them too.
      for (++i; i < argc; ++i) o.images.push_back({argv[i], sectorSize, sectorSizeGiven});
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else {
      // Also takes a lone "-", which is too short to count as an option. Drive paths and the copy
      // destination land here among the images, as only the mode, known after the loop, tells them
      // apart.
      o.images.push_back({a, sectorSize, sectorSizeGiven});
    }
  }
  // Each flag adds 0 or 1, so "--list --info" gives 2 and fails, while "--list --list" still
  // counts once.
  if (int{list} + int{info} + int{screenshot} + int{cat} + int{copy} > 1) {
    *error = "--list, --info, --cat, --copy and --screenshot exclude each other";
    return std::nullopt;
  }
  // These pairings are checked after the loop so that the switches may stand in either order, as
  // in "--overwrite --copy".
  if (o.keepGoing && !copy && !cat) {
    *error = "--keep-going goes with --cat or --copy";
    return std::nullopt;
  }
  if (o.overwrite && !copy) {
    *error = "--overwrite goes with --copy";
    return std::nullopt;
  }
  if (o.deleted && !list && !cat && !copy) {
    *error = "--deleted goes with --list X:\\PATH\\, --cat or --copy";
    return std::nullopt;
  }
  if (cat || copy) {
    o.mode = cat ? Options::Mode::kCat : Options::Mode::kCopy;
    const char* what = cat ? "--cat needs X:\\PATH\\FILE as its last argument"
                           : "--copy needs X:\\PATH and DEST as its last two arguments";
    if (copy) {
      // back() on an empty vector is undefined, so emptiness is tested before each argument is
      // taken.
      if (o.images.empty()) {
        *error = what;
        return std::nullopt;
      }
      // Arguments come off from the end, DEST before the path. "a.img C:\DOCS out" gives
      // destination "out", then itemPath "C:\DOCS", and leaves a.img as disk 0.
      o.destination = o.images.back().path;
      o.images.pop_back();
    }
    if (o.images.empty() || !ParseItemSpec(o.images.back().path)) {
      *error = what;
      return std::nullopt;
    }
    // The parse above only validated; the path is kept as typed, so its letter case and slashes
    // are not yet normalised.
    o.itemPath = o.images.back().path;
    o.images.pop_back();
  } else if (list) {
    o.mode = Options::Mode::kList;
    // A last argument without the drive shape stays an image, so "--list a.img" prints the drive
    // table.
    if (!o.images.empty() && LooksLikeDirectorySpec(o.images.back().path)) {
      o.listPath = o.images.back().path;
      o.images.pop_back();
      if (!ParseDirectorySpec(o.listPath)) {
        *error = "bad directory '" + o.listPath + "': give it as X:\\PATH\\";
        return std::nullopt;
      }
    }
    // Has to wait until here: only now is it known whether a directory was named, and the drive
    // table has no deleted entries to show.
    if (o.deleted && o.listPath.empty()) {
      *error = "--deleted goes with --list X:\\PATH\\, --cat or --copy";
      return std::nullopt;
    }
  } else if (info) {
    o.mode = Options::Mode::kInfo;
    std::optional<DirectorySpec> drive;
    // The path is compared after resolving, so "c:", "C:\" and "C:\DOCS\.." all pass as the root,
    // while "C:\DOCS" becomes "\DOCS\" and is refused.
    if (!o.images.empty()) drive = ParseDirectorySpec(o.images.back().path);
    if (!drive || drive->path != "\\") {
      *error = "--info needs the drive as its last argument, as X:";
      return std::nullopt;
    }
    o.infoLetter = drive->letter;
    o.images.pop_back();
  } else if (screenshot) {
    o.mode = Options::Mode::kScreenshot;
  }
  // Without a mode switch the mode is still kWindow. An empty image list is valid and makes the
  // backend use the machine's own disks.
  return o;
}

std::optional<DirectorySpec> ParseDirectorySpec(const std::string& text) {
  if (!LooksLikeDirectorySpec(text)) return std::nullopt;
  DirectorySpec d;
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  d.path = text.size() > 2 ? text.substr(2) : "\\";
  for (char& c : d.path)
    if (c == '/') c = '\\';
  // With this, the path both starts and ends with "\", which the loop below relies on.
  if (d.path.back() != '\\') d.path += '\\';
  // "." and ".." name the directory itself and its parent: the path is taken
  // by its text, as the system's own paths are, so "\DOCS\..\" is the root
  // (on FAT the ".." entry of a directory under the root holds no cluster to
  // look up). A ".." at the root stays there.
  std::string resolved = "\\";
  // Bound: one segment per "\" of the path, start moving forward each time.
  for (std::size_t start = 1; start < d.path.size();) {
    // Always finds one, as the path ends in "\"; stop is therefore never npos and start moves past
    // it each time.
    const std::size_t stop = d.path.find('\\', start);
    const std::string_view segment = std::string_view(d.path).substr(start, stop - start);
    if (segment == "..") {
      // Drops the last name and keeps the "\" before it. For "\DOCS\SUB\" (10 characters) the
      // search starts at index 8, finds index 5 and cuts to 6, leaving "\DOCS\". The size test
      // keeps size() - 2 from wrapping at the root.
      if (resolved.size() > 1) resolved.resize(resolved.rfind('\\', resolved.size() - 2) + 1);
    } else if (segment != ".") {
      resolved.append(segment);
      resolved += '\\';
    }
    start = stop + 1;
  }
  d.path = std::move(resolved);
  return d;
}

// Unlike ParseDirectorySpec, drops final "\" characters and leaves "." and ".." as they stand.
// "x:/DOCS/" gives letter X and "\DOCS"; the stripping stops at one character, so the root stays
// "\".
std::optional<ItemSpec> ParseItemSpec(const std::string& text) {
  if (!LooksLikeDirectorySpec(text)) return std::nullopt;
  ItemSpec d;
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  d.path = text.size() > 2 ? text.substr(2) : "\\";
  for (char& c : d.path)
    if (c == '/') c = '\\';
  while (d.path.size() > 1 && d.path.back() == '\\') d.path.pop_back();
  return d;
}

// Opens each image only as a probe and closes it again. Stops at the first failure; an empty list
// passes.
bool CheckImagesReadable(const std::vector<ImageArg>& images, std::string* error) {
  for (const ImageArg& image : images) {
    const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because the stat call below may overwrite errno before the message is
      // built.
      const int err = errno;
      // A device the user may not open is asked of udisks2 by the backend,
      // and a refusal there is told as for the machine's disks.
      struct stat st {};
      // stat needs no read permission on the device itself, so its type can be told even after the
      // refusal. A regular file refused for the same reason still fails, as does a device that
      // fails with another error.
      if ((err == EACCES || err == EPERM) && ::stat(image.path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) continue;
      *error = "cannot read the image '" + image.path + "': " + std::strerror(err);
      return false;
    }
    struct stat st {};
    // Opening a directory read-only succeeds, so the type has to be checked as well. Asking
    // through the descriptor tells the type of what was actually opened; directories, pipes and
    // character devices fail.
    const bool ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    ::close(fd);
    if (!ok) {
      *error = "cannot read the image '" + image.path + "': not a file or block device";
      return false;
    }
  }
  return true;
}
