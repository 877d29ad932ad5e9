// A whole directory enumeration gathered for comparison in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace hosttest {

struct Entry {
  std::string name;
  std::uint32_t attributes;
  std::uint32_t sizeLow;
  std::uint32_t sizeHigh;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << "{\"" << e.name << "\", 0x" << std::hex << e.attributes << std::dec << ", " << e.sizeLow << ", "
            << e.sizeHigh << "}";
}

struct Listing {
  bool ok = false;
  std::uint32_t error = 0;  // LastError when FindFirst failed, else the code that ended the enumeration
  std::vector<Entry> entries;
};

// Lists pattern through anything with FindFirst: a platform or a volume lister.
template <typename Source>
Listing ListAll(Source& source, const std::string& pattern) {
  Listing l;
  platform::FindData d;
  platform::SetLastError(0);
  std::unique_ptr<platform::DirEnum> e = source.FindFirst(pattern, &d);
  if (!e) {
    l.error = platform::LastError();
    return l;
  }
  l.ok = true;
  do l.entries.push_back({d.Name, d.Attributes, d.SizeLow, d.SizeHigh});
  while (e->Next(&d));
  l.error = platform::LastError();
  return l;
}

}  // namespace hosttest
