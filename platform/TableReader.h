// The program's own reading of an image's partition tables, handed to the
// image backend, which stands below the drive table and cannot see it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace platform {

// One partition of an image as the drive table's scan places it.
struct PartitionPlace {
  std::uint64_t offset = 0;  // bytes from the start of the image
  std::uint64_t length = 0;  // bytes
};

struct TableReader {
  // The sector size an image file's own bytes tell, 0 when they tell none;
  // why receives the reason in a few words ("its GPT header stands at byte
  // 4096").
  std::function<std::uint32_t(const std::shared_ptr<ByteSource>& image, std::string* why)> sectorSize;
  // The data partitions that the drive table's scan finds on disk (the whole
  // image, read as the drive table reads it), in the scan's order; a disk
  // formatted whole is one partition from byte 0.
  std::function<std::vector<PartitionPlace>(Device& disk)> partitions;
};

}  // namespace platform
