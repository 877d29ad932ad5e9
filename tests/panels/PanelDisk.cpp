/*
 * Builds the world the panel tests run in: one disk image in memory, seen as a whole disk and
 * again as two volumes cut out of it. The constructor empties the global drive table and panels
 * before it installs the drives, and a test then scans or lists through the fake. C: is read from
 * its bytes, while D: answers from scripted listings keyed by exact pattern.
 */
#include "tests/panels/PanelDisk.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "panels/Panel.h"

namespace paneltest {

std::string DiskPath() { return QM_PANEL_DISK; }

const std::vector<std::uint8_t>& DiskBytes() {
  // Read once, on the first call; if that throws, the next call tries again.
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(DiskPath(), std::ios::binary);
    if (!in) throw std::runtime_error("the panel test disk is missing: " + DiskPath() + " (made by ctest's fixture)");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

platform::FindData Entry(const std::string& name, std::uint32_t attributes, std::uint32_t size,
                         std::uint32_t sizeHigh) {
  platform::FindData d;
  d.Name = name;
  d.Attributes = attributes;
  d.SizeLow = size;
  d.SizeHigh = sizeHigh;
  return d;
}

std::map<std::string, std::vector<platform::FindData>> NtfsListings() {
  // Listed under two spellings: an empty path asks for D:\*, the path "\" for D:\\*.
  const std::vector<platform::FindData> root = {Entry("DOCS", 0x10), Entry("FILE.BIN", 0x20, 7)};
  return {
      {"D:\\*", root},
      {"D:\\\\*", root},
      {"D:\\\\DOCS\\*", {Entry(".", 0x10), Entry("..", 0x10), Entry("INNER", 0x10)}},
      {"D:\\\\DOCS\\..\\*", root},
  };
}

Machine::Machine() {
  ResetDriveTable();
  ResetPanels();
  const std::vector<std::uint8_t>& bytes = DiskBytes();
  fake().disks.push_back(platform::FakePlatform::Memory(bytes));

  platform::FakeDrive c;
  c.medium = platform::FakePlatform::Memory(bytes);
  c.medium.base = std::uint64_t{kFatStart} * 512;
  c.medium.length = std::uint64_t{kFatSectors} * 512;
  c.serial = kFatSerial;
  fake().drives['C'] = c;

  platform::FakeDrive d;
  d.medium = platform::FakePlatform::Memory(bytes);
  d.medium.base = std::uint64_t{10240} * 512;
  // 4,096 sectors are 2 MB; with the 1 MB free set below, the gauge shows 50.
  d.medium.length = std::uint64_t{4096} * 512;
  d.serial = kNtfsSerial;
  d.listings = NtfsListings();
  d.freeSpace = platform::FreeSpace{std::uint64_t{1} << 20, std::uint64_t{2} << 20, std::uint64_t{1} << 20};
  fake().drives['D'] = d;
}

Machine::~Machine() {
  // Runs before session_ is destroyed, so the fake is still there during both resets.
  ResetPanels();
  ResetDriveTable();
}

std::size_t Machine::Opens(const std::string& path) const {
  return static_cast<std::size_t>(std::count(session_.fake.opened.begin(), session_.fake.opened.end(), path));
}

std::vector<std::string> Names(const FileItem* items) {
  std::vector<std::string> names;
  for (const FileItem* i = items; i != nullptr; i = i->Next) names.push_back(i->Name);
  return names;
}

}  // namespace paneltest
