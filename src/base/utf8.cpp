#include "base/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel {

namespace {

// The bytes at `p` (before `end`, not ASCII): how many form one well-formed
// character, or, negated, how many form the maximal subpart of an ill-formed
// one (at least 1) -- the bytes that one U+FFFD stands for.
int sequence_at(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  // Lead byte: its length and the range allowed for the second byte, which
  // rules out overlong forms, surrogates and code points above U+10FFFF.
  int length;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (end - p < 2 || p[1] < lo || p[1] > hi) return -1;
  for (int i = 2; i < length; ++i) {
    if (end - p <= i || (p[i] & 0xC0) != 0x80) return -i;
  }
  return length;
}

}  // namespace

int utf8_sequence(std::string_view rest) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
  return sequence_at(p, p + rest.size());
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    // ASCII runs are the common case: take eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const int length = sequence_at(p, end);
    if (length < 0) return false;
    p += length;
  }
  return true;
}

std::string valid_utf8(std::string_view bytes, std::size_t most_bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  if (bytes.size() <= most_bytes && is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(std::min(bytes.size(), most_bytes));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = p + bytes.size();
  while (p < end) {
    int length = 1;
    std::string_view piece(reinterpret_cast<const char*>(p), 1);
    if (*p >= 0x80) {
      length = sequence_at(p, end);
      if (length < 0) {
        length = -length;
        piece = kReplacement;
      } else {
        piece = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      }
    }
    if (out.size() + piece.size() > most_bytes) break;
    out += piece;
    p += length;
  }
  return out;
}

std::optional<std::string_view> path_utf8(const Path& path) noexcept {
  std::string_view bytes = path.native();
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace quorvel
