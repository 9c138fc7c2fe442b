#pragma once
// Strict UTF-8 validation, shared by the frame decoder, the QUIC relay protocol
// and the settings file: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrix {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  size_t index = 0;         // first byte of the offending sequence
  size_t length = 1;        // its bytes up to and excluding the first bad one (at least 1)
  bool incomplete = false;  // the input ends inside an otherwise valid sequence
  bool operator==(const Utf8Error&) const = default;
};

// The first error in `bytes`, or nothing when they are all valid UTF-8.
std::optional<Utf8Error> find_utf8_error(std::span<const uint8_t> bytes) noexcept;

inline std::optional<Utf8Error> find_utf8_error(std::string_view text) noexcept {
  return find_utf8_error(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

inline bool valid_utf8(std::span<const uint8_t> bytes) noexcept {
  uint8_t any = 0;  // ASCII text (nearly every frame key and value) needs no more than this
  for (const uint8_t b : bytes) any |= b;
  return any < 0x80 || !find_utf8_error(bytes);
}

inline bool valid_utf8(std::string_view text) noexcept {
  return valid_utf8(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace kestrix
