// Writes the seed corpus of recording_reader_fuzz into the folder given:
// a small recording with every record kind in three chunks (with its index),
// the same cut inside its second chunk, and one chunk's decompressed contents
// in the target's wrapped form (first byte odd, then count and times).
#include <zstd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recording_writer.hpp"

using namespace kestrix;
using namespace kestrix::recording;
namespace fs = std::filesystem;

namespace {

// The mode byte goes in front of the contents: 0 for the two whole-file seeds, 1 for the wrapped
// chunks.
void write_seed(const fs::path& path, uint8_t mode, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_recording_seeds OUTDIR\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path file = out / "recording.tmp";
  {
    // This block ends the writer's life before the file is read back below.
    WriterOptions options;
    // Kept tiny so that these few records spread over several chunks; the cut further down needs
    // at least two.
    options.chunk_bytes = 200;
    options.sync = false;
    RecordingWriter writer(file, FileHeader{kFormatVersion, 1'797'000'000'000'000'000, "AAPL", "seed"}, options);
    // Starts at the header's time and only grows, since each later record adds to it in its own
    // call. The connect event and the first checkpoint share this first value.
    int64_t t = 1'797'000'000'000'000'000;
    L2Book book("AAPL");
    book.apply_update({"NSDQ", 10.5, 200, 3, DepthSide::Bid, DepthOperation::Insert, 0});
    book.apply_update({"ARCA", 10.52, 100, 1, DepthSide::Ask, DepthOperation::Insert, 0});
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, "");
    writer.try_checkpoint(t, book, "state");
    const std::vector<uint8_t> depth = {0x83, 0xa3, 's', 'e', 'q', 0x07, 0xa4, 't', 'y', 'p', 'e', 0x00, 0xa1, 'x', 0x01};
    for (int i = 0; i < 12; ++i) {
      // Every third frame, i = 2, 5, 8 and 11, goes to the Luld connection. The time moves on
      // before each write, so the first frame is 900 ns after the checkpoint and the last 10,800
      // ns.
      writer.try_frame(i % 3 == 2 ? Connection::Luld : Connection::MarketData, FrameKind::Binary, t += 900, depth);
    }
    const std::string ping = R"({"type":"Ping"})";
    writer.try_frame(Connection::MarketData, FrameKind::Text, t += 5, {reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Disconnect, t += 7, "read: End of file");
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Reconnect, t += 1'000'000, "");
    // The book enters its new epoch before the second checkpoint is taken, so that checkpoint
    // records the state after the reconnect.
    book.begin_epoch(1);
    writer.try_checkpoint(t, book);
    writer.try_frame(Connection::MarketData, FrameKind::Binary, t += 3, depth);
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  // The bytes are in memory by now; removing the file keeps it from being picked up as a seed
  // without a mode byte.
  fs::remove(file);
  write_seed(out / "file-indexed", 0, bytes);

  // Find the chunks from the header's end.
  const std::size_t header_size = 16 + get_u32(bytes.data() + 12) + 4;
  std::vector<ChunkInfo> chunks;
  // Steps from one chunk header to the next through end(), and stops when too few bytes remain for
  // a header or when the bytes do not decode as one.
  for (std::size_t at = header_size; at + kChunkHeaderSize <= bytes.size();) {
    auto c = decode_chunk_header(bytes.data() + at, at);
    if (!c) break;
    chunks.push_back(*c);
    at = c->end();
  }
  if (chunks.size() < 2) {
    std::fprintf(stderr, "make_recording_seeds: expected several chunks\n");
    return 1;
  }
  // Keeps the first chunk whole and 50 bytes of the second: with the second chunk at offset 300,
  // the seed holds 350 bytes of recording after its mode byte.
  write_seed(out / "file-cut", 0, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(chunks[1].offset + 50)});

  for (std::size_t i = 0; i < chunks.size() && i < 3; ++i) {
    const ChunkInfo& c = chunks[i];
    std::vector<uint8_t> raw(c.raw_size);
    const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), bytes.data() + c.offset + kChunkHeaderSize, c.compressed_size);
    if (ZSTD_isError(n)) return 1;
    std::vector<uint8_t> wrapped;
    put_u32(wrapped, c.record_count);
    // The shift leaves the two low bits zero: a time of 1,000 is written as 4,000.
    put_u64(wrapped, static_cast<uint64_t>(c.first_time_ns) << 2);
    // The whole recording spans 1,010,815 ns, so the distance between a chunk's first and last
    // time fits in 32 bits.
    put_u32(wrapped, static_cast<uint32_t>(c.last_time_ns - c.first_time_ns));
    // This flag tells a chunk without a checkpoint from one whose checkpoint falls on its first
    // time, because the distance byte that follows is 0 in both cases.
    wrapped.push_back(c.checkpoint_time_ns != kNoCheckpoint ? 1 : 0);
    wrapped.push_back(static_cast<uint8_t>(c.checkpoint_time_ns != kNoCheckpoint ? c.checkpoint_time_ns - c.first_time_ns : 0));
    // These two zero bytes bring the prefix to 20 bytes, 4 + 8 + 4 + 1 + 1 + 2, ahead of the
    // decompressed records.
    wrapped.push_back(0);
    wrapped.push_back(0);
    wrapped.insert(wrapped.end(), raw.begin(), raw.end());
    write_seed(out / ("chunk-" + std::to_string(i)), 1, wrapped);
  }
  return 0;
}
