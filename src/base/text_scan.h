// Copying a text while scanning it, for the faces' conversions: both copy
// every text of an event into a buffer of their own (a C record's string, a
// new Python str) and need to know, from the same pass, whether the text held
// a NUL byte or anything beyond ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel {

// What one pass over a text found while copying it.
struct Scan {
  static constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  static constexpr std::uint64_t kHighs = 0x8080808080808080ull;

  std::uint64_t zero = 0;  // a top bit set (kHighs) if a byte was NUL
  std::uint64_t high = 0;  // a top bit set if a byte was not ASCII

  void word(std::uint64_t w) noexcept {
    // Sets the top bit of some byte exactly when some byte of w is 0.
    zero |= (w - kOnes) & ~w;
    high |= w;
  }
  bool has_nul() const noexcept { return (zero & kHighs) != 0; }
  bool ascii() const noexcept { return (high & kHighs) == 0; }
};

// Copies `n` bytes and scans them in the same pass, eight at a time; the
// last word of a text of eight bytes or more overlaps the one before. Texts
// of 8 to 16 bytes (most names) take exactly two words, without a loop.
[[gnu::always_inline]] inline void copy_scanning(char* dst, const char* src, std::size_t n,
                                                Scan& scan) noexcept {
  if (n >= 8) {
    const char* const last = src + n - 8;
    std::uint64_t w;
    if (n <= 16) {
      std::uint64_t w2;
      std::memcpy(&w, src, 8);
      std::memcpy(&w2, last, 8);
      scan.word(w);
      scan.word(w2);
      std::memcpy(dst, &w, 8);
      std::memcpy(dst + n - 8, &w2, 8);
      return;
    }
    for (; src < last; src += 8, dst += 8) {
      std::memcpy(&w, src, 8);
      scan.word(w);
      std::memcpy(dst, &w, 8);
    }
    dst -= src - last;
    std::memcpy(&w, last, 8);
    scan.word(w);
    std::memcpy(dst, &w, 8);
    return;
  }
  // Shorter texts: in pieces of 4, 2 and 1 bytes, gathered into one word
  // whose other bytes are neither NUL nor beyond ASCII.
  std::uint64_t w = Scan::kOnes;
  std::size_t at = 0;
  if (n & 4) {
    std::uint32_t piece;
    std::memcpy(&piece, src, 4);
    std::memcpy(dst, &piece, 4);
    w = (w & ~0xFFFFFFFFull) | piece;
    at = 4;
  }
  if (n & 2) {
    std::uint16_t piece;
    std::memcpy(&piece, src + at, 2);
    std::memcpy(dst + at, &piece, 2);
    w = (w & ~(0xFFFFull << (8 * at))) | (std::uint64_t{piece} << (8 * at));
    at += 2;
  }
  if (n & 1) {
    const auto piece = static_cast<unsigned char>(src[at]);
    dst[at] = static_cast<char>(piece);
    w = (w & ~(0xFFull << (8 * at))) | (std::uint64_t{piece} << (8 * at));
  }
  scan.word(w);
}

}  // namespace quorvel
