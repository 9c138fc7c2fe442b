// The WebSocket client against relay-sim on loopback (plain and TLS).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "relay_channels.hpp"
#include "relay_dispatch.hpp"
#include "hex.hpp"
#include "log_capture.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"
#include "wait.hpp"
#include "ws_client.hpp"
#include "ws_frame.hpp"
#include "ws_read_buffer.hpp"

// Runs a WebSocket client task against a scripted relay on loopback and judges it from three
// sides: the typed updates in its channels, what the relay recorded (texts, pongs, close codes)
// and its log lines. A typical test builds a JSON scenario, starts a RelaySim with it, then starts
// a Client whose task runs on the fixture's Runtime. Channel capacities and closed receivers have
// to be set up before the start, which hands the senders to the task. Relay events and log lines
// appear at their own pace, so the tests wait for them before they compare. When a fixture test
// ends, the captured lines are searched for the API key.
extern char** environ;

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every URL built here carries this key in its query, and TearDown searches the log lines for it.
// It has to be a text that no log line would contain by chance.
constexpr std::string_view kApiKey = "s3cret-KEY-4711";
// The reconnect delay given to the client so that tests need not sit through a long one. The log
// line still reads "reconnecting in 5s" whatever delay is passed, so its text says nothing about
// the wait in a test.
constexpr auto kShortDelay = 150ms;

// --------------------------------------------------------------------------
// Harness

using test::Runtime;

// The WebSocket client's lines, DEBUG and up.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture(std::string(log::kWsClient), log::Level::Debug) {}
};

std::string cert_dir() { return test::test_cert_dir(); }

// relay-sim in scripted mode serving WebSocket (plain and TLS) only.
class RelaySim : public test::SimRelay {
 public:
  // The extra arguments are for a test that needs the relay set up differently, such as --cert and
  // --key for a certificate the client has to refuse.
  explicit RelaySim(const json& scenario, std::vector<std::string> extra = {})
      : SimRelay({"--no-quic", "--tls-dir", cert_dir()}, scenario, std::move(extra)) {}

  // The port is asked of the running relay, so the URL can be built only once the relay is up.
  // Another path makes the relay turn the upgrade down, which the failed handshake test uses.
  std::string ws_url(std::string_view path = "/api/ws/l2") const {
    return "ws://127.0.0.1:" + std::to_string(port("ws")) + std::string(path) + "?api_key=" + std::string(kApiKey);
  }
  std::string wss_url(std::string_view host = "127.0.0.1") const {
    return "wss://" + std::string(host) + ":" + std::to_string(port("wss")) + "/api/ws/l2?api_key=" +
           std::string(kApiKey);
  }
  // Looks at the predicate every 5 ms until it holds or the limit is over. The result has to be
  // asserted, since a timeout is reported only through it.
  bool wait_for(const std::function<bool(const RelaySim&)>& pred, std::chrono::milliseconds limit = 10s) const {
    return test::wait_until([&] { return pred(*this); }, limit, 5ms);
  }
};

// One client task with its channels and stop signal.
struct Client {
  // The channels exist before the task does, so a test can choose small capacities or close a
  // receiver and be sure that the task meets that state from its first frame.
  explicit Client(Runtime& rt, RelayCapacities caps = {}) : rt(rt) {
    auto [tx, rx] = make_relay_channels(caps);
    senders = std::move(tx);
    receivers = std::move(rx);
  }
  // Call it once per Client: the senders are moved into the task, and a second call would pass on
  // moved-from ones. As the task then holds them, a receiver reports Closed after the task has
  // ended. The stop signal is subscribed here, before the task runs, and a stop sent even earlier
  // is still seen.
  void start(std::string url, bool luld = false, std::string symbol = "AAPL",
             Clock::duration delay = kShortDelay) {
    task = TaskHandle::spawn(rt.executor(),
                             [symbol, url, rx = stop.subscribe(), s = std::move(senders), luld, delay]() mutable {
                               // Moving rx and s out of the captures is what needs the lambda to
                               // be mutable, and it makes the callable good for one run.
                               return ws_client::subscribe(symbol, url, std::move(rx), std::move(s), luld, delay);
                             });
  }
  bool wait_ended(std::chrono::milliseconds limit = 5s) const { return test::wait_finished(task, limit); }
  // Also runs when an ASSERT leaves a test early. The task is told to stop and is given up to 5 s
  // to end before the stop sender and the receivers go away. The tests declare the Client after
  // its RelaySim, so the task is stopped while the relay is still there.
  ~Client() {
    stop.send(true);
    wait_ended();
  }

  // A reference, so the Runtime has to outlive the Client; the fixture owns it, and the clients
  // are locals of the test bodies.
  Runtime& rt;
  StopSender stop;
  RelaySenders senders;
  RelayReceivers receivers;
  TaskHandle task;
};

using test::receive;
using namespace test::ws_frames;

// Tests use position as the identity of an update, because it comes back in DepthUpdate while seq
// does not. Consecutive frames need consecutive seq values, or the client logs a sequence gap and
// the checks for no warnings fail.
json depth_frame(uint64_t seq, int position, const std::string& side = "bid", int operation = 0,
                 double price = 10.5, int64_t size = 100, const std::string& exchange = "NSDQ") {
  return {{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position}, {"operation", operation},
          {"side", side}, {"price", price},  {"size", size},     {"exchange", exchange}};
}
// For values the relay encodes itself. Bytes that must be malformed or cut at a chosen point go
// through "raw" or "wire" steps instead.
json step_frame(const json& value) { return {{"op", "frame"}, {"value", value}}; }
// Put first in a script, it keeps the relay from sending before the client has subscribed. With
// LULD on, the first of the two texts already satisfies it, as both contain "subscribe".
json step_wait_subscribe() { return {{"op", "wait"}, {"contains", "subscribe"}, {"timeout_ms", 5000}}; }
// Scripts a single connection whose steps run in the order given. Several tests append to
// scenario["connections"][0]["steps"] afterwards, so that path has to stay as it is built here.
json scenario_of(std::initializer_list<json> steps) {
  json connection = json::object();
  // Set explicitly so that an empty list of steps still gives an array and not a missing key.
  connection["steps"] = json::array();
  for (const auto& step : steps) connection["steps"].push_back(step);
  json scenario = json::object();
  scenario["connections"] = json::array({connection});
  return scenario;
}

class WsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The test CA stands beside the system roots, as for every OpenSSL client.
    ::setenv("SSL_CERT_FILE", (cert_dir() + "/ca.pem").c_str(), 1);
  }
  // Runs after the test body's locals are gone, so the Client destructor has already waited for
  // the task and the lines of its shutdown are searched too.
  void TearDown() override {
    for (const auto& l : logs.lines()) {
      EXPECT_EQ(l.message.find(kApiKey), std::string::npos) << "API key in a log line: " << l.message;
    }
  }

  // Declared before rt and so destroyed after it: the capture is still there while the runtime
  // shuts down.
  LogCapture logs;
  Runtime rt;
};

TEST(WsClientUrl, LogFormDropsTheQueryAndTheUserPart) {
  EXPECT_EQ(ws_client::url_for_log("wss://relay.example/api/ws/l2?api_key=abc"), "wss://relay.example/api/ws/l2");
  EXPECT_EQ(ws_client::url_for_log("ws://h:1/p?x=1&api_key=abc"), "ws://h:1/p");
  EXPECT_EQ(ws_client::url_for_log("ws://h/p"), "ws://h/p");
  EXPECT_EQ(ws_client::url_for_log("ws://user:SECRET@h:1/p?api_key=abc"), "ws://h:1/p");
  // The last '@' of the host part ends the user part. Cutting at the first one would leave
  // "er:SE@CRET@h" and so show the password.
  EXPECT_EQ(ws_client::url_for_log("wss://us@er:SE@CRET@h/p"), "wss://h/p");
  EXPECT_EQ(ws_client::url_for_log("ws://SECRET@[::1]:80"), "ws://[::1]:80");
  EXPECT_EQ(ws_client::url_for_log("user:SECRET@h"), "h");  // no scheme: still no credentials
  EXPECT_EQ(ws_client::url_for_log("ws://h/p@x"), "ws://h/p@x");  // an '@' in the path is not a user part
  EXPECT_EQ(ws_client::url_for_log("ws://h?next=a@b"), "ws://h");
}

// --------------------------------------------------------------------------
// Against relay-sim

TEST_F(WsClientTest, SubscribesWithExactTexts) {
  struct Case {
    const char* name;
    bool tls;
    bool luld;
    std::string symbol;
    std::vector<std::string> texts;
    std::string connected;
  };
  // The symbol A"B\C has to be escaped in the JSON text that is sent but stands unescaped in the
  // log line, so the two expectations differ on purpose.
  const std::vector<Case> cases = {
      {"ws, LULD off", false, false, "AAPL", {R"({"action":"subscribe","symbol":"AAPL"})"},
       "L2 WS connected, subscribed to AAPL"},
      {"wss, LULD on", true, true, "MSFT",
       {R"({"action":"subscribe","symbol":"MSFT"})", R"({"action":"subscribe_luld","symbol":"MSFT"})"},
       "L2 WS connected, subscribed to MSFT (with LULD)"},
      {"escaped symbol", false, false, "A\"B\\C", {R"({"action":"subscribe","symbol":"A\"B\\C"})"},
       "L2 WS connected, subscribed to A\"B\\C"},
  };
  // The fixture's capture runs on across the cases, so each case needs its own symbol. With a
  // repeated one, wait_for could be satisfied by the line of an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script goes on at the first subscribe text, so the sleep keeps the connection open for
    // the LULD text that follows it and for the check that no further text comes.
    RelaySim sim(scenario_of({step_wait_subscribe(), {{"op", "sleep"}, {"ms", 100}}}));
    Client client(rt);
    client.start(c.tls ? sim.wss_url() : sim.ws_url(), c.luld, c.symbol);
    ASSERT_TRUE(logs.wait_for(c.connected));
    // Waits for at least the expected number; the exact comparison after the short sleep is what
    // catches a text too many.
    ASSERT_TRUE(sim.wait_for([&](const RelaySim& s) { return s.received_texts().size() >= c.texts.size(); }));
    std::this_thread::sleep_for(50ms);  // nothing more follows
    EXPECT_EQ(sim.received_texts(), c.texts);
    const auto open = sim.events("open");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].value("transport", ""), c.tls ? "wss" : "ws");
    EXPECT_EQ(open[0].value("query", ""), "api_key=" + std::string(kApiKey));
    EXPECT_EQ(open[0].value("path", ""), "/api/ws/l2");
    // The wait above matches part of a line. Equality also rules out an unwanted ending:
    // "subscribed to AAPL" is contained in "subscribed to AAPL (with LULD)" as well.
    EXPECT_EQ(logs.matching(c.connected).back(), c.connected);
  }
}

// The type is matched with its case: "Ping" is answered with a pong text, while "ping" is logged
// as unknown. Valid JSON without a known type is logged at DEBUG, and text that is not JSON leaves
// no line. A WebSocket ping is answered by a control pong with the same payload, apart from the
// texts.
TEST_F(WsClientTest, AnswersPingsAndLogsTextMessages) {
  RelaySim sim(scenario_of({
      step_wait_subscribe(),
      {{"op", "text"}, {"text", R"({"type":"Ping"})"}},
      {{"op", "text"}, {"text", R"({"type":"ping"})"}},
      {{"op", "text"}, {"text", "definitely not json"}},
      {{"op", "text"}, {"text", R"({"type":"Status","message":"feed ok"})"}},
      {{"op", "text"}, {"text", R"({"type":5})"}},
      {{"op", "text"}, {"text", R"([1,2])"}},
      {{"op", "ping"}, {"payload", "hb-42"}},
      step_frame(depth_frame(1, 0)),  // marks the end of the texts
  }));
  Client client(rt);
  client.start(sim.ws_url());
  // Messages of one connection are handled in order, so once this update is here the texts before
  // it have been dealt with and their log lines can be compared.
  ASSERT_TRUE(receive(client.receivers.depth));
  ASSERT_TRUE(sim.wait_for([](const RelaySim& s) { return !s.events("pong").empty(); }));

  EXPECT_EQ(sim.received_texts(),
            (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})", R"({"action":"pong"})"}));
  const auto pongs = sim.events("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].value("payload", ""), "hb-42");
  EXPECT_EQ(logs.messages(log::Level::Debug), (std::vector<std::string>{
                                                  R"(L2 WS unknown text message: {"type":"ping"})",
                                                  R"(L2 WS status message: {"type":"Status","message":"feed ok"})",
                                                  R"(L2 WS unknown text message: {"type":5})",
                                                  R"(L2 WS unknown text message: [1,2])",
                                              }));
  EXPECT_TRUE(logs.matching("not json").empty());
}

// Peak resident memory of this process so far, in bytes.
long peak_rss() {
  // ru_maxrss is in KiB on Linux, hence the factor of 1024. It is a high-water mark that does not
  // fall when memory is freed, so the difference of two calls is the growth of the peak between
  // them.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

TEST_F(WsClientTest, OversizeAndDeeplyNestedTextsAreDroppedAndTheConnectionGoesOn) {
  // 8 MiB of '[' (parsed into a tree it took ~80 bytes a character and seconds),
  // texts one byte under and over the 64 KiB limit, nesting past the limit,
  // then a Ping, a binary frame far above the text limit, and a depth frame.
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string head = R"({"type":"Status","message":")";
  // Makes a status text of exactly `total` bytes: the head takes 28 and the closing quote and
  // brace 2, so 65,536 bytes need 65,506 times 'x'.
  const auto status_of_size = [&](std::size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
  // The limit is inclusive: this text of exactly 65,536 bytes is handled and logged, and the next
  // one, a byte longer, is dropped with a warning.
  const std::string at_limit = status_of_size(kLimit);
  const std::string over_limit = status_of_size(kLimit + 1);
  // 40 levels exceed the limit of 32, though the text is only 80 bytes long, so depth is judged
  // apart from size.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // The object and 30 arrays make 31 levels, just inside the limit of 32. The type stands after
  // the nested value, so a pong shows that the parser got through the nesting to the end.
  const std::string nested_ok = R"({"a":)" + std::string(30, '[') + std::string(30, ']') + R"(,"type":"Ping"})";
  // More than three times the text limit, but sent in a binary frame, to which that limit must not
  // apply.
  const std::string big_status(200'000, 'd');
  RelaySim sim(scenario_of({
      step_wait_subscribe(),
      {{"op", "text"}, {"text", std::string(8u << 20, '[')}},
      {{"op", "text"}, {"text", over_limit}},
      {{"op", "text"}, {"text", at_limit}},
      {{"op", "text"}, {"text", deep}},
      {{"op", "text"}, {"text", nested_ok}},
      step_frame({{"seq", 1}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", big_status}}),
      step_frame(depth_frame(2, 0)),
  }));
  Client client(rt);
  // Read after the scenario was built, so the 8 MiB string this process needs for the script
  // itself is already part of the peak and does not count against the client.
  const long rss_before = peak_rss();
  client.start(sim.ws_url());
  ASSERT_TRUE(receive(client.receivers.depth, 20s));
  const auto status = receive(client.receivers.depth_status);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, big_status);
  // Two texts are the subscription and the one pong for the accepted nested Ping; the dropped
  // texts get no answer.
  ASSERT_TRUE(sim.wait_for([](const RelaySim& s) { return s.received_texts().size() >= 2; }));
  EXPECT_EQ(sim.received_texts(),
            (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})", R"({"action":"pong"})"}));
  EXPECT_EQ(logs.messages(log::Level::Warn),
            (std::vector<std::string>{"L2 WS text message of 8388608 bytes dropped (limit 65536 bytes)",
                                      "L2 WS text message of 65537 bytes dropped (limit 65536 bytes)",
                                      "L2 WS text message nested deeper than 32 dropped"}));
  EXPECT_EQ(logs.messages(log::Level::Debug), std::vector<std::string>{"L2 WS status message: " + at_limit});
  EXPECT_TRUE(logs.matching("L2 WS error").empty());
  EXPECT_EQ(sim.events("open").size(), 1u);  // one connection throughout
  // Skipped, the flood never sits in memory whole (a tree of it took ~600 MB).
  EXPECT_LT(peak_rss() - rss_before, 32L << 20);
}

TEST_F(WsClientTest, DecodesChecksSequenceAndDispatchesFrames) {
  // Levels may come as maps or as arrays, the array being position, side, price, size, exchange. A
  // map without an exchange gives an empty one. The last entry stands among the asks but says
  // "bid", and it comes out as a bid: the level's own side counts, not the list it is in.
  json snapshot = {{"seq", 503},
                   {"type", "snapshot"},
                   {"symbol", "AAPL"},
                   {"bids", json::array({{{"position", 0}, {"side", "bid"}, {"price", 10.0}, {"size", 1}},
                                         json::array({1, "bid", 9.5, 2, "B"})})},
                   {"asks", json::array({{{"position", 0}, {"side", "ask"}, {"price", 11.0}, {"size", 3}},
                                         {{"position", 1}, {"side", "ask"}, {"price", 11.5}, {"size", 4}},
                                         {{"position", 2}, {"side", "bid"}, {"price", 12.0}, {"size", 5}}})}};
  // The first number, 500, sets the start without a warning. 503 after 500 means 503 - 500 - 1 = 2
  // missed. 501 and 502 arrive late and are still delivered, without further warnings. The raw
  // bytes are valid MessagePack but not a map, so they cost one decode error and the connection
  // goes on.
  RelaySim sim(scenario_of({
      step_wait_subscribe(),
      step_frame(depth_frame(500, 1)),
      step_frame(depth_frame(503, 2)),
      step_frame(depth_frame(501, 3)),
      {{"op", "raw"}, {"hex", "9301020c"}},  // an array, not a map
      step_frame(depth_frame(502, 4, "BID", 7)),
      step_frame(snapshot),
      step_frame({{"seq", 504}, {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01"}, {"price", 10},
                  {"size", 100}}),
      step_frame({{"seq", 505}, {"type", "rt_volume"}, {"symbol", "AAPL"}, {"total_volume", 5000},
                  {"vwap", 10.25}}),
      step_frame({{"seq", 506}, {"type", "contract_info"}, {"symbol", "AAPL"}, {"long_name", "Apple"},
                  {"industry", "Tech"}, {"category", "Hardware"}}),
      step_frame({{"seq", 507}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", "feed ok"}}),
      step_frame({{"seq", 508}, {"type", "luld"}, {"symbol", "AAPL"}, {"limit_up", 12.0},
                  {"limit_down", 9.0}, {"indicator", nullptr}}),
  }));
  Client client(rt);
  client.start(sim.ws_url());

  // Members are exchange, price, size, position, side and operation. Only the exact text "bid" is
  // a bid, so "BID" becomes an ask, and the operation 7 is taken as an update.
  const std::vector<DepthUpdate> want = {
      {"NSDQ", 10.5, 100, 1, DepthSide::Bid, DepthOperation::Insert},
      {"NSDQ", 10.5, 100, 2, DepthSide::Bid, DepthOperation::Insert},
      {"NSDQ", 10.5, 100, 3, DepthSide::Bid, DepthOperation::Insert},
      {"NSDQ", 10.5, 100, 4, DepthSide::Ask, DepthOperation::Update},  // "BID", operation 7
      {"", 10.0, 1, 0, DepthSide::Bid, DepthOperation::Insert},         // snapshot: bids first
      {"B", 9.5, 2, 1, DepthSide::Bid, DepthOperation::Insert},
      {"", 11.0, 3, 0, DepthSide::Ask, DepthOperation::Insert},
      {"", 11.5, 4, 1, DepthSide::Ask, DepthOperation::Insert},
      {"", 12.0, 5, 2, DepthSide::Bid, DepthOperation::Insert},
  };
  for (const auto& w : want) EXPECT_EQ(receive(client.receivers.depth), w);
  // The price was sent as the integer 10 and has to arrive as 10.0.
  EXPECT_EQ(receive(client.receivers.trade), (TradeUpdate{"09:30:01", "", 10.0, 100}));
  // LuldUpdate also carries the volume pair: total volume first, then vwap. The channel tells the
  // two uses apart.
  EXPECT_EQ(receive(client.receivers.rt_volume), (LuldUpdate{5000.0, 10.25}));
  const auto info = receive(client.receivers.company_info);
  // The channel's item can itself be empty, so both layers are checked before the double
  // dereference.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ(**info, (CompanyInfo{"Apple", "Tech", "Hardware"}));
  EXPECT_EQ(receive(client.receivers.depth_status), std::string("feed ok"));
  EXPECT_EQ(receive(client.receivers.luld), (LuldUpdate{12.0, 9.0}));

  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"L2 seq gap: 2 messages missed (last=500, got=503)"});
  const auto decode_errors = logs.matching("Failed to decode msgpack L2 message: ");
  ASSERT_EQ(decode_errors.size(), 1u);
  const auto debug = logs.messages(log::Level::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), decode_errors[0]), debug.end()) << "logged at DEBUG";
  // The rest of the line is the decoder's own wording, so only the start is fixed here; the next
  // check asks that some detail follows it.
  EXPECT_EQ(decode_errors[0].rfind("Failed to decode msgpack L2 message: ", 0), 0u);
  EXPECT_GT(decode_errors[0].size(), std::string("Failed to decode msgpack L2 message: ").size());
}

TEST_F(WsClientTest, AFullChannelHoldsTheReaderBackWithoutLossAndAClosedExtraChannelIsIgnored) {
  std::initializer_list<json> steps = {step_wait_subscribe()};
  json scenario = scenario_of(steps);
  // A status line nobody reads, then more depth frames than the channel holds.
  scenario["connections"][0]["steps"].push_back(
      step_frame({{"seq", 1}, {"type", "depth_status"}, {"symbol", "AAPL"}, {"message", "ignored"}}));
  // Numbers 2 to 21 continue from the status line's 1, so a warning at the end would mean a lost
  // frame and not a gap in the script.
  for (int i = 0; i < 20; ++i) scenario["connections"][0]["steps"].push_back(step_frame(depth_frame(2 + i, i)));
  RelaySim sim(scenario);
  RelayCapacities caps;
  // With room for two updates, the other 18 have to wait until the test starts to receive.
  caps.depth = 2;
  Client client(rt, caps);
  // Closed before the start, so the status line's delivery fails. That must not end the task,
  // unlike a closed depth channel.
  client.receivers.depth_status.close();
  client.start(sim.ws_url());
  ASSERT_TRUE(logs.wait_for("L2 WS connected"));
  std::this_thread::sleep_for(200ms);
  // Exactly two after 200 ms: the reader has filled the channel and waits, neither dropping frames
  // nor ending the task.
  EXPECT_EQ(client.receivers.depth.size(), 2u);
  EXPECT_FALSE(client.task.finished());
  for (int i = 0; i < 20; ++i) {
    const auto u = receive(client.receivers.depth);
    // ADD_FAILURE and break instead of an ASSERT, so that the checks on warnings and on the task
    // still run and help to explain a missing update.
    if (!u) ADD_FAILURE() << "update " << i << " missing";
    if (!u) break;
    EXPECT_EQ(u->position, i);
  }
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty()) << "no sequence gap, nothing dropped";
  EXPECT_FALSE(client.task.finished());
}

TEST_F(WsClientTest, ABurstOfManyReadSlicesArrivesWholeInOrderWithItsControlFrames) {
  // About 200 KiB sent back to back: the socket is read in slices of up to
  // 64 KiB, so frames straddle slice ends (and on wss:// TLS records straddle
  // them too); a ping, a text ping and the relay's Close sit in the stream
  // between and after the binary frames.
  constexpr int kFrames = 2000;
  json scenario = scenario_of({step_wait_subscribe()});
  auto& steps = scenario["connections"][0]["steps"];
  for (int i = 0; i < kFrames; ++i) {
    steps.push_back(step_frame(depth_frame(1 + i, i)));
    // After the frame at position 1000, both kinds of ping arrive while binary frames are still
    // streaming on either side of them.
    if (i == kFrames / 2) {
      steps.push_back({{"op", "ping"}, {"payload", "mid"}});
      steps.push_back({{"op", "text"}, {"text", R"({"type":"Ping"})"}});
    }
  }
  // The relay closes once the client answered the text ping: a pong still on
  // its way when the relay's closing handshake began was read by that
  // handshake and never logged (a rare failure on a loaded machine).
  steps.push_back({{"op", "wait"}, {"contains", "pong"}, {"timeout_ms", 5000}});
  steps.push_back({{"op", "close"}});
  for (const bool tls : {false, true}) {
  SCOPED_TRACE(tls ? "wss" : "ws");
  // Hides the fixture's capture on purpose: the "disconnected" line of the ws pass would otherwise
  // satisfy the wait in the wss pass at once.
  LogCapture logs;  // this transport's lines only
  RelaySim sim(scenario);
  Client client(rt);
  client.start(tls ? sim.wss_url() : sim.ws_url());
  for (int i = 0; i < kFrames; ++i) {
    const auto u = receive(client.receivers.depth);
    if (!u) ADD_FAILURE() << "update " << i << " missing";
    if (!u) break;
    ASSERT_EQ(u->position, i);
  }
  ASSERT_TRUE(logs.wait_for("L2 WS disconnected for AAPL, reconnecting in 5s..."));
  ASSERT_TRUE(sim.wait_for([](const RelaySim& s) { return !s.events("pong").empty(); }));
  EXPECT_EQ(sim.events("pong")[0].value("payload", ""), "mid");
  // The first connection's texts (a slow run may already have reconnected and subscribed again).
  auto texts = sim.received_texts();
  ASSERT_GE(texts.size(), 2u);
  texts.resize(2);
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"action":"subscribe","symbol":"AAPL"})", R"({"action":"pong"})"}));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty()) << "no sequence gap";
  EXPECT_TRUE(logs.messages(log::Level::Error).empty()) << "the relay's Close is an orderly end";
  }
}

TEST_F(WsClientTest, FramesOfTheRelaysOwnMakingFragmentedSplitOrBrokenAreHandledAsTheLibraryWould) {
  // Frames written below the relay's WebSocket layer ("wire" steps), each step
  // one socket write: depth updates must arrive whole and in order whatever
  // the cuts, control frames get their answers, and a broken frame fails the
  // connection with the library's own error and close code.
  const auto depth = [](int position) {
    // Encoded here and not by the relay, because the wire steps need the exact bytes to cut or
    // frame by hand. The number is position + 1, so positions in order leave no gap.
    const auto bytes = json::to_msgpack(depth_frame(1 + position, position));
    return std::string(bytes.begin(), bytes.end());
  };
  const auto wire = [](const std::string& bytes) {
    return json{{"op", "wire"}, {"hex", test::to_hex(bytes)}};
  };
  const std::string d0 = ws_frame(kFin | kBinary, depth(0));
  // Payload without a frame, unlike its neighbours, as the first case splits it into two fragments
  // itself.
  const std::string d1 = depth(1);
  const std::string d2 = ws_frame(kFin | kBinary, depth(2));
  const std::string d3 = ws_frame(kFin | kBinary, depth(3), 8);  // a 64-bit length that is not the shortest
  // Built from Beast's own error codes, so the expectation follows the library's wording.
  const std::string masked_error =
      "L2 WS error: " + make_error_code(boost::beast::websocket::error::bad_masked_frame).message();
  const std::string size_error = "L2 WS error: " + make_error_code(boost::beast::websocket::error::bad_size).message();
  struct Case {
    const char* name;
    std::vector<json> steps;
    std::vector<int> positions;  // depth updates received, in order
    std::vector<std::string> pongs;
    std::vector<std::string> errors;
    int close_code;  // of the client's Close frame; 0: none expected
  };
  // The first case gets its steps below. In the two broken cases a good frame, d2, follows the bad
  // one and must not be delivered, so only position 0 is expected. The Close payload is a two-byte
  // big-endian status, 0x03e9 = 1001, which the client sends back; the explicit length keeps the
  // string at those two bytes.
  std::vector<Case> cases = {
      {"a frame cut at every byte, a fragmented message with a ping between its fragments",
       {},
       {0, 1, 2},
       {"hb"},
       {},
       0},
      {"a masked frame: protocol error", {wire(d0), wire(ws_frame(kFin | kBinary, depth(1), 0, 0u)), wire(d2)}, {0}, {},
       {masked_error}, 1002},
      {"a length that is not the shortest: protocol error", {wire(d0), wire(d3), wire(d2)}, {0}, {}, {size_error}, 1002},
      {"the relay's Close with a status code", {wire(d0), wire(ws_frame(kFin | kClose, std::string("\x03\xe9", 2)))},
       {0}, {}, {}, 1001},
  };
  // One step, and so one socket write, per byte: header and payload of the first frame both arrive
  // in pieces.
  for (std::size_t i = 0; i < d0.size(); ++i) cases[0].steps.push_back(wire(d0.substr(i, 1)));
  // The first 7 bytes of d1 go out as a fragment without kFin, followed by 3 of the ping frame's 4
  // bytes, so the cut falls between 'h' and 'b' of its payload.
  cases[0].steps.push_back(wire(ws_frame(kBinary, d1.substr(0, 7)) + ws_frame(kFin | kPing, "hb").substr(0, 3)));
  // Finishes the ping, then d1 with a final continuation frame, and starts d2, all in one write.
  // The pong must go out without disturbing the half-received message, which still arrives whole
  // as position 1.
  cases[0].steps.push_back(wire(ws_frame(kFin | kPing, "hb").substr(3) + ws_frame(kFin | kCont, d1.substr(7)) +
                                d2.substr(0, 5)));
  cases[0].steps.push_back(wire(d2.substr(5)));
  // On wss:// each step is one TLS record: the cuts are then record ends.
  for (const bool tls : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tls ? "wss: " : "ws: ") + c.name);
    // The wait for "disconnected" below needs a fresh capture, since an earlier case logs the same
    // line.
    LogCapture case_logs;  // this case's lines only
    json scenario = scenario_of({step_wait_subscribe()});
    for (const auto& step : c.steps) scenario["connections"][0]["steps"].push_back(step);
    RelaySim sim(scenario);
    Client client(rt);
    client.start(tls ? sim.wss_url() : sim.ws_url());
    for (const int position : c.positions) {
      const auto u = receive(client.receivers.depth);
      ASSERT_TRUE(u) << "update " << position << " missing";
      EXPECT_EQ(u->position, position);
    }
    // Zero skips these checks, as the first case ends without a Close expected from the client.
    if (c.close_code != 0) {
      ASSERT_TRUE(sim.wait_for_event("close_recv"));
      EXPECT_EQ(sim.events("close_recv")[0].value("code", 0), c.close_code);
      ASSERT_TRUE(case_logs.wait_for("L2 WS disconnected for AAPL, reconnecting in 5s..."));
    }
    // Waits for at least the expected number, then compares the whole list, so an extra pong or a
    // wrong payload fails as well.
    ASSERT_TRUE(sim.wait_for([&](const RelaySim& s) { return s.events("pong").size() >= c.pongs.size(); }));
    std::vector<std::string> pongs;
    for (const auto& e : sim.events("pong")) pongs.push_back(e.value("payload", ""));
    EXPECT_EQ(pongs, c.pongs);
    EXPECT_EQ(case_logs.messages(log::Level::Error), c.errors);
    std::optional<DepthUpdate> more;
    // Empty and not Closed: the task is still running and holds its senders, even after a protocol
    // error.
    EXPECT_EQ(client.receivers.depth.try_receive(more), RecvStatus::Empty) << "nothing after the error";
  }
}

TEST_F(WsClientTest, ClosedDepthChannelEndsTheTaskWithACloseFrame) {
  RelaySim sim(scenario_of({step_wait_subscribe(), step_frame(depth_frame(1, 0))}));
  Client client(rt);
  // The task notices the closed receiver when it tries to deliver the depth frame, so the script
  // has to send one.
  client.receivers.depth.close();
  client.start(sim.ws_url());
  ASSERT_TRUE(client.wait_ended());
  EXPECT_EQ(logs.matching("Receiver dropped, closing WS").size(), 1u);
  ASSERT_TRUE(sim.wait_for_event("close_recv"));
  // The fallback "?" makes a missing reason fail, while a reason that is present and empty passes.
  EXPECT_EQ(sim.events("close_recv")[0].value("reason", "?"), "");
  EXPECT_TRUE(logs.matching("reconnecting").empty());
  // The task's channel ends are gone: the other receivers see the end of the stream.
  std::optional<TradeUpdate> none;
  EXPECT_EQ(client.receivers.trade.try_receive(none), RecvStatus::Closed);
}

TEST_F(WsClientTest, RelayEndsAreFollowedByReconnects) {
  // Close frame, then an abrupt drop, then a connection that stays.
  json scenario = {{"connections", json::array({
                                       {{"steps", json::array({step_wait_subscribe(), {{"op", "close"}}})}},
                                       {{"steps", json::array({step_wait_subscribe(), {{"op", "drop"}}})}},
                                       {{"steps", json::array({step_wait_subscribe(), step_frame(depth_frame(9, 9))})}},
                                   })}};
  RelaySim sim(scenario);
  Client client(rt);
  client.start(sim.ws_url());
  // Only the third connection sends a frame, so this update shows that both earlier ends were
  // survived, and the counts below are complete.
  ASSERT_TRUE(receive(client.receivers.depth));
  EXPECT_EQ(logs.matching("L2 WS connected, subscribed to AAPL").size(), 3u);
  EXPECT_EQ(logs.matching("L2 WS disconnected for AAPL, reconnecting in 5s...").size(), 2u);
  const auto errors = logs.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u) << "only the drop is an error";
  EXPECT_EQ(errors[0].rfind("L2 WS error: ", 0), 0u);
}

TEST_F(WsClientTest, FailedHandshakeWarnsAndRetriesAfterTheDelay) {
  RelaySim sim(json{{"connections", json::array()}});
  Client client(rt);
  // The relay answers 404; the credentials of the user part and the key of the
  // query stay out of the line.
  const std::string url = "ws://user:SECRET@" + sim.ws_url("/wrong/path").substr(5);
  client.start(url);
  // Two failures are needed to measure the time between attempts.
  ASSERT_TRUE(logs.wait_for("L2 WS connect failed", 2));
  // One copy serves both lists, as the task keeps retrying and logging meanwhile.
  const auto lines = logs.lines();
  std::vector<LogCapture::Line> warns, infos;
  for (const auto& l : lines) {
    if (l.message.find("connect failed") != std::string::npos) warns.push_back(l);
    if (l.message.find("reconnecting in 5s") != std::string::npos) infos.push_back(l);
  }
  ASSERT_GE(warns.size(), 2u);
  // One is enough: the line after the second failure may not have been written yet when the copy
  // was taken.
  ASSERT_GE(infos.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  const std::string shown = "ws://" + url.substr(url.find('@') + 1, url.find('?') - url.find('@') - 1);
  EXPECT_EQ(shown.find("SECRET"), std::string::npos);
  EXPECT_EQ(warns[0].message, "L2 WS connect failed (" + shown + "): The WebSocket handshake was declined by the remote peer");
  EXPECT_EQ(infos[0].level, log::Level::Info);
  EXPECT_EQ(infos[0].message, "L2 WS disconnected for AAPL, reconnecting in 5s...");
  // The second attempt starts after the delay, so the two warnings are at least 150 ms apart; a
  // slow connect only adds to that.
  EXPECT_GE(warns[1].at - warns[0].at, kShortDelay);
}

TEST_F(WsClientTest, RefusesUntrustedAndWrongHostCertificates) {
  struct Case {
    const char* name;
    std::string cert;
    std::string host;
  };
  // Each certificate is tried by address and by name, since the two are checked in different ways.
  const std::vector<Case> cases = {
      {"untrusted CA", "untrusted", "127.0.0.1"},
      {"untrusted CA, by name", "untrusted", "localhost"},
      {"wrong host", "wrong-host", "127.0.0.1"},
      {"wrong host, by name", "wrong-host", "localhost"},
      {"client certificate only", "client-only", "127.0.0.1"},
      {"client certificate only, by name", "client-only", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelaySim sim(json{{"connections", json::array()}},
                 {"--cert", cert_dir() + "/" + c.cert + ".pem", "--key", cert_dir() + "/" + c.cert + ".key"});
    Client client(rt);
    const auto url = sim.wss_url(c.host);
    client.start(url);
    ASSERT_TRUE(logs.wait_for("L2 WS connect failed (" + ws_client::url_for_log(url) + "): "));
    EXPECT_FALSE(logs.matching("certificate verify failed").empty());
    // The TLS handshake fails before the upgrade, so the relay must not see a WebSocket connection
    // open.
    EXPECT_TRUE(sim.events("open").empty());
    // Stops the retries before the next case and checks that a client that keeps failing still
    // ends when told to.
    client.stop.send(true);
    ASSERT_TRUE(client.wait_ended());
  }
  // The right certificate by name (SNI and name check) connects.
  RelaySim sim(scenario_of({step_wait_subscribe(), step_frame(depth_frame(1, 0))}));
  Client client(rt);
  client.start(sim.wss_url("localhost"));
  EXPECT_TRUE(receive(client.receivers.depth));
}

// Stopping in each state ends the task at once.
TEST_F(WsClientTest, StopBeforeConnect) {
  Client client(rt);
  // Sent before the task subscribes, so the task has to look at the current value and not just
  // wait for a change.
  client.stop.send(true);
  client.start("ws://127.0.0.1:9/api/ws/l2?api_key=" + std::string(kApiKey));
  ASSERT_TRUE(client.wait_ended());
  // A single line means that no connect was tried, as a failed one would have added a warning.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"L2 WS task: shutdown before connect for AAPL"});
}

TEST_F(WsClientTest, StopDuringConnect) {
  // A listener that takes the TCP connection and never answers the upgrade.
  asio::io_context io;
  // Port 0 lets the system choose a free one. accept is not called: the kernel completes the TCP
  // connection from the listen backlog, so the client gets as far as waiting for the upgrade's
  // answer.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  Client client(rt);
  client.start("ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2?api_key=" + std::string(kApiKey));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(client.task.finished());
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended(2s));
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"L2 WS task: shutdown during connect for AAPL"});
  // A connect broken off by a stop is not a failed connect and must not be logged as one.
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST_F(WsClientTest, StopDuringTheReconnectWait) {
  // A port with nobody behind it: the connect fails at once.
  asio::io_context io;
  // Binding and then closing yields a port number on which nothing listens, so the connect is
  // refused and does not run into a timeout.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  Client client(rt);
  // A delay of 60 s against the 2 s allowed below: the task can end in time only if the stop
  // interrupts the wait.
  client.start("ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2?api_key=" + std::string(kApiKey), false,
               "AAPL", 60s);
  ASSERT_TRUE(logs.wait_for("reconnecting in 5s"));
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended(2s));
  EXPECT_EQ(logs.matching("connect failed").size(), 1u);
  EXPECT_EQ(logs.matching("connect failed")[0],
            "L2 WS connect failed (ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2): Connection refused");
}

TEST_F(WsClientTest, StopWhileReadingSendsACloseFrame) {
  // The 300 ms pause leaves time for the stop value false to reach the task while it waits for
  // data. The frame after it shows that reading goes on.
  RelaySim sim(scenario_of({step_wait_subscribe(), {{"op", "sleep"}, {"ms", 300}}, step_frame(depth_frame(1, 0))}));
  Client client(rt);
  client.start(sim.ws_url());
  ASSERT_TRUE(logs.wait_for("L2 WS connected"));
  // An unchanged value wakes the task but does not stop it.
  client.stop.send(false);
  EXPECT_TRUE(receive(client.receivers.depth));
  EXPECT_FALSE(client.task.finished());
  client.stop.send(true);
  ASSERT_TRUE(client.wait_ended(2s));
  EXPECT_EQ(logs.matching("L2 WS task: shutdown signal for AAPL, closing").size(), 1u);
  ASSERT_TRUE(sim.wait_for_event("close_recv"));
  // A stop ends the task for good; it must not be treated like a lost connection.
  EXPECT_TRUE(logs.matching("reconnecting").empty());
}

}  // namespace
}  // namespace kestrix
