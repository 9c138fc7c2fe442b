// WebSocket client throughput, end to end on loopback: relay-sim in blast mode
// sends depth frames as fast as the connection takes them; we measure frames/s
// through ws_client::subscribe into a drained depth channel, against a bare
// Beast reader that only reads and discards, in the same run, for ws and wss.
// Then, with nobody reading the depth channel, the client's RSS over time while
// the relay keeps trying to send.
//
//   ws_bench [--frames=N] [--rounds=R]   (defaults 1,000,000 and 3)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_channels.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"
#include "ws_client.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint64_t g_frames = 1'000'000;
int g_rounds = 3;

// relay-sim in blast mode: every connection gets g_frames depth frames once it
// has subscribed.
class BlastSim {
 public:
  BlastSim()
      : process_({"--mode", "blast", "--blast-count", std::to_string(g_frames), "--no-quic", "--tls-dir",
                  kestrix::test::test_cert_dir()}) {}
  std::string url(bool tls) const {
    return std::string(tls ? "wss" : "ws") + "://127.0.0.1:" +
           std::to_string(process_.port(tls ? "wss" : "ws")) + "/api/ws/l2?api_key=bench";
  }
  int ws_port() const { return process_.port("ws"); }
  int wss_port() const { return process_.port("wss"); }

 private:
  kestrix::test::SimProcess process_;
};

BlastSim* g_sim = nullptr;

// The application's io_context: two threads.
using Runtime = kestrix::test::Runtime;

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// ---------------------------------------------------------------------------
// Reference: a bare Beast reader that reads every message and discards it.

template <class WS>
asio::awaitable<uint64_t> raw_read(WS& ws, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
  co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, asio::use_awaitable);
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  if constexpr (!std::is_same_v<WS, websocket::stream<tcp::socket>>) {
    ws.next_layer().set_verify_mode(ssl::verify_peer);
    ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  co_await ws.async_handshake("127.0.0.1:" + port, "/api/ws/l2?api_key=bench", asio::use_awaitable);
  const std::string sub = R"({"action":"subscribe","symbol":"BENCH"})";
  ws.text(true);
  co_await ws.async_write(asio::buffer(sub), asio::use_awaitable);
  beast::flat_buffer buffer;
  uint64_t n = 0;
  while (n < g_frames) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
    ++n;
  }
  co_return n;
}

double run_raw(bool tls) {
  Runtime rt;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  const auto port = std::to_string(tls ? g_sim->wss_port() : g_sim->ws_port());
  const auto t0 = Clock::now();
  std::promise<uint64_t> done;
  auto strand = asio::make_strand(rt.io());
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> secure;
  auto finish = [&done](std::exception_ptr e, uint64_t n) {
    if (e) done.set_exception(e);
    else done.set_value(n);
  };
  if (tls) {
    secure = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(strand, ctx);
    asio::co_spawn(strand, raw_read(*secure, port), finish);
  } else {
    plain = std::make_unique<websocket::stream<tcp::socket>>(strand);
    asio::co_spawn(strand, raw_read(*plain, port), finish);
  }
  const uint64_t n = done.get_future().get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Close the sockets on their strand before the streams go.
  std::promise<void> closed;
  asio::post(strand, [&] {
    beast::error_code ec;
    if (plain) beast::get_lowest_layer(*plain).close(ec);
    if (secure) beast::get_lowest_layer(*secure).close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  return static_cast<double>(n) / secs;
}

// ---------------------------------------------------------------------------
// The client, with a task that drains the depth channel.

double run_client(bool tls) {
  Runtime rt;
  auto [senders, receivers] = kestrix::make_relay_channels();
  kestrix::StopSender stop;
  const auto t0 = Clock::now();
  auto task = kestrix::TaskHandle::spawn(rt.executor(),
                                         [url = g_sim->url(tls), rx = stop.subscribe(), s = std::move(senders)]() mutable {
                                           return kestrix::ws_client::subscribe("BENCH", url, std::move(rx),
                                                                                std::move(s), false);
                                         });
  std::promise<uint64_t> done;
  asio::co_spawn(asio::make_strand(rt.io()),
                 [&]() -> asio::awaitable<uint64_t> {
                   uint64_t n = 0;
                   while (n < g_frames) {
                     auto item = co_await receivers.depth.receive();
                     if (!item) break;
                     benchmark::DoNotOptimize(item->size);
                     ++n;
                   }
                   co_return n;
                 },
                 [&done](std::exception_ptr, uint64_t n) { done.set_value(n); });
  const uint64_t n = done.get_future().get();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.send(true);
  while (!task.finished()) std::this_thread::sleep_for(1ms);
  if (n != g_frames) std::fprintf(stderr, "client delivered %llu of %llu frames\n",
                                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(g_frames));
  return static_cast<double>(n) / secs;
}

std::map<std::string, double> g_rates;

void BM_Blast(benchmark::State& state, bool tls, bool client) {
  double rate = 0;
  for (auto _ : state) {
    rate = client ? run_client(tls) : run_raw(tls);
    state.SetIterationTime(static_cast<double>(g_frames) / rate);
  }
  state.counters["frames_per_s"] = rate;
  auto& best = g_rates[std::string(tls ? "wss" : "ws") + (client ? " client" : " raw")];
  best = std::max(best, rate);
}

// ---------------------------------------------------------------------------
// A stalled consumer: the client must stop reading, not buffer.

void stalled_consumer_rss() {
  Runtime rt;
  auto [senders, receivers] = kestrix::make_relay_channels();
  kestrix::StopSender stop;
  auto task = kestrix::TaskHandle::spawn(rt.executor(),
                                         [url = g_sim->url(false), rx = stop.subscribe(), s = std::move(senders)]() mutable {
                                           return kestrix::ws_client::subscribe("BENCH", url, std::move(rx),
                                                                                std::move(s), false);
                                         });
  std::printf("\nStalled consumer (ws, depth channel of 1000 never read): client RSS while the relay sends\n");
  for (int i = 0; i <= 10; ++i) {
    std::printf("  t=%4.1fs  RSS %6ld KiB  depth queued %zu\n", i * 0.5, rss_kib(), receivers.depth.size());
    std::fflush(stdout);
    std::this_thread::sleep_for(500ms);
  }
  // Draining resumes the flow: the relay was held back, not dropped.
  uint64_t drained = 0;
  const auto until = Clock::now() + 1s;
  while (Clock::now() < until) {
    std::optional<kestrix::DepthUpdate> item;
    if (receivers.depth.try_receive(item) == kestrix::RecvStatus::Item) ++drained;
  }
  std::printf("  after draining for 1 s: %llu updates taken, RSS %ld KiB\n",
              static_cast<unsigned long long>(drained), rss_kib());
  std::fflush(stdout);
  // A send waiting for room does not watch the stop signal; the application
  // cancels its forwarders, which drops the receivers. Do the same.
  receivers.depth.close();
  stop.send(true);
  while (!task.finished()) std::this_thread::sleep_for(1ms);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) g_frames = std::strtoull(argv[i] + 9, nullptr, 10);
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::atoi(argv[i] + 9);
  }
  ::setenv("SSL_CERT_FILE", (kestrix::test::test_cert_dir() + "/ca.pem").c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);
  BlastSim sim;
  g_sim = &sim;

  // Raw and client side by side, interleaved, a few rounds (the best counts:
  // a loaded machine only ever makes a run slower).
  for (int round = 0; round < g_rounds; ++round) {
    for (bool tls : {false, true}) {
      const std::string t = tls ? "wss" : "ws";
      benchmark::RegisterBenchmark(("raw_beast_reader/" + t).c_str(), BM_Blast, tls, false)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("ws_client/" + t).c_str(), BM_Blast, tls, true)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\n%llu depth frames per run, best of the runs:\n", static_cast<unsigned long long>(g_frames));
  for (const char* t : {"ws", "wss"}) {
    const double raw = g_rates[std::string(t) + " raw"], client = g_rates[std::string(t) + " client"];
    std::printf("  %-3s raw reader %10.0f frames/s   client %10.0f frames/s   client/raw %5.1f%%\n", t, raw, client,
                raw > 0 ? 100.0 * client / raw : 0.0);
  }
  stalled_consumer_rss();
  return 0;
}
