// DecodeDirectory over an arbitrary directory buffer, in listing mode and in
// search mode for an arbitrary name.
//
// Input: byte 0 picks the cluster size, byte 1 the length of the name sought,
// then the name, then the directory bytes, padded with zeros to whole blocks.
// The buffer handed to the decoder is exactly blocks * ClusterBytes long, so
// any read past its last entry is caught.
//
// Beyond "no crash", two properties of the decoder are checked: a buffer
// decoded a second time gives the same names (short names are cut in the
// buffer itself), and search mode returns the first cluster of the first
// directory that listing mode names like the name sought.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat/FatReader.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Cluster sizes of real volumes, and a few that no volume has: 32 (one entry
// per block), 100 (not a multiple of the entry size) and 0.
constexpr std::uint32_t kClusterBytes[8] = {512, 1024, 2048, 4096, 32768, 32, 100, 0};

bool SameIgnoringAsciiCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::vector<FileItem> Decode(const FatVolume& v, std::uint8_t* buffer, std::uint32_t blocks) {
  FileItem* head = nullptr;
  std::uint32_t r = DecodeDirectory(&v, buffer, blocks, nullptr, &head);
  if (r != 0) std::abort();  // listing mode always gives 0
  std::vector<FileItem> items;
  std::size_t bound = blocks * static_cast<std::size_t>(v.ClusterBytes) / 32;
  for (FileItem* p = head; p != nullptr; p = p->Next) {
    items.push_back(*p);
    if (items.size() > bound) std::abort();  // more items than entries
  }
  FreeFileList(head);
  return items;
}

// A fresh heap copy of exactly blocks * clusterBytes bytes.
std::unique_ptr<std::uint8_t[]> Copy(const std::vector<std::uint8_t>& bytes, std::size_t total) {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[total ? total : 1]);
  std::memset(buf.get(), 0, total);
  if (!bytes.empty()) std::memcpy(buf.get(), bytes.data(), bytes.size() < total ? bytes.size() : total);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Session session;
  fuzz::Input in(data, size);
  FatVolume v;
  v.ClusterBytes = kClusterBytes[in.Byte() % 8];
  v.BytesPerSector = 512;
  std::vector<std::uint8_t> nameBytes = in.Bytes(in.Byte());
  std::string name(nameBytes.begin(), nameBytes.end());
  std::vector<std::uint8_t> dir = in.Rest();

  std::uint32_t blocks = 0;
  if (v.ClusterBytes != 0) blocks = static_cast<std::uint32_t>((dir.size() + v.ClusterBytes - 1) / v.ClusterBytes);
  std::size_t total = static_cast<std::size_t>(blocks) * v.ClusterBytes;

  // Listing mode, then once more over the same, already decoded buffer.
  auto buffer = Copy(dir, total);
  std::vector<FileItem> first = Decode(v, buffer.get(), blocks);
  std::vector<FileItem> second = Decode(v, buffer.get(), blocks);
  if (first.size() != second.size()) std::abort();
  for (std::size_t i = 0; i < first.size(); ++i)
    if (first[i].Name != second[i].Name || first[i].FirstCluster != second[i].FirstCluster) std::abort();

  // Search mode over a fresh copy; the name ends at its first NUL.
  auto fresh = Copy(dir, total);
  std::uint32_t found = DecodeDirectory(&v, fresh.get(), blocks, name.c_str(), nullptr);
  std::uint32_t expected = 0;
  for (const FileItem& item : first) {
    if ((item.Attributes & 0x10) != 0 && SameIgnoringAsciiCase(item.Name, name.c_str())) {
      expected = item.FirstCluster;
      break;
    }
  }
  if (found != expected) std::abort();

  // A null buffer gives 0 and leaves the list alone, in both modes.
  FileItem sentinel;
  FileItem* keep = &sentinel;
  if (DecodeDirectory(&v, nullptr, blocks, nullptr, &keep) != 0 || keep != &sentinel) std::abort();
  if (DecodeDirectory(&v, nullptr, blocks, name.c_str(), nullptr) != 0) std::abort();
  return 0;
}
