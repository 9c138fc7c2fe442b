#pragma once
// The recording file's layout (docs/recording-format.md): constants, the
// record vocabulary shared by the writer and the reader, and the byte-level
// helpers both use. No I/O here.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "book.hpp"

namespace kestrix::recording {

inline constexpr std::string_view kLogTarget = "kestrix::recording";

// File magic: a high byte first and a line feed last, so a file mangled by a
// text transfer or a stray text file never reads as a recording.
inline constexpr uint8_t kFileMagic[8] = {0x89, 'K', 'X', 'R', 'E', 'C', '\r', '\n'};
// Version 2 adds the transport to the header and the stop record; version 1
// files are still read (as WebSocket recordings).
inline constexpr uint16_t kFormatVersion = 2;
inline constexpr uint16_t kOldestFormatVersion = 1;
inline constexpr std::size_t kFileHeaderFixed = 16;  // magic, version, flags, body length
inline constexpr std::size_t kMaxHeaderBody = 64 * 1024;

inline constexpr uint8_t kChunkMagic[4] = {'K', 'X', 'C', 'K'};
inline constexpr std::size_t kChunkHeaderSize = 44;
// One chunk holds at most a second of records; these bounds only stop a
// damaged header from asking for gigabytes (a second at 5,000 frames is ~300 KB).
inline constexpr uint32_t kMaxChunkRaw = 64u << 20;
inline constexpr uint32_t kMaxChunkCompressed = 64u << 20;

inline constexpr uint8_t kIndexMagic[4] = {'K', 'X', 'I', 'X'};
inline constexpr std::size_t kIndexEntrySize = 32;
inline constexpr uint8_t kFooterMagic[4] = {'K', 'X', 'F', 'T'};
inline constexpr std::size_t kFooterSize = 16;

inline constexpr int64_t kNoCheckpoint = std::numeric_limits<int64_t>::min();

// Record tags inside a chunk's decompressed payload.
inline constexpr uint8_t kTagFrame = 0x10;  // | connection << 1 | kind
inline constexpr uint8_t kTagConnection = 0x20;
inline constexpr uint8_t kTagCheckpoint = 0x30;

enum class Connection : uint8_t { MarketData = 0, Luld = 1 };
enum class FrameKind : uint8_t { Binary = 0, Text = 1 };
// Stop (version 2): the recording ended by intent (stopped by hand, or the
// program ended) while the connection went on; a disconnect is the link's end.
enum class ConnectionEvent : uint8_t { Connect = 1, Reconnect = 2, Disconnect = 3, Stop = 4 };

// The relay transport the market-data connection used (version 2).
enum class Transport : uint8_t { WebSocket = 0, Quic = 1 };

struct FileHeader {
  uint16_t version = kFormatVersion;
  int64_t start_time_ns = 0;  // UTC
  std::string symbol;
  std::string program_version;
  Transport transport = Transport::WebSocket;  // version 1 files: WebSocket
};

// What a chunk header (and the seek index) says about one chunk.
struct ChunkInfo {
  uint64_t offset = 0;  // of the chunk header in the file
  uint32_t compressed_size = 0;
  uint32_t raw_size = 0;
  uint32_t record_count = 0;
  int64_t first_time_ns = 0;
  int64_t last_time_ns = 0;
  int64_t checkpoint_time_ns = kNoCheckpoint;  // of the chunk's first checkpoint
  uint64_t end() const { return offset + kChunkHeaderSize + compressed_size; }
};

// A book checkpoint: the book as it stood after every record before it.
struct Checkpoint {
  int64_t time_ns = 0;
  L2Book book;
  // State beside the book that a player needs to resume at this point: the
  // writer's MarketState (MarketState::restore reads it; the file format only
  // carries it). Empty when a caller offered the checkpoint without one.
  std::string app_state;
};

// ---- byte helpers (little-endian, LEB128 varints) ----

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

void put_u16(std::vector<uint8_t>& out, uint16_t v);
void put_u32(std::vector<uint8_t>& out, uint32_t v);
void put_u64(std::vector<uint8_t>& out, uint64_t v);
void put_varint(std::vector<uint8_t>& out, uint64_t v);
void put_string(std::vector<uint8_t>& out, std::string_view s);
inline uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);

// Bounds-checked reading of a byte span; every get returns false once the
// input runs short or a value is malformed, and stays failed.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool u8(uint8_t& v);
  bool u64(uint64_t& v);
  bool varint(uint64_t& v);
  bool bytes(uint64_t n, std::span<const uint8_t>& v);
  bool string(std::string& v, uint64_t max_len);
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  const uint8_t* position() const { return p_; }

 private:
  bool fail();
  const uint8_t* p_;
  const uint8_t* end_;
};

// ---- file header ----

std::vector<uint8_t> encode_file_header(const FileHeader& header);

// ---- chunk header ----

void encode_chunk_header(const ChunkInfo& chunk, uint8_t out[kChunkHeaderSize]);
// Parses a chunk header at `offset`; nothing when its magic, checksum or sizes are wrong.
std::optional<ChunkInfo> decode_chunk_header(const uint8_t in[kChunkHeaderSize], uint64_t offset);

// ---- checkpoint body ----

// The book's entries (sorted by position, so equal books give equal bytes),
// its counters and epoch state, then `app_state`.
void encode_checkpoint_body(const L2Book& book, std::string_view app_state, std::vector<uint8_t>& out);
// Fills `out` (time_ns untouched); false on a malformed body.
bool decode_checkpoint_body(std::span<const uint8_t> body, std::string_view symbol, Checkpoint& out);

// ---- seek index (trailer) ----

std::vector<uint8_t> encode_index(const std::vector<ChunkInfo>& chunks, uint64_t index_offset);

}  // namespace kestrix::recording
