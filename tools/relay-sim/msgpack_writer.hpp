#pragma once
// MessagePack encoder: the simulator writes every relay frame with it.
//
// The plain calls (uint, sint, str, bin, array, map) pick the smallest form the
// value fits, as a well-behaved relay would; the width-named calls (u8 ... u64,
// i8 ... i64, f32, str8 ...) force one form so that tests can exercise exactly
// the encodings a decoder must accept or reject.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrix::relaysim {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(std::vector<uint8_t>& out) : out_(out) {}

  void nil() { byte(0xc0); }
  void boolean(bool v) { byte(v ? 0xc3 : 0xc2); }

  // Smallest forms.
  void uint(uint64_t v);
  void sint(int64_t v);  // non-negative values take the unsigned forms
  void str(std::string_view s);
  void bin(std::span<const uint8_t> b);
  void bin(std::string_view s) { bin(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }
  void array(uint32_t n);
  void map(uint32_t n);

  // Forced forms. fixint takes -32..127.
  void fixint(int8_t v);
  void u8(uint8_t v) { byte(0xcc); be(v, 1); }
  void u16(uint16_t v) { byte(0xcd); be(v, 2); }
  void u32(uint32_t v) { byte(0xce); be(v, 4); }
  void u64(uint64_t v) { byte(0xcf); be(v, 8); }
  void i8(int8_t v) { byte(0xd0); be(static_cast<uint8_t>(v), 1); }
  void i16(int16_t v) { byte(0xd1); be(static_cast<uint16_t>(v), 2); }
  void i32(int32_t v) { byte(0xd2); be(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { byte(0xd3); be(static_cast<uint64_t>(v), 8); }
  void f32(float v);
  void f64(double v);
  void ext(int8_t type, std::span<const uint8_t> data);

  // Bytes copied verbatim (already encoded, or deliberately malformed).
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  void byte(uint8_t b) { out_.push_back(b); }
  void be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), c, c + n);
  }

  std::vector<uint8_t>& out_;
};

}  // namespace kestrix::relaysim
