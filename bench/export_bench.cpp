// kestrix-export figures on recordings of relay-sim's live market at 5,000
// depth updates a second (bursts, trades, volume, status and LULD frames in
// the relay's 10 ms batches), written by the real recorder:
//  - one core: frames a second exported to Parquet (in this process, one
//    thread: reader, dispatch, book, ladders, tables, zstd, files), against
//    the recording reader alone and the reader with the decoder over the same
//    file, and kestrix-headless replaying it at "max", in the same run;
//  - --jobs N on N copies of the recording (the program, wall time) against
//    one job on one copy;
//  - memory: the largest resident set of the program exporting one recording;
//  - output: bytes a frame of each table's file against the recording's.
// Prints figures; never pass/fail.
// Usage: export_bench [seconds=300] [max_jobs=8]
#include <sys/resource.h>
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

#include "exporter.hpp"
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
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// As replay_bench writes it: relay-sim's live loop as the recorder sees it.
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
      if (!writer.try_frame(Connection::MarketData, FrameKind::Binary, t, f)) std::exit(1);
      ++frames;
    }
    sink.frames.clear();
    while (writer.queued_bytes() > options.queue_bytes / 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  writer.close();
  return frames;
}

// The references: the reader's walk alone, and with decode_frame.
double reader_rate(const fs::path& path, bool decode) {
  auto reader = RecordingReader::open(path);
  Record r;
  uint64_t frames = 0, sink = 0;
  const double t0 = thread_cpu();
  while (reader.next(r)) {
    if (r.type != RecordType::Frame) continue;
    if (decode) {
      const DecodeResult d = decode_frame(r.bytes);
      sink += d ? d->seq : 1;
    } else {
      sink += r.bytes.size();
    }
    ++frames;
  }
  const double secs = thread_cpu() - t0;
  if (sink == 42) std::puts("");
  return static_cast<double>(frames) / secs;
}

std::map<std::string, std::optional<std::string>> child_env(const fs::path& home) {
  return {{"HOME", home.string()}, {"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

double replay_seconds(const fs::path& file, const fs::path& home) {
  kestrix::gui::test::Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", "max"},
                                  child_env(home));
  std::optional<Clock::time_point> start;
  double secs = -1;
  while (auto line = app.read_line(std::chrono::minutes(10))) {
    const json j = json::parse(*line, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "replay-state") continue;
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

// Wall seconds of the program over `files`.
double program_seconds(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  kestrix::gui::test::Process app(KESTRIX_EXPORT_PATH, args, {{"NO_COLOR", "1"}});
  app.close_input();
  (void)app.rest_of_output();
  const int status = app.wait(std::chrono::minutes(30));
  if (status != 0) std::printf("  kestrix-export exited %d\n", status);
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  const int max_jobs = argc > 2 ? std::atoi(argv[2]) : 8;
  kestrix::gui::test::TempDir dir;
  const fs::path file = dir.path() / "market.kxrec";
  auto t0 = Clock::now();
  const uint64_t frames = write_recording(file, seconds);
  const double rec_bytes = static_cast<double>(fs::file_size(file));
  std::printf("recording: %.0f s of relay-sim market at 5,000 updates/s, %llu frames, %.2f bytes/frame (written in %.1f s)\n",
              seconds, static_cast<unsigned long long>(frames), rec_bytes / static_cast<double>(frames),
              seconds_since(t0));

  // Memory first: the only child so far, so RUSAGE_CHILDREN's peak is its own.
  const fs::path mem_out = dir.path() / "mem";
  (void)program_seconds({"--jobs", "1", "--out", mem_out.string(), file.string()});
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  std::printf("memory: kestrix-export --jobs 1 on it: peak resident set %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);

  for (int run = 0; run < 3; ++run) {
    const double walk = reader_rate(file, false);
    const double decode = reader_rate(file, true);
    const fs::path out = dir.path() / ("run" + std::to_string(run));
    kestrix::exporter::ExportOptions options;
    options.out = out;
    const double c0 = thread_cpu();
    const auto w0 = Clock::now();
    const auto outcome = kestrix::exporter::export_recording(file, options, nullptr);
    const double cpu = thread_cpu() - c0, wall = seconds_since(w0);
    const double replay = replay_seconds(file, dir.path());
    std::printf("run %d: export to Parquet %.2f M frames/s on one core (%.2f s CPU, %.2f s wall); reader alone %.2f M/s; "
                "reader+decoder %.2f M/s; replay at max %.2f M/s (kestrix-headless, %.2f s)\n",
                run + 1, static_cast<double>(outcome.frames) / cpu / 1e6, cpu, wall, walk / 1e6, decode / 1e6,
                static_cast<double>(frames) / replay / 1e6, replay);
    if (run == 0) {
      std::printf("output (Parquet), bytes a frame of the recording's %llu frames (recording: %.2f):\n",
                  static_cast<unsigned long long>(frames), rec_bytes / static_cast<double>(frames));
      double total = 0;
      for (const auto& [table, bytes] : outcome.bytes) {
        std::printf("  %-8s %10llu rows %8.2f bytes/frame (%.2f bytes/row)\n", table.c_str(),
                    static_cast<unsigned long long>(outcome.rows.at(table)),
                    static_cast<double>(bytes) / static_cast<double>(frames),
                    outcome.rows.at(table) ? static_cast<double>(bytes) / static_cast<double>(outcome.rows.at(table)) : 0.0);
        total += static_cast<double>(bytes);
      }
      std::printf("  all      %8.2f bytes/frame (%.2fx the recording)\n", total / static_cast<double>(frames),
                  total / rec_bytes);
      kestrix::exporter::ExportOptions csv = options;
      csv.format = kestrix::exporter::Format::Csv;
      csv.out = dir.path() / "csv";
      const auto c = kestrix::exporter::export_recording(file, csv, nullptr);
      csv.compress = true;
      csv.out = dir.path() / "csvz";
      const auto z = kestrix::exporter::export_recording(file, csv, nullptr);
      double ct = 0, zt = 0;
      for (const auto& [t, b] : c.bytes) ct += static_cast<double>(b);
      for (const auto& [t, b] : z.bytes) zt += static_cast<double>(b);
      std::printf("  CSV %.2f bytes/frame, .csv.zst %.2f bytes/frame\n", ct / static_cast<double>(frames),
                  zt / static_cast<double>(frames));
    }
    fs::remove_all(out);
  }

  // --jobs N on N copies against one job on one.
  std::vector<std::string> copies;
  for (int i = 0; i < max_jobs; ++i) {
    const fs::path c = dir.path() / "copies" / ("copy" + std::to_string(i) + ".kxrec");
    fs::create_directories(c.parent_path());
    fs::copy_file(file, c);
    copies.push_back(c.string());
  }
  const double one = program_seconds({"--jobs", "1", "--out", (dir.path() / "j1").string(), copies[0]});
  std::printf("jobs: 1 job on 1 recording %.2f s (%.2f M frames/s)\n", one, static_cast<double>(frames) / one / 1e6);
  for (int n = 2; n <= max_jobs; n *= 2) {
    std::vector<std::string> args = {"--jobs", std::to_string(n), "--out", (dir.path() / ("j" + std::to_string(n))).string()};
    args.insert(args.end(), copies.begin(), copies.begin() + n);
    const double secs = program_seconds(args);
    std::printf("jobs: %d jobs on %d recordings %.2f s: %.2f M frames/s, %.2fx one job (%.2f of N)\n", n, n, secs,
                static_cast<double>(frames) * n / secs / 1e6, one * n / secs, one / secs);
    fs::remove_all(dir.path() / ("j" + std::to_string(n)));
  }
  std::printf("machine: %u hardware threads (shared with other builds and tests while this ran)\n",
              std::thread::hardware_concurrency());
  return 0;
}
