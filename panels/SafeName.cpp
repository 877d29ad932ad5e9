#include "panels/SafeName.h"

#include <cstdint>

#include "panels/Destination.h"

namespace {

constexpr std::size_t kKeptExtension = 16;

// The length of s cut to at most max bytes without splitting a UTF-8 sequence.
std::size_t CutUtf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<std::uint8_t>(s[n]) & 0xC0) == 0x80) --n;  // bound: at most 3 steps back on UTF-8
  return n;
}

// base + tail held to max bytes: the base is cut, the tail (an extension, a
// "~2") kept.
std::string Fit(std::string_view base, std::string_view tail, std::size_t max) {
  if (tail.size() >= max) tail = tail.substr(0, CutUtf8(tail, max / 2));
  std::string out(base.substr(0, CutUtf8(base, max - tail.size())));
  out += tail;
  return out;
}

std::size_t ExtensionAt(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kKeptExtension) return name.size();
  return dot;
}

}  // namespace

SafeName MakeSafeName(std::string_view name) {
  SafeName out;
  if (name.empty() || name == ".") {
    out.name = "_";
  } else if (name == "..") {
    out.name = "__";
  } else {
    out.name.reserve(name.size());
    for (char c : name) {
      const auto b = static_cast<std::uint8_t>(c);
      out.name += b < 0x20 || b == 0x7F || c == '/' ? '_' : c;
    }
    if (out.name.size() > destination::kMaxHostName) {
      std::size_t ext = ExtensionAt(out.name);
      std::string_view all(out.name);
      out.name = Fit(all.substr(0, ext), all.substr(ext), destination::kMaxHostName);
    }
  }
  out.changed = out.name != name;
  return out;
}

std::string UniqueName(const std::string& name, std::set<std::string>& used) {
  std::string unique = UniqueName(name, [&used](const std::string& c) { return used.count(c) != 0; });
  used.insert(unique);
  return unique;
}

std::string UniqueName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  const std::size_t ext = ExtensionAt(name);
  std::string_view all(name);
  // Bound: each number is tried once, and finitely many names are taken.
  for (unsigned k = 2;; ++k) {
    std::string tail = "~" + std::to_string(k);
    tail += all.substr(ext);
    std::string candidate = Fit(all.substr(0, ext), tail, destination::kMaxHostName);
    if (!taken(candidate)) return candidate;
  }
}
