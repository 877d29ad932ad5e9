// Long names: the pieces stored before a short entry, bound to it by checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fat {

// Pieces a long name is assembled from at most: a buffer of 512 UTF-16 units
// holds 39 pieces (507 units) and a terminator. A valid name has at most 20.
inline constexpr std::size_t kMaxPieces = 39;

// The checksum of the 11 short-name bytes that every piece of its long name
// carries at offset 13.
std::uint8_t ShortNameChecksum(const std::uint8_t* name11);

// The long name of the short entry at index entry of dir (whole 32-byte
// entries), converted to UTF-8 into out (capacity bytes, no terminator, never
// cut inside a character). Returns its length, or 0 when the entry has none
// to use: the set right before it must run from a piece with bit 0x40 down to
// one that starts an assembly (sequence 1, or 0x40 set), all of them live
// long-name entries whose checksum matches, at most kMaxPieces of them, and
// the name must not be empty.
std::size_t LongNameOf(std::span<const std::uint8_t> dir, std::size_t entry, char* out, std::size_t capacity);

}  // namespace fat
