#include "panels/Listing.h"

#include <string>

#include "panels/Render.h"
#include "platform/Platform.h"
#include "readers/Readers.h"
#include "volume/FileContent.h"

namespace {

// Installs list in the panel in place of the old one and renders it.
void Install(PanelView& view, Panel& panel, FileItem* list) {
  if (panel.Items != nullptr) ClearPanelItems(panel);
  panel.Items = list;
  RenderPanel(view, panel);
}

// The panel's Path names the ".." of a directory right under the root
// ("\DOCS\..\"). On FAT that ".." holds cluster 0, which the lookup cannot
// tell from a failure, so the path itself is looked at.
bool LeavesToRoot(const std::string& path) {
  if (path.size() <= 1) return false;
  std::string_view copy(path.data(), path.size() - 1);  // without the final "\"
  std::size_t last = copy.rfind('\\');
  if (last == std::string_view::npos || copy.substr(last + 1) != "..") return false;
  copy = copy.substr(0, last);
  return copy.rfind('\\') == 0;
}

}  // namespace

std::uint32_t FreeMbBySystem(const PartInfo* partition) {
  if (partition == nullptr) return 0;
  return SystemFreeMb(partition->Letter);
}

std::int32_t ListBySystem(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path) {
  if (partition == nullptr) return 0;
  ListResult listed = ListSystemDirectory(partition->Letter, path);
  // An enumeration that broke off after it started installs what it gathered.
  if (listed.items == nullptr) return 0;
  Install(view, panel, listed.items.release());
  return 1;
}

std::int32_t LoadPanel(PanelView& view, Panel& panel, PartInfo* partition, std::string_view path,
                       std::string* error, std::string* damage) {
  if (error != nullptr) error->clear();
  if (damage != nullptr) damage->clear();
  if (partition == nullptr) return 0;
  VolumeReader* reader = ReaderOf(partition);
  if (!reader->Open(nullptr)) return 0;  // tried again at the next listing
  // A figure the reader has at once (the system's drives) is taken while the
  // partition's is 0; a counted one arrives through the free count
  // (panels/FreeCount.h).
  if (partition->FreeMb == 0 && reader->FreeKnown()) partition->FreeMb = reader->FreeMb();
  ListOptions options;
  options.deleted = panel.ShowDeleted;
  ListResult listed = reader->List(path, options);
  if (reader->Traits().parentOfTopByPath && LeavesToRoot(panel.Path)) {
    panel.Path = "\\";
    return 0;
  }
  if (error != nullptr) *error = listed.error;
  if (!listed.damage.empty()) {
    if (damage != nullptr) {
      *damage = listed.damage;
    } else {
      const std::string folder = DisplayPath(partition->Letter, path, "");
      platform::ShowMessageBox("#Quillmoor#", ShownMessage(folder + ": " + listed.damage));
    }
  }
  FileList list = std::move(listed.items);
  if (list == nullptr) return 0;
  Install(view, panel, list.release());
  return 1;
}
