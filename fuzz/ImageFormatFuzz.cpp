// Telling a disk image's container by its content and opening it: the input
// is the image file (written to a private folder as image.E01, so that
// libewf finds its first segment by name). The format is told and checked by
// our own code; a file that passes goes to its library (libewf, libqcow,
// libvmdk, libvhdi), and the disk it gives is read at its start, its end
// and at places taken from the input.
//
// The libraries are the system's, uninstrumented: the fuzzer is guided by
// the detection code, and ASan catches the libraries' crashes, bad frees and
// leaks but not their stray reads.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "containers/ImageFormats.h"

namespace {

// A folder of this run's own, removed (empty) at exit.
struct RunFolder {
  std::string path;
  RunFolder() {
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp != nullptr ? tmp : "/tmp") + "/qm-image-format-fuzz.XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~RunFolder() { ::rmdir(path.c_str()); }
};

std::string Folder() {
  static const RunFolder folder;
  return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string failed;
  const std::span<const std::uint8_t> input(data, size);
  const std::span<const std::uint8_t> tail = size >= 512 ? input.subspan(size - 512) : std::span<const std::uint8_t>();
  const containers::ImageFormat format = containers::DetectImageFormat(input, tail, size, &failed);
  if (format == containers::ImageFormat::kRaw && !failed.empty()) std::abort();  // raw passes every check
  if (format == containers::ImageFormat::kRaw || !failed.empty()) return 0;

  const std::string path = Folder() + "/image.E01";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  containers::OpenedImage image;
  std::string error;
  if (containers::OpenImageFile(path, &image, &error)) {
    if (image.format != format || !image.source || !error.empty()) std::abort();
    const std::uint64_t disk = image.source->Size();
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint32_t code = 0;
    std::vector<std::uint64_t> places = {0, disk > buf.size() ? disk - buf.size() : 0};
    for (std::size_t i = 0; i + 8 <= size && places.size() < 6; i += size / 4 + 1) {
      std::uint64_t v = 0;
      for (int k = 0; k < 8; ++k) v = (v << 8) | data[i + k];
      places.push_back(disk ? v % disk : 0);
    }
    for (std::uint64_t at : places) {
      const std::int64_t got = image.source->ReadAt(at, buf.data(), buf.size(), &code);
      if (got > static_cast<std::int64_t>(buf.size())) std::abort();
    }
  } else if (error.empty()) {
    std::abort();  // every refusal says why
  }
  ::unlink(path.c_str());
  return 0;
}
