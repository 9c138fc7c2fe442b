#include "utf8.hpp"

#include <cstring>

namespace kestrix {

std::optional<Utf8Error> find_utf8_error(std::span<const uint8_t> bytes) noexcept {
  const uint8_t* const begin = bytes.data();
  const uint8_t* const end = begin + bytes.size();
  const uint8_t* p = begin;
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const size_t index = static_cast<size_t>(p - begin);
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;  // no overlong forms
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;  // no overlong forms
      if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return Utf8Error{index, 1, false};  // continuation byte, 0xc0/0xc1 or 0xf5..0xff
    }
    for (size_t k = 1; k < n; ++k) {
      if (p + k == end) return Utf8Error{index, k, true};
      const uint8_t b = p[k];
      if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) return Utf8Error{index, k, false};
    }
    p += n;
  }
  return std::nullopt;
}

}  // namespace kestrix
