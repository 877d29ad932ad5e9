// The components of a path in the panel form, as the readers' lookups walk
// it.
#pragma once

#include <string_view>
#include <vector>

// The names of path ("\DOCS\SUB\A.TXT" or without its first "\"), "." and
// ".." taken as steps of the text, never above the root: "\DOCS\..\A\"
// gives A. The views point into path.
inline std::vector<std::string_view> PathNames(std::string_view path) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {  // bound: one component per "\" of the path
    std::size_t stop = path.find('\\', start);
    if (stop == std::string_view::npos) stop = path.size();
    const std::string_view name = path.substr(start, stop - start);
    start = stop + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  return names;
}
