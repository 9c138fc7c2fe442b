/*
 * Shares one linear buffer between two readers of a WebSocket stream. Socket bytes enter through
 * prepare() and commit(); then either front() and consume() take a whole frame, or deliverable()
 * and delivered() pass a bounded piece to the library. Both paths size frames with the same header
 * parser. The stop at frame ends applies only once frames_start() has been called.
 */
#include "ws_read_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrix::ws {

std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (bytes[0] & 0x80) != 0;
  h.reserved = bytes[0] & 0x70;
  h.opcode = bytes[0] & 0x0f;
  h.masked = (bytes[1] & 0x80) != 0;
  const uint8_t len = bytes[1] & 0x7f;
  const std::size_t extended = len == 126 ? 2 : len == 127 ? 8 : 0;
  h.size = 2 + extended + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return std::nullopt;
  if (extended == 0) {
    h.payload = len;
  } else {
    // Extended lengths are big-endian: 0x82 0x7e 0x01 0x00 gives len 126, size 4 and a payload of
    // 256.
    uint64_t value = 0;
    for (std::size_t i = 0; i < extended; ++i) value = (value << 8) | bytes[2 + i];
    h.payload = value;
    h.minimal_length = extended == 2 ? value >= 126 : value > 0xffff;
  }
  return h;
}

ReadBuffer::ReadBuffer(std::size_t capacity) : capacity_(capacity), bytes_(new uint8_t[capacity]) {}

std::span<uint8_t> ReadBuffer::prepare() {
  if (begin_ > 0) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

ReadBuffer::Front ReadBuffer::front(std::span<const uint8_t>& payload, std::size_t& total) const {
  const auto bytes = data();
  const auto h = parse_frame_header(bytes);
  if (!h) return Front::NeedMore;
  // The size test subtracts because a 64-bit payload plus its header could wrap and look small. It
  // comes before the wait for more bytes, so a frame that can never fit goes to the library at
  // once.
  if (!h->fin || h->reserved != 0 || h->opcode != kBinaryOpcode || h->masked || !h->minimal_length ||
      h->payload > capacity_ - h->size) {
    return Front::Other;
  }
  total = h->size + static_cast<std::size_t>(h->payload);
  if (bytes.size() < total) return Front::NeedMore;
  payload = bytes.subspan(h->size, total - h->size);
  return Front::Binary;
}

namespace {

// The state of a search for "\r\n\r\n" after one more byte.
int head_step(int matched, uint8_t c) {
  switch (matched) {
    case 0: return c == '\r' ? 1 : 0;
    // A repeated '\r' may itself begin the terminator, so it keeps a match of 1.
    case 1: return c == '\n' ? 2 : c == '\r' ? 1 : 0;
    case 2: return c == '\r' ? 3 : 0;
    case 3: return c == '\n' ? 4 : c == '\r' ? 1 : 0;
    default: return 4;
  }
}

}  // namespace

std::size_t ReadBuffer::deliverable() {
  const auto bytes = data();
  switch (mode_) {
    case Mode::Head: {
      int matched = head_match_;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        matched = head_step(matched, bytes[i]);
        if (matched == 4) return i + 1;
      }
      return bytes.size();
    }
    case Mode::Body: return bytes.size();
    case Mode::Frames:
      if (frame_left_ == 0) {
        const auto h = parse_frame_header(bytes);
        if (!h) return 0;
        // Capped, because a wrapped sum would end the frame too early.
        frame_left_ = h->payload > std::numeric_limits<uint64_t>::max() - h->size ? std::numeric_limits<uint64_t>::max()
                                                                                 : h->size + h->payload;
      }
      return static_cast<std::size_t>(std::min<uint64_t>(bytes.size(), frame_left_));
  }
  return 0;
}

void ReadBuffer::delivered(std::size_t n) {
  if (mode_ == Mode::Head) {
    // Scanned before advance() moves the front; head_match_ carries a terminator split across two
    // deliveries.
    const auto bytes = data();
    for (std::size_t i = 0; i < n; ++i) head_match_ = head_step(head_match_, bytes[i]);
    if (head_match_ == 4) mode_ = Mode::Body;
  } else if (mode_ == Mode::Frames) {
    frame_left_ -= n;
  }
  advance(n);
}

}  // namespace kestrix::ws
