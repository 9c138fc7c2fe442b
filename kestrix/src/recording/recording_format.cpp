/*
 * Builds and parses the byte layout of file headers, chunk headers and checkpoint bodies, and
 * writes the seek index. The encoders append fields through the little-endian and varint helpers,
 * so the order of the calls is the layout. Each header and the index ends its checksummed part
 * with a CRC over what was appended before it. Checkpoint bodies carry no checksum of their own;
 * their decoder goes through a ByteCursor and refuses counts, positions and lengths out of range.
 */
#include "recording_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "relay_items.hpp"

namespace kestrix::recording {

namespace {

// Each entry is the CRC of one byte value, worked out bit by bit with the reflected CRC-32
// polynomial. For i = 128, seven plain shifts leave 1 and the eighth step gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

void put_i64(std::vector<uint8_t>& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }

// Entries of one side, sorted by position: an unordered map's order depends on
// its history, and a checkpoint of two equal books must be the same bytes.
template <class Map>
std::vector<typename Map::const_pointer> sorted(const Map& map) {
  // Pointers into the map avoid copying the entries; they hold only while the map is neither
  // changed nor destroyed.
  std::vector<typename Map::const_pointer> v;
  v.reserve(map.size());
  for (const auto& e : map) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->first < b->first; });
  return v;
}

// A book may hold at most kMaxSideEntries a side; a checkpoint claiming more is damaged.
constexpr uint64_t kMaxEntries = L2Book::kMaxSideEntries;
// Venues are held to the limit the relay items keep (relay_items.hpp): the
// writer cuts a longer one (a book filled by hand), the reader refuses it.
constexpr uint64_t kMaxNameLen = kMaxNameBytes;

std::string_view capped_name(const std::string& name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::string cut = name;
  cap_text(cut, kMaxNameBytes);
  // The view points into `name`, since `cut` ends with this function and only lends its length.
  return std::string_view(name).substr(0, cut.size());
}

}  // namespace

// Inverting on entry and exit lets a result be passed back in as `crc`: crc32(b, crc32(a)) equals
// the checksum of a followed by b.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
// The largest values take ten bytes.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The get_ functions check no bounds: the caller must have 2, 4 or 8 bytes at `p`. Building the
// value from bytes works at any alignment and on any host byte order.
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get_u64(const uint8_t* p) { return static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32); }

bool ByteCursor::u8(uint8_t& v) {
  if (p_ == end_) return fail();
  v = *p_++;
  return true;
}
bool ByteCursor::u64(uint64_t& v) {
  if (left() < 8) return fail();
  v = get_u64(p_);
  p_ += 8;
  return true;
}
bool ByteCursor::varint(uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) return fail();
    const uint8_t b = *p_++;
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (shift == 63 && b > 1) return fail();
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return fail();
}
// Hands out a view of the input, not a copy, so it is valid only as long as the input buffer. `n`
// is compared before the pointer moves, so a huge length cannot carry it past the end.
bool ByteCursor::bytes(uint64_t n, std::span<const uint8_t>& v) {
  if (n > left()) return fail();
  v = {p_, static_cast<std::size_t>(n)};
  p_ += n;
  return true;
}
// The length is checked against both max_len and the remaining input before anything is copied; on
// failure `v` keeps its old value.
bool ByteCursor::string(std::string& v, uint64_t max_len) {
  uint64_t n = 0;
  std::span<const uint8_t> b;
  if (!varint(n) || n > max_len || !bytes(n, b)) return fail();
  v.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return true;
}
bool ByteCursor::fail() {
  // With nothing left, later reads that need a byte fail too, so callers can chain reads and test
  // the result once.
  p_ = end_;
  return false;
}

std::vector<uint8_t> encode_file_header(const FileHeader& header) {
  // The body is built apart because its length goes in front of it.
  std::vector<uint8_t> body;
  put_i64(body, header.start_time_ns);
  put_string(body, header.symbol);
  put_string(body, header.program_version);
  // The version 1 layout ends at program_version, so a header marked version 1 must not gain this
  // byte.
  if (header.version >= 2) body.push_back(static_cast<uint8_t>(header.transport));
  std::vector<uint8_t> out(std::begin(kFileMagic), std::end(kFileMagic));
  put_u16(out, header.version);
  put_u16(out, 0);
  put_u32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  // The checksum is computed before its own bytes are appended, so it covers everything from the
  // magic to the end of the body.
  put_u32(out, crc32(out));
  return out;
}

// The fields add up to 4 + 3 * 4 + 3 * 8 + 4 = 44 bytes, which the copy at the end relies on: a
// changed field must change kChunkHeaderSize too. The offset is not stored; the decoder takes it
// from its caller.
void encode_chunk_header(const ChunkInfo& c, uint8_t out[kChunkHeaderSize]) {
  std::vector<uint8_t> v(std::begin(kChunkMagic), std::end(kChunkMagic));
  put_u32(v, c.compressed_size);
  put_u32(v, c.raw_size);
  put_u32(v, c.record_count);
  put_i64(v, c.first_time_ns);
  put_i64(v, c.last_time_ns);
  put_i64(v, c.checkpoint_time_ns);
  put_u32(v, crc32(v));
  std::memcpy(out, v.data(), kChunkHeaderSize);
}

std::optional<ChunkInfo> decode_chunk_header(const uint8_t in[kChunkHeaderSize], uint64_t offset) {
  if (std::memcmp(in, kChunkMagic, 4) != 0) return std::nullopt;
  if (crc32({in, kChunkHeaderSize - 4}) != get_u32(in + kChunkHeaderSize - 4)) return std::nullopt;
  ChunkInfo c;
  c.offset = offset;
  c.compressed_size = get_u32(in + 4);
  c.raw_size = get_u32(in + 8);
  c.record_count = get_u32(in + 12);
  c.first_time_ns = static_cast<int64_t>(get_u64(in + 16));
  c.last_time_ns = static_cast<int64_t>(get_u64(in + 24));
  c.checkpoint_time_ns = static_cast<int64_t>(get_u64(in + 32));
  // A matching checksum does not bound the sizes, so they are checked before a caller allocates by
  // them. Equal first and last times are valid, as in a chunk with one record.
  if (c.compressed_size == 0 || c.compressed_size > kMaxChunkCompressed || c.raw_size > kMaxChunkRaw ||
      c.last_time_ns < c.first_time_ns) {
    return std::nullopt;
  }
  return c;
}

void encode_checkpoint_body(const L2Book& book, std::string_view app_state, std::vector<uint8_t>& out) {
  put_varint(out, book.epoch);
  put_varint(out, book.update_count);
  put_varint(out, book.dropped_updates);
  for (const L2Book::Side* side : {&book.bids, &book.asks}) {
    put_varint(out, side->size());
    int64_t prev = 0;
    for (const auto* e : sorted(*side)) {
      // Positions 0, 1, 5 are stored as steps 0, 1, 4, zigzagged to 0, 2, 8. The subtraction is
      // done in 64 bits because two int32 positions can lie further apart than an int32 holds.
      put_varint(out, zigzag(int64_t{e->first} - prev));
      prev = e->first;
      put_string(out, capped_name(e->second.exchange));
      // The price travels as its bit pattern, so it comes back exactly, with no rounding.
      put_u64(out, std::bit_cast<uint64_t>(e->second.price));
      put_varint(out, zigzag(e->second.size));
    }
  }
  for (const L2Book::Carried* carried : {&book.carried_bids, &book.carried_asks}) {
    put_varint(out, carried->size());
    int64_t prev = 0;
    for (const auto* e : sorted(*carried)) {
      put_varint(out, zigzag(int64_t{e->first} - prev));
      prev = e->first;
      put_varint(out, e->second);
    }
  }
  put_string(out, app_state);
}

// The book is built locally and moved into `out` only once the whole body has been read, so a
// failure leaves out.book as it was.
bool decode_checkpoint_body(std::span<const uint8_t> body, std::string_view symbol, Checkpoint& out) {
  ByteCursor in(body);
  L2Book book{std::string(symbol)};
  uint64_t epoch = 0;
  if (!in.varint(epoch) || epoch > UINT32_MAX || !in.varint(book.update_count) || !in.varint(book.dropped_updates)) {
    return false;
  }
  book.epoch = static_cast<uint32_t>(epoch);
  // Positions are stored as deltas in increasing order; anything else (a
  // repeat, a step out of the int32 range) is damage.
  auto next_position = [&](int64_t& prev, bool first, int32_t& position) {
    uint64_t z = 0;
    if (!in.varint(z)) return false;
    const int64_t d = unzigzag(z);
    // The first step is the position itself, counted from 0, and may be zero or negative; later
    // ones must be positive.
    if (!first && d <= 0) return false;
    // Tested before adding, as a damaged step could overflow the sum. With prev = 5 the largest
    // step allowed is 2147483642.
    if (d < INT32_MIN - prev || d > INT32_MAX - prev) return false;
    prev += d;
    position = static_cast<int32_t>(prev);
    return true;
  };
  for (L2Book::Side* side : {&book.bids, &book.asks}) {
    uint64_t n = 0;
    // Every entry takes at least one byte, so a count above the bytes left is false. Checking it
    // first keeps a damaged count from driving the reserve below.
    if (!in.varint(n) || n > kMaxEntries || n > in.left()) return false;
    side->reserve(n);
    int64_t prev = 0;
    for (uint64_t i = 0; i < n; ++i) {
      int32_t position = 0;
      BookEntry entry;
      uint64_t price_bits = 0, size = 0;
      if (!next_position(prev, i == 0, position) || !in.string(entry.exchange, kMaxNameLen) || !in.u64(price_bits) ||
          !in.varint(size)) {
        return false;
      }
      entry.price = std::bit_cast<double>(price_bits);
      entry.size = unzigzag(size);
      side->emplace(position, std::move(entry));
    }
  }
  for (L2Book::Carried* carried : {&book.carried_bids, &book.carried_asks}) {
    uint64_t n = 0;
    if (!in.varint(n) || n > kMaxEntries || n > in.left()) return false;
    int64_t prev = 0;
    for (uint64_t i = 0; i < n; ++i) {
      int32_t position = 0;
      uint64_t e = 0;
      if (!next_position(prev, i == 0, position) || !in.varint(e) || e > UINT32_MAX) return false;
      carried->emplace(position, static_cast<uint32_t>(e));
    }
  }
  // The app state must end the body exactly; leftover bytes count as damage.
  if (!in.string(out.app_state, kMaxChunkRaw) || in.left() != 0) return false;
  book.rebuild_levels();  // the entries went in without apply_update
  out.book = std::move(book);
  return true;
}

// The index takes 12 + 32 bytes a chunk and the footer 16, so one chunk gives 44 + 16 = 60 bytes.
// `index_offset` must be where the caller writes these bytes in the file, since a reader starts
// from the footer and follows it back.
std::vector<uint8_t> encode_index(const std::vector<ChunkInfo>& chunks, uint64_t index_offset) {
  std::vector<uint8_t> out(std::begin(kIndexMagic), std::end(kIndexMagic));
  put_u32(out, static_cast<uint32_t>(chunks.size()));
  for (const ChunkInfo& c : chunks) {
    put_u64(out, c.offset);
    put_i64(out, c.first_time_ns);
    put_i64(out, c.last_time_ns);
    put_i64(out, c.checkpoint_time_ns);
  }
  put_u32(out, crc32(out));
  const std::size_t footer = out.size();
  put_u64(out, index_offset);
  // The footer has its own checksum over the offset alone, so the offset can be checked before the
  // index is read.
  put_u32(out, crc32({out.data() + footer, 8}));
  out.insert(out.end(), std::begin(kFooterMagic), std::end(kFooterMagic));
  return out;
}

}  // namespace kestrix::recording
