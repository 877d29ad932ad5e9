// A scripted platform for tests and fuzzers: disks and drives held in memory,
// with failures injected where a test asks for them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/SectorDevice.h"

namespace platform {

// What a device of the fake is made of, and how it misbehaves.
struct FakeMedium {
  std::shared_ptr<ByteSource> source;  // the bytes
  std::uint64_t base = 0;              // first byte of the device in source
  std::optional<std::uint64_t> length; // bytes; the rest of source when unset
  std::uint32_t sectorSize = 512;

  std::optional<std::uint32_t> openError;        // open fails with this code
  std::optional<std::uint32_t> readError;        // every read fails with this code
  std::set<std::uint32_t> refusedCounts;         // reads of these counts fail with refusedCode
  std::uint32_t refusedCode = kErrorInvalidParameter;
  std::set<std::pair<std::uint64_t, std::uint32_t>> refusedAt;  // a read of (position, count) fails with refusedCode
  std::map<std::uint64_t, std::uint32_t> readErrorAt;  // a read at this byte position fails
  std::optional<std::uint32_t> seekError;        // every seek fails with this code (0 allowed)
  std::map<std::uint64_t, std::uint32_t> seekErrorAt;  // a seek to this offset fails
};

struct FakeDrive {
  FakeMedium medium;  // what "\\.\X:" opens
  std::uint32_t type = kDriveFixed;
  std::optional<std::uint32_t> serial;  // unset: the serial query fails
  std::uint32_t bytesPerSector = 512;   // the sector-size query; 0 means the query fails
  // Directory listings for FindFirst, by pattern exactly as asked ("D:\\DOCS\*").
  std::map<std::string, std::vector<FindData>> listings;
  std::optional<std::uint32_t> findError;      // FindFirst fails with this code
  std::optional<std::uint32_t> findNextError;  // the enumeration ends with this code, not 18
  std::optional<FreeSpace> freeSpace;          // unset: the free-space query fails
};

struct ReadRecord {
  std::string path;
  std::uint64_t position;
  std::uint32_t count;
  bool ok;
};

class FakePlatform final : public Platform {
 public:
  // Disk n is disks[n]; a disk number past the end does not exist (code 2).
  std::vector<FakeMedium> disks;
  std::map<char, FakeDrive> drives;  // by upper-case letter, 'A' to 'Z'
  std::vector<ReadRecord> reads;     // every read of every device, in order
  std::vector<ReadRecord> advised;   // every read-ahead hint (WillNeed), in order; ok is true
  std::vector<std::string> opened;   // every device path asked for, in order
  std::vector<std::string> patterns; // every FindFirst pattern, in order

  // Builds a medium over bytes held in memory.
  static FakeMedium Memory(std::vector<std::uint8_t> bytes, std::uint32_t sectorSize = 512);

  std::unique_ptr<Device> OpenDevice(const std::string& path) override;
  std::uint32_t LogicalDrives() override;
  std::uint32_t DriveType(const std::string& root) override;
  bool VolumeSerial(const std::string& root, std::uint32_t* serial) override;
  std::uint32_t BytesPerSector(const std::string& root) override;
  std::unique_ptr<DirEnum> FindFirst(const std::string& pattern, FindData* first) override;
  bool DiskFreeSpace(const std::string& dir, FreeSpace* out) override;

 private:
  FakeDrive* Drive(const std::string& root);
};

// Installs a fake as the current platform and records message boxes for the
// lifetime of the object; restores the previous state when destroyed.
class FakeSession {
 public:
  FakeSession();
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  FakePlatform fake;
  struct Box {
    std::string title;
    std::string text;
  };
  std::vector<Box> boxes;
};

}  // namespace platform
