#include "manager/Backend.h"

#include "platform/ImagePlatform.h"

std::unique_ptr<platform::Platform> MakeBackend(const Options& options, std::string* error) {
  if (!options.images.empty()) {
    std::vector<platform::ImageSpec> specs;
    for (const ImageArg& image : options.images) specs.push_back({image.path, image.sectorSize});
    // No volume listers yet: the system listing of an NTFS partition in an
    // image fails cleanly (an empty panel).
    return platform::ImagePlatform::Open(specs, error);
  }
  // The machine's own disks.
  *error = "reading the machine's own disks is not available yet; give disk image files (see --help)";
  return nullptr;
}
