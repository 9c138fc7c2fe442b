#pragma once
// A strict, zero-copy MessagePack reader over one byte span.
//
// `Reader::read` returns one value at a time. Scalars, strings, binary strings
// and extensions are consumed whole (their payload is a view into the input);
// arrays and maps are consumed by their header only, and the caller reads their
// `count` elements (twice `count` for a map: key, value, key, value...) next.
// The exact wire format of every value is kept, so a caller can tell a positive
// fixint from a uint 8 or a uint 16 holding the same number.
//
// Hostile input is safe: nothing is read past the end of the span, a container
// whose declared length cannot fit in the bytes that are left is rejected at its
// header (every element takes at least one byte), and `skip` walks nested
// values with a bounded explicit stack instead of recursion.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace kestrix::msgpack {

// The wire format of a value, as its first byte gives it.
enum class Format : uint8_t {
  PositiveFixint,
  NegativeFixint,
  Nil,
  False,
  True,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Int8,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  FixStr,
  Str8,
  Str16,
  Str32,
  Bin8,
  Bin16,
  Bin32,
  FixArray,
  Array16,
  Array32,
  FixMap,
  Map16,
  Map32,
  FixExt1,
  FixExt2,
  FixExt4,
  FixExt8,
  FixExt16,
  Ext8,
  Ext16,
  Ext32,
};

// The family of a format. Unsigned: positive fixint and uint 8..64. Signed:
// negative fixint and int 8..64 (an int format may still hold a value >= 0).
enum class Kind : uint8_t { Nil, Bool, Unsigned, Signed, Float, Str, Bin, Array, Map, Ext };

// "positive fixint", "uint 16", "str 8", "map 32", ... as the format is named.
std::string_view format_name(Format format) noexcept;

struct Value {
  Format format = Format::Nil;
  Kind kind = Kind::Nil;
  bool boolean = false;            // Kind::Bool
  int8_t ext_type = 0;             // Kind::Ext
  uint32_t count = 0;              // Kind::Array: elements; Kind::Map: key/value pairs
  uint64_t uint_value = 0;         // Kind::Unsigned
  int64_t int_value = 0;           // Kind::Signed
  double float_value = 0.0;        // Kind::Float (a float 32 widened, which is exact)
  std::span<const uint8_t> bytes;  // Kind::Str, Kind::Bin, Kind::Ext: the payload
  size_t offset = 0;               // position of the value's first byte in the input

  bool is_integer() const noexcept { return kind == Kind::Unsigned || kind == Kind::Signed; }
  bool is_negative() const noexcept { return kind == Kind::Signed && int_value < 0; }
  bool is_container() const noexcept { return kind == Kind::Array || kind == Kind::Map; }
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

enum class Errc : uint8_t {
  None,
  Truncated,       // the input ends inside a value
  ReservedMarker,  // 0xc1, which the standard never uses
  CountTooLarge,   // an array or map declares more elements than the bytes left can hold
  TooDeep,         // nesting beyond kMaxDepth while skipping
};

struct ReadError {
  Errc code = Errc::None;
  size_t offset = 0;    // where the offending value starts
  uint64_t count = 0;   // CountTooLarge: the declared element count (pairs for maps)
  size_t left = 0;      // CountTooLarge: bytes left after the header
  bool is_map = false;  // CountTooLarge: a map rather than an array
};

// "invalid length: ...", "invalid type: ...", "invalid value: ..." text of a read error.
std::string describe(const ReadError& error);

// Deepest nesting of non-empty containers that `skip` follows.
inline constexpr size_t kMaxDepth = 256;

template <size_t N>
[[gnu::always_inline]] inline uint64_t big_endian(const uint8_t* p) noexcept {
  static_assert(N == 1 || N == 2 || N == 4 || N == 8);
  if constexpr (N == 1) {
    return p[0];
  } else if constexpr (std::endian::native == std::endian::little) {
    using Word =
        std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>;
    Word w;
    std::memcpy(&w, p, N);
    if constexpr (N == 2) {
      return __builtin_bswap16(w);
    } else if constexpr (N == 4) {
      return __builtin_bswap32(w);
    } else {
      return __builtin_bswap64(w);
    }
  } else {
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v = (v << 8) | p[i];
    return v;
  }
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) noexcept
      : data_(input.data()), size_(input.size()) {}

  // Reads the next value (a container by its header only). False on malformed or
  // truncated input; `error()` then says why and the position is unchanged.
  bool read(Value& out) noexcept;

  // Shortcuts for the formats that fill most frames. Each consumes the next value
  // and returns true only when it has that form; otherwise it consumes nothing and
  // the caller goes through read().
  bool try_fixstr(std::span<const uint8_t>& out) noexcept {
    if (pos_ >= size_ || (data_[pos_] & 0xe0) != 0xa0) return false;
    const size_t length = data_[pos_] & 0x1fu;
    if (length >= size_ - pos_) return false;
    out = std::span<const uint8_t>(data_ + pos_ + 1, length);
    pos_ += 1 + length;
    return true;
  }
  bool try_float64(double& out) noexcept {
    if (pos_ >= size_ || data_[pos_] != 0xcb || size_ - pos_ < 9) return false;
    out = std::bit_cast<double>(big_endian<8>(data_ + pos_ + 1));
    pos_ += 9;
    return true;
  }
  // A positive fixint or a uint 8, 16 or 32.
  bool try_small_uint(uint32_t& out) noexcept {
    if (pos_ >= size_) return false;
    const uint8_t b = data_[pos_];
    if (b <= 0x7f) {
      out = b;
      pos_ += 1;
      return true;
    }
    const size_t left = size_ - pos_;
    switch (b) {
      case 0xcc:
        if (left < 2) return false;
        out = data_[pos_ + 1];
        pos_ += 2;
        return true;
      case 0xcd:
        if (left < 3) return false;
        out = static_cast<uint32_t>(big_endian<2>(data_ + pos_ + 1));
        pos_ += 3;
        return true;
      case 0xce:
        if (left < 5) return false;
        out = static_cast<uint32_t>(big_endian<4>(data_ + pos_ + 1));
        pos_ += 5;
        return true;
      default: return false;
    }
  }

  // Skips the next value together with everything nested in it. On failure the
  // position is back at the value's start and `error()` names the faulty part.
  bool skip() noexcept;

  // Skips the elements of a container whose header `read` just returned; does
  // nothing for other values. On failure the position is back at the header.
  bool skip_contents(const Value& header) noexcept;

  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return size_ - pos_; }
  bool at_end() const noexcept { return pos_ == size_; }
  // Moves to a position reached earlier (a value's offset or a saved position).
  void seek(size_t position) noexcept { pos_ = position <= size_ ? position : size_; }

  const ReadError& error() const noexcept { return error_; }

 private:
  bool read_other(Value& out) noexcept;
  bool fail(Errc code, size_t at) noexcept {
    error_ = ReadError{code, at};
    pos_ = at;
    return false;
  }
  bool fail_count(size_t at, uint64_t count, bool is_map) noexcept {
    const size_t left = size_ - pos_;
    error_ = ReadError{Errc::CountTooLarge, at, count, left, is_map};
    pos_ = at;
    return false;
  }
  // The N-byte big-endian number at the position (the caller checked the bounds).
  template <size_t N>
  [[gnu::always_inline]] uint64_t load_be() noexcept {
    const uint64_t v = big_endian<N>(data_ + pos_);
    pos_ += N;
    return v;
  }
  bool payload(Value& out, Format format, Kind kind, uint64_t length, size_t start) noexcept {
    if (length > size_ - pos_) return fail(Errc::Truncated, start);
    out.format = format;
    out.kind = kind;
    out.bytes = std::span<const uint8_t>(data_ + pos_, static_cast<size_t>(length));
    pos_ += static_cast<size_t>(length);
    return true;
  }
  bool ext(Value& out, Format format, uint64_t length, size_t start) noexcept {
    if (pos_ >= size_) return fail(Errc::Truncated, start);
    out.ext_type = static_cast<int8_t>(data_[pos_++]);
    return payload(out, format, Kind::Ext, length, start);
  }
  bool container(Value& out, Format format, Kind kind, uint64_t count, size_t start) noexcept {
    const bool is_map = kind == Kind::Map;
    // Each element needs at least one byte, a map entry at least two.
    if ((is_map ? count * 2 : count) > size_ - pos_) return fail_count(start, count, is_map);
    out.format = format;
    out.kind = kind;
    out.count = static_cast<uint32_t>(count);
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  ReadError error_;
};

// The formats that fill most frames (positive fixint, fixmap, fixarray, fixstr) are
// read inline; every other format, and every error, in read_other.
inline bool Reader::read(Value& out) noexcept {
  if (pos_ < size_) {
    const uint8_t b = data_[pos_];
    if (b <= 0x7f) {
      out.offset = pos_++;
      out.format = Format::PositiveFixint;
      out.kind = Kind::Unsigned;
      out.uint_value = b;
      return true;
    }
    if ((b & 0xe0) == 0x80) {  // fixmap, fixarray
      const bool is_map = b < 0x90;
      const uint32_t count = b & 0x0fu;
      if ((is_map ? count * 2 : count) < size_ - pos_) {
        out.offset = pos_++;
        out.format = is_map ? Format::FixMap : Format::FixArray;
        out.kind = is_map ? Kind::Map : Kind::Array;
        out.count = count;
        return true;
      }
    }
    if ((b & 0xe0) == 0xa0) {  // fixstr
      const size_t length = b & 0x1fu;
      if (length < size_ - pos_) {
        out.offset = pos_;
        out.format = Format::FixStr;
        out.kind = Kind::Str;
        out.bytes = std::span<const uint8_t>(data_ + pos_ + 1, length);
        pos_ += 1 + length;
        return true;
      }
    }
  }
  return read_other(out);
}

}  // namespace kestrix::msgpack
