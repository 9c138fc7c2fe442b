#pragma once
// WebSocket frames as a server sends them, spelled out byte by byte for the
// tests of the read buffer and of the client's handling of the relay's own
// frames.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrix::test::ws_frames {

// A server's frame: unmasked unless `mask` is given; the length in its
// shortest form unless `length_bytes` (2 or 8) says otherwise.
inline std::string ws_frame(uint8_t first, const std::string& payload, int length_bytes = 0,
                            std::optional<uint32_t> mask = std::nullopt) {
  std::string out(1, static_cast<char>(first));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (length_bytes == 0) length_bytes = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
  if (length_bytes == 0) {
    out += static_cast<char>(mask_bit | n);
  } else {
    out += static_cast<char>(mask_bit | (length_bytes == 2 ? 126 : 127));
    for (int i = length_bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  std::string body = payload;
  if (mask) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((*mask >> (8 * (3 - i))) & 0xff);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ out[out.size() - 4 + i % 4]);
  }
  return out + body;
}

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kCont = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9;

}  // namespace kestrix::test::ws_frames
