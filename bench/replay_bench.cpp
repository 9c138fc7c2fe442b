// Replay figures of kestrix-headless on recordings of relay-sim's live market
// at 5,000 depth updates a second (with its bursts, trades, volume, status and
// LULD frames, in the relay's 10 ms batches), written by the real recorder
// (with its checkpoints):
//  - "max" speed: frames a second decoded, dispatched and applied, with a
//    ladder every 100 ms of market time, from the first replay-state to the
//    finished one; against the decoder alone over the same frames (a reader
//    walk plus decode_frame, in this process), measured in the same run;
//  - seek: in a long recording (an hour by default), the time from a seek
//    command to the first ladder at the new time, at random times.
// Prints figures; never pass/fail.
// Usage: replay_bench [seconds=120] [seek_hours=1] [seeks=20]
// REPLAY_BENCH_KEEP=FILE keeps the short recording there (for profiling);
// KESTRIX_HEADLESS=PATH runs another build of the program (before/after).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "l2_types.hpp"
#include "market.hpp"
#include "process_harness.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"

namespace {

using namespace kestrix;
using namespace kestrix::recording;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int64_t kT0 = 1'797'000'000'000'000'000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// relay-sim's live loop as the recorder sees it: every 10 ms the market
// advances and the batch arrives some 50-550 us later, frames a few hundred
// ns apart. Written as it is made (an hour is ~20 million frames).
uint64_t write_recording(const fs::path& path, double seconds) {
  WriterOptions options;
  options.queue_bytes = 64u << 20;
  RecordingWriter writer(path, FileHeader{kFormatVersion, kT0, "ABAT", "bench"}, options);
  relaysim::Market market("ABAT", 42);
  relaysim::FrameSink sink;
  market.subscribe_frames(sink);
  market.luld_frames(sink);
  std::mt19937_64 rng(7);
  uint64_t frames = 0;
  writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, kT0, "");
  const int64_t ticks = static_cast<int64_t>(seconds * 100);
  for (int64_t tick = 0; tick <= ticks; ++tick) {
    if (tick > 0) market.advance(0.01, 5'000, true, sink);
    int64_t t = kT0 + tick * 10'000'000LL + 50'000 + static_cast<int64_t>(rng() % 500'000);
    for (auto& f : sink.frames) {
      t += 300 + static_cast<int64_t>(rng() % 400);
      if (!writer.try_frame(Connection::MarketData, FrameKind::Binary, t, f)) {
        std::fprintf(stderr, "writer failed: %s\n", writer.failure().c_str());
        std::exit(1);
      }
      ++frames;
    }
    sink.frames.clear();
    // The bench makes frames faster than the writer compresses them (a full
    // queue would stop the recording, as on a disk that cannot keep up).
    while (writer.queued_bytes() > options.queue_bytes / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.close();
  return frames;
}

// The reference: the reader's walk and decode_frame over every frame.
double decode_rate(const fs::path& path) {
  auto reader = RecordingReader::open(path);
  Record r;
  uint64_t frames = 0, sink = 0;
  const auto t0 = Clock::now();
  while (reader.next(r)) {
    if (r.type != RecordType::Frame) continue;
    const DecodeResult d = decode_frame(r.bytes);
    sink += d ? d->seq : 1;
    ++frames;
  }
  const double secs = seconds_since(t0);
  if (sink == 42) std::puts("");
  return static_cast<double>(frames) / secs;
}

json parse(const std::string& line) { return json::parse(line, nullptr, false); }
bool is_event(const json& j, std::string_view name) {
  return j.is_object() && j.contains("event") && j["event"] == name;
}

std::string headless_path() {
  const char* other = std::getenv("KESTRIX_HEADLESS");
  return other ? other : KESTRIX_HEADLESS_PATH;
}

std::map<std::string, std::optional<std::string>> child_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

// Seconds from the first replay-state to the finished one at "max".
double replay_seconds(const fs::path& file, const fs::path& home) {
  kestrix::gui::test::Process app(headless_path(), {"--replay", file.string(), "--speed", "max"}, child_env(home));
  std::optional<Clock::time_point> start;
  double secs = -1;
  while (auto line = app.read_line(std::chrono::minutes(10))) {
    const json j = parse(*line);
    if (!is_event(j, "replay-state")) continue;
    if (!start) start = Clock::now();
    if (j["payload"]["finished"] == true) {
      secs = seconds_since(*start);
      break;
    }
  }
  app.close_input();
  (void)app.rest_of_output();
  (void)app.wait();
  return secs;
}

// Seek command to the first ladder after it, at random times, in ms.
std::vector<double> seek_times(const fs::path& file, const fs::path& home, int seeks, double seconds) {
  kestrix::gui::test::Process app(headless_path(), {"--replay", file.string()}, child_env(home));
  app.write_line(R"({"id":1,"cmd":"replay_pause"})");
  (void)app.read_until([](const std::string& l) { return l.find(R"("id":1)") != std::string::npos; });
  std::mt19937_64 rng(11);
  std::vector<double> out;
  const int64_t start_ms = kT0 / 1'000'000;
  for (int i = 0; i < seeks; ++i) {
    const int64_t t = start_ms + 20'000 + static_cast<int64_t>(rng() % static_cast<uint64_t>((seconds - 30) * 1000));
    const auto t0 = Clock::now();
    app.write_line(json{{"id", 100 + i}, {"cmd", "replay_seek"}, {"args", {{"time_ms", t}}}}.dump());
    bool seeked = false;
    const auto ladder = app.read_until(
        [&](const std::string& l) {
          const json j = parse(l);
          if (is_event(j, "replay-seek")) seeked = true;
          return seeked && is_event(j, "depth-update");
        },
        nullptr, std::chrono::seconds(60));
    if (!ladder) {
      std::printf("  seek to %lld: no ladder within 60 s\n", static_cast<long long>(t));
      break;
    }
    out.push_back(seconds_since(t0) * 1000.0);
  }
  app.close_input();
  (void)app.rest_of_output();
  (void)app.wait();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 120.0;
  const double seek_hours = argc > 2 ? std::atof(argv[2]) : 1.0;
  const int seeks = argc > 3 ? std::atoi(argv[3]) : 20;
  kestrix::gui::test::TempDir dir;

  const char* keep = std::getenv("REPLAY_BENCH_KEEP");
  const fs::path file = keep ? fs::path(keep) : dir.path() / "market.kxrec";
  auto t0 = Clock::now();
  const uint64_t frames = write_recording(file, seconds);
  std::printf("recording: %.0f s of relay-sim market at 5,000 updates/s, %llu frames, %.2f bytes/frame (written in %.1f s)\n",
              seconds, static_cast<unsigned long long>(frames),
              static_cast<double>(fs::file_size(file)) / static_cast<double>(frames), seconds_since(t0));
  for (int run = 0; run < 3; ++run) {
    const double decoder = decode_rate(file);
    const double secs = replay_seconds(file, dir.path());
    const double rate = static_cast<double>(frames) / secs;
    std::printf("max speed, run %d: kestrix-headless %.2f M frames/s (%.2f s, %.0fx real time); decoder alone %.2f M frames/s; replay/decoder %.2f\n",
                run + 1, rate / 1e6, secs, seconds / secs, decoder / 1e6, rate / decoder);
  }

  if (seek_hours > 0 && seeks > 0) {
    const fs::path big = dir.path() / "hour.kxrec";
    t0 = Clock::now();
    const uint64_t big_frames = write_recording(big, seek_hours * 3600);
    std::printf("long recording: %.2f h, %llu frames, %.1f MB (written in %.0f s)\n", seek_hours,
                static_cast<unsigned long long>(big_frames), static_cast<double>(fs::file_size(big)) / 1e6,
                seconds_since(t0));
    std::vector<double> ms = seek_times(big, dir.path(), seeks, seek_hours * 3600);
    if (!ms.empty()) {
      std::vector<double> sorted = ms;
      std::sort(sorted.begin(), sorted.end());
      double sum = 0;
      for (double v : ms) sum += v;
      std::printf("seek to the first ladder, %zu random times: mean %.1f ms, median %.1f ms, max %.1f ms\n", ms.size(),
                  sum / static_cast<double>(ms.size()), sorted[sorted.size() / 2], sorted.back());
    }
  }
  return 0;
}
