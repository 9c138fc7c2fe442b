#pragma once
// The read buffer of a plain WebSocket connection, below the WebSocket
// library. The socket is read into it in slices of up to its capacity; the
// client takes every whole, unfragmented binary frame at its front straight
// from it (one handler for a whole slice), and the library reads everything
// else from it: the HTTP response of the handshake, text and control frames,
// fragmented or oversize messages, and whatever breaks the protocol.
//
// The library buffers what it reads. So that it never holds bytes the client
// means to read itself, it is given bytes only up to the end of the HTTP
// response head, and then never past the end of the frame at the front: when
// it has finished a message, its own buffer is empty and the next frame is
// here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kestrix::ws {

// The fixed part of a frame (RFC 6455, 5.2), as read; nothing is checked.
struct FrameHeader {
  bool fin = false;
  uint8_t reserved = 0;  // the RSV1-3 bits, in place (0x70 of the first byte)
  uint8_t opcode = 0;
  bool masked = false;
  bool minimal_length = true;  // the length used the shortest of its three forms
  std::size_t size = 0;        // header bytes, the masking key included
  uint64_t payload = 0;        // payload bytes
};

inline constexpr uint8_t kBinaryOpcode = 0x2;

// The header at the front of `bytes`; nullopt while it is incomplete.
std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes);

class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity);

  std::size_t capacity() const { return capacity_; }
  std::span<const uint8_t> data() const { return {bytes_.get() + begin_, end_ - begin_}; }

  // Room for the next socket read; unread bytes move to the front first.
  // Never empty when a read is due: a frame the client waits for fits whole,
  // and the library waits only for a header (at most 14 bytes).
  std::span<uint8_t> prepare();
  void commit(std::size_t n) { end_ += n; }

  // The client, between messages (the library has finished its last one).
  enum class Front {
    NeedMore,  // an incomplete header, or a binary frame that fits but is not all here
    Binary,    // a whole final unmasked binary frame with a minimal length: `payload`, `total` bytes
    Other,     // for the library
  };
  Front front(std::span<const uint8_t>& payload, std::size_t& total) const;
  // Drops a frame front() gave out.
  void consume(std::size_t n) { advance(n); }

  // The library.
  // After a successful handshake: from here on the stream is frames.
  void frames_start() { mode_ = Mode::Frames; }
  // How many bytes may go to the library now; 0: read the socket first.
  std::size_t deliverable();
  // `n` (at most deliverable()) bytes went to the library.
  void delivered(std::size_t n);

 private:
  enum class Mode { Head, Body, Frames };
  void advance(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  std::size_t capacity_;
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Mode mode_ = Mode::Head;
  int head_match_ = 0;       // how much of "\r\n\r\n" the head ends with so far
  uint64_t frame_left_ = 0;  // bytes of the front frame not given to the library yet
};

}  // namespace kestrix::ws
