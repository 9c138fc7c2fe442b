/*
 * Turns hand-written hex text into bytes, throwing on malformed input, and turns bytes of any
 * value back into hex text.
 */
#include "hex.hpp"

#include <stdexcept>

namespace kestrix::test {

std::vector<uint8_t> hex(std::initializer_list<std::string_view> fragments) {
  std::vector<uint8_t> out;
  for (std::string_view text : fragments) {
    // Starts afresh for each fragment, so a byte cannot be split over two: {"c", "c"} throws,
    // while the single fragment "c c" gives 0xcc.
    int high = -1;
    for (char c : text) {
      if (c == ' ') continue;
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') v = (c | 0x20) - 'a' + 10;
      if (v < 0) throw std::invalid_argument("not a hex digit in '" + std::string(text) + "'");
      if (high < 0) {
        high = v;
      } else {
        out.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits in '" + std::string(text) + "'");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a byte from 0x80 up held in a signed char would give a negative index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace kestrix::test
