#include "manager/CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/SectorSize.h"

namespace {

bool ParseSectorSize(const std::string& text, std::uint32_t* out) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!platform::IsSectorSize(v)) return false;
  *out = v;
  return true;
}

bool LooksLikeDirectorySpec(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' &&
         (s.size() == 2 || s[2] == '\\' || s[2] == '/');
}

}  // namespace

std::string UsageText() {
  return "usage: quillmoor [--sector-size N] [IMAGE...]\n"
         "       quillmoor --list [--sector-size N] [IMAGE...] [X:\\PATH\\]\n"
         "       quillmoor --screenshot FILE [--sector-size N] [IMAGE...]\n"
         "       quillmoor --help | --version\n"
         "\n"
         "Opens the disk images as physical disks 0, 1, ... (read-only) and shows\n"
         "their partitions in the two-panel window.\n"
         "\n"
         "  --sector-size N     sector size of the images that follow: 512 (default),\n"
         "                      1024, 2048, 4096, 8192, 16384 or 32768\n"
         "  --list              print the drive table, one partition a line, tab-separated:\n"
         "                      disk, letter ('-' for none), active mark, type, start\n"
         "                      sector, sectors, MB, serial, file system name, GPT\n"
         "                      partition name (empty for MBR partitions);\n"
         "                      with X:\\PATH\\ print the left panel's lines for that\n"
         "                      directory instead (exit status 1 when it cannot be listed)\n"
         "  --screenshot FILE   start the window off screen, save it as PNG and exit\n"
         "  -h, --help          this text\n"
         "  --version           print the program's name and version\n"
         "\n"
         "Without images the machine's own disks are read (whole-disk block devices\n"
         "and mounted drives); opening them needs read access to /dev, usually root.\n";
}

std::string VersionText() { return "quillmoor " QUILLMOOR_VERSION "\n"; }

std::optional<Options> ParseCommandLine(int argc, const char* const* argv, std::string* error) {
  Options o;
  std::uint32_t sectorSize = platform::kMinSectorSize;
  bool list = false;
  bool screenshot = false;
  // --help or --version anywhere wins over everything else; the first of
  // them decides.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h" || a == "--version") {
      o.mode = a == "--version" ? Options::Mode::kVersion : Options::Mode::kHelp;
      return o;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      list = true;
    } else if (a == "--screenshot") {
      if (i + 1 >= argc) {
        *error = "--screenshot needs a file name";
        return std::nullopt;
      }
      screenshot = true;
      o.screenshotFile = argv[++i];
    } else if (a == "--sector-size" || a.rfind("--sector-size=", 0) == 0) {
      std::string value;
      if (a == "--sector-size") {
        if (i + 1 >= argc) {
          *error = "--sector-size needs a value";
          return std::nullopt;
        }
        value = argv[++i];
      } else {
        value = a.substr(sizeof "--sector-size=" - 1);
      }
      if (!ParseSectorSize(value, &sectorSize)) {
        *error = "bad sector size '" + value + "': a power of two from 512 to 32768";
        return std::nullopt;
      }
    } else if (a == "--") {
      for (++i; i < argc; ++i) o.images.push_back({argv[i], sectorSize});
    } else if (a.size() > 1 && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return std::nullopt;
    } else {
      o.images.push_back({a, sectorSize});
    }
  }
  if (list && screenshot) {
    *error = "--list and --screenshot exclude each other";
    return std::nullopt;
  }
  if (list) {
    o.mode = Options::Mode::kList;
    if (!o.images.empty() && LooksLikeDirectorySpec(o.images.back().path)) {
      o.listPath = o.images.back().path;
      o.images.pop_back();
      if (!ParseDirectorySpec(o.listPath)) {
        *error = "bad directory '" + o.listPath + "': give it as X:\\PATH\\";
        return std::nullopt;
      }
    }
  } else if (screenshot) {
    o.mode = Options::Mode::kScreenshot;
  }
  return o;
}

std::optional<DirectorySpec> ParseDirectorySpec(const std::string& text) {
  if (!LooksLikeDirectorySpec(text)) return std::nullopt;
  DirectorySpec d;
  d.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  d.path = text.size() > 2 ? text.substr(2) : "\\";
  for (char& c : d.path)
    if (c == '/') c = '\\';
  if (d.path.back() != '\\') d.path += '\\';
  return d;
}

bool CheckImagesReadable(const std::vector<ImageArg>& images, std::string* error) {
  for (const ImageArg& image : images) {
    const int fd = ::open(image.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot read the image '" + image.path + "': " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    ::close(fd);
    if (!ok) {
      *error = "cannot read the image '" + image.path + "': not a file or block device";
      return false;
    }
  }
  return true;
}
