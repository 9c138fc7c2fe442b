// relay-sim: a local market-data relay over WebSocket and QUIC, for the demo,
// the tests and the benchmarks. See --help.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "link.hpp"
#include "scenario.hpp"
#include "simulator.hpp"
#include "ws_server.hpp"
#include "quic_server.hpp"

#ifndef RELAY_SIM_DEFAULT_TLS_DIR
#define RELAY_SIM_DEFAULT_TLS_DIR ""
#endif

using namespace kestrix::relaysim;

int main(int argc, char** argv) {
  // The simulator ends with the process that started it: a test or bench that
  // dies (a failed check, a sanitizer report) must not leave it running and
  // holding its output pipe open.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The kernel sends the signal only for a parent that dies after prctl() has run. If it died
  // between the first getppid() and that call, the process already has another parent and no
  // signal would come, so it leaves here.
  if (::getppid() != parent) return 1;
  CLI::App app{"relay-sim: a local market-data relay (WebSocket ws/wss on /api/ws/l2 and QUIC, ALPN ombrel-l2).\n"
               "Prints the bound addresses ('ws 127.0.0.1:PORT', 'wss ...', 'quic ...') and then 'ready'."};
  std::string mode_text = "live";
  std::string scenario_path, log_path, api_key;
  std::string host = "127.0.0.1";
  // Kept as int so that the range checks below can refuse a value such as 70000; the later casts
  // to uint16_t then lose nothing.
  int ws_port = 0, wss_port = 0, quic_port = 0;
  bool no_ws = false, no_tls = false, no_quic = false;
  std::string tls_dir = RELAY_SIM_DEFAULT_TLS_DIR, cert_file, key_file;
  SimOptions sim;

  app.add_option("--mode", mode_text, "live: synthetic market per subscribed symbol; scripted: run --scenario; "
                                      "blast: --blast-count frames as fast as the connection takes them")
      ->check(CLI::IsMember({"live", "scripted", "blast"}))
      ->capture_default_str();
  app.add_option("--scenario", scenario_path, "scenario file (JSON) for --mode scripted");
  app.add_option("--log", log_path, "JSON-lines log of everything the clients send and do");
  app.add_option("--api-key", api_key, "expected API key (ws: api_key query parameter, quic: auth line); "
                                       "empty accepts any key");
  app.add_option("--host", host, "address to serve on")->capture_default_str();
  app.add_option("--ws-port", ws_port, "plain WebSocket port (0: a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--wss-port", wss_port, "TLS WebSocket port (0: a free one)")->check(CLI::Range(0, 65535));
  app.add_option("--quic-port", quic_port, "QUIC UDP port (0: a free one)")->check(CLI::Range(0, 65535));
  app.add_flag("--no-ws", no_ws, "do not serve plain WebSocket");
  app.add_flag("--no-tls", no_tls, "serve plain WebSocket only (no wss, no QUIC)");
  app.add_flag("--no-quic", no_quic, "do not serve QUIC");
  app.add_option("--tls-dir", tls_dir, "directory holding server.pem and server.key")->capture_default_str();
  app.add_option("--cert", cert_file, "server certificate chain (PEM), instead of <tls-dir>/server.pem");
  app.add_option("--key", key_file, "server private key (PEM), instead of <tls-dir>/server.key");
  app.add_option("--rate", sim.rate, "live: depth changes per second per symbol")
      ->check(CLI::Range(0.0, 1e7))
      ->capture_default_str();
  app.add_option("--deep-book", sim.deep_book,
                 "live: standing entries a side deep in the book, sent after the snapshot (book-size benchmarks)")
      ->check(CLI::Range(0, 1'000'000))
      ->capture_default_str();
  app.add_option("--seed", sim.seed, "seed of the synthetic markets")->capture_default_str();
  app.add_option("--ping-interval", sim.ping_interval,
                 "live, WebSocket: seconds between {\"type\":\"Ping\"} text messages (0: never)")
      ->check(CLI::Range(0.0, 1e6))
      ->capture_default_str();
  app.add_option("--blast-count", sim.blast_count, "blast: frames per connection")
      ->check(CLI::Range(uint64_t{0}, uint64_t{100'000'000}))
      ->capture_default_str();
  app.add_option("--blast-symbol", sim.blast_symbol, "blast: symbol of the frames")->capture_default_str();
  std::string blast_kind = "depth";
  app.add_option("--blast-kind", blast_kind, "blast: depth (frames encoded once at start) or trades (a trade flood)")
      ->check(CLI::IsMember({"depth", "trades"}))
      ->capture_default_str();
  // Returns from main on --help or a parse error, so the code below sees only values that passed
  // the checks.
  CLI11_PARSE(app, argc, argv);
  // A reader that went away must not kill the simulator through its stdout.
  std::signal(SIGPIPE, SIG_IGN);

  // IsMember has already limited the word to three, so the last branch can only mean live.
  sim.mode = mode_text == "scripted" ? Mode::Scripted : mode_text == "blast" ? Mode::Blast : Mode::Live;
  sim.api_key = api_key;
  sim.blast_kind = blast_kind == "trades" ? BlastKind::Trades : BlastKind::Depth;
  try {
    // The scenario is read before any socket is opened, so an exception here ends the run with
    // code 2 and no address printed.
    if (sim.mode == Mode::Scripted) {
      if (scenario_path.empty()) throw std::runtime_error("--mode scripted needs --scenario");
      sim.scenario = load_scenario(scenario_path);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "relay-sim: {}\n", e.what());
    return 2;
  }

  const bool serve_ws = !no_ws;
  const bool serve_wss = !no_tls;
  // QUIC cannot run without TLS, so --no-tls turns it off too, while --no-quic alone leaves wss
  // on.
  const bool serve_quic = !no_tls && !no_quic;
  ServerOptions base;
  base.host = host;
  // The two paths fall back separately: --cert a.pem with --tls-dir d pairs a.pem with
  // d/server.key.
  base.cert_file = cert_file.empty() ? (std::filesystem::path(tls_dir) / "server.pem").string() : cert_file;
  base.key_file = key_file.empty() ? (std::filesystem::path(tls_dir) / "server.key").string() : key_file;
  // Checked only when a TLS listener will run, so --no-tls starts without the files. This tests
  // that they exist, not what they hold.
  if ((serve_wss || serve_quic) &&
      (!std::filesystem::exists(base.cert_file) || !std::filesystem::exists(base.key_file))) {
    fmt::print(stderr, "relay-sim: no TLS material ({} / {}); give --tls-dir or --cert/--key, or --no-tls\n",
               base.cert_file, base.key_file);
    return 2;
  }

  try {
    // One thread runs this context, and the hint of 1 tells asio so. Calling run() from a second
    // thread would break the unlocked inbox and log handling in Link.
    asio::io_context io(1);
    // Declared ahead of the simulator and the servers so that it is destroyed after them: a Link
    // keeps a plain reference to the log.
    EventLog log(log_path);
    // sim is moved from here, so later code has to use locals such as mode_text, as the ready line
    // does.
    Simulator simulator(io, std::move(sim), log);

    std::unique_ptr<WsServer> ws, wss;
    std::unique_ptr<QuicServer> quic;
    if (serve_ws) {
      ServerOptions o = base;
      o.port = static_cast<uint16_t>(ws_port);
      ws = std::make_unique<WsServer>(io, simulator, o, false);
      // Prints the port the server reports, because with --ws-port 0 the option itself would only
      // say 0.
      fmt::print("ws {}:{}\n", host, ws->port());
    }
    if (serve_wss) {
      ServerOptions o = base;
      o.port = static_cast<uint16_t>(wss_port);
      wss = std::make_unique<WsServer>(io, simulator, o, true);
      fmt::print("wss {}:{}\n", host, wss->port());
    }
    if (serve_quic) {
      ServerOptions o = base;
      o.port = static_cast<uint16_t>(quic_port);
      quic = std::make_unique<QuicServer>(io, simulator, o);
      fmt::print("quic {}:{}\n", host, quic->port());
    }
    log.write(0, "sim", "ready", {{"mode", mode_text}});
    fmt::print("ready\n");
    // stdout to a pipe is fully buffered; without this flush a parent waiting for the ready line
    // would keep waiting while io.run() blocks.
    std::fflush(stdout);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The SIGTERM requested through prctl() arrives here as well, so losing the parent takes the
    // same path as Ctrl-C. The handler runs inside io.run(), on the one thread, and can touch the
    // servers directly.
    signals.async_wait([&](boost::system::error_code ec, int) {
      // Set when the wait was cancelled instead of ended by a signal.
      if (ec) return;
      if (ws) ws->stop();
      if (wss) wss->stop();
      if (quic) quic->stop();
      // The loop is stopped from the callback and not right here, so handlers can still run until
      // the simulator reports back.
      simulator.shutdown([&] { io.stop(); });
    });
    // Blocks until io.stop(). The pending signal wait counts as work, so the loop does not run dry
    // when no client is connected.
    io.run();
    log.write(0, "sim", "stopped");
  } catch (const std::exception& e) {
    // A log file that cannot be opened, for example, ends here with code 1; the scenario and
    // certificate checks above use 2.
    fmt::print(stderr, "relay-sim: {}\n", e.what());
    return 1;
  }
  return 0;
}
