// The simulator over real loopback sockets, driven by a minimal Beast client:
// a scripted exchange over ws and wss (checked on both sides: what the client
// receives, what the simulator's log says the client sent), the 401 for a
// wrong key, and the live and blast modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "frames.hpp"
#include "l2_types.hpp"
#include "sim_process.hpp"

namespace kestrix::relaysim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using kestrix::test::SimProcess;

// Each test starts a simulator process, connects a blocking WebSocket client over ws or wss, and
// checks what arrives. The tests that use a log also compare it with what the client did, and read
// it only after stop() has ended the process. TempDir holds the scenario and log files, Client
// hides whether TLS is in use, and events_of picks one connection's events out of the log.
// Connections are numbered from 1 in the order they are made, which also decides the script they
// get.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/relay-sim-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // The tests declare their TempDir before the SimProcess, so the process is destroyed first and
  // the directory goes after it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the text has been written
    // out before the path is handed to the simulator.
    std::ofstream(file(name)) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

// A WebSocket client over plain TCP or TLS, trusting the test CA only.
class Client {
 public:
  // Makes the TCP connection and, for wss, the TLS handshake; the WebSocket handshake is left to
  // handshake(), so that a test can look at the HTTP status. Exactly one of the two optional
  // streams is filled.
  Client(bool tls, uint16_t port) : tls_(tls), ctx_(ssl::context::tls_client) {
    tcp::resolver resolver(io_);
    const auto eps = resolver.resolve("127.0.0.1", std::to_string(port));
    if (tls) {
      ctx_.load_verify_file(kestrix::test::test_cert_dir() + "/ca.pem");
      ctx_.set_verify_mode(ssl::verify_peer);
      secure_.emplace(io_, ctx_);
      beast::get_lowest_layer(*secure_).connect(eps);
      SSL_set_tlsext_host_name(secure_->next_layer().native_handle(), "localhost");
      secure_->next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
      secure_->next_layer().handshake(ssl::stream_base::client);
    } else {
      plain_.emplace(io_);
      beast::get_lowest_layer(*plain_).connect(eps);
    }
    // Beast calls this from inside a read or close, for pongs and close frames as well as pings.
    // The payload view is valid only during the call, so it is copied into a string.
    auto on_control = [this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    };
    if (tls) {
      secure_->control_callback(on_control);
    } else {
      plain_->control_callback(on_control);
    }
  }

  // Runs f on the stream that is in use. Both branches are compiled, so f must accept either
  // stream type (hence the generic lambdas) and return the same type for both.
  template <class F>
  decltype(auto) with(F&& f) {
    return tls_ ? f(*secure_) : f(*plain_);
  }

  // Handshake; returns the HTTP status of the answer (101 on success).
  unsigned handshake(const std::string& target) {
    websocket::response_type res;
    beast::error_code ec;
    // The overload with an error code does not throw when the server declines the upgrade, so a
    // 401 or 404 can be read from the response.
    with([&](auto& ws) { ws.handshake(res, "localhost", target, ec); });
    return res.result_int();
  }
  void send_text(const std::string& text) {
    with([&](auto& ws) {
      ws.text(true);
      ws.write(asio::buffer(text));
    });
  }
  struct Msg {
    bool ok = false, text = false;
    std::string data;
    beast::error_code ec;
  };
  // Blocks for one whole message. Errors are returned in ec instead of thrown, since the end of a
  // connection is an expected result in several tests.
  Msg read() {
    Msg m;
    beast::flat_buffer buf;
    with([&](auto& ws) {
      ws.read(buf, m.ec);
      m.text = ws.got_text();
    });
    m.ok = !m.ec;
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }
  // The code from the peer's close frame, so it has meaning only after a read has ended with
  // websocket::error::closed.
  uint16_t close_code() {
    return with([](auto& ws) { return static_cast<uint16_t>(ws.reason().code); });
  }

  std::vector<std::string> pings;

 private:
  bool tls_;
  // Declared before the streams, which use it, so that it is destroyed after them.
  asio::io_context io_;
  ssl::context ctx_;
  std::optional<websocket::stream<beast::tcp_stream>> plain_;
  std::optional<websocket::stream<ssl::stream<beast::tcp_stream>>> secure_;
};

// Leaves out the "step" events, so the expected lists hold only what happened on the connection
// and not the script's progress.
std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& log, uint64_t conn) {
  std::vector<nlohmann::json> out;
  for (const auto& e : log)
    if (e["conn"] == conn && e["event"] != "step") out.push_back(e);
  return out;
}

// Used both in the scenario and to compute the expected bytes, so the two cannot drift apart. The
// forced forms make size nine bytes long, where a plain 100 would take one.
constexpr const char* kTradeJson =
    R"({"seq": 1, "type": "trade", "symbol": "AB", "time": "09:30:01", "price": {"$f32": 10.5}, "size": {"$u64": 100}})";

// The parameter is the transport's name; it selects the port and is also the value expected in the
// log's "transport" field.
class ScriptedExchange : public ::testing::TestWithParam<const char*> {};

TEST_P(ScriptedExchange, ClientGetsTheScriptAndTheLogHasWhatItSaid) {
  const std::string transport = GetParam();
  TempDir dir;
  // The raw string is closed and reopened to splice in the trade. The two wait steps keep both
  // sides in step: nothing is sent before the subscription, and the ping and close come only after
  // the client's pong text.
  const std::string scenario = dir.write("scenario.json", std::string(R"({"connections": [{"steps": [
      {"op": "wait", "contains": "subscribe", "timeout_ms": 5000},
      {"op": "frame", "value": )") + kTradeJson + R"(},
      {"op": "raw", "hex": "c1"},
      {"op": "text", "text": "{\"type\":\"Ping\"}"},
      {"op": "wait", "contains": "pong", "timeout_ms": 5000},
      {"op": "ping", "payload": "hi"},
      {"op": "sleep", "ms": 50},
      {"op": "close"}]}]})");
  const std::string log = dir.file("log.jsonl");
  // The key contains "=", which the client sends as %3D. The simulator must decode it to accept
  // the key, yet the log is expected to keep the query as it was sent.
  SimProcess sim({"--mode", "scripted", "--scenario", scenario, "--log", log, "--api-key", "s=cret", "--no-quic"});

  Client c(transport == "wss", sim.port(transport));
  ASSERT_EQ(c.handshake("/api/ws/l2?api_key=s%3Dcret"), 101u);
  c.send_text(R"({"action":"subscribe","symbol":"AB"})");

  auto m = c.read();
  ASSERT_TRUE(m.ok) << m.ec.message();
  EXPECT_FALSE(m.text);
  std::vector<uint8_t> want;
  encode_typed(nlohmann::ordered_json::parse(kTradeJson), want);
  // Compared as hex so that a mismatch prints readable bytes.
  EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()), to_hex(want));

  m = c.read();
  ASSERT_TRUE(m.ok);
  // c1 is a byte MessagePack never uses: the raw step must deliver it untouched, as a message of
  // its own.
  EXPECT_EQ(m.data, "\xc1");

  m = c.read();
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.text);
  EXPECT_EQ(m.data, R"({"type":"Ping"})");
  c.send_text(R"({"action":"pong"})");

  m = c.read();  // the ping is answered inside the read; then the close arrives
  EXPECT_EQ(m.ec, websocket::error::closed);
  EXPECT_EQ(c.close_code(), 1000);
  EXPECT_EQ(c.pings, std::vector<std::string>{"hi"});
  // Stopping first means the process has ended before its log is read.
  EXPECT_EQ(sim.stop(), 0);

  const auto events = events_of(kestrix::test::read_log(log), 1);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e["event"]);
  // The two recv events are the client's texts; the pong is the protocol-level answer to the ping
  // and must be logged before the close.
  EXPECT_EQ(names, (std::vector<std::string>{"open", "recv", "recv", "pong", "close"}));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]["transport"], transport);
  EXPECT_EQ(events[0]["path"], "/api/ws/l2");
  EXPECT_EQ(events[0]["query"], "api_key=s%3Dcret");
  EXPECT_EQ(events[1]["text"], R"({"action":"subscribe","symbol":"AB"})");
  EXPECT_EQ(events[2]["text"], R"({"action":"pong"})");
  EXPECT_EQ(events[3]["payload"], "hi");
  EXPECT_EQ(events[4]["how"], "closed_by_server");
  EXPECT_EQ(events[4]["code"], 1000);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i]["t"].get<double>(), events[i - 1]["t"].get<double>());
}

TEST(ScriptedEnds, DropIsAbruptAndAClientCloseIsLoggedWithItsCode) {
  TempDir dir;
  // The first connection gets the script that drops and the second the one that holds. The clients
  // live in separate blocks, so the first is gone before the second connects.
  const std::string scenario = dir.write("scenario.json", R"({"connections": [
      {"steps": [{"op": "wait", "contains": "subscribe"}, {"op": "drop"}]},
      {"steps": [{"op": "hold"}]}]})");
  const std::string log = dir.file("log.jsonl");
  SimProcess sim({"--mode", "scripted", "--scenario", scenario, "--log", log, "--no-tls"});
  {
    Client c(false, sim.port("ws"));
    ASSERT_EQ(c.handshake("/api/ws/l2"), 101u);
    c.send_text(R"({"action":"subscribe","symbol":"AB"})");
    const auto m = c.read();
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.ec, websocket::error::closed);  // no close frame
  }
  {
    Client c(false, sim.port("ws"));
    ASSERT_EQ(c.handshake("/api/ws/l2"), 101u);
    // going_away is code 1001, which the log must show together with the reason text.
    c.with([](auto& ws) { ws.close(websocket::close_reason(websocket::close_code::going_away, "leaving")); });
  }
  EXPECT_EQ(sim.stop(), 0);
  const auto log_lines = kestrix::test::read_log(log);
  const auto first = events_of(log_lines, 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back()["event"], "close");
  EXPECT_EQ(first.back()["how"], "dropped");
  const auto second = events_of(log_lines, 2);
  // Event 0, the open, is not examined; the client's close must appear as close_recv before the
  // final close.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1]["event"], "close_recv");
  EXPECT_EQ(second[2]["event"], "close");
  EXPECT_EQ(second[2]["how"], "closed_by_client");
  EXPECT_EQ(second[2]["code"], 1001);
  EXPECT_EQ(second[2]["reason"], "leaving");
}

INSTANTIATE_TEST_SUITE_P(Transports, ScriptedExchange, ::testing::Values("ws", "wss"));

// Each target is wrong in one respect: a wrong key, a missing key, or an unknown path with the
// right key. The last one is accepted and shows that the key need not be the first parameter.
TEST(WsHandshake, RefusesAWrongKeyAPathOrAPlainRequest) {
  TempDir dir;
  const std::string log = dir.file("log.jsonl");
  SimProcess sim({"--api-key", "right", "--log", log, "--no-quic"});
  struct Case {
    const char* transport;
    const char* target;
    unsigned status;
  } cases[] = {
      {"ws", "/api/ws/l2?api_key=wrong", 401},
      {"wss", "/api/ws/l2?api_key=wrong", 401},
      {"ws", "/api/ws/l2", 401},
      {"ws", "/api/ws/l3?api_key=right", 404},
      {"ws", "/api/ws/l2?x=1&api_key=right", 101},
  };
  for (const auto& c : cases) {
    Client client(std::string(c.transport) == "wss", sim.port(c.transport));
    EXPECT_EQ(client.handshake(c.target), c.status) << c.transport << " " << c.target;
  }
  EXPECT_EQ(sim.stop(), 0);
  int refused = 0;
  for (const auto& e : kestrix::test::read_log(log))
    if (e["event"] == "http_refused") ++refused;
  // Four of the five cases are refused, and each must leave one http_refused event.
  EXPECT_EQ(refused, 4);
}

TEST(LiveMode, SnapshotThenAFlowingMarketWithBands) {
  SimProcess sim({"--mode", "live", "--rate", "2000", "--no-tls"});
  Client c(false, sim.port("ws"));
  ASSERT_EQ(c.handshake("/api/ws/l2?api_key=any"), 101u);
  c.send_text(R"({"action":"subscribe","symbol":"MSFT"})");
  c.send_text(R"({"action":"subscribe_luld","symbol":"MSFT"})");
  std::set<size_t> kinds;
  uint64_t last = 0;
  // 99 stands for "no frame yet"; the body indexes expected here run from 0 to 6.
  size_t first_kind = 99;
  // Stops as soon as all seven body types have been seen, or fails below after 5000 messages
  // without them.
  for (int i = 0; i < 5000 && kinds.size() < 7; ++i) {
    const auto m = c.read();
    ASSERT_TRUE(m.ok);
    // Text messages carry no sequence number and are not MessagePack, so they are skipped before
    // decoding.
    if (m.text) continue;
    const auto r = decode_frame(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
    ASSERT_TRUE(r) << r.error();
    // One sequence runs through all body types, bands included.
    EXPECT_EQ(r->seq, last + 1);
    last = r->seq;
    if (first_kind == 99) first_kind = r->body.index();
    kinds.insert(r->body.index());
  }
  EXPECT_EQ(first_kind, 4u);  // the snapshot
  EXPECT_EQ(kinds, (std::set<size_t>{0, 1, 2, 3, 4, 5, 6}));
}

// Transport and what is blasted: depth frames (body 0) or trade prints (body 1).
class BlastMode : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(BlastMode, SendsTheCountInOrderReportsItAndClosesCleanly) {
  const std::string transport = std::get<0>(GetParam());
  const std::string kind = std::get<1>(GetParam());
  const size_t body = kind == "trades" ? 1u : 0u;
  SimProcess sim({"--mode", "blast", "--blast-count", "20000", "--blast-kind", kind, "--no-quic"});
  Client c(transport == "wss", sim.port(transport));
  ASSERT_EQ(c.handshake("/api/ws/l2"), 101u);
  c.send_text(R"({"action":"subscribe","symbol":"X"})");
  // Frames are numbered from 1 without a gap. No text is skipped here, so any message that is not
  // a frame fails to decode.
  for (uint64_t i = 1; i <= 20000; ++i) {
    const auto m = c.read();
    ASSERT_TRUE(m.ok) << m.ec.message();
    const auto r = decode_frame(std::span(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size()));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->seq, i);
    ASSERT_EQ(r->body.index(), body);
  }
  const std::string line = sim.read_line(std::chrono::seconds(10));
  // rfind with position 0 tests for a prefix, so whatever follows "frames in " may vary.
  EXPECT_EQ(line.rfind("blast conn 1 " + transport + ": 20000 frames in ", 0), 0u) << line;
  // After the blast the connection behaves as usual: a clean closing handshake.
  beast::error_code ec;
  // With an error code, a failed closing handshake becomes a test failure and not an exception.
  c.with([&](auto& ws) { ws.close(websocket::close_code::normal, ec); });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(sim.stop(), 0);
}

// Two transports times two kinds make four runs, with names such as ws_depth and wss_trades.
INSTANTIATE_TEST_SUITE_P(Transports, BlastMode,
                         ::testing::Combine(::testing::Values("ws", "wss"), ::testing::Values("depth", "trades")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace kestrix::relaysim
