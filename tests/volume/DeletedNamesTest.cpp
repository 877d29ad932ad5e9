// Deleted entries are listed under names the lookup can reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "volume/DeletedListing.h"

namespace {

struct Entry {
  const char* name;
  bool deleted;
};

struct Case {
  const char* title;
  NameMatch match;
  std::vector<Entry> entries;
  std::vector<std::string> names;      // as listed, in order
  std::vector<std::string> realNames;  // RealName, in order ("" for none)
};

class DeletedNamesTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeletedNamesTest, EveryDeletedEntryHasANameOfItsOwn) {
  const Case& c = GetParam();
  FileList list;
  // The tail of the chain, so that entries keep the order of the case; the list itself holds only
  // the head.
  FileItem* last = nullptr;
  for (const Entry& e : c.entries) {
    auto* item = new FileItem;
    item->Name = e.name;
    item->State = e.deleted ? Recovery::kGuess : Recovery::kLive;
    if (last == nullptr) list.reset(item); else last->Next = item;
    last = item;
  }
  // Renames in place: the loop below walks the same items and finds the new name in Name and the
  // replaced one in RealName.
  SuffixClashingDeleted(list.get(), c.match);
  std::vector<std::string> names, realNames;
  for (const FileItem* i = list.get(); i != nullptr; i = i->Next) {
    names.push_back(i->Name);
    realNames.push_back(i->RealName);
  }
  // Comparing whole vectors also checks the order and that no entry was dropped or added.
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(realNames, c.realNames);
}

// The suffix goes before the extension and counts from 2, skipping names already taken. In
// TwoDeletedOfOneShownName the second _AT1.TXT cannot become _AT1~2.TXT, because the live
// _at1~2.txt equals it once case is folded, so it gets ~3. The first deleted entry keeps its name,
// as no live one holds it. A leading dot starts no extension, hence .profile~2. An empty RealName
// means the entry was not renamed.
INSTANTIATE_TEST_SUITE_P(
    Listings, DeletedNamesTest,
    ::testing::Values(
        Case{"DeletedBesideLive", NameMatch::kExact, {{"report.txt", false}, {"report.txt", true}},
             {"report.txt", "report~2.txt"}, {"", "report.txt"}},
        Case{"TwoDeletedOfOneShownName", NameMatch::kAsciiFold, {{"_AT1.TXT", true}, {"_AT1.TXT", true}, {"_at1~2.txt", false}},
             {"_AT1.TXT", "_AT1~3.TXT", "_at1~2.txt"}, {"", "_AT1.TXT", ""}},
        Case{"FoldedOnFat", NameMatch::kAsciiFold, {{"Report.TXT", false}, {"REPORT.TXT", true}},
             {"Report.TXT", "REPORT~2.TXT"}, {"", "REPORT.TXT"}},
        Case{"CaseApartWhereExact", NameMatch::kExact, {{"Report.TXT", false}, {"REPORT.TXT", true}},
             {"Report.TXT", "REPORT.TXT"}, {"", ""}},
        // A live entry keeps its name wherever it stands; "." and ".." too.
        Case{"LiveNamesStay", NameMatch::kExact, {{"a", true}, {"a", false}, {".", false}, {"..", false}},
             {"a~2", "a", ".", ".."}, {"a", "", "", ""}},
        Case{"NoExtension", NameMatch::kExact, {{".profile", false}, {".profile", true}, {"dir", false}, {"dir", true}},
             {".profile", ".profile~2", "dir", "dir~2"}, {"", ".profile", "", "dir"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.title); });

}  // namespace
