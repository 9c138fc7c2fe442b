// Recording figures on a simulated minute of relay-sim's live market at 5,000
// depth updates a second (with its bursts, trades, volume, status and LULD
// frames), arriving in the relay's 10 ms batches:
//  - file size per frame and the writer's CPU per second of feed, by zstd level;
//  - the producer's cost per try_frame;
//  - reader records/s against raw zstd decompression of the same chunks and
//    against a plain walk of the decompressed bytes, measured in the same run;
//  - seek time to random market times;
//  - the writer's own book checkpoints: file size and CPU with them on
//    against off (the output before the writer took any), interleaved runs.
// Prints figures; never pass/fail. Usage: recording_bench [seconds=60] [runs=3]
#include <sys/resource.h>
#include <time.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "l2_types.hpp"
#include "market.hpp"
#include "market_state.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"

namespace {

using namespace kestrix;
using namespace kestrix::recording;
namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'797'000'000'000'000'000;

struct Arrival {
  Connection connection;
  int64_t time_ns;
  std::vector<uint8_t> bytes;
};

struct Stream {
  std::vector<Arrival> frames;
  std::size_t depth_updates = 0;
  std::size_t raw_bytes = 0;
};

// relay-sim's live loop: every 10 ms the market advances and the batch goes
// out; the client reads it some 50-550 us later and stamps frames a few
// hundred ns apart as it takes them from its read buffer.
Stream make_stream(double seconds) {
  Stream s;
  relaysim::Market market("AAPL", 42);
  relaysim::FrameSink sink;
  market.subscribe_frames(sink);
  market.luld_frames(sink);
  std::mt19937_64 rng(7);
  const int ticks = static_cast<int>(seconds * 100);
  for (int tick = 0; tick <= ticks; ++tick) {
    if (tick > 0) market.advance(0.01, 5'000, true, sink);
    int64_t t = kT0 + tick * 10'000'000LL + 50'000 + static_cast<int64_t>(rng() % 500'000);
    for (auto& f : sink.frames) {
      t += 300 + static_cast<int64_t>(rng() % 400);
      auto decoded = decode_frame(f);
      if (decoded && std::holds_alternative<DepthMessage>(decoded->body)) ++s.depth_updates;
      s.raw_bytes += f.size();
      // The LULD bands come on the market-data connection, as the program records them.
      s.frames.push_back({Connection::MarketData, t, std::move(f)});
    }
    sink.frames.clear();
  }
  return s;
}

double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct WriteResult {
  uint64_t file_bytes = 0;
  double cpu = 0;       // process CPU for pushing everything and writing it
  double producer = 0;  // wall time of the pushing loop alone
};

// As the program records: frames and connection events pushed, and the
// writer's own checkpoints of its market state every 5 s of market time
// (unless `checkpoints` is off).
WriteResult write_file(const Stream& s, const fs::path& path, int level, bool sync, bool checkpoints = true) {
  WriterOptions options;
  options.zstd_level = level;
  options.sync = sync;
  options.checkpoints = checkpoints;
  options.queue_bytes = 64u << 20;  // the whole minute fits: the bench pushes it at once
  WriteResult r;
  const double cpu0 = cpu_seconds();
  {
    RecordingWriter writer(path, FileHeader{kFormatVersion, kT0, "AAPL", "bench"}, options);
    const double t0 = now_seconds();
    writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, kT0, "");
    for (const Arrival& a : s.frames) writer.try_frame(a.connection, FrameKind::Binary, a.time_ns, a.bytes);
    r.producer = now_seconds() - t0;
    writer.close();
    if (writer.state() != WriterState::Closed) std::printf("  writer stopped: %s\n", writer.failure().c_str());
  }
  r.cpu = cpu_seconds() - cpu0;
  r.file_bytes = fs::file_size(path);
  return r;
}

struct ReadResult {
  double reader = 0;      // RecordingReader: open, every record
  double zstd = 0;        // decompressing the same chunks, nothing else
  double walk = 0;        // decompressing plus a memcpy of each decompressed chunk
  std::size_t records = 0;
};

ReadResult read_file(const fs::path& path) {
  ReadResult r;
  uint64_t sink = 0;
  double t0 = now_seconds();
  {
    auto reader = RecordingReader::open(path);
    Record rec;
    while (reader.next(rec)) {
      sink += rec.bytes.size();
      ++r.records;
    }
  }
  r.reader = now_seconds() - t0;

  // The references: the file's chunks in memory (reading is not timed),
  // decompressed with one context.
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  auto reader = RecordingReader::open(path);
  std::vector<std::pair<const uint8_t*, ChunkInfo>> chunks;
  for (const ChunkInfo& c : reader.chunks()) {
    chunks.emplace_back(file.data() + c.offset, *decode_chunk_header(file.data() + c.offset, c.offset));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> raw(kMaxChunkRaw / 16), copy(raw.size());
  for (int pass = 0; pass < 2; ++pass) {
    t0 = now_seconds();
    for (const auto& [p, c] : chunks) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), p + kChunkHeaderSize, c.compressed_size);
      if (pass == 1) std::memcpy(copy.data(), raw.data(), n);
      sink += n + copy[n / 2];
    }
    (pass == 0 ? r.zstd : r.walk) = now_seconds() - t0;
  }
  ZSTD_freeDCtx(dctx);
  if (sink == 42) std::puts("");
  return r;
}

// Seeks to random market times: seek plus the records up to the time.
std::pair<double, double> seek_times(const fs::path& path, double seconds, int count) {
  auto reader = RecordingReader::open(path);
  std::mt19937_64 rng(3);
  double total = 0, worst = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t target = kT0 + static_cast<int64_t>(rng() % static_cast<uint64_t>(seconds * 1e9));
    const double t0 = now_seconds();
    // What a player does: the checkpoint's state, then every record up to the target applied to it.
    auto cp = reader.seek(target);
    std::optional<MarketState> state = cp ? MarketState::restore(*cp) : std::nullopt;
    if (!state) {
      reader.rewind();
      state.emplace("AAPL");
    }
    Record r;
    std::size_t n = 0;
    while (reader.next(r) && r.time_ns <= target) {
      if (r.type == RecordType::Frame && r.connection == Connection::MarketData && r.kind == FrameKind::Binary) {
        state->apply_frame(r.bytes);
      } else if (r.type == RecordType::Connection && r.connection == Connection::MarketData) {
        state->on_connection_event(r.event);
      }
      ++n;
    }
    n += state->book.bids.size();
    const double dt = now_seconds() - t0;
    total += dt;
    worst = std::max(worst, dt);
    if (n == static_cast<std::size_t>(-1)) std::puts("");
  }
  return {total / count, worst};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("kestrix-recording-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const Stream s = make_stream(seconds);
  const double n = static_cast<double>(s.frames.size());
  std::printf("stream: %.0f s of relay-sim market, %zu frames (%zu depth updates, %.0f/s), %.1f bytes/frame raw\n",
              seconds, s.frames.size(), s.depth_updates, static_cast<double>(s.depth_updates) / seconds,
              static_cast<double>(s.raw_bytes) / n);

  std::printf("\nwriter by zstd level (no fdatasync; mean of %d runs)\n", runs);
  // CPU: the whole process while pushing the minute and writing it (the
  // producer's pushes, ~1 ms a feed second, and the writer thread).
  std::printf("  level  bytes/frame  ratio  recording CPU ms per feed second  %% of a core\n");
  for (int level : {1, 3, 4, 5, 6, 9, 12, 15}) {
    double bytes = 0, cpu = 0;
    for (int i = 0; i < runs; ++i) {
      const auto w = write_file(s, dir / "level.kxrec", level, false);
      bytes = static_cast<double>(w.file_bytes);
      cpu += w.cpu / runs;
    }
    std::printf("  %5d  %11.2f  %5.1f  %32.3f  %10.3f\n", level, bytes / n, static_cast<double>(s.raw_bytes) / bytes,
                cpu / seconds * 1e3, cpu / seconds * 100);
  }

  // Before and after the writer took its own checkpoints, interleaved so that
  // both see the same load.
  const fs::path file = dir / "default.kxrec";
  const fs::path before = dir / "no-checkpoints.kxrec";
  WriteResult off, on;
  for (int i = 0; i < runs; ++i) {
    for (bool checkpoints : {false, true}) {
      const auto w = write_file(s, checkpoints ? file : before, WriterOptions{}.zstd_level, true, checkpoints);
      WriteResult& sum = checkpoints ? on : off;
      sum.cpu += w.cpu / runs;
      sum.producer += w.producer / runs;
      sum.file_bytes = w.file_bytes;
    }
  }
  std::size_t checkpoint_count = 0, checkpoint_bytes = 0;
  {
    auto reader = RecordingReader::open(file);
    Record r;
    while (reader.next(r)) {
      if (r.type != RecordType::Checkpoint) continue;
      ++checkpoint_count;
      checkpoint_bytes += r.bytes.size();
    }
  }
  std::printf("\ndefault options (level %d, fdatasync per chunk), mean of %d interleaved runs:\n"
              "                               bytes/frame  CPU ms per feed second  %% of a core  producer ns/record\n",
              WriterOptions{}.zstd_level, runs);
  for (const auto* w : {&off, &on}) {
    std::printf("  %-28s %11.2f  %22.3f  %11.3f  %18.0f\n",
                w == &off ? "no checkpoints (before)" : "writer's checkpoints (after)",
                static_cast<double>(w->file_bytes) / n, w->cpu / seconds * 1e3, w->cpu / seconds * 100,
                w->producer / n * 1e9);
  }
  std::printf("  checkpoints: %zu in %.0f s, %.0f bytes each before compression\n", checkpoint_count, seconds,
              checkpoint_count ? static_cast<double>(checkpoint_bytes) / checkpoint_count : 0.0);
  // The part the checkpoints add on the writer thread: the market state fed
  // with every frame (decode, items, book), against the decoder alone.
  double feed = 0, decode = 0;
  for (int i = 0; i < runs; ++i) {
    MarketState state("AAPL");
    double t0 = now_seconds();
    for (const Arrival& a : s.frames) state.apply_frame(a.bytes);
    feed += (now_seconds() - t0) / runs;
    std::size_t ok = 0;
    t0 = now_seconds();
    for (const Arrival& a : s.frames) ok += decode_frame(a.bytes) ? 1 : 0;
    decode += (now_seconds() - t0) / runs;
    if (ok == 0) std::puts("");
  }
  std::printf("  market state fed with every frame: %.0f ns a frame (%.3f%% of a core); decode_frame alone %.0f ns\n",
              feed / n * 1e9, feed / seconds * 100, decode / n * 1e9);

  ReadResult rr;
  for (int i = 0; i < runs; ++i) {
    const auto r = read_file(file);
    rr.reader += r.reader / runs;
    rr.zstd += r.zstd / runs;
    rr.walk += r.walk / runs;
    rr.records = r.records;
  }
  const double rec = static_cast<double>(rr.records);
  std::printf("\nreader (mean of %d runs, %zu records):\n", runs, rr.records);
  std::printf("  RecordingReader (checks, records)        %8.2f M records/s\n", rec / rr.reader / 1e6);
  std::printf("  reference: zstd decompression alone      %8.2f M records/s  (reader at %.2fx its time)\n",
              rec / rr.zstd / 1e6, rr.reader / rr.zstd);
  std::printf("  reference: decompression + memcpy        %8.2f M records/s  (reader at %.2fx its time)\n",
              rec / rr.walk / 1e6, rr.reader / rr.walk);

  const auto [mean, worst] = seek_times(file, seconds, 200);
  std::printf("\nseek + checkpoint restored + records to the target applied (200 random times): mean %.2f ms, "
              "worst %.2f ms\n",
              mean * 1e3, worst * 1e3);

  fs::remove_all(dir);
  return 0;
}
