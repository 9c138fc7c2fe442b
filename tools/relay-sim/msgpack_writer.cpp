/*
 * Encodes values as MessagePack by appending to the caller's vector: a header byte that names the
 * form, and for small values also holds the value or length, then big-endian bytes from be(). The
 * choosing calls test ranges from the narrowest up, so the first match is the shortest form.
 * Arrays and maps get only a header, so the caller must then write exactly that many elements, or
 * key and value pairs.
 */
#include "msgpack_writer.hpp"

#include <bit>
#include <stdexcept>

namespace kestrix::relaysim {

void MsgpackWriter::uint(uint64_t v) {
  if (v <= 0x7f) {
    byte(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    u8(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    u16(static_cast<uint16_t>(v));
  } else if (v <= 0xffffffff) {
    u32(static_cast<uint32_t>(v));
  } else {
    u64(v);
  }
}

void MsgpackWriter::sint(int64_t v) {
  if (v >= 0) {
    // 200 comes out as cc c8, not as a 16-bit signed value.
    uint(static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // The low byte is already the negative fixint: -1 gives 0xff, -32 gives 0xe0.
    byte(static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN) {
    i8(static_cast<int8_t>(v));
  } else if (v >= INT16_MIN) {
    i16(static_cast<int16_t>(v));
  } else if (v >= INT32_MIN) {
    i32(static_cast<int32_t>(v));
  } else {
    i64(v);
  }
}

void MsgpackWriter::fixint(int8_t v) {
  // int8_t cannot exceed 127, so the lower bound is enough.
  if (v < -32) throw std::invalid_argument("fixint out of range");
  byte(static_cast<uint8_t>(v));
}

void MsgpackWriter::f32(float v) {
  byte(0xca);
  be(std::bit_cast<uint32_t>(v), 4);
}

void MsgpackWriter::f64(double v) {
  byte(0xcb);
  be(std::bit_cast<uint64_t>(v), 8);
}

void MsgpackWriter::str(std::string_view s) {
  const size_t n = s.size();
  if (n <= 31) {
    byte(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    byte(0xd9);
    be(n, 1);
  } else if (n <= 0xffff) {
    byte(0xda);
    be(n, 2);
  } else {
    byte(0xdb);
    be(n, 4);
  }
  bytes(s.data(), n);
}

void MsgpackWriter::bin(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n <= 0xff) {
    byte(0xc4);
    be(n, 1);
  } else if (n <= 0xffff) {
    byte(0xc5);
    be(n, 2);
  } else {
    byte(0xc6);
    be(n, 4);
  }
  raw(b);
}

void MsgpackWriter::array(uint32_t n) {
  if (n <= 15) {
    byte(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    byte(0xdc);
    be(n, 2);
  } else {
    byte(0xdd);
    be(n, 4);
  }
}

void MsgpackWriter::map(uint32_t n) {
  if (n <= 15) {
    byte(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    byte(0xde);
    be(n, 2);
  } else {
    byte(0xdf);
    be(n, 4);
  }
}

void MsgpackWriter::ext(int8_t type, std::span<const uint8_t> data) {
  const size_t n = data.size();
  // These five lengths have headers of their own without a length field; other lengths, 0
  // included, are written out.
  switch (n) {
    case 1: byte(0xd4); break;
    case 2: byte(0xd5); break;
    case 4: byte(0xd6); break;
    case 8: byte(0xd7); break;
    case 16: byte(0xd8); break;
    default:
      if (n <= 0xff) {
        byte(0xc7);
        be(n, 1);
      } else if (n <= 0xffff) {
        byte(0xc8);
        be(n, 2);
      } else {
        byte(0xc9);
        be(n, 4);
      }
  }
  byte(static_cast<uint8_t>(type));
  raw(data);
}

}  // namespace kestrix::relaysim
