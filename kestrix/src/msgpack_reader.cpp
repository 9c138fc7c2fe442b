/*
 * Holds the parts of the reader that are not inline: names and messages for diagnostics, UTF-8
 * validation, and skipping of nested values. Skipping calls read for one header or scalar at a
 * time and counts the elements still owed by each open container, so input depth never becomes
 * call depth. A failed skip rewinds the reader but leaves the error pointing at the inner value
 * that caused it.
 */
#include "msgpack_reader.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestrix::msgpack {

std::string_view format_name(Format format) noexcept {
  switch (format) {
    case Format::PositiveFixint: return "positive fixint";
    case Format::NegativeFixint: return "negative fixint";
    case Format::Nil: return "nil";
    case Format::False: return "false";
    case Format::True: return "true";
    case Format::Uint8: return "uint 8";
    case Format::Uint16: return "uint 16";
    case Format::Uint32: return "uint 32";
    case Format::Uint64: return "uint 64";
    case Format::Int8: return "int 8";
    case Format::Int16: return "int 16";
    case Format::Int32: return "int 32";
    case Format::Int64: return "int 64";
    case Format::Float32: return "float 32";
    case Format::Float64: return "float 64";
    case Format::FixStr: return "fixstr";
    case Format::Str8: return "str 8";
    case Format::Str16: return "str 16";
    case Format::Str32: return "str 32";
    case Format::Bin8: return "bin 8";
    case Format::Bin16: return "bin 16";
    case Format::Bin32: return "bin 32";
    case Format::FixArray: return "fixarray";
    case Format::Array16: return "array 16";
    case Format::Array32: return "array 32";
    case Format::FixMap: return "fixmap";
    case Format::Map16: return "map 16";
    case Format::Map32: return "map 32";
    case Format::FixExt1: return "fixext 1";
    case Format::FixExt2: return "fixext 2";
    case Format::FixExt4: return "fixext 4";
    case Format::FixExt8: return "fixext 8";
    case Format::FixExt16: return "fixext 16";
    case Format::Ext8: return "ext 8";
    case Format::Ext16: return "ext 16";
    case Format::Ext32: return "ext 32";
  }
  // Reached only by a number cast to Format that matches no enumerator.
  return "unknown format";
}

std::string describe(const ReadError& error) {
  switch (error.code) {
    case Errc::None:
      return "no error";
    case Errc::Truncated:
      return fmt::format("invalid length: the frame ends inside the value at byte {}",
                         error.offset);
    case Errc::ReservedMarker:
      return fmt::format("invalid type: reserved marker byte 0xc1 at byte {}", error.offset);
    case Errc::CountTooLarge:
      // For a map the count is in pairs, so 5 entries need at least 10 bytes although the text
      // says 5.
      return fmt::format(
          "invalid length: {} at byte {} declares {} {} but only {} bytes follow",
          error.is_map ? "map" : "array", error.offset, error.count,
          error.is_map ? "entries" : "elements", error.left);
    case Errc::TooDeep:
      return fmt::format("invalid value: values nested deeper than {} levels at byte {}",
                         kMaxDepth, error.offset);
  }
  return "invalid data";
}

// An empty span is valid. Each pass of the outer loop starts on a character boundary.
bool valid_utf8(std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  const uint8_t* const end = p + bytes.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      // memcpy permits a load from any alignment. The mask tests the top bit of all eight bytes,
      // so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    // The eight-byte steps can land exactly on end, where reading *p would overrun.
    if (p == end) break;
    const uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;       // no overlong forms
      else if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;       // no overlong forms
      else if (c == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
      return false;  // continuation byte, overlong 0xc0/0xc1 lead or 0xf5..0xff
    }
    // Must come before the reads of p[1] and beyond: a character cut off by the end is invalid.
    if (static_cast<size_t>(end - p) < n) return false;
    // Only the second byte has a narrowed range: e0 80 80 fails here because 0x80 is below 0xa0.
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

namespace {
// Elements still to read inside a container header (keys and values for a map).
uint64_t pending_items(const Value& v) noexcept {
  if (v.kind == Kind::Array) return v.count;
  // Widened before doubling, since 2^31 pairs would wrap to 0 in 32 bits.
  if (v.kind == Kind::Map) return uint64_t{v.count} * 2;
  return 0;
}
}  // namespace

bool Reader::skip() noexcept {
  Value v;
  if (!read(v)) return false;
  return skip_contents(v);
}

bool Reader::skip_contents(const Value& header) noexcept {
  const uint64_t first = pending_items(header);
  // Scalars and empty containers have nothing to skip and take no stack slot.
  if (first == 0) return true;
  // One counter of unread elements per open non-empty container.
  std::array<uint64_t, kMaxDepth> open;
  size_t depth = 0;
  open[depth++] = first;
  Value v;
  // For [1, [2]] the counters go 2, then 1 after the 1, then 0 with a new 1 pushed for the inner
  // array; reading 2 empties that, and both levels pop.
  while (depth > 0) {
    if (open[depth - 1] == 0) {
      --depth;
      continue;
    }
    // Counted before the read, so a nested container is already paid for in its parent when its
    // own level is pushed.
    --open[depth - 1];
    if (!read(v)) {
      // read stopped at the inner value; going back to the outer header lets the caller retry or
      // report from there.
      pos_ = header.offset;
      return false;
    }
    const uint64_t items = pending_items(v);
    if (items == 0) continue;
    // The outermost container takes one level, so a 257th nested non-empty one is refused before
    // it could write past the array.
    if (depth == kMaxDepth) {
      fail(Errc::TooDeep, v.offset);
      pos_ = header.offset;
      return false;
    }
    open[depth++] = items;
  }
  return true;
}

}  // namespace kestrix::msgpack
