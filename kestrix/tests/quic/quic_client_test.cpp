// The QUIC client's pure parts (UTF-8, control lines) and the client against
// relay-sim's QUIC side on loopback in scripted mode.
#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "quic_client.hpp"
#include "quic_connection.hpp"
#include "quic_url.hpp"
#include "relay_channels.hpp"
#include "result.hpp"
#include "hex.hpp"
#include "log_capture.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"

// Drives the QUIC feed client against a simulated relay on loopback and judges it by its effects:
// updates on the channels, log lines, monitor snapshots and the events the simulator records. A
// test writes a scenario with a list of steps per connection, starts the simulator and then a
// Client, whose task takes over the sending ends of the channels. The client reconnects by itself,
// so tests wait for a log line or event to occur a given number of times before they look at
// results. Stopping goes through the stop signal, which the Client destructor also sends. A few
// tests call the URL, UTF-8 and control-line helpers directly, with no simulator.
extern char** environ;

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace qc = quic_client;

// TearDown searches the captured log for this text, so it should be nothing that could turn up in
// a log line by chance.
constexpr std::string_view kApiKey = "q-s3cret-KEY-0815";
// The real pause between attempts in these tests. The log text says "reconnecting in 3s..."
// whatever delay is passed, so expected lines keep the 3s.
constexpr auto kShortDelay = 100ms;

// --------------------------------------------------------------------------
// Harness

using test::Runtime;

// The QUIC client's lines, DEBUG and up.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture(std::string(log::kQuicClient), log::Level::Debug) {}
};

std::string cert_dir() { return test::test_cert_dir(); }

// relay-sim in scripted mode serving QUIC only.
class RelaySim : public test::SimRelay {
 public:
  // Arguments in extra follow the standard ones; the certificate tests use them to present a
  // different certificate. A port of 0 means QUIC did not come up, and throwing here fails the
  // test at once instead of letting a client time out.
  explicit RelaySim(const json& scenario, std::vector<std::string> extra = {})
      : SimRelay({"--no-ws", "--tls-dir", cert_dir()}, scenario, std::move(extra)) {
    if (port() == 0) throw std::runtime_error("relay-sim did not become ready with QUIC");
  }

  uint16_t port() const { return SimRelay::port("quic"); }
  // The host can be replaced to send the client through name resolution ("localhost") instead of
  // an address literal; the simulator behind it is the same.
  std::string url(std::string_view host = "127.0.0.1") const {
    return "quic://" + std::string(host) + ":" + std::to_string(port());
  }
  // The control lines the client sent, in order.
  std::vector<std::string> received_lines() const { return received_texts(); }
};

// One client task with its channels and stop signal.
struct Client {
  // Splits the new channels into the ends the client task will own and the ends the test reads
  // from. Small capacities in caps let a test block the client on a full channel.
  explicit Client(Runtime& rt, RelayCapacities caps = {}) : rt(rt) {
    auto [tx, rx] = make_relay_channels(caps);
    senders = std::move(tx);
    receivers = std::move(rx);
  }
  // Can be called once per Client, because it moves the senders into the task. Whatever a test
  // needs from them, such as the monitor, has to be copied out beforehand.
  void start(std::string url, std::optional<std::string> key = std::string(kApiKey), bool luld = false,
             Clock::duration delay = kShortDelay, std::string symbol = "AAPL") {
    // The captures are built on the calling thread, so the stop subscription exists before the
    // task runs and a stop sent right after start() is not missed. The lambda is mutable because
    // it moves the subscription and senders onward.
    task = TaskHandle::spawn(rt.executor(), [symbol, url, key, rx = stop.subscribe(), s = std::move(senders), luld,
                                             delay]() mutable {
      return qc::subscribe(symbol, url, key, std::move(rx), std::move(s), luld, delay);
    });
  }
  bool wait_ended(std::chrono::milliseconds limit = 5s) const { return test::wait_finished(task, limit); }
  // The task runs on rt and feeds channels whose other ends are members here, so it is told to
  // stop and waited for before they go. In a test that declares the simulator first, this also
  // happens while the simulator is still up.
  ~Client() {
    stop.send(true);
    wait_ended();
  }

  Runtime& rt;
  StopSender stop;
  RelaySenders senders;
  RelayReceivers receivers;
  TaskHandle task;
};

using test::receive;

// An update that arrives on the channel does not show its seq, so tests that must tell frames
// apart give each a different position.
json depth_frame(uint64_t seq, int position = 0, double price = 10.5, int64_t size = 100) {
  return {{"seq", seq},     {"type", "depth"}, {"symbol", "AAPL"}, {"position", position}, {"operation", 0},
          {"side", "bid"},  {"price", price},  {"size", size},     {"exchange", "NSDQ"}};
}
json trade_frame(uint64_t seq) {
  return {{"seq", seq}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:00"}, {"price", 10.25}, {"size", 300},
          {"exchange", "ARCA"}};
}
json status_frame(uint64_t seq, const std::string& message) {
  return {{"seq", seq}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", message}};
}
// Without the stream flag the simulator sends a datagram, unless the frame is too big for one. The
// key is left out rather than written as false.
json frame_step(const json& value, bool stream = false) {
  json s = {{"op", "frame"}, {"value", value}};
  if (stream) s["stream"] = true;
  return s;
}
// The quotes are part of the pattern, so a "subscribe_luld" line does not match. Putting this step
// first holds frames back until the client has subscribed.
json wait_subscribe() { return {{"op", "wait"}, {"contains", "\"subscribe\""}, {"timeout_ms", 5000}}; }
// With "auto" the simulator accepts the auth line itself, "silent" leaves any answer to the steps,
// and an object with "reply" sends that text.
json connection(json steps, json auth = "auto") { return {{"auth", std::move(auth)}, {"steps", std::move(steps)}}; }
// Connections are served in the order listed. Later ones get the default, which accepts the client
// and then does nothing, so a client that reconnects finds a quiet relay.
json scenario(std::vector<json> connections) {
  return {{"connections", connections}, {"default", connection(json::array())}};
}

using test::to_hex;

// A "depth_status" frame of exactly `total` bytes (its message padded with 'x').
std::string status_frame_of_size(uint8_t seq, std::size_t total) {
  // Builds the MessagePack by hand as a map of four entries. The seq is written as one raw byte,
  // which reads as a number just up to 127. The text literals are split after some length bytes
  // because a hex escape would otherwise swallow following letters such as the "de" of
  // depth_status.
  std::string head;
  head += '\x84';
  head += "\xa3seq";
  head += static_cast<char>(seq);
  head += "\xa4type\xac" "depth_status";
  head += "\xa6symbol\xa4" "AAPL";
  head += "\xa7message";
  // The 5 is the str32 header, its marker and four length bytes. The head takes 44 bytes, so total
  // must be at least 49 or the unsigned subtraction wraps. A total of 1000000 leaves 999951 bytes
  // of message.
  const std::size_t len = total - head.size() - 5;
  head += '\xdb';
  // Writes the length with the highest byte first, as the format requires: 999951 becomes 00 0f 42
  // 0f.
  for (int shift = 24; shift >= 0; shift -= 8) head += static_cast<char>((len >> shift) & 0xff);
  return head + std::string(len, 'x');
}

class QuicClientTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the variable is in place when the first
  // client sets up its certificate checks.
  static void SetUpTestSuite() {
    // The test CA stands beside the system roots.
    ::setenv("SSL_CERT_FILE", (cert_dir() + "/ca.pem").c_str(), 1);
  }
  // Runs after the test body, when its local clients are already destroyed, so lines written
  // during their shutdown are searched too.
  void TearDown() override {
    for (const auto& l : logs.lines()) {
      EXPECT_EQ(l.message.find(kApiKey), std::string::npos) << "API key in a log line: " << l.message;
    }
  }

  // Declared before the runtime and therefore destroyed after it, which keeps the capture in place
  // for anything still logged while the runtime shuts down.
  LogCapture logs;
  Runtime rt;
};

// One resolution of `url` on a private io_context.
Result<qc::RelayAddress> resolve(const std::string& url) {
  asio::io_context io;
  auto result = asio::co_spawn(io, qc::resolve_url(url), asio::use_future);
  // run() carries the coroutine to its end on this thread. Calling get() first would block for
  // ever, since nothing else drives this io_context.
  io.run();
  return result.get();
}

// --------------------------------------------------------------------------
// Pure parts

TEST(QuicUtf8, NamesTheFirstBadSequence) {
  EXPECT_EQ(qc::utf8_error("{\"status\":\"ok\"}"), std::nullopt);
  EXPECT_EQ(qc::utf8_error("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x88"), std::nullopt);
  // The index counts bytes from the start of the text. The length covers the part that could still
  // have begun a valid character: e2 82 before a z is 2 bytes, while c0, or ed followed by a0,
  // fails after 1.
  EXPECT_EQ(qc::utf8_error("ok\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(qc::utf8_error("a\xc0\xaf"), "invalid utf-8 sequence of 1 bytes from index 1");  // overlong
  EXPECT_EQ(qc::utf8_error("a\xe2\x82z"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(qc::utf8_error("a\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 1");  // surrogate
  // Input that ends in the middle of a character has its own wording without a length, because
  // more bytes could have completed it.
  EXPECT_EQ(qc::utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
}

TEST(QuicControlLines, CompactJsonWithALineFeed) {
  EXPECT_EQ(qc::auth_line(std::string("k\"1\\")), "{\"action\":\"auth\",\"api_key\":\"k\\\"1\\\\\"}\n");
  // Without a key the auth line is still sent, with an empty api_key, so the relay sees the same
  // order of lines in both cases.
  EXPECT_EQ(qc::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
  EXPECT_EQ(qc::subscribe_line("subscribe", "BRK.B"), "{\"action\":\"subscribe\",\"symbol\":\"BRK.B\"}\n");
  EXPECT_EQ(qc::subscribe_line("subscribe_luld", "AAPL"), "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}\n");
}

// --------------------------------------------------------------------------
// Against relay-sim

TEST_F(QuicClientTest, AuthAndSubscribeLinesByteForByte) {
  const json wait_luld = {{"op", "wait"}, {"contains", "subscribe_luld"}, {"timeout_ms", 5000}};
  RelaySim sim(scenario({connection({wait_luld, {{"op", "close"}}}), connection({wait_subscribe()})}));
  Client with_key(rt);
  // The 30 s delay parks this client after the relay closes its connection. With a short delay it
  // would reconnect and use up the second scripted connection, which is meant for the client
  // without a key.
  with_key.start(sim.url(), std::string(kApiKey), /*luld=*/true, 30s);
  ASSERT_TRUE(logs.wait_for("L2 QUIC: authenticated and subscribed to AAPL (with LULD)"));
  ASSERT_TRUE(sim.wait_for_event("close"));  // the sim closes the first connection
  with_key.stop.send(true);                  // during its reconnect wait
  ASSERT_TRUE(with_key.wait_ended());
  Client without_key(rt);
  without_key.start(sim.url(), std::nullopt, /*luld=*/false, kShortDelay, "MSFT");
  ASSERT_TRUE(logs.wait_for("L2 QUIC: authenticated and subscribed to MSFT"));
  // Three lines from the first client (auth, subscribe, subscribe_luld) and two from the second.
  // Both run one after the other, which is why the fixed indexes below hold.
  ASSERT_TRUE(sim.wait_for_event("recv", 5)) << sim.dump();

  const auto lines = sim.received_lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"action\":\"auth\",\"api_key\":\"" + std::string(kApiKey) + "\"}");
  EXPECT_EQ(lines[1], "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"}");
  EXPECT_EQ(lines[2], "{\"action\":\"subscribe_luld\",\"symbol\":\"AAPL\"}");
  EXPECT_EQ(lines[3], "{\"action\":\"auth\",\"api_key\":\"\"}");
  EXPECT_EQ(lines[4], "{\"action\":\"subscribe\",\"symbol\":\"MSFT\"}");
  // The simulator records this event for control bytes left over without a line feed.
  EXPECT_TRUE(sim.events("control_tail").empty()) << "every control line ends with a line feed";

  const std::string connected = "L2 QUIC: connected to 127.0.0.1:" + std::to_string(sim.port());
  EXPECT_GE(logs.matching(connected).size(), 2u);
  // An IP address is never sent as SNI.
  for (const auto& open : sim.events("open")) EXPECT_FALSE(open.contains("sni")) << open.dump();
  EXPECT_EQ(sim.events("open").at(0).value("alpn", ""), "ombrel-l2");
}

TEST_F(QuicClientTest, HostNameIsSentAsServerName) {
  RelaySim sim(scenario({connection({wait_subscribe()})}));
  const auto where = resolve(sim.url("localhost"));
  ASSERT_TRUE(where) << where.error();
  // The simulator is reached over IPv4, so the resolver has to settle on the v4 address even where
  // localhost also has a v6 one.
  EXPECT_TRUE(where->endpoint.address().is_v4());
  Client client(rt);
  client.start(sim.url("localhost"));
  ASSERT_TRUE(logs.wait_for("L2 QUIC: authenticated and subscribed to AAPL"));
  ASSERT_TRUE(sim.wait_for_event("open"));
  EXPECT_EQ(sim.events("open").at(0).value("sni", ""), "localhost");
}

TEST_F(QuicClientTest, Ipv6LiteralParsesButTheIpv4EndpointCannotReachIt) {
  Client client(rt);
  client.start("quic://[::1]:4433");
  // No simulator is needed, because the address is refused before any packet matters. Waiting for
  // a second occurrence shows that the client treats this as a failed attempt and tries again.
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL: invalid remote address: [::1]:4433", 2));
  // Each error is followed by its reconnect line; under load the second may
  // not be written yet when the second error is seen, so it is waited for.
  EXPECT_TRUE(logs.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s...", 2));
}

TEST_F(QuicClientTest, UrlErrorsRepeatUntilStopped) {
  Client no_port(rt);
  no_port.start("quic://relay.example");
  Client bad_port(rt);
  // 99999 is above 65535, the largest port. The clients in this test run side by side, and their
  // different symbols keep their log lines apart.
  bad_port.start("quic://127.0.0.1:99999", std::string(kApiKey), false, kShortDelay, "MSFT");
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL: QUIC URL must include port: relay.example", 3));
  ASSERT_TRUE(logs.wait_for(
      "L2 QUIC connection error for MSFT: Invalid port '99999': number too large to fit in target type", 3));
  Client no_name(rt);
  // The .invalid domain is reserved and does not resolve, so the lookup fails on any network. What
  // follows the colon comes from the resolver and is left unchecked.
  no_name.start("quic://no-such-host.invalid:4433", std::string(kApiKey), false, kShortDelay, "IBM");
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for IBM: DNS resolution failed for 'no-such-host.invalid': ", 2));
  ASSERT_TRUE(logs.wait_for("L2 QUIC disconnected for IBM, reconnecting in 3s..."));
  no_port.stop.send(true);
  bad_port.stop.send(true);
  no_name.stop.send(true);
  EXPECT_TRUE(no_port.wait_ended(1s));
  EXPECT_TRUE(bad_port.wait_ended(1s));
  EXPECT_TRUE(no_name.wait_ended(1s));
  const auto warns = logs.messages(log::Level::Warn);
  const auto infos = logs.messages(log::Level::Info);
  // Compared once the tasks have ended: while one is running, a count could fall between an error
  // and its reconnect line. Equal numbers mean one reconnect line for each error.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "L2 QUIC disconnected for AAPL, reconnecting in 3s..."),
            std::count(warns.begin(), warns.end(),
                       "L2 QUIC connection error for AAPL: QUIC URL must include port: relay.example"));
}

TEST_F(QuicClientTest, AuthReplies) {
  // The four characters of "ok" with its quotes plus 4092 make exactly 4096 bytes, which is
  // accepted; one byte more is refused as too large.
  const std::string ok_4096 = "\"ok\"" + std::string(4092, 'y');
  const std::string ok_4097 = "\"ok\"" + std::string(4093, 'y');
  auto replies = [](std::string text) { return json{{"reply", std::move(text)}}; };
  // Waiting for the subscribe line before closing proves that the reply was accepted. If it is
  // refused, the client leaves before the close step is reached.
  const json then_close = json::array({wait_subscribe(), {{"op", "close"}}});
  RelaySim sim(scenario({
      connection(then_close, replies("note: \"ok\" comes later")),
      connection(then_close, replies("{\"status\":ok}")),
      connection(then_close, replies(ok_4096)),
      connection(then_close, replies(ok_4097)),
      connection(json::array({{{"op", "control"}, {"hex", ""}}}), "silent"),  // no reply, then the stream ends
      connection(json::array({{{"op", "control"}, {"hex", to_hex("\"ok\"\xff\n")}}}), "silent"),
      connection(json::array({{{"op", "control"}, {"hex", to_hex("\"ok\"")}}, {{"op", "control"}, {"hex", ""}}}),
                 "silent"),
  }));
  Client client(rt);
  client.start(sim.url());
  // One error per scripted connection, seven in all. Even the accepted ones end in an error line,
  // since the relay closes them.
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL", 7, 20s));
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended());

  // In the order of the connections. The reply is searched for "ok" with its quotes and not parsed
  // as JSON, so plain text containing it passes while {"status":ok} fails. The bad byte is at
  // index 4 because "ok" fills 0 to 3. The last reply holds "ok" but the stream ends before a line
  // feed, so it does not count as a line.
  const std::vector<std::string> expected = {
      "L2 QUIC connection error for AAPL: closed by peer: 0 (bye)",
      "L2 QUIC connection error for AAPL: QUIC auth failed: {\"status\":ok}",
      "L2 QUIC connection error for AAPL: closed by peer: 0 (bye)",
      "L2 QUIC connection error for AAPL: Response too large",
      "L2 QUIC connection error for AAPL: read_line failed: stream finished early",
      "L2 QUIC connection error for AAPL: invalid utf-8 sequence of 1 bytes from index 4",
      "L2 QUIC connection error for AAPL: read_line failed: stream finished early",
  };
  const auto errors = logs.matching("L2 QUIC connection error for AAPL");
  // At least, not exactly: the client may have begun another attempt against the default
  // connection before the stop reached it.
  ASSERT_GE(errors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(errors[i], expected[i]) << "connection " << i + 1;
  // Accepted replies led to subscriptions: the 1st and the 3rd connection.
  EXPECT_EQ(logs.matching("L2 QUIC: authenticated and subscribed to AAPL").size(), 2u);
  // The datagram loop saw the relay's close.
  EXPECT_EQ(logs.matching("QUIC datagram read error: closed by peer: 0 (bye)").size(), 2u);
}

TEST_F(QuicClientTest, FramesByDatagramAndByStreamAreDeliveredAlike) {
  const std::string long_status(3000, 's');  // too big for one datagram: goes on a stream by itself
  RelaySim sim(scenario({connection({
      wait_subscribe(),
      frame_step(depth_frame(1, 3, 10.5, 200)),
      frame_step(depth_frame(2, 3, 10.5, 200), true),
      frame_step(trade_frame(3)),
      frame_step(trade_frame(4), true),
      frame_step(status_frame(5, long_status)),
  })}));
  Client client(rt);
  client.start(sim.url());
  auto d1 = receive(client.receivers.depth);
  auto d2 = receive(client.receivers.depth);
  auto t1 = receive(client.receivers.trade);
  auto t2 = receive(client.receivers.trade);
  auto status = receive(client.receivers.depth_status);
  ASSERT_TRUE(d1 && d2 && t1 && t2 && status) << sim.dump();
  // The two frames differ in seq and in the way they travelled, so equality shows that neither
  // reaches the update.
  EXPECT_EQ(*d1, *d2);
  EXPECT_EQ(d1->position, 3);
  EXPECT_EQ(d1->size, 200);
  EXPECT_EQ(d1->exchange, "NSDQ");
  EXPECT_EQ(*t1, *t2);
  EXPECT_EQ(t1->time, "09:30:00");
  EXPECT_EQ(*status, long_status);
}

TEST_F(QuicClientTest, StreamFrameLengthLimitAndBrokenStreams) {
  // Exactly the largest length that is let through; the first step of the scenario announces one
  // byte more.
  const std::string big = status_frame_of_size(7, 1'000'000);
  ASSERT_EQ(big.size(), 1'000'000u);
  RelaySim sim(scenario({connection({
      wait_subscribe(),
      {{"op", "stream_prefix"}, {"length", 1'000'001}},                 // too large: dropped unread
      {{"op", "stream_prefix"}, {"length", 50}, {"hex", "0102"}},       // ends early: dropped silently
      {{"op", "stream_prefix"}, {"length", 3}, {"hex", "c0c0c0"}},      // not a frame: decode error
      {{"op", "raw"}, {"hex", "93010203"}},                              // datagram, not a frame
      {{"op", "stream_prefix"}, {"length", 1'000'000}, {"hex", to_hex(big)}},
      frame_step(depth_frame(8)),
  })}));
  Client client(rt);
  client.start(sim.url());
  auto status = receive(client.receivers.depth_status, 10s);
  ASSERT_TRUE(status);
  // The 49 bytes are what status_frame_of_size puts before the message: 44 of map and keys and 5
  // of string header.
  EXPECT_EQ(status->size(), 1'000'000u - 49u);
  ASSERT_TRUE(receive(client.receivers.depth));  // the connection went on
  EXPECT_EQ(logs.matching("QUIC reliable stream payload too large: 1000001 bytes").size(), 1u);
  // Compares the complete list of warnings, so the oversized stream is the only one. The two
  // decode failures below are logged at another level, and the stream that ended early leaves no
  // line.
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"QUIC reliable stream payload too large: 1000001 bytes"});
  EXPECT_EQ(logs.matching("Failed to decode QUIC stream payload: ").size(), 1u);
  EXPECT_EQ(logs.matching("Failed to decode QUIC datagram: ").size(), 1u);
  EXPECT_TRUE(logs.matching("connection error").empty());
}

TEST_F(QuicClientTest, SequenceGapsAreWarnedOnly) {
  RelaySim sim(scenario({connection({
      wait_subscribe(),
      frame_step(depth_frame(1), true),
      frame_step(depth_frame(2), true),
      frame_step(depth_frame(5), true),
      frame_step(depth_frame(3), true),
      frame_step(depth_frame(4), true),
      frame_step(depth_frame(9), true),
      {{"op", "close"}},
  })}));
  Client client(rt);
  client.start(sim.url());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(receive(client.receivers.depth)) << i;
  // A second subscription means the first connection is completely finished, so its gap lines are
  // all written before they are counted.
  ASSERT_TRUE(logs.wait_for("L2 QUIC: authenticated and subscribed to AAPL", 2));  // reconnected
  // The warning compares with the previous frame, not the highest so far. Going from 2 to 5 misses
  // 2; then 3 and 4 arrive without a warning and move last back to 4, so 9 is reported as 4 missed
  // although 5 had come.
  EXPECT_EQ(logs.matching("seq gap"), (std::vector<std::string>{
                                          "L2 QUIC seq gap: 2 messages missed (last=2, got=5)",
                                          "L2 QUIC seq gap: 4 messages missed (last=4, got=9)",
                                      }));
}

// Frames sent by stream and by datagram overtake each other on the way in:
// every one came, so feed health counts no loss whatever the arrival order,
// and the late ones as reordered; the WARN lines are those of track_sequence
// for the order they came in.
TEST_F(QuicClientTest, StreamAndDatagramFramesOutOfOrderAreReorderedNotMissed) {
  // Pairs of sequence number and whether the frame goes by stream; false means a datagram.
  const std::vector<std::pair<uint64_t, bool>> sent = {{1, false}, {2, true},  {3, true}, {4, false},
                                                       {5, false}, {6, true},  {7, false}, {8, true},
                                                       {9, false}, {10, false}};
  json steps = json::array({wait_subscribe()});
  // The position repeats the seq so that the order of arrival can be read back from the updates.
  for (const auto& [seq, stream] : sent) steps.push_back(frame_step(depth_frame(seq, static_cast<int>(seq)), stream));
  RelaySim sim(scenario({connection(steps)}));
  Client client(rt);
  // Has to be taken before start(), which moves the senders away.
  const auto monitor = client.senders.monitor;
  client.start(sim.url());
  std::vector<uint64_t> order;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto d = receive(client.receivers.depth);
    ASSERT_TRUE(d) << sim.dump();
    order.push_back(static_cast<uint64_t>(d->position));
  }
  std::vector<std::string> expected_warnings;
  // Works out the expected result from the order that really occurred, which can vary from run to
  // run. For arrivals 1, 3, 2, 4 there are two warnings, at 3 (last=1) and at 4 (last=2), and one
  // late frame, the 2. The check for last != 0 keeps the first frame from counting as a gap.
  uint64_t last = 0, highest = 0, late = 0;
  for (const uint64_t seq : order) {
    if (last != 0 && seq > last + 1)
      expected_warnings.push_back(fmt::format("L2 QUIC seq gap: {} messages missed (last={}, got={})", seq - last - 1,
                                              last, seq));
    last = seq;
    if (seq < highest) ++late;
    highest = std::max(highest, seq);
  }
  EXPECT_EQ(logs.matching("seq gap"), expected_warnings);
  const FeedMonitor::Snapshot s = monitor->snapshot();
  EXPECT_EQ(s.gaps, 0u);
  EXPECT_EQ(s.missed, 0u);
  EXPECT_EQ(s.pending, 0u);
  EXPECT_EQ(s.reordered, late);
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended());
  // Holes still open when a connection ends would be counted as lost at that point, so the total
  // is looked at again after the client has ended.
  EXPECT_EQ(monitor->snapshot().gaps, 0u);
}

TEST_F(QuicClientTest, ClosedDepthChannelEndsTheAttemptCleanlyAndReconnects) {
  RelaySim sim(scenario({connection({wait_subscribe(), frame_step(depth_frame(1))})}));
  Client client(rt);
  // Closed before the client starts, so the very first depth frame has nowhere to go and ends the
  // attempt without an error.
  client.receivers.depth.close();
  client.start(sim.url());
  ASSERT_TRUE(logs.wait_for("L2 QUIC: clean disconnect for AAPL"));
  ASSERT_TRUE(logs.wait_for("L2 QUIC: authenticated and subscribed to AAPL", 2));
  ASSERT_TRUE(sim.wait_for_event("open", 2));
  EXPECT_TRUE(logs.matching("connection error").empty());
  // Exactly one, because the second connection is the default one: it sends no depth frame, so
  // nothing ends it.
  EXPECT_EQ(logs.matching("L2 QUIC disconnected for AAPL, reconnecting in 3s...").size(), 1u);
}

TEST_F(QuicClientTest, StopInTheReceiveLoopClosesWithShutdown) {
  RelaySim sim(scenario({connection({wait_subscribe(), frame_step(depth_frame(1))})}));
  Client client(rt);
  client.start(sim.url());
  // Receiving a frame proves that the client has reached its receive loop, which is where this
  // test wants the stop to arrive.
  ASSERT_TRUE(receive(client.receivers.depth));
  client.stop.send(false);  // a change to false does not end anything
  // Gives the task time to react to the false value, should it do so by mistake, before its state
  // is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(client.task.finished());
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended());
  ASSERT_TRUE(sim.wait_for_event("close"));
  const json close = sim.events("close").at(0);
  EXPECT_EQ(close.value("by", ""), "client");
  EXPECT_EQ(close.value("kind", ""), "application");
  // The fallback is -1 so that a close event without a code cannot pass for code 0.
  EXPECT_EQ(close.value("code", -1), 0);
  EXPECT_EQ(close.value("reason", ""), "shutdown");
  EXPECT_EQ(logs.matching("L2 QUIC: shutdown signal for AAPL").size(), 1u);
  EXPECT_EQ(logs.matching("L2 QUIC: clean disconnect for AAPL").size(), 1u);
  EXPECT_TRUE(logs.matching("reconnecting").empty());
}

TEST_F(QuicClientTest, StopWhileWaitingForTheAuthReplyActsInTheReceiveLoop) {
  RelaySim sim(scenario({connection(
      json::array({{{"op", "sleep"}, {"ms", 300}}, {{"op", "control"}, {"text", "{\"status\":\"ok\"}"}}}), "silent")}));
  Client client(rt);
  client.start(sim.url());
  // The simulator waits 300 ms before it answers, so the stop below falls between the auth line
  // and its reply. The client still completes the subscription and acts on the stop afterwards,
  // which is why one "authenticated" line is expected.
  ASSERT_TRUE(sim.wait_for_event("recv"));  // the auth line is out
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended());
  EXPECT_EQ(logs.matching("L2 QUIC: authenticated and subscribed to AAPL").size(), 1u);
  EXPECT_EQ(logs.matching("L2 QUIC: shutdown signal for AAPL").size(), 1u);
  ASSERT_TRUE(sim.wait_for_event("close"));
  EXPECT_EQ(sim.events("close").at(0).value("reason", ""), "shutdown");
}

TEST_F(QuicClientTest, StopDuringConnectEndsCleanly) {
  // A UDP socket that takes the client's Initial and never answers.
  asio::io_context io;
  // Port 0 lets the system choose a free port, which the client's URL then reads back.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Client client(rt);
  client.start("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  std::array<char, 2048> buf;
  asio::ip::udp::endpoint from;
  // Blocks until the client's first packet arrives, so the connect is certainly under way when the
  // stop is sent.
  ASSERT_GT(silent.receive_from(asio::buffer(buf), from), 1000u);  // a padded Initial
  client.stop.send(true);
  // The short limit shows that the stop breaks off the handshake instead of waiting for it to time
  // out.
  ASSERT_TRUE(client.wait_ended(1s));
  EXPECT_EQ(logs.matching("L2 QUIC: clean disconnect for AAPL").size(), 1u);
  EXPECT_TRUE(logs.matching("connected to").empty());
  EXPECT_TRUE(logs.matching("reconnecting").empty());
}

TEST_F(QuicClientTest, StopDuringTheReconnectWaitEndsAtOnce) {
  Client client(rt);
  // A URL without a port fails immediately, which brings the client to its reconnect wait with no
  // relay involved. Ending within 2 s of a 30 s wait shows that the stop interrupts it.
  client.start("quic://relay.example", std::nullopt, false, 30s);
  ASSERT_TRUE(logs.wait_for("L2 QUIC disconnected for AAPL, reconnecting in 3s..."));
  const auto t0 = Clock::now();
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended(2s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(logs.matching("L2 QUIC connection error for AAPL").size(), 1u);
}

TEST_F(QuicClientTest, StopBeforeConnect) {
  Client client(rt);
  // Sent before start() takes its subscription, so the client has to look at the current value and
  // not just wait for a change.
  client.stop.send(true);
  client.start("quic://127.0.0.1:1");
  ASSERT_TRUE(client.wait_ended());
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"L2 QUIC task: shutdown before connect for AAPL"});
}

TEST_F(QuicClientTest, UntrustedCertificateIsRefused) {
  RelaySim sim(scenario({connection({wait_subscribe()})}),
               {"--cert", cert_dir() + "/untrusted.pem", "--key", cert_dir() + "/untrusted.key"});
  Client client(rt);
  client.start(sim.url());
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL: TLS handshake failed: certificate verification failed"));
  EXPECT_TRUE(logs.matching("connected to").empty());
  ASSERT_TRUE(sim.wait_for_event("handshake_failed"));
  EXPECT_TRUE(sim.events("open").empty());
  // The client told the relay why: a close carrying its TLS alert.
  const json failed = sim.events("handshake_failed").at(0);
  EXPECT_EQ(failed.value("by", ""), "client") << failed.dump();
  EXPECT_EQ(failed.value("kind", ""), "transport");
  // QUIC reports a TLS alert as 0x100 plus the alert number, which is one byte: alert 42, for
  // example, becomes 0x12a. The range accepts any alert without fixing which one the TLS library
  // picks.
  EXPECT_GE(failed.value("code", 0), 0x100);
  EXPECT_LE(failed.value("code", 0), 0x1ff);
}

TEST_F(QuicClientTest, CertificateForAnotherHostIsRefused) {
  RelaySim sim(scenario({connection({wait_subscribe()})}),
               {"--cert", cert_dir() + "/wrong-host.pem", "--key", cert_dir() + "/wrong-host.key"});
  Client client(rt);
  client.start(sim.url());
  ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL: TLS handshake failed: certificate verification failed"));
  // The simulator records no open event, so the handshake did not complete and no auth line could
  // follow.
  EXPECT_TRUE(sim.events("open").empty());
}

TEST_F(QuicClientTest, CertificateNotForServersIsRefusedAndTheKeyStaysHome) {
  // Trusted CA, right host, but the only key purpose is clientAuth: not a
  // certificate a TLS server may present (the WebSocket side refuses it too).
  std::size_t attempt = 0;
  // Runs once with an address and once with a name, as the two are matched against a certificate
  // in different ways.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The log capture belongs to the fixture and keeps the lines of the first round, so the second
    // round has to wait for the second match.
    ++attempt;
    RelaySim sim(scenario({connection({wait_subscribe()})}),
                 {"--cert", cert_dir() + "/client-only.pem", "--key", cert_dir() + "/client-only.key"});
    Client client(rt);
    client.start(sim.url(host));
    ASSERT_TRUE(logs.wait_for("L2 QUIC connection error for AAPL: TLS handshake failed: certificate verification "
                              "failed: The certificate is NOT trusted. The certificate chain does not match the "
                              "intended purpose.",
                              attempt));
    EXPECT_TRUE(logs.matching("connected to").empty());
    ASSERT_TRUE(sim.wait_for_event("handshake_failed"));
    EXPECT_TRUE(sim.events("open").empty());
    EXPECT_TRUE(sim.received_lines().empty()) << sim.dump();  // no auth line, no key
    // The client would go on retrying, so it is ended here, before the next round starts and the
    // log is searched again.
    client.stop.send(true);
    ASSERT_TRUE(client.wait_ended());
  }
}

TEST_F(QuicClientTest, MoreStreamsThanTheConcurrentLimitAllArrive) {
  // More than three times the number of streams the client allows at once. The later frames can
  // arrive only if the client gives the relay new stream credit as earlier streams end.
  constexpr int kFrames = 3 * static_cast<int>(qc::kMaxPeerUniStreams) + 7;
  json steps = json::array({wait_subscribe()});
  for (int i = 1; i <= kFrames; ++i) steps.push_back(frame_step(depth_frame(i, i), true));
  RelaySim sim(scenario({connection(steps)}));
  // The counters are shared by all clients in the process and include earlier tests, so just the
  // difference between two readings means anything.
  const auto before = qc::counters();
  Client client(rt);
  client.start(sim.url());
  // Counts the frames without checking their positions, because separate streams may finish in a
  // different order from the one they were sent in.
  for (int i = 1; i <= kFrames; ++i) {
    auto d = receive(client.receivers.depth);
    ASSERT_TRUE(d) << "frame " << i;
  }
  const auto after = qc::counters();
  EXPECT_GE(after.peer_streams_ended - before.peer_streams_ended, static_cast<uint64_t>(kFrames));
  EXPECT_TRUE(logs.matching("connection error").empty());
}

TEST_F(QuicClientTest, FullDatagramBufferDropsTheOldest) {
  // The client is stuck on a full depth-status channel while ~2.4 MB of
  // datagrams arrive: the buffer keeps the newest 1.25 MB, the connection lives.
  constexpr int kFrames = 2400;
  json steps = json::array({wait_subscribe()});
  for (int i = 1; i <= kFrames; ++i) steps.push_back(frame_step(status_frame(i, std::string(1000, 'd'))));
  // Sent on a stream so that it bypasses the datagram buffer and cannot be among the dropped
  // frames.
  steps.push_back(frame_step(depth_frame(kFrames + 1), true));
  RelaySim sim(scenario({connection(steps)}));
  RelayCapacities caps;
  // With room for a single message and nobody reading yet, the client soon blocks on this channel
  // and stops emptying its datagram buffer.
  caps.depth_status = 1;
  Client client(rt, caps);
  const auto before = qc::counters();
  client.start(sim.url());
  // One step for the wait, 2400 status frames and the closing depth frame make kFrames + 2, so by
  // then the relay has sent everything.
  ASSERT_TRUE(sim.wait_for_event("step", kFrames + 2, 20s));
  std::this_thread::sleep_for(200ms);  // the last datagrams land
  std::vector<std::string> got;
  while (auto s = receive(client.receivers.depth_status, 300ms)) got.push_back(*s);
  auto last = receive(client.receivers.depth, 5s);
  ASSERT_TRUE(last);  // the stream frame after the flood: the connection is alive
  EXPECT_GT(qc::counters().datagrams_dropped - before.datagrams_dropped, 0u);
  EXPECT_LT(got.size(), static_cast<std::size_t>(kFrames));
  // Each message is 1000 bytes, so this product approximates the bytes that were kept; it must
  // exceed 80 percent of the buffer. Along with the check above, it rules out both keeping
  // everything and throwing the whole buffer away.
  EXPECT_GT(got.size() * 1000, qc::kDatagramBufferBytes * 8 / 10);  // about a full buffer was kept
  EXPECT_FALSE(logs.matching("seq gap").empty());
  EXPECT_TRUE(logs.matching("connection error").empty());
}

// Feed health: what the transport tells the monitor, and the epoch it stamps
// on the depth updates of each connection.
TEST_F(QuicClientTest, FeedMonitorSeesConnectionsFramesAndGapsAndUpdatesCarryTheirEpoch) {
  RelaySim sim(scenario({connection({wait_subscribe(), frame_step(depth_frame(1, 0)), frame_step(depth_frame(5, 1)),
                                     json{{"op", "close"}}}),
                         connection({wait_subscribe(), frame_step(depth_frame(1, 2))})}));
  Client client(rt);
  const std::shared_ptr<FeedMonitor> monitor = client.senders.monitor;
  ASSERT_TRUE(monitor);
  // Both channel ends share one monitor, so the reading side sees what the transport notes.
  EXPECT_EQ(monitor, client.receivers.monitor);
  client.start(sim.url());
  std::vector<DepthUpdate> got;
  for (int i = 0; i < 3; ++i) {
    auto d = receive(client.receivers.depth);
    ASSERT_TRUE(d) << sim.dump();
    got.push_back(*d);
  }
  // The epoch starts at 0 and goes up with the reconnect, so updates from the two connections can
  // be told apart even though both number their frames from 1.
  EXPECT_EQ(got[0].epoch, 0u);
  EXPECT_EQ(got[1].epoch, 0u);
  EXPECT_EQ(got[2].epoch, 1u);
  EXPECT_EQ(got[2].position, 2);
  const FeedMonitor::Snapshot s = monitor->snapshot();
  EXPECT_EQ(s.link, FeedLink::Connected);
  EXPECT_EQ(s.epoch, 1u);
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.frames, 3u);
  // Going from 1 to 5 leaves 2, 3 and 4 missing, one gap of three. The close settles it as lost,
  // and the 1 that opens the second connection counts as a new start, not as another gap.
  EXPECT_EQ(s.gaps, 1u);
  EXPECT_EQ(s.last_gap, std::optional<uint64_t>(3));
  EXPECT_TRUE(s.dropped_at && s.connected_since && s.last_frame);
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended());
  // The link is read after the task has finished, since it was still Connected in the snapshot
  // taken before the stop.
  EXPECT_EQ(monitor->snapshot().link, FeedLink::Ended);
}

}  // namespace
}  // namespace kestrix
