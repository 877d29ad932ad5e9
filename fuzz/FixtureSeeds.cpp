// Writes the seeds that the FAT tests' fixture builder makes: damage that
// real tools do not write (a chain in a cycle, a directory that contains
// itself, 60 long-name pieces without an end, names with "\" and control
// characters), in volumes of a few sectors.
//   build-fuzz/fuzz/fixture_seeds fuzz/corpus
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "tests/fat/FatFixture.h"
using fattest::Checksum;
using fattest::Concat;
using fattest::Entries;
using fattest::Entry;
using fattest::Fs;
using fattest::Image;
using fattest::Layout;
using fattest::LongName;
using fattest::Piece;
using fattest::Short;

// Builds two small FAT12 volumes and two bare directory blocks in memory and writes each as one
// seed file. main sets directory entries first and FAT links after them, then Dump reads the whole
// volume back through its source and writes it raw. DumpDir needs no volume. The folders fat_open
// and decode_directory must already exist, since ofstream creates none.
static void Dump(const Image& img, const std::string& path) {
  std::vector<std::uint8_t> bytes(img.source()->Size());
  std::uint32_t code = 0;
  img.source()->ReadAt(0, bytes.data(), bytes.size(), &code);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// The name's length goes into one byte, so it may be at most 255; the 32-byte entries follow the
// name without a count.
static void DumpDir(int selector, const std::string& name, const Entries& e, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.put(static_cast<char>(name.size()));
  out << name;
  for (const Entry& x : e) out.write(reinterpret_cast<const char*>(x.data()), 32);
}
int main(int, char** argv) {
  std::string out = argv[1];
  // FAT12 (fewer than 4,085 clusters): 24 clusters of one sector.
  Layout l;
  l.fs = Fs::kFat12;
  l.sectorsPerCluster = 1;
  l.rootEntries = 64;
  l.sectorsPerFat = 1;
  l.clusters = 24;
  {
    Image img(l);
    img.WriteRoot(Concat({{Short("DOCS", 0x10, 2)}, LongName(u"A\\B", Short("AB~1", 0x10, 3)),
                          {Short("LOOP", 0x10, 4), Short("README  TXT", 0x20, 5, 100)}}));
    // SELF starts at cluster 2, the cluster it is stored in, so DOCS/SELF/SELF leads back to the
    // same entries at any depth.
    img.WriteCluster(2, {Short(".", 0x10, 2), Short("..", 0x10, 0), Short("SELF", 0x10, 2)});
    img.WriteCluster(3, {Short(".", 0x10, 3), Short("..", 0x10, 0)});
    img.WriteCluster(4, {Short(".", 0x10, 4), Short("..", 0x10, 0)});
    img.Chain({2}); img.Chain({3});
    img.SetEntry(4, 6); img.SetEntry(6, 4);  // LOOP's chain is a cycle
    img.Chain({5});
    Dump(img, out + "/fat_open/fixture-fat12-cycle-and-self");
  }
  {
    Image img(l);
    Entries root;
    Entry s = Short("LONGLOSTTXT", 0x20, 0, 1);
    // 60 is 0x3C, so no number passed here has 0x40 set, FAT's mark for the last piece. With DOCS
    // and the short entry the root takes 62 of its 64 entries.
    for (int seq = 60; seq >= 1; --seq) root.push_back(Piece(static_cast<std::uint8_t>(seq), u"abcdefghijklm", Checksum(s)));
    root.push_back(s);
    img.WriteRoot(Concat({{Short("DOCS", 0x10, 2)}, root}));
    img.WriteCluster(2, {Short(".", 0x10, 2), Short("..", 0x10, 0)});
    img.Chain({2});
    Dump(img, out + "/fat_open/fixture-fat12-60-pieces");
  }
  {
    Entries e;
    Entry s = Short("LONGLOSTTXT", 0x20, 0, 1);
    for (int seq = 60; seq >= 1; --seq) e.push_back(Piece(static_cast<std::uint8_t>(seq), u"abcdefghijklm", Checksum(s)));
    e.push_back(s);
    DumpDir(0, "LONGLOSTTXT", e, out + "/decode_directory/fixture-60-pieces-without-end");
    // The literal is split after \x01 because D is a hex digit and would otherwise join the
    // escape.
    Entries odd = Concat({LongName(u"Quarterly report.doc", Short("QUARTE~1DOC", 0x20)),
                          LongName(u"x\\y\tz", Short("XYZ~1", 0x10, 9)), {Short("C\x01" "D     TXT", 0x20)},
                          {Short("DELETED", 0x20)}});
    // 0xE5 in the first byte marks an entry as deleted; DELETED must stay last in the list for
    // this index to hit it.
    odd[odd.size() - 1][0] = 0xE5;
    DumpDir(5, "x\\y\tz", odd, out + "/decode_directory/fixture-odd-names-entry-blocks");
  }
  return 0;
}
