// Long-name assembly. The pieces of a name are stored in reverse before their
// short entry: the piece with sequence byte 1 (characters 1 to 13) right
// before it, the piece with bit 0x40 (the end of the name) first.
#include "fat/LongName.h"

#include "fat/DirEntry.h"
#include "platform/CodePage.h"

namespace fat {

std::uint8_t ShortNameChecksum(const std::uint8_t* name11) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kDirNameBytes; ++i)
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

namespace {

// A piece that may belong to a name: a long-name entry that is not deleted.
// A deleted one (first byte 0xE5, which also has bit 0x40) is never a piece.
bool IsLivePiece(const std::uint8_t* e) { return e[kDirAttr] == attr::kLongName && e[kLdirOrd] != kDeleted; }

void CopyUnits(const std::uint8_t* from, std::size_t units, char16_t* to) {
  for (std::size_t u = 0; u < units; ++u)
    to[u] = static_cast<char16_t>(from[2 * u] | (from[2 * u + 1] << 8));
}

}  // namespace

std::size_t LongNameOf(std::span<const std::uint8_t> dir, std::size_t entry, char* out, std::size_t capacity) {
  if (entry == 0 || (entry + 1) * kEntryBytes > dir.size()) return 0;
  const std::uint8_t* shortEntry = dir.data() + entry * kEntryBytes;
  const std::uint8_t* first = shortEntry - kEntryBytes;
  if (!IsLivePiece(first)) return 0;
  const std::uint8_t sequence = first[kLdirOrd];
  if (sequence != 1 && (sequence & kLastPiece) == 0) return 0;

  const std::uint8_t sum = ShortNameChecksum(shortEntry + kDirName);
  char16_t units[kMaxPieces * kPieceUnits];
  std::size_t pieces = 0;
  bool complete = false;
  // Bound: kMaxPieces pieces, and the start of the buffer. A longer run never
  // reaches its end piece within the bound and is not used.
  for (std::size_t k = entry; k > 0 && pieces < kMaxPieces;) {
    --k;
    const std::uint8_t* e = dir.data() + k * kEntryBytes;
    if (!IsLivePiece(e) || e[kLdirChksum] != sum) break;  // not a piece of this name
    char16_t* piece = units + pieces * kPieceUnits;
    CopyUnits(e + kLdirName1, 5, piece);
    CopyUnits(e + kLdirName2, 6, piece + 5);
    CopyUnits(e + kLdirName3, 2, piece + 11);
    ++pieces;
    if ((e[kLdirOrd] & kLastPiece) != 0) {
      complete = true;
      break;
    }
  }
  if (!complete) return 0;
  // The name ends at its first zero unit; a name that fills its pieces has none.
  std::size_t length = 0;
  const std::size_t total = pieces * kPieceUnits;
  while (length < total && units[length] != 0) ++length;
  if (length == 0) return 0;  // an empty long name is no name: the short one stands
  return platform::WideToAnsi(units, length, out, capacity);
}

}  // namespace fat
