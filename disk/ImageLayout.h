// What the drive table's own reading tells of a disk image before the image
// backend makes it a disk: its sector size, and where the scan places its
// partitions, so that a disk cut short still spans the table it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SectorDevice.h"
#include "platform/TableReader.h"

// The data partitions that ScanPartitions finds on disk (read from byte 0,
// its sector size probed as for any disk), in list order, as byte offsets
// and lengths; a disk formatted whole gives one from byte 0. The scan runs
// as on a machine without drives: no letter is asked of the backend in use
// and no box is shown. A partition whose bytes lie beyond 2^64 is left out.
std::vector<platform::PartitionPlace> ScanPartitionPlaces(platform::Device& disk);

// The sector size an image's bytes tell when it is not 512: 4,096 when a GPT
// header that holds stands at byte 4,096 and none at byte 512, or when the
// boot sectors of the partitions found with 4,096-byte sectors (a disk
// formatted whole: its own boot sector) say 4,096 bytes per sector and none
// of those found with 512-byte sectors says 512. 0 otherwise; why receives
// the reason.
std::uint32_t SectorSizeOfImage(const std::shared_ptr<platform::ByteSource>& image, std::string* why);

// Both, for platform::ImagePlatform::Open.
platform::TableReader DriveTableReader();
