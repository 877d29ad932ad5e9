// A reader that only tells the figures of its volume (free space and the file
// system's own size), for the characteristics and the gauge; it lists nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "volume/VolumeReader.h"

namespace paneltest {

class FiguresReader final : public VolumeReader {
 public:
  FiguresReader(std::uint32_t freeMb, std::uint64_t totalMb) : freeMb_(freeMb), totalMb_(totalMb) {}

  bool Open(std::string*) override { return true; }
  VolumeTraits Traits() override { return {}; }
  ListResult List(std::string_view, const ListOptions&) override { return {}; }
  bool Find(std::string_view, std::string*, FileItem*, std::string* error, const ListOptions&) override {
    *error = "nothing to find";
    return false;
  }
  std::unique_ptr<FileContent> Open(std::string_view, const FileItem&, std::string*) override { return nullptr; }
  std::uint64_t FolderId(const FileItem&) override { return 0; }
  bool FreeKnown() override { return true; }
  bool CountFreeStep() override { return true; }
  std::uint32_t FreeMb() override { return freeMb_; }
  std::uint64_t TotalMb() override { return totalMb_; }

 private:
  std::uint32_t freeMb_;
  std::uint64_t totalMb_;
};

}  // namespace paneltest
