#include "manager/Backend.h"

#include "platform/HostPlatform.h"
#include "platform/ImagePlatform.h"
#include "platform/NtfsLister.h"

std::unique_ptr<platform::Platform> MakeBackend(const Options& options, std::string* error) {
  if (!options.images.empty()) {
    std::vector<platform::ImageSpec> specs;
    for (const ImageArg& image : options.images) specs.push_back({image.path, image.sectorSize});
    // NTFS partitions of the images are listed through libntfs-3g.
    return platform::ImagePlatform::Open(specs, error, platform::MakeNtfsLister);
  }
  // The machine's own disks.
  return std::make_unique<platform::HostPlatform>("/sys", "/proc", "/dev");
}
