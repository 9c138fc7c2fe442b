#pragma once
// Bytes written as hex text, for tests that spell frames out by hand.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::test {

// "cc 05" -> {0xcc, 0x05}; spaces are ignored, the fragments are joined.
// Throws std::invalid_argument on a character that is not a hex digit or an
// odd number of digits.
std::vector<uint8_t> hex(std::initializer_list<std::string_view> fragments);
inline std::vector<uint8_t> hex(std::string_view text) { return hex({text}); }

// The bytes of `bytes` as lower-case hex digits, two a byte.
std::string to_hex(std::string_view bytes);

}  // namespace kestrix::test
