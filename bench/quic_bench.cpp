// QUIC client throughput, end to end on loopback against relay-sim: frames/s
// and CPU per million frames through quic_client::subscribe into a drained
// depth channel, by datagram (blast mode) and by unidirectional stream (one
// stream per frame), beside the WebSocket client on the same blast frames in
// the same run. Then what each relay stream the client has finished with still
// costs inside the QUIC library (it keeps the stream until the connection ends).
//
//   quic_bench [--frames=N] [--stream-frames=M]   (defaults 1,000,000 and 200,000)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "quic_client.hpp"
#include "relay_channels.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"
#include "ws_client.hpp"

// Each carrier goes through one shared harness: run() starts a client task, counts the depth
// updates it delivers and stops it, while the BM_ functions choose the client and the relay it
// connects to. The fastest run per carrier is kept in g_best, and main prints its tables from
// there once the benchmarks are done. The frame counts, the blast relay and the scenario path are
// globals, so main must set them before the benchmarks run.
extern char** environ;

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both the number the blast relay is told to send and the number run() waits for, so it must be
// final before main starts that relay.
uint64_t g_frames = 1'000'000;
uint64_t g_stream_frames = 200'000;

// A relay-sim process; remembers the ports it printed.
class Sim {
 public:
  explicit Sim(std::vector<std::string> extra) : process_(args(std::move(extra))) {}
  std::string quic_url() const { return "quic://127.0.0.1:" + std::to_string(process_.port("quic")); }
  std::string ws_url(bool tls) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
           std::to_string(process_.port(tls ? "wss" : "ws")) + "/api/ws/l2?api_key=bench";
  }

 private:
  // Static because it runs in the member initializer, before process_ exists.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--tls-dir", kestrix::test::test_cert_dir()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  kestrix::test::SimProcess process_;
};

// The application's io_context: two threads.
using Runtime = kestrix::test::Runtime;

// User plus system time over all threads of this process. The simulators are separate processes
// and are not counted.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct RunResult {
  uint64_t frames = 0;      // depth updates taken from the channel
  double seconds = 0;       // first to last update
  double cpu = 0;           // this process (client and consumer), whole run
  int64_t heap_first = 0;   // QUIC library heap at the first update
  int64_t heap_last = 0;    // ... and at the last one
  uint64_t streams_ended = 0;
  // Stays 0 with fewer than two updates, since first and last then coincide. 1,000,000 frames over
  // 2 s give 500,000.
  double rate() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
  // Scales to a million frames: 3 CPU seconds for 1,500,000 frames give 2.0.
  double cpu_per_million() const { return frames ? cpu * 1e6 / static_cast<double>(frames) : 0; }
};

// Runs one client task against `start_client` until `expected` updates came,
// or until none came for a second (datagrams may be lost), then stops it.
RunResult run(const std::function<kestrix::TaskHandle(Runtime&, kestrix::RelaySenders, kestrix::StopReceiver)>& start,
              uint64_t expected) {
  Runtime rt;
  auto [senders, receivers] = kestrix::make_relay_channels();
  kestrix::StopSender stop;
  std::atomic<uint64_t> count{0};
  std::atomic<bool> done{false};
  // Filled from two threads: the consumer writes the heap and stream fields while run() writes
  // cpu. The fields are distinct, and run() reads the consumer's only after it has seen done.
  RunResult r;
  Clock::time_point first{}, last{};
  const double cpu0 = cpu_seconds();
  auto task = start(rt, std::move(senders), stop.subscribe());
  // The coroutine refers to the locals of run() by reference, so run() may not return before done
  // is set.
  asio::co_spawn(asio::make_strand(rt.io()),
                 [&]() -> asio::awaitable<void> {
                   for (;;) {
                     auto item = co_await receivers.depth.receive();
                     // An empty item is the loop's only way out. run() counts on it coming once
                     // the client has stopped, because it then waits for done.
                     if (!item) break;
                     benchmark::DoNotOptimize(item->size);
                     const auto now = Clock::now();
                     // fetch_add returns the old value, so n is 1 for the first update. Relaxed
                     // order is enough: count only shows progress and publishes no other data.
                     const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
                     // The baseline is read at the first update, which leaves the heap used for
                     // connection setup out of the growth per stream.
                     if (n == 1) {
                       first = now;
                       r.heap_first = kestrix::quic_client::counters().library_heap_bytes;
                     }
                     last = now;
                     // Reached only if nothing was lost; otherwise heap_last stays 0 and is filled
                     // in after the run.
                     if (n == expected) {
                       r.heap_last = kestrix::quic_client::counters().library_heap_bytes;
                       r.streams_ended = kestrix::quic_client::counters().peer_streams_ended;
                     }
                   }
                   // This store also publishes first, last and the heap fields to the thread that
                   // waits on it.
                   done = true;
                 },
                 asio::detached);
  // While this is 0 the one-second quiet rule is off, so a slow connect is limited only by
  // give_up.
  uint64_t seen = 0;
  auto quiet_since = Clock::now();
  const auto give_up = Clock::now() + 120s;
  while (count.load() < expected && Clock::now() < give_up) {
    // The coarse poll does not blur the result, as the consumer takes the timestamps. If 990,000
    // of 1,000,000 datagrams arrive, the loop ends about a second later, but that second is not in
    // the rate.
    std::this_thread::sleep_for(20ms);
    const uint64_t now_count = count.load();
    if (now_count != seen) {
      seen = now_count;
      quiet_since = Clock::now();
    } else if (seen > 0 && Clock::now() - quiet_since > 1s) {
      break;
    }
  }
  // Read before the stop, so shutdown is not charged. Connection setup is, and so is the quiet
  // wait after a loss.
  r.cpu = cpu_seconds() - cpu0;
  // The order matters: stop the client, wait for its task, then for the consumer. Only then are
  // the results final and the locals free to go.
  stop.send(true);
  while (!task.finished()) std::this_thread::sleep_for(1ms);
  while (!done.load()) std::this_thread::sleep_for(1ms);
  r.frames = count.load();
  r.seconds = std::chrono::duration<double>(last - first).count();
  if (r.heap_last == 0) r.heap_last = kestrix::quic_client::counters().library_heap_bytes;
  return r;
}

kestrix::TaskHandle start_quic(Runtime& rt, kestrix::RelaySenders s, kestrix::StopReceiver rx, std::string url) {
  // The lambda is mutable because it moves the receiver and senders on into subscribe, so it can
  // be called just once.
  return kestrix::TaskHandle::spawn(rt.executor(), [url, rx = std::move(rx), s = std::move(s)]() mutable {
    return kestrix::quic_client::subscribe("BENCH", url, std::string("bench"), std::move(rx), std::move(s), false);
  });
}

kestrix::TaskHandle start_ws(Runtime& rt, kestrix::RelaySenders s, kestrix::StopReceiver rx, std::string url) {
  return kestrix::TaskHandle::spawn(rt.executor(), [url, rx = std::move(rx), s = std::move(s)]() mutable {
    return kestrix::ws_client::subscribe("BENCH", url, std::move(rx), std::move(s), false);
  });
}

std::map<std::string, RunResult> g_best;

// A new name starts as an empty result with rate 0, so the first run with a positive rate replaces
// it. The whole result is copied, which keeps rate, CPU and heap figures from the same run.
void keep_best(const std::string& name, const RunResult& r) {
  auto& b = g_best[name];
  if (r.rate() > b.rate()) b = r;
}

Sim* g_blast = nullptr;
std::string g_stream_scenario;

void BM_QuicDatagrams(benchmark::State& state) {
  RunResult r;
  for (auto _ : state) {
    r = run([](Runtime& rt, kestrix::RelaySenders s, kestrix::StopReceiver rx) {
      return start_quic(rt, std::move(s), std::move(rx), g_blast->quic_url());
    }, g_frames);
    // The floor keeps the manual time above zero when fewer than two updates came.
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  state.counters["frames_per_s"] = r.rate();
  state.counters["delivered"] = static_cast<double>(r.frames);
  keep_best("quic datagrams", r);
}

void BM_QuicStreams(benchmark::State& state) {
  RunResult r;
  for (auto _ : state) {
    // A fresh simulator per run: the scenario's one connection streams the frames.
    Sim sim({"--mode", "scripted", "--scenario", g_stream_scenario, "--no-ws"});
    r = run([&](Runtime& rt, kestrix::RelaySenders s, kestrix::StopReceiver rx) {
      return start_quic(rt, std::move(s), std::move(rx), sim.quic_url());
    }, g_stream_frames);
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  state.counters["frames_per_s"] = r.rate();
  state.counters["delivered"] = static_cast<double>(r.frames);
  keep_best("quic streams", r);
}

void BM_Ws(benchmark::State& state, bool tls) {
  RunResult r;
  for (auto _ : state) {
    r = run([tls](Runtime& rt, kestrix::RelaySenders s, kestrix::StopReceiver rx) {
      return start_ws(rt, std::move(s), std::move(rx), g_blast->ws_url(tls));
    }, g_frames);
    state.SetIterationTime(std::max(r.seconds, 1e-6));
  }
  state.counters["frames_per_s"] = r.rate();
  keep_best(tls ? "wss" : "ws", r);
}

// One scripted connection: `count` depth frames, each on its own stream.
std::string write_stream_scenario(uint64_t count) {
  const auto path = std::filesystem::temp_directory_path() / ("quic-bench-" + std::to_string(::getpid()) + ".json");
  const nlohmann::json frame = {{"seq", 1},        {"type", "depth"}, {"symbol", "BENCH"}, {"position", 3},
                                {"operation", 1}, {"side", "bid"},   {"price", 101.25},   {"size", 300},
                                {"exchange", "NSDQ"}};
  // The brace depth matters: nlohmann reads a list of string-first pairs as an object, so the
  // inner steps need one more pair of braces to become an array of one object.
  const nlohmann::json steps = nlohmann::json::array(
      {{{"op", "wait"}, {"contains", "subscribe"}},
       {{"op", "repeat"}, {"count", count}, {"steps", {{{"op", "frame"}, {"value", frame}, {"stream", true}}}}}});
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // simulator opens it.
  std::ofstream(path) << nlohmann::json{{"connections", {{{"steps", steps}}}}}.dump();
  return path.string();
}

}  // namespace

int main(int argc, char** argv) {
  // The numbers start right after the prefix, at offset 9 or 16.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) g_frames = std::strtoull(argv[i] + 9, nullptr, 10);
    if (std::strncmp(argv[i], "--stream-frames=", 16) == 0) g_stream_frames = std::strtoull(argv[i] + 16, nullptr, 10);
  }
  ::setenv("SSL_CERT_FILE", (kestrix::test::test_cert_dir() + "/ca.pem").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  Sim blast({"--mode", "blast", "--blast-count", std::to_string(g_frames)});
  g_blast = &blast;
  g_stream_scenario = write_stream_scenario(g_stream_frames);

  // Registering the set twice, instead of repeating each benchmark, alternates the carriers, so a
  // change in machine load is less likely to hit just one.
  for (int round = 0; round < 2; ++round) {
    // Manual time reports only first to last update; a measured iteration would include
    // connecting, waiting and stopping.
    benchmark::RegisterBenchmark("quic_client/datagrams", BM_QuicDatagrams)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ws_client/ws", BM_Ws, false)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("ws_client/wss", BM_Ws, true)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("quic_client/streams", BM_QuicStreams)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Each streams run starts a simulator on this file, so it must outlast the benchmarks.
  std::filesystem::remove(g_stream_scenario);

  // Map references survive later insertions, so this stays valid while the loop below adds rows
  // for carriers that did not run.
  const RunResult& wss = g_best["wss"];
  std::printf("\nBest of the runs (client and its consumer; the relay runs in its own process):\n");
  std::printf("  %-15s %10s %10s %12s %14s\n", "carrier", "frames", "frames/s", "vs wss", "CPU s/1M frames");
  // These names must match the ones given to keep_best, or the row prints zeros.
  for (const char* name : {"quic datagrams", "quic streams", "ws", "wss"}) {
    const RunResult& r = g_best[name];
    std::printf("  %-15s %10llu %10.0f %11.2fx %14.2f\n", name, static_cast<unsigned long long>(r.frames), r.rate(),
                wss.rate() > 0 ? r.rate() / wss.rate() : 0.0, r.cpu_per_million());
  }
  const RunResult& s = g_best["quic streams"];
  if (s.frames > 1) {
    // The baseline already includes the first update, so growth is divided by one less: 10,000
    // bytes over 101 frames is 100 per stream.
    const double per_stream =
        static_cast<double>(s.heap_last - s.heap_first) / static_cast<double>(s.frames - 1);
    std::printf("\nRelay streams finished with but kept by the QUIC library until the connection ends:\n");
    std::printf("  library heap %lld bytes at the first stream frame, %lld after %llu: %.0f bytes per ended stream\n",
                static_cast<long long>(s.heap_first), static_cast<long long>(s.heap_last),
                static_cast<unsigned long long>(s.frames), per_stream);
    for (double per_s : {1.0, 10.0, 100.0}) {
      // At 10 streams a second this is 234,000 streams; at 1,000 bytes each, 234 MB.
      const double day = per_s * 6.5 * 3600;
      std::printf("  %5.0f streams/s over a 6.5 h session: %9.0f streams, %8.1f MB\n", per_s, day,
                  day * per_stream / 1e6);
    }
  }
  return 0;
}
