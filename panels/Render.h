// Turning a panel's list into list-box lines, counters and, for the left
// panel, its partition's characteristics.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "volume/FileItem.h"
#include "panels/Panel.h"
#include "panels/PanelView.h"

// Pixels reckoned per character of the list boxes' fixed-pitch font, and the
// margin added to the longest line for the horizontal scroll extent.
inline constexpr int kPixelsPerChar = 8;
inline constexpr int kScrollMargin = 10;

// What follows the line of a deleted entry: a tab, this, and the word of
// its state ("exact", "guess", "overwritten"). A name never holds a tab as
// shown (control characters show as '?'), so the mark cannot be mistaken.
inline constexpr std::string_view kDeletedMark = "\tdeleted ";

// The state word of a line that carries the deleted mark, or empty; and the
// line without it.
std::string_view DeletedWordOf(std::string_view line);
std::string_view WithoutDeletedMark(std::string_view line);

// A deleted entry's state as the window's tooltip, the viewer's title and
// the messages give it: "deleted " and its word, then ": " and its
// StateNote where it has one ("deleted guess: clusters 120 to 127 are
// claimed by the deleted entry \OLD\B.TXT too"); empty for a live entry.
std::string DeletedStateText(const FileItem& item);

// Characters of a UTF-8 text: every byte that does not continue a sequence.
// A malformed byte counts as one character, as the list box shows it as one.
std::size_t Utf8Length(std::string_view text);

// Appends a name as the panels show it and returns its length in characters:
// every control character (U+0000 to U+001F and U+007F) as '?', as a terminal
// listing shows it, so that a name never breaks its line nor sends a control
// sequence to a terminal; every byte that belongs to no valid UTF-8 sequence
// as U+FFFD (one for each broken sequence). The name itself is not changed:
// reading and copying use it as it stands.
std::size_t AppendShownName(std::string& line, std::string_view name);
std::string ShownName(std::string_view name);

// A message as it goes to a terminal, a log or a dialog, with names in it
// (paths of a disk, host names): the same rules over the whole message, so
// that a name can neither break its line nor send a control sequence, and
// nothing after a NUL in a name is lost. A message is one line; its own text
// holds no control characters.
inline std::string ShownMessage(std::string_view message) { return ShownName(message); }

// The line shown for an item, or nullopt for an entry whose attributes are
// exactly 0x08 (a volume label), which is not shown. Directories (bit 0x10):
// "[" name "]" with the name filled to 18 characters, files: the name filled
// to 20 characters; then two blanks, "<DIR>" or the size right-aligned in 10
// columns (wider for a size of more than ten digits), six blanks and the
// attributes in upper-case hex, at least two digits. Names are shown as
// ShownName gives them, filled by characters, never cut.
std::optional<std::string> PanelLine(const FileItem& item);

// Renders the panel: for the left panel the characteristics of its partition
// (when it has one; when its free count is still to be made they follow it,
// see panels/FreeCount.h), then the lines, the scroll extent (longest line x 8 + 10),
// the path edit (selector text and "\"), and both counters. The counters are
// counted on top of their current values, which are 0 for a newly installed
// list. Each line's DeletedStateText goes to the view beside the lines
// (PanelView::SetLineTips), so that a deleted entry's note reaches the
// tooltip without changing the line.
void RenderPanel(PanelView& view, Panel& panel);
