#include "platform/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace platform {
namespace {

// A single-byte code page as UTF-8: the character of every byte from 0x80 up.
struct OemTable {
  unsigned number = 0;
  std::array<std::array<char, 4>, 128> utf8{};
  std::array<std::uint8_t, 128> length{};
};

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The converter's answer for one byte: its UTF-8 text, none for a byte the
// code page leaves undefined, or a lead byte of a longer sequence.
enum class ByteResult { kCharacter, kUndefined, kLeadByte };

ByteResult ConvertByte(iconv_t cd, std::uint8_t byte, std::string* utf8) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // each byte from the initial state
  char in[1] = {static_cast<char>(byte)};
  char out[16];
  char* inp = in;
  char* outp = out;
  std::size_t inLeft = 1, outLeft = sizeof out;
  if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1))
    return errno == EINVAL ? ByteResult::kLeadByte : ByteResult::kUndefined;
  // A converter that holds a byte back without an error has begun a sequence.
  if (outp == out) return ByteResult::kLeadByte;
  utf8->assign(out, static_cast<std::size_t>(outp - out));
  return ByteResult::kCharacter;
}

// Builds the table of code page number through iconv, or null with the reason.
std::unique_ptr<OemTable> BuildTable(unsigned number, std::string* error) {
  // glibc names most code pages CPn; some only with three digits (CP037)
  // or as IBMn.
  const std::string digits = std::to_string(number);
  // KOI8-R and ISO-8859-1 go by their names, not by the numbers Windows
  // gives them.
  const std::string named = number == kCodePageKoi8r ? "KOI8-R" : number == kCodePageLatin1 ? "ISO-8859-1" : "";
  const std::string names[] = {named.empty() ? "CP" + digits : named,
                               "CP" + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits,
                               "IBM" + digits};
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  for (const std::string& name : names) {
    cd = iconv_open("UTF-8", name.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) break;
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *error = "unknown code page " + digits + ": the system has no converter for CP" + digits;
    return nullptr;
  }
  auto table = std::make_unique<OemTable>();
  table->number = number;
  std::string text;
  bool usable = true;
  // Short names are read with ASCII as it is: the printable ASCII bytes must
  // stand for themselves.
  for (unsigned b = 0x20; b < 0x7F && usable; ++b)
    usable = ConvertByte(cd, static_cast<std::uint8_t>(b), &text) == ByteResult::kCharacter && text.size() == 1 &&
             static_cast<unsigned char>(text[0]) == b;
  for (unsigned b = 0x80; b <= 0xFF && usable; ++b) {  // bound: the 128 bytes from 0x80
    std::array<char, 4>& slot = table->utf8[b - 0x80];
    ByteResult r = ConvertByte(cd, static_cast<std::uint8_t>(b), &text);
    if (r == ByteResult::kLeadByte) {
      usable = false;
    } else if (r == ByteResult::kCharacter && text.size() <= slot.size()) {
      text.copy(slot.data(), text.size());
      table->length[b - 0x80] = static_cast<std::uint8_t>(text.size());
    } else {
      std::copy_n(kReplacement, 3, slot.data());
      table->length[b - 0x80] = 3;
    }
  }
  iconv_close(cd);
  if (!usable) {
    *error = "code page " + std::to_string(number) +
             " cannot be used for short names: it is not one byte per character with ASCII in its place";
    return nullptr;
  }
  return table;
}

// Tables built so far, kept for the run, and the one selected. A listing may
// run on any thread; the tables never change once built.
std::mutex g_tablesLock;
std::map<unsigned, std::unique_ptr<OemTable>> g_tables;
std::atomic<const OemTable*> g_selected{nullptr};

const OemTable* TableFor(unsigned number, std::string* error) {
  std::lock_guard<std::mutex> lock(g_tablesLock);
  auto it = g_tables.find(number);
  if (it != g_tables.end()) return it->second.get();
  std::unique_ptr<OemTable> table = BuildTable(number, error);
  if (table == nullptr) return nullptr;
  return g_tables.emplace(number, std::move(table)).first->second.get();
}

const OemTable* Selected() {
  const OemTable* t = g_selected.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  // Without a converter for the default every byte from 0x80 up reads as U+FFFD.
  std::string ignored;
  t = TableFor(kDefaultOemCodePage, &ignored);
  const OemTable* expected = nullptr;
  if (t != nullptr && !g_selected.compare_exchange_strong(expected, t)) t = expected;
  return t;
}

}  // namespace

bool SelectOemCodePage(unsigned number, std::string* error) {
  std::string reason;
  const OemTable* t = TableFor(number, &reason);
  if (t == nullptr) {
    if (error != nullptr) *error = reason;
    return false;
  }
  g_selected.store(t, std::memory_order_release);
  return true;
}

unsigned SelectedOemCodePage() {
  const OemTable* t = Selected();
  return t != nullptr ? t->number : kDefaultOemCodePage;
}

std::size_t OemToUtf8(const std::uint8_t* bytes, std::size_t count, char* out, std::size_t capacity) {
  const OemTable* table = nullptr;
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {  // bound: count bytes
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (n == capacity) break;
      out[n++] = static_cast<char>(b);
      continue;
    }
    if (table == nullptr) table = Selected();
    const char* text = kReplacement;
    std::size_t length = 3;
    if (table != nullptr) {
      text = table->utf8[b - 0x80].data();
      length = table->length[b - 0x80];
    }
    if (capacity - n < length) break;
    for (std::size_t k = 0; k < length; ++k) out[n + k] = text[k];
    n += length;
  }
  return n;
}

std::string_view CodePageCharacter(unsigned number, std::uint8_t byte) {
  static const std::array<char, 128> ascii = [] {
    std::array<char, 128> a{};
    for (unsigned b = 0; b < 128; ++b) a[b] = static_cast<char>(b);
    return a;
  }();
  if (byte < 0x80) return std::string_view(&ascii[byte], 1);
  std::string ignored;
  const OemTable* table = TableFor(number, &ignored);
  if (table == nullptr) return {};
  return std::string_view(table->utf8[byte - 0x80].data(), table->length[byte - 0x80]);
}

std::size_t WideToAnsi(const char16_t* units, std::size_t count, char* out, std::size_t capacity) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = units[i];
    if (c < 0x80) {
      // ASCII, most of what file names hold, goes across as it is.
      if (n == capacity) break;
      out[n++] = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = static_cast<unsigned char>(kDefaultChar);
    }
    char buf[4];
    std::size_t len;
    if (c < 0x80) {  // the default character of a lone surrogate
      buf[0] = static_cast<char>(c);
      len = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      len = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      len = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      len = 4;
    }
    if (capacity - n < len) break;
    for (std::size_t k = 0; k < len; ++k) out[n + k] = buf[k];
    n += len;
  }
  return n;
}

}  // namespace platform
