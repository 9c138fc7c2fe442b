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
#include <span>
#include <string>
#include <string_view>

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const uint8_t> bytes) noexcept;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) noexcept
      : data_(input.data()), size_(input.size()) {}

  // Reads the next value (a container by its header only). False on malformed or
  // truncated input; `error()` then says why and the position is unchanged.
  bool read(Value& out) noexcept;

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
  template <size_t N>
  uint64_t load_be() noexcept {
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v = (v << 8) | data_[pos_ + i];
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

inline bool Reader::read(Value& out) noexcept {
  const size_t start = pos_;
  if (pos_ >= size_) return fail(Errc::Truncated, start);
  const uint8_t b = data_[pos_++];
  out.offset = start;
  if (b <= 0x7f) {
    out.format = Format::PositiveFixint;
    out.kind = Kind::Unsigned;
    out.uint_value = b;
    return true;
  }
  if (b >= 0xe0) {
    out.format = Format::NegativeFixint;
    out.kind = Kind::Signed;
    out.int_value = static_cast<int8_t>(b);
    return true;
  }
  if (b <= 0x8f) return container(out, Format::FixMap, Kind::Map, b & 0x0fu, start);
  if (b <= 0x9f) return container(out, Format::FixArray, Kind::Array, b & 0x0fu, start);
  if (b <= 0xbf) return payload(out, Format::FixStr, Kind::Str, b & 0x1fu, start);

  // 0xc0..0xdf: a marker byte, possibly followed by a fixed-size field.
  static constexpr std::array<uint8_t, 32> kFieldSize = {
      0, 0, 0, 0,  // c0 nil, c1 reserved, c2 false, c3 true
      1, 2, 4,     // c4..c6 bin 8/16/32 lengths
      1, 2, 4,     // c7..c9 ext 8/16/32 lengths (the type byte follows)
      4, 8,        // ca float 32, cb float 64
      1, 2, 4, 8,  // cc..cf uint
      1, 2, 4, 8,  // d0..d3 int
      0, 0, 0, 0, 0,  // d4..d8 fixext (the type byte follows)
      1, 2, 4,        // d9..db str 8/16/32 lengths
      2, 4,           // dc, dd array 16/32 counts
      2, 4,           // de, df map 16/32 counts
  };
  if (kFieldSize[b - 0xc0] > size_ - pos_) return fail(Errc::Truncated, start);

  switch (b) {
    case 0xc0:
      out.format = Format::Nil;
      out.kind = Kind::Nil;
      return true;
    case 0xc1:
      return fail(Errc::ReservedMarker, start);
    case 0xc2:
    case 0xc3:
      out.format = b == 0xc2 ? Format::False : Format::True;
      out.kind = Kind::Bool;
      out.boolean = b == 0xc3;
      return true;
    case 0xc4: return payload(out, Format::Bin8, Kind::Bin, load_be<1>(), start);
    case 0xc5: return payload(out, Format::Bin16, Kind::Bin, load_be<2>(), start);
    case 0xc6: return payload(out, Format::Bin32, Kind::Bin, load_be<4>(), start);
    case 0xc7: return ext(out, Format::Ext8, load_be<1>(), start);
    case 0xc8: return ext(out, Format::Ext16, load_be<2>(), start);
    case 0xc9: return ext(out, Format::Ext32, load_be<4>(), start);
    case 0xca:
      out.format = Format::Float32;
      out.kind = Kind::Float;
      out.float_value = std::bit_cast<float>(static_cast<uint32_t>(load_be<4>()));
      return true;
    case 0xcb:
      out.format = Format::Float64;
      out.kind = Kind::Float;
      out.float_value = std::bit_cast<double>(load_be<8>());
      return true;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      static constexpr Format kFormats[4] = {Format::Uint8, Format::Uint16, Format::Uint32,
                                             Format::Uint64};
      out.format = kFormats[b - 0xcc];
      out.kind = Kind::Unsigned;
      switch (b) {
        case 0xcc: out.uint_value = load_be<1>(); break;
        case 0xcd: out.uint_value = load_be<2>(); break;
        case 0xce: out.uint_value = load_be<4>(); break;
        default: out.uint_value = load_be<8>(); break;
      }
      return true;
    }
    case 0xd0:
      out.format = Format::Int8;
      out.kind = Kind::Signed;
      out.int_value = static_cast<int8_t>(load_be<1>());
      return true;
    case 0xd1:
      out.format = Format::Int16;
      out.kind = Kind::Signed;
      out.int_value = static_cast<int16_t>(load_be<2>());
      return true;
    case 0xd2:
      out.format = Format::Int32;
      out.kind = Kind::Signed;
      out.int_value = static_cast<int32_t>(load_be<4>());
      return true;
    case 0xd3:
      out.format = Format::Int64;
      out.kind = Kind::Signed;
      out.int_value = static_cast<int64_t>(load_be<8>());
      return true;
    case 0xd4: return ext(out, Format::FixExt1, 1, start);
    case 0xd5: return ext(out, Format::FixExt2, 2, start);
    case 0xd6: return ext(out, Format::FixExt4, 4, start);
    case 0xd7: return ext(out, Format::FixExt8, 8, start);
    case 0xd8: return ext(out, Format::FixExt16, 16, start);
    case 0xd9: return payload(out, Format::Str8, Kind::Str, load_be<1>(), start);
    case 0xda: return payload(out, Format::Str16, Kind::Str, load_be<2>(), start);
    case 0xdb: return payload(out, Format::Str32, Kind::Str, load_be<4>(), start);
    case 0xdc: return container(out, Format::Array16, Kind::Array, load_be<2>(), start);
    case 0xdd: return container(out, Format::Array32, Kind::Array, load_be<4>(), start);
    case 0xde: return container(out, Format::Map16, Kind::Map, load_be<2>(), start);
    default: return container(out, Format::Map32, Kind::Map, load_be<4>(), start);
  }
}

}  // namespace kestrix::msgpack
