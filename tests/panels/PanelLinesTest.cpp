// The lines behind the window's keys: the item on a line, the ".." line,
// and the lines a double click moves on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panels/Panel.h"
#include "panels/PanelLines.h"
#include "platform/FileAttributes.h"

namespace {

class PanelLinesTest : public testing::Test {
 protected:
  void TearDown() override { ClearPanelItems(panel); }
  // The listing, first item first.
  void List(const std::vector<std::pair<std::string, std::uint32_t>>& items, const std::string& path) {
    FileItem** tail = &panel.Items;
    for (const auto& [name, attributes] : items) {
      auto* item = new FileItem;
      item->Name = name;
      item->Attributes = attributes;
      *tail = item;
      tail = &item->Next;
    }
    panel.Path = path;
  }
  Panel panel;
};

TEST_F(PanelLinesTest, TheParentLineIsFoundBelowTheRootOnly) {
  List({{".", attr::kDirectory}, {"..", attr::kDirectory}, {"SUB", attr::kDirectory}}, "\\DOCS\\");
  EXPECT_EQ(ParentLine(panel), 1);
  panel.Path = "\\";
  EXPECT_EQ(ParentLine(panel), -1);
  panel.Path.clear();
  EXPECT_EQ(ParentLine(panel), -1);
}

TEST_F(PanelLinesTest, AFileNamedDotDotIsNoParent) {
  List({{"..", attr::kArchive}, {"SUB", attr::kDirectory}}, "\\DOCS\\");
  EXPECT_EQ(ParentLine(panel), -1);
}

// A volume label has no line: the lines after it stand one item further on.
TEST_F(PanelLinesTest, LinesSkipTheVolumeLabel) {
  List({{"LABEL", attr::kVolumeLabel}, {".", attr::kDirectory}, {"..", attr::kDirectory}, {"F.TXT", attr::kArchive}},
       "\\D\\");
  EXPECT_EQ(ItemOnLine(panel, 0)->Name, ".");
  EXPECT_EQ(ItemOnLine(panel, 2)->Name, "F.TXT");
  EXPECT_EQ(ItemOnLine(panel, 3), nullptr);
  EXPECT_EQ(ItemOnLine(panel, -1), nullptr);
  EXPECT_EQ(ParentLine(panel), 1);
  EXPECT_TRUE(IsFileLine(panel, 2));
  EXPECT_FALSE(IsFileLine(panel, 1));
}

TEST_F(PanelLinesTest, OpensOnTheLinesTheDoubleClickEnters) {
  List({{".", attr::kDirectory}, {"..", attr::kDirectory}, {"SUB", attr::kDirectory}, {"F.TXT", attr::kArchive}},
       "\\DOCS\\");
  EXPECT_FALSE(OpensOnLine(panel, 0));  // "." below the root
  EXPECT_TRUE(OpensOnLine(panel, 1));
  EXPECT_TRUE(OpensOnLine(panel, 2));
  EXPECT_FALSE(OpensOnLine(panel, 3));  // a file
  EXPECT_FALSE(OpensOnLine(panel, 4));  // no line
  panel.Path = "\\";
  EXPECT_TRUE(OpensOnLine(panel, 0));  // line 0 at the root is entered
  panel.Path.clear();
  EXPECT_FALSE(OpensOnLine(panel, 2));  // before the window was shown
  panel.Path = "\\" + std::string(kPathBufferBytes - 6, 'x') + "\\";
  EXPECT_FALSE(OpensOnLine(panel, 2));  // "SUB\" would not fit
}

}  // namespace
