#include "panels/Render.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::uint32_t kAttrVolumeLabel = 0x08;
constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::size_t kDirNameColumn = 18;
constexpr std::size_t kFileNameColumn = 20;
constexpr std::size_t kSizeColumn = 10;

void Fill(std::string& out, std::size_t used, std::size_t column) {
  if (used < column) out.append(column - used, ' ');
}

}  // namespace

std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string> PanelLine(const FileItem& item) {
  if (item.Attributes == kAttrVolumeLabel) return std::nullopt;
  const bool dir = (item.Attributes & kAttrDirectory) != 0;
  std::string sizeText = dir ? std::string("<DIR>") : std::to_string(item.Size);
  char attr[16];
  std::snprintf(attr, sizeof attr, "%02X", item.Attributes);

  std::string line;
  line.reserve(item.Name.size() + 48);
  const std::size_t nameChars = Utf8Length(item.Name);
  if (dir) {
    line += '[';
    line += item.Name;
    Fill(line, nameChars, kDirNameColumn);
    line += ']';
  } else {
    line += item.Name;
    Fill(line, nameChars, kFileNameColumn);
  }
  line += "  ";
  Fill(line, sizeText.size(), kSizeColumn);
  line += sizeText;
  line += "      ";
  line += attr;
  return line;
}

void RenderPanel(PanelView& view, Panel& panel) {
  const int n = panel.Number;
  if (n == 1 && panel.Partition != nullptr) {
    const PartInfo& p = *panel.Partition;
    view.SetCharacteristics(p.FsName != nullptr ? p.FsName : "", std::to_string(p.SizeMb),
                            std::to_string(p.StartSector), std::to_string(p.FreeMb));
  }

  std::vector<std::string> lines;
  std::size_t longest = 0;
  // Bounded by the list's length.
  for (const FileItem* item = panel.Items; item != nullptr; item = item->Next) {
    std::optional<std::string> line = PanelLine(*item);
    if (!line) continue;
    if (item->Attributes & kAttrDirectory)
      ++panel.DirCount;
    else
      ++panel.FileCount;
    longest = std::max(longest, Utf8Length(*line));
    lines.push_back(std::move(*line));
  }
  view.SetLines(n, std::move(lines));

  // In 64 bits, then held to what the control takes.
  const std::uint64_t extent = static_cast<std::uint64_t>(longest) * kPixelsPerChar + kScrollMargin;
  view.SetScrollWidth(n, static_cast<int>(std::min<std::uint64_t>(extent, INT_MAX)));
  view.SetPathText(n, view.SelectorText(n) + "\\");
  view.SetDirCountText(n, std::to_string(panel.DirCount));
  view.SetFileCountText(n, std::to_string(panel.FileCount));
}
