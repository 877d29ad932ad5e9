/*
 * Runs the drive table scan over an image backend and flattens its linked records into plain
 * values that tests can compare and print. Machine keeps a backend installed for its own lifetime
 * and scans on request, while TableOf scans a caller's backend once and then uninstalls it. Both
 * work through the same global drive table, installed platform and message sink, so a TableOf call
 * while a Machine is alive takes all three away from it.
 */
#include "tests/image/ImageDriveTable.h"

#include "readers/Readers.h"

namespace imagefix {
namespace {

class NoSelectors final : public DriveSelectors {
 public:
  void ClearEntries(int) override {}
  void AppendEntry(int, const std::string&) override {}
  void SetPanelPartition(int, PartInfo*) override {}
};

}  // namespace

// The letter 0 prints as '-' because a NUL byte would otherwise go into the message. std::hex
// stays set on a stream, hence the std::dec right after the serial number.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{disk " << r.disk << ", letter " << (r.letter == 0 ? '-' : r.letter) << ", sectors " << r.startSector << "+"
      << r.sectorCount << ", type " << r.type << ", serial " << std::hex << r.serial << std::dec << ", \"" << r.fsName
      << "\", reader \"" << r.reader << "\", bytes " << r.offset << "+" << r.length << " in sectors of "
      << r.sectorSize << "}";
}

std::vector<platform::ImageSpec> Specs(const std::vector<const Image*>& images) {
  std::vector<platform::ImageSpec> specs;
  for (const Image* i : images) specs.push_back({i->path, i->sectorSize});
  return specs;
}

Machine::Machine(const std::vector<platform::ImageSpec>& specs, const platform::TableReader& reader) {
  backend = platform::ImagePlatform::Open(specs, &error, reader);
  ResetDriveTable();
  // When the open fails, backend is null, error says why, and nothing is installed.
  if (backend) platform::Install(backend.get());
  platform::SetMessageSink([this](const std::string&, const std::string& text) { boxes.push_back(text); });
}

Machine::~Machine() {
  // The members are still alive in this body, so the table is reset and the backend uninstalled
  // before backend is destroyed.
  ResetDriveTable();
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
}

void Machine::Scan() {
  NoSelectors view;
  Scan(view);
}

void Machine::Scan(DriveSelectors& view) { RefreshDriveTable(view); }

std::vector<PartInfo*> Records(const DiskInfo* disk) {
  std::vector<PartInfo*> out;
  for (PartInfo* p = disk != nullptr ? disk->Partitions : nullptr; p != nullptr; p = p->Next) out.push_back(p);
  return out;
}

std::vector<Record> TableRecords() {
  std::vector<Record> out;
  for (const DiskInfo* disk : DiskTable) {  // bound: the table's entries, up to its first null
    if (disk == nullptr) break;
    for (const PartInfo* p : Records(disk)) {
      Record r;
      r.disk = p->DiskNumber;
      r.letter = p->Letter;
      r.startSector = p->StartSector;
      r.sectorCount = p->SectorCount;
      r.type = p->Type;
      r.serial = p->Serial;
      r.fsName = p->FsName != nullptr ? p->FsName : "";
      r.reader = ReaderName(p->ReaderRow);
      r.offset = p->Range.offset;
      r.length = p->Range.length;
      r.sectorSize = p->Range.sectorSize;
      out.push_back(r);
    }
  }
  return out;
}

std::string TableLetters() {
  std::string letters;
  for (const Record& r : TableRecords()) letters += r.letter == 0 ? '-' : r.letter;
  return letters;
}

std::vector<Record> TableOf(platform::ImagePlatform& backend, std::vector<std::string>* boxes) {
  ResetDriveTable();
  platform::Install(&backend);
  platform::SetMessageSink([boxes](const std::string&, const std::string& text) {
    if (boxes != nullptr) boxes->push_back(text);
  });
  NoSelectors view;
  RefreshDriveTable(view);
  // Records hold their own strings, so they outlast the reset that follows.
  std::vector<Record> records = TableRecords();
  ResetDriveTable();
  platform::SetMessageSink(nullptr);
  platform::Install(nullptr);
  return records;
}

}  // namespace imagefix
