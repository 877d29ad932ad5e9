// The panel tests' machine: a FakePlatform whose disk 0 is the small disk
// made by make-panel-disk (C: FAT16, active; D: type 7 listed by scripted
// system listings), with the drive table and both panels reset around it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/DriveTable.h"
#include "panels/Refresh.h"
#include "volume/FileItem.h"
#include "platform/FakePlatform.h"

namespace paneltest {

inline constexpr std::uint32_t kFatStart = 2048;   // first sector of C:
inline constexpr std::uint32_t kFatSectors = 8192;
inline constexpr std::uint32_t kFatSerial = 0x1234ABCD;
inline constexpr std::uint32_t kNtfsSerial = 0x5566EEFF;

// The bytes of the fixture disk (the path comes from the build).
const std::vector<std::uint8_t>& DiskBytes();
std::string DiskPath();

// A system listing entry.
platform::FindData Entry(const std::string& name, std::uint32_t attributes, std::uint32_t size = 0,
                         std::uint32_t sizeHigh = 0);

// D:'s scripted listings: the root D:\* (DOCS, FILE.BIN), D:\\DOCS\* (".",
// "..", INNER), D:\\DOCS\..\* and D:\\* (the root again).
std::map<std::string, std::vector<platform::FindData>> NtfsListings();

class Machine {
 public:
  Machine();   // drive table and panels reset, fake installed, nothing scanned
  ~Machine();  // drive table and panels reset
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  platform::FakePlatform& fake() { return session_.fake; }
  std::vector<platform::FakeSession::Box>& boxes() { return session_.boxes; }

  // How often a device path was opened.
  std::size_t Opens(const std::string& path) const;

 private:
  platform::FakeSession session_;
};

// Names of a panel's items in order.
std::vector<std::string> Names(const FileItem* items);

}  // namespace paneltest
