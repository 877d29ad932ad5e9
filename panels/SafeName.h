// Names taken off a disk made safe to create in a host folder.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

// The name a disk entry gets in a host folder. Bytes below 0x20, 0x7F and "/"
// become "_" (a NUL as well); "." becomes "_" and ".." "__", the empty name
// "_"; a name longer than kMaxHostName bytes is cut at a character boundary,
// its extension (up to 16 bytes after the last ".") kept. changed says that
// the result differs from the name.
struct SafeName {
  std::string name;
  bool changed = false;
};
SafeName MakeSafeName(std::string_view name);

// name, or when it is among used a visible variant that is not: "~2", "~3",
// ... before the extension ("A~2.TXT"), the whole held to kMaxHostName bytes.
// The result is added to used.
std::string UniqueName(const std::string& name, std::set<std::string>& used);

// The same with the rule of what is taken given: name, or the first of its
// variants that is not taken (nothing is added anywhere).
std::string UniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken);
