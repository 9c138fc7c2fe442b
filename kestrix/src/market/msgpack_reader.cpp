/*
 * Decodes the MessagePack values that the inline read() does not finish itself, words read errors,
 * and skips whole values. read_other picks the format from the first byte, checks that the
 * fixed-size field is present, then lets payload(), ext() or container() check the declared
 * length. A failure goes through fail() or fail_count(), which record the error and put the
 * position back at the value's start. Skipping is a loop over read() that counts the unread
 * elements of each open container, so input nesting cannot exhaust the call stack.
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
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "unknown format";
}

std::string describe(const ReadError& error) {
  switch (error.code) {
    case Errc::None: return "no error";
    case Errc::Truncated:
      return fmt::format("invalid length: the frame ends inside the value at byte {}",
                         error.offset);
    case Errc::ReservedMarker:
      return fmt::format("invalid type: reserved marker byte 0xc1 at byte {}", error.offset);
    case Errc::CountTooLarge:
      // For a map the count is in pairs, so a map of 5 entries with 8 bytes left is rejected
      // although 5 is less than 8: it needs at least 10.
      return fmt::format("invalid length: {} at byte {} declares {} {} but only {} bytes follow",
                         error.is_map ? "map" : "array", error.offset, error.count,
                         error.is_map ? "entries" : "elements", error.left);
    case Errc::TooDeep:
      return fmt::format("invalid value: values nested deeper than {} levels at byte {}", kMaxDepth,
                         error.offset);
  }
  return "invalid data";
}

// Writes only the fields that belong to the kind it finds, so a reused Value keeps stale data in
// the others and callers must check kind first. After a failure the output may be partly written
// and must not be used.
bool Reader::read_other(Value& out) noexcept {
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
  // The byte is its own two's complement value: 0xff gives -1 and 0xe0 gives -32.
  if (b >= 0xe0) {
    out.format = Format::NegativeFixint;
    out.kind = Kind::Signed;
    out.int_value = static_cast<int8_t>(b);
    return true;
  }
  // The tests above leave 0x80..0xdf, so upper bounds alone separate the ranges, and their order
  // matters. The low bits hold the size: 0x93 is an array of 3 and 0xa5 a string of 5 bytes.
  // Through read(), these three lines see only values that do not fit, and they produce the error.
  if (b <= 0x8f) return container(out, Format::FixMap, Kind::Map, b & 0x0fu, start);
  if (b <= 0x9f) return container(out, Format::FixArray, Kind::Array, b & 0x0fu, start);
  if (b <= 0xbf) return payload(out, Format::FixStr, Kind::Str, b & 0x1fu, start);

  // 0xc0..0xdf: a marker byte, possibly followed by a fixed-size field.
  static constexpr std::array<uint8_t, 32> kFieldSize = {
      0, 0, 0, 0,     // c0 nil, c1 reserved, c2 false, c3 true
      1, 2, 4,        // c4..c6 bin 8/16/32 lengths
      1, 2, 4,        // c7..c9 ext 8/16/32 lengths (the type byte follows)
      4, 8,           // ca float 32, cb float 64
      1, 2, 4, 8,     // cc..cf uint
      1, 2, 4, 8,     // d0..d3 int
      0, 0, 0, 0, 0,  // d4..d8 fixext (the type byte follows)
      1, 2, 4,        // d9..db str 8/16/32 lengths
      2, 4,           // dc, dd array 16/32 counts
      2, 4,           // de, df map 16/32 counts
  };
  // This one check covers every load_be below, which tests no bounds itself. A 0xcd with one byte
  // after it needs two and fails here as truncated. Payload bytes and the ext type byte are
  // checked later, once the length is known.
  if (kFieldSize[b - 0xc0] > size_ - pos_) return fail(Errc::Truncated, start);

  switch (b) {
    case 0xc0:
      out.format = Format::Nil;
      out.kind = Kind::Nil;
      return true;
    case 0xc1: return fail(Errc::ReservedMarker, start);
    case 0xc2:
    case 0xc3:
      out.format = b == 0xc2 ? Format::False : Format::True;
      out.kind = Kind::Bool;
      out.boolean = b == 0xc3;
      return true;
    case 0xc4: return payload(out, Format::Bin8, Kind::Bin, load_be<1>(), start);
    case 0xc5: return payload(out, Format::Bin16, Kind::Bin, load_be<2>(), start);
    case 0xc6: return payload(out, Format::Bin32, Kind::Bin, load_be<4>(), start);
    // The length is loaded as an argument, before ext() runs, which matches the wire order:
    // length, type byte, payload.
    case 0xc7: return ext(out, Format::Ext8, load_be<1>(), start);
    case 0xc8: return ext(out, Format::Ext16, load_be<2>(), start);
    case 0xc9: return ext(out, Format::Ext32, load_be<4>(), start);
    case 0xca:
      out.format = Format::Float32;
      out.kind = Kind::Float;
      // The bits are reinterpreted as a float first and only then widened; casting them straight
      // to double would convert the integer instead.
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
      // The four markers are consecutive, so 0xcd - 0xcc = 1 selects Uint16.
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
      // load_be returns an unsigned number, and narrowing to the wire width restores the sign. For
      // an int 16, 0xff38 loads as 65336 and becomes -200; without the cast it would stay 65336.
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
    // Fixext formats carry no length field; the marker alone implies the payload size.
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
    // Only 0xdf is left here, as every other marker from 0xc0 up has its own case.
    default: return container(out, Format::Map32, Kind::Map, load_be<4>(), start);
  }
}

namespace {
// Elements still to read inside a container header (keys and values for a map).
uint64_t pending_items(const Value& v) noexcept {
  // The kind is tested before the count because a scalar read into a reused Value can still carry
  // the count of an earlier container.
  if (v.kind == Kind::Array) return v.count;
  // Widened before doubling, since a map 32 count of 2^31 or more would wrap in 32 bits.
  if (v.kind == Kind::Map) return uint64_t{v.count} * 2;
  return 0;
}
}  // namespace

bool Reader::skip() noexcept {
  Value v;
  if (!read(v)) return false;
  return skip_contents(v);
}

// Expects the position to be just after the header. Each loop turn either closes a finished
// container or reads one element of the innermost open one.
bool Reader::skip_contents(const Value& header) noexcept {
  const uint64_t first = pending_items(header);
  if (first == 0) return true;
  // One counter of unread elements per open non-empty container.
  std::array<uint64_t, kMaxDepth> open;
  size_t depth = 0;
  open[depth++] = first;
  Value v;
  while (depth > 0) {
    if (open[depth - 1] == 0) {
      --depth;
      continue;
    }
    // An element is charged to its parent before its own contents are opened. For [1, [2, 3]] the
    // outer counter goes 2, 1, 0, the inner one then runs from 2 to 0, and both are closed in
    // turn.
    --open[depth - 1];
    if (!read(v)) {
      // read() has moved the position to the faulty inner value; this returns it to the outer
      // header, while error() still names the inner offset.
      pos_ = header.offset;
      return false;
    }
    const uint64_t items = pending_items(v);
    // Scalars and empty containers are complete once read, so they take up no level.
    if (items == 0) continue;
    // The starting header uses the first slot, so 256 nested non-empty containers pass, itself
    // included, and the next one fails. Without this test the push below would write past the
    // array.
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
