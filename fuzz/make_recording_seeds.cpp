// Writes the seed corpus of recording_reader_fuzz into the folder given:
// a small recording with every record kind in three chunks (with its index),
// the same cut inside its second chunk, and one chunk's decompressed contents
// in the target's wrapped form (first byte odd, then count and times).
// With `--replay HEXFILE` it writes replay_player_fuzz's seeds instead, from
// the relay frames of HEXFILE (the frame decoder's seeds, "name: hex"): a
// recording of those frames as a session plays them (a connect, a snapshot,
// updates, prints, a reconnect, a stretch of years without records), and the
// same frames in the target's written-records form, each behind the
// target's mode byte and three controls.
#include <zstd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// The "name: hex" lines of the frame decoder's seed file.
std::map<std::string, std::vector<uint8_t>> read_frames(const fs::path& hexfile) {
  std::map<std::string, std::vector<uint8_t>> out;
  std::ifstream in(hexfile);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string digits;
    for (char c : line.substr(colon + 1)) {
      if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    }
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    out[line.substr(0, colon)] = bytes;
  }
  return out;
}

// The replay target's head: the mode byte, then three controls (op, u16 where).
std::vector<uint8_t> replay_head(uint8_t mode, std::initializer_list<std::pair<uint8_t, uint16_t>> controls) {
  std::vector<uint8_t> out{mode};
  for (auto [op, where] : controls) {
    out.push_back(op);
    out.push_back(static_cast<uint8_t>(where));
    out.push_back(static_cast<uint8_t>(where >> 8));
  }
  return out;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int replay_seeds(const fs::path& out, const fs::path& hexfile) {
  const auto frames = read_frames(hexfile);
  const char* needed[] = {"snapshot-mixed", "depth-names", "depth-index-keys", "trade-names", "trade-index-type",
                          "rt-volume", "contract-info", "depth-status", "luld"};
  for (const char* name : needed) {
    if (!frames.count(name)) {
      std::fprintf(stderr, "make_recording_seeds: %s has no frame %s\n", hexfile.c_str(), name);
      return 1;
    }
  }
  fs::create_directories(out);
  // The session: what each record is, and the time since the one before.
  struct Step {
    enum { Frame, Luld, Connect, Reconnect, Disconnect } what;
    const char* frame;
    int64_t dt_ns;
  };
  std::vector<Step> session = {{Step::Connect, nullptr, 0}, {Step::Frame, "snapshot-mixed", 2'000'000}};
  for (int i = 0; i < 40; ++i) {
    const char* kinds[] = {"depth-names", "depth-index-keys", "trade-names", "depth-names", "trade-index-type",
                           "rt-volume", "depth-index-keys", "depth-status"};
    session.push_back({Step::Frame, kinds[i % 8], 37'000'000});
    if (i == 10) session.push_back({Step::Frame, "contract-info", 1'000'000});
    if (i == 12) session.push_back({Step::Luld, "luld", 3'000'000});
    if (i == 20) session.push_back({Step::Disconnect, nullptr, 5'000'000});
    if (i == 21) session.push_back({Step::Reconnect, nullptr, 4'000'000'000});
    if (i == 30) session.push_back({Step::Frame, "depth-names", 3'000'000'000'000'000LL});  // ~95 years on
  }
  const int64_t start = 1'797'000'000'000'000'000;

  // 1. A recording as the writer makes it (its own checkpoints, several chunks, the index).
  const fs::path file = out / "recording.tmp";
  {
    WriterOptions options;
    options.chunk_bytes = 400;
    options.sync = false;
    RecordingWriter writer(file, FileHeader{kFormatVersion, start, "AAPL", "seed"}, options);
    int64_t t = start;
    for (const Step& s : session) {
      t += s.dt_ns;
      switch (s.what) {
        case Step::Frame: writer.try_frame(Connection::MarketData, FrameKind::Binary, t, frames.at(s.frame)); break;
        case Step::Luld: writer.try_frame(Connection::Luld, FrameKind::Binary, t, frames.at(s.frame)); break;
        case Step::Connect: writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, ""); break;
        case Step::Reconnect: writer.try_connection_event(Connection::MarketData, ConnectionEvent::Reconnect, t, ""); break;
        case Step::Disconnect:
          writer.try_connection_event(Connection::MarketData, ConnectionEvent::Disconnect, t, "read: End of file");
          break;
      }
    }
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Stop, t + 1'000'000, "recording stopped");
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  in.close();
  fs::remove(file);
  // Played out, then a seek into the middle and play, a step, a seek near the start.
  std::vector<uint8_t> seed = replay_head(0, {{3, 20000}, {1, 0}, {0, 1000}});
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  write_file(out / "file-played", seed);
  // The heatmap on; a step after a seek, then play out.
  seed = replay_head(8, {{0, 30000}, {1, 0}, {2, 0}});
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  write_file(out / "file-heatmap", seed);
  // As a sparse file of ~1 GiB apparent size whose footer is the file's own.
  seed = replay_head(3, {{0, 40000}, {2, 0}, {1, 0}});
  const uint32_t sixteenths = (1u << 30) / 16;
  for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(sixteenths >> (8 * i)));
  seed.insert(seed.end(), bytes.begin(), bytes.end());
  write_file(out / "file-sparse", seed);

  // 2. The written-records form: header start, first time, unit 2^20 ns (~1 ms),
  // then per record what, varint dt, [u8 length, bytes].
  for (uint8_t quic : {0, 4}) {
    std::vector<uint8_t> w = replay_head(static_cast<uint8_t>(2 | quic), {{3, 50000}, {1, 0}, {0, 65535}});
    put_u64(w, static_cast<uint64_t>(start));
    put_u64(w, static_cast<uint64_t>(start));
    w.push_back(20);
    for (const Step& s : session) {
      uint8_t what = s.what == Step::Frame ? 0 : s.what == Step::Luld ? 1 : s.what == Step::Connect ? 3
                   : s.what == Step::Reconnect ? 4 : 5;
      w.push_back(what);
      put_varint(w, static_cast<uint64_t>(s.dt_ns) >> 20);
      if (s.frame) {
        const auto& f = frames.at(s.frame);
        w.push_back(static_cast<uint8_t>(f.size()));
        w.insert(w.end(), f.begin(), f.end());
      }
    }
    w.push_back(6);  // stop
    put_varint(w, 1);
    write_file(out / (quic ? "records-quic" : "records-ws"), w);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[2], "--replay") == 0) return replay_seeds(argv[1], argv[3]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_recording_seeds OUTDIR [--replay HEXFILE]\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const fs::path file = out / "recording.tmp";
  {
    WriterOptions options;
    options.chunk_bytes = 200;
    options.sync = false;
    RecordingWriter writer(file, FileHeader{kFormatVersion, 1'797'000'000'000'000'000, "AAPL", "seed"}, options);
    int64_t t = 1'797'000'000'000'000'000;
    L2Book book("AAPL");
    book.apply_update({"NSDQ", 10.5, 200, 3, DepthSide::Bid, DepthOperation::Insert, 0});
    book.apply_update({"ARCA", 10.52, 100, 1, DepthSide::Ask, DepthOperation::Insert, 0});
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, "");
    writer.try_checkpoint(t, book, "state");
    const std::vector<uint8_t> depth = {0x83, 0xa3, 's', 'e', 'q', 0x07, 0xa4, 't', 'y', 'p', 'e', 0x00, 0xa1, 'x', 0x01};
    for (int i = 0; i < 12; ++i) {
      writer.try_frame(i % 3 == 2 ? Connection::Luld : Connection::MarketData, FrameKind::Binary, t += 900, depth);
    }
    const std::string ping = R"({"type":"Ping"})";
    writer.try_frame(Connection::MarketData, FrameKind::Text, t += 5, {reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Disconnect, t += 7, "read: End of file");
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Reconnect, t += 1'000'000, "");
    book.begin_epoch(1);
    writer.try_checkpoint(t, book);
    writer.try_frame(Connection::MarketData, FrameKind::Binary, t += 3, depth);
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  fs::remove(file);
  write_seed(out / "file-indexed", 0, bytes);

  // Find the chunks from the header's end.
  const std::size_t header_size = 16 + get_u32(bytes.data() + 12) + 4;
  std::vector<ChunkInfo> chunks;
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
  write_seed(out / "file-cut", 0, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(chunks[1].offset + 50)});

  for (std::size_t i = 0; i < chunks.size() && i < 3; ++i) {
    const ChunkInfo& c = chunks[i];
    std::vector<uint8_t> raw(c.raw_size);
    const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), bytes.data() + c.offset + kChunkHeaderSize, c.compressed_size);
    if (ZSTD_isError(n)) return 1;
    std::vector<uint8_t> wrapped;
    put_u32(wrapped, c.record_count);
    put_u64(wrapped, static_cast<uint64_t>(c.first_time_ns) << 2);
    put_u32(wrapped, static_cast<uint32_t>(c.last_time_ns - c.first_time_ns));
    wrapped.push_back(c.checkpoint_time_ns != kNoCheckpoint ? 1 : 0);
    wrapped.push_back(static_cast<uint8_t>(c.checkpoint_time_ns != kNoCheckpoint ? c.checkpoint_time_ns - c.first_time_ns : 0));
    wrapped.push_back(0);
    wrapped.push_back(0);
    wrapped.insert(wrapped.end(), raw.begin(), raw.end());
    write_seed(out / ("chunk-" + std::to_string(i)), 1, wrapped);
  }
  return 0;
}
