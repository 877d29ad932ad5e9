#include "manager/Backend.h"

#include <cstdio>

#include "disk/ImageLayout.h"
#include "platform/HostPlatform.h"
#include "containers/ImagePlatform.h"
#include "platform/UdisksOpener.h"
#include "readers/Readers.h"

#include <algorithm>
#include <cstdlib>

std::unique_ptr<platform::Platform> MakeBackend(const Options& options, std::string* error) {
  // An image's sector size is found by what the readers take at its partitions.
  InstallReaders();
  if (!options.images.empty()) {
    std::vector<platform::ImageSpec> specs;
    for (const ImageArg& image : options.images)
      specs.push_back({image.path, image.sectorSize, !image.sectorSizeGiven});
    // The images are read with the drive table's own reading of their
    // tables (sector sizes, a table cut short). A device named among them
    // that the user may not open is asked of udisks2, as the machine's disks
    // are.
    platform::UdisksOpener udisks;
    std::unique_ptr<platform::ImagePlatform> images = platform::ImagePlatform::Open(specs, error, DriveTableReader(), &udisks);
    // A sector size found rather than given is told once, when the images open.
    if (images)
      for (const std::string& note : images->Notes()) std::fprintf(stderr, "quillmoor: %s\n", note.c_str());
    return images;
  }
  // The machine's own disks; those the user may not open are asked of udisks2.
  platform::HostOptions host;
  host.udisks = std::make_shared<platform::UdisksOpener>();
  // For tests only: the machine seen as these disks alone.
  if (const char* only = std::getenv("QUILLMOOR_TEST_ONLY_DISKS"); only != nullptr && *only != '\0') {
    std::string names = only;
    for (std::size_t start = 0; start <= names.size();) {  // bound: one name per comma
      const std::size_t comma = std::min(names.find(',', start), names.size());
      if (comma > start) host.onlyDisks.push_back(names.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return std::make_unique<platform::HostPlatform>("/sys", "/proc", "/dev", std::move(host));
}
