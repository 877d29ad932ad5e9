// The drive table built over the image backend, as the program builds it:
// what the image tests assert of the disks' partitions, their letters,
// serial numbers and byte ranges, and of the readers made from them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "containers/ImagePlatform.h"
#include "disk/DriveTable.h"
#include "disk/ImageLayout.h"
#include "panels/Refresh.h"
#include "tests/image/ImageFixture.h"

namespace imagefix {

// What the tests compare of one record of the drive table.
struct Record {
  unsigned disk = 0;
  char letter = 0;
  std::uint64_t startSector = 0;
  std::uint64_t sectorCount = 0;
  std::uint32_t type = 0;
  std::uint32_t serial = 0;
  std::string fsName;    // PartInfo::FsName, "" for none
  std::string reader;    // ReaderName of its row, "" for none
  std::uint64_t offset = 0;  // its byte range on the disk
  std::uint64_t length = 0;
  std::uint32_t sectorSize = 0;
  bool operator==(const Record&) const = default;
};
void PrintTo(const Record& r, std::ostream* os);

// The specs of images, each with its own sector size.
std::vector<platform::ImageSpec> Specs(const std::vector<const Image*>& images);

// The backend opened over images as the program opens them, with the drive
// table's reading of their tables (or with reader), and installed, the drive
// table reset around it and every error box recorded. Scan builds the table.
class Machine {
 public:
  explicit Machine(const std::vector<platform::ImageSpec>& specs,
                   const platform::TableReader& reader = DriveTableReader());
  explicit Machine(const std::vector<const Image*>& images, const platform::TableReader& reader = DriveTableReader())
      : Machine(Specs(images), reader) {}
  // For {&a, &b}, which the vector of specs would take as a pair of iterators.
  explicit Machine(std::initializer_list<const Image*> images,
                   const platform::TableReader& reader = DriveTableReader())
      : Machine(std::vector<const Image*>(images), reader) {}
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // RefreshDriveTable, into view or into no selectors.
  void Scan();
  void Scan(DriveSelectors& view);

  std::unique_ptr<platform::ImagePlatform> backend;  // null when the images did not open
  std::string error;                                 // why not
  std::vector<std::string> boxes;
};

// The records of disk, in list order.
std::vector<PartInfo*> Records(const DiskInfo* disk);
// Every record of the table, in disk order and list order.
std::vector<Record> TableRecords();
// The Letter of every record of the table in that order, '-' for 0.
std::string TableLetters();
// The records of the drive table scanned over backend, installed for the
// while; the boxes it shows go to *boxes when not null.
std::vector<Record> TableOf(platform::ImagePlatform& backend, std::vector<std::string>* boxes = nullptr);

}  // namespace imagefix
