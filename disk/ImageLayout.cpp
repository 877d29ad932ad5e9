#include "disk/ImageLayout.h"

#include <array>

#include "volume/VolumeProbe.h"
#include "disk/DriveTable.h"
#include "disk/Gpt.h"
#include "disk/PartitionTable.h"

namespace {

// A machine without drives, for a scan that must ask no letter of the
// backend in use (which may be the very backend being made).
class NoDrives final : public platform::Platform {
 public:
  std::unique_ptr<platform::Device> OpenDevice(const std::string&) override {
    platform::SetLastError(platform::kErrorFileNotFound);
    return nullptr;
  }
  std::uint32_t LogicalDrives() override { return 0; }
  std::uint32_t DriveType(const std::string&) override { return platform::kDriveNoRootDir; }
  bool VolumeSerial(const std::string&, std::uint32_t*) override { return false; }
  std::uint32_t BytesPerSector(const std::string&) override { return 0; }
  std::unique_ptr<platform::DirEnum> FindFirst(const std::string&, platform::FindData*) override {
    platform::SetLastError(platform::kErrorPathNotFound);
    return nullptr;
  }
  bool DiskFreeSpace(const std::string&, platform::FreeSpace*) override { return false; }
};

// Installs NoDrives and a silent box for the calling thread while it lives.
class QuietMachine {
 public:
  QuietMachine() : previous_(platform::Installed() ? &platform::Current() : nullptr) {
    platform::Install(&none_);
    platform::SetThreadMessageSink([](const std::string&, const std::string&) {});
  }
  ~QuietMachine() {
    platform::SetThreadMessageSink({});
    platform::Install(previous_);
  }
  QuietMachine(const QuietMachine&) = delete;
  QuietMachine& operator=(const QuietMachine&) = delete;

 private:
  NoDrives none_;
  platform::Platform* previous_;
};

constexpr std::uint32_t kSmallSector = 512;
constexpr std::uint32_t kLargeSector = 4096;

// True when a GPT header that holds stands at LBA 1 of image read in
// sectors of sectorSize bytes.
bool GptHeaderAt(platform::ByteSource& image, std::uint32_t sectorSize) {
  const std::uint64_t sectors = image.Size() / sectorSize;
  if (sectors < 2) return false;
  std::vector<std::uint8_t> sector(sectorSize);
  std::uint32_t code = 0;
  if (image.ReadAt(sectorSize, sector.data(), sector.size(), &code) != static_cast<std::int64_t>(sector.size()))
    return false;
  return DecodeGptHeader(sector, GptCopy::kPrimary, sectors - 1).has_value();
}

// True when a partition found with sectors of sectorSize bytes holds a
// volume that a reader knows and that says that size itself, or that tells
// no sector size (ext counts in blocks): found right where that size puts
// it, it confirms the size as well.
enum class Said { kNothing, kBootSector, kPlace };
Said VolumesSay(const std::shared_ptr<platform::ByteSource>& image, std::uint32_t sectorSize) {
  platform::SectorDevice disk(image, 0, image->Size(), sectorSize);
  // Bound: the scan's partitions, themselves bounded (1,024 EBRs, a GPT
  // array of 1 MiB).
  for (const platform::PartitionPlace& place : ScanPartitionPlaces(disk)) {
    std::array<std::uint8_t, kProbeBytes> bytes{};
    std::uint32_t code = 0;
    const std::int64_t got = image->ReadAt(place.offset, bytes.data(), bytes.size(), &code);
    if (got < static_cast<std::int64_t>(kSmallSector)) continue;
    const VolumeIdentity identity =
        ProbeVolume(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(got)), 0);
    if (!identity.Known()) continue;
    if (identity.sectorSize == sectorSize) return Said::kBootSector;
    if (identity.sectorSize == 0) return Said::kPlace;
  }
  return Said::kNothing;
}

}  // namespace

std::vector<platform::PartitionPlace> ScanPartitionPlaces(platform::Device& device) {
  std::vector<platform::PartitionPlace> places;
  QuietMachine quiet;
  DiskInfo disk;
  disk.Handle = &device;
  PartInfo* head = nullptr;
  ScanPartitions(&disk, &head);
  // Bound: the scan's list.
  for (PartInfo* p = head; p != nullptr;) {
    const std::uint64_t unit = disk.SectorSize;
    if (unit != 0 && p->StartSector <= ~std::uint64_t{0} / unit && p->SectorCount <= ~std::uint64_t{0} / unit)
      places.push_back({p->StartSector * unit, p->SectorCount * unit});
    PartInfo* next = p->Next;
    delete p;
    p = next;
  }
  return places;
}

std::uint32_t SectorSizeOfImage(const std::shared_ptr<platform::ByteSource>& image, std::string* why) {
  if (!GptHeaderAt(*image, kSmallSector) && GptHeaderAt(*image, kLargeSector)) {
    *why = "its GPT header stands at byte 4096";
    return kLargeSector;
  }
  if (VolumesSay(image, kSmallSector) != Said::kNothing) return 0;
  switch (VolumesSay(image, kLargeSector)) {
    case Said::kBootSector:
      *why = "its boot sectors say 4096 bytes per sector";
      return kLargeSector;
    case Said::kPlace:
      *why = "its file systems lie where 4096-byte sectors put them";
      return kLargeSector;
    case Said::kNothing:
      break;
  }
  return 0;
}

platform::TableReader DriveTableReader() {
  platform::TableReader reader;
  reader.sectorSize = SectorSizeOfImage;
  reader.partitions = ScanPartitionPlaces;
  return reader;
}
