// Recording through the headless program against relay-sim: what the file
// holds against what the relay sent, the key never in it, and a failing disk
// leaving the live event stream going.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "l2_types.hpp"
#include "market_state.hpp"
#include "process_harness.hpp"
#include "recording_reader.hpp"
#include "sim_process.hpp"

namespace kestrix::gui::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rec = kestrix::recording;

constexpr std::string_view kKey = "k3y-Zq81-never-on-disk";

std::string cert_dir() { return kestrix::test::test_cert_dir(); }

bool is_event(const std::string& line, std::string_view name) {
  const auto j = json::parse(line, nullptr, false);
  return j.is_object() && j.contains("event") && j["event"] == name;
}

json payload(const std::string& line) { return json::parse(line)["payload"]; }

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Recorded {
  std::vector<rec::Record> records;  // bytes point into `bodies`
  std::vector<std::vector<uint8_t>> bodies;
  rec::FileHeader header;
  std::optional<std::string> error;
};

Recorded read_all(const std::filesystem::path& path) {
  Recorded out;
  auto reader = rec::RecordingReader::open(path);
  out.header = reader.header();
  rec::Record r;
  while (reader.next(r)) {
    out.bodies.emplace_back(r.bytes.begin(), r.bytes.end());
    out.records.push_back(r);
  }
  for (std::size_t i = 0; i < out.records.size(); ++i) out.records[i].bytes = out.bodies[i];
  if (reader.error()) out.error = reader.error()->what();
  return out;
}

std::map<std::string, std::optional<std::string>> child_env(const TempDir& home) {
  return isolated_env(home, cert_dir() + "/ca.pem");
}

// Connects, lets the market run, disconnects and ends the program; returns
// every line it printed.
std::vector<std::string> run_session(Process& app, std::chrono::milliseconds live) {
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  std::vector<std::string> seen;
  EXPECT_TRUE(app.read_until([](const std::string& l) { return is_event(l, "depth-update"); }, &seen, 20s));
  std::this_thread::sleep_for(live);
  app.write_line(R"({"id":2,"cmd":"disconnect"})");
  EXPECT_TRUE(app.read_until([](const std::string& l) { return l.find(R"("id":2)") != std::string::npos; }, &seen));
  app.close_input();
  std::istringstream rest(app.rest_of_output());
  for (std::string line; std::getline(rest, line);) seen.push_back(line);
  EXPECT_EQ(app.wait(), 0);
  return seen;
}

class RecordLive : public ::testing::TestWithParam<std::string> {};

// The relay's live market through either transport: the file holds every
// frame the relay sent up to the disconnect (sequence numbers 1..N without a
// hole, each decoding as the relay's frame), the connect and the disconnect,
// the WebSocket pings as text records, and never the API key.
TEST_P(RecordLive, FileHoldsEveryFrameTheRelaySentAndNeverTheKey) {
  const std::string transport = GetParam();
  kestrix::test::SimProcess sim({"--ws-port", "0", "--wss-port", "0", "--quic-port", "0", "--tls-dir",
                             cert_dir(), "--api-key", std::string(kKey), "--ping-interval", "1", "--rate", "400"});
  TempDir home;
  const auto file = home.path() / "session.kxrec";
  Process app(KESTRIX_HEADLESS_PATH,
              {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--quic-url",
               "quic://127.0.0.1:" + std::to_string(sim.port("quic")), "--protocol", transport, "--api-key",
               std::string(kKey), "--record=" + file.string()},
              child_env(home));
  const auto lines = run_session(app, 1500ms);

  std::vector<json> states;
  for (const auto& l : lines)
    if (is_event(l, "recording-state")) states.push_back(payload(l));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front()["recording"], true);
  EXPECT_EQ(states.front()["path"], file.string());
  EXPECT_EQ(states.back()["recording"], false);
  EXPECT_EQ(states.back()["bytes"], std::filesystem::file_size(file));
  EXPECT_TRUE(states.back()["error"].is_null());

  const Recorded got = read_all(file);
  EXPECT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.header.symbol, "ABAT");
  ASSERT_GE(got.records.size(), 3u);
  EXPECT_EQ(got.records.front().type, rec::RecordType::Connection);
  EXPECT_EQ(got.records.front().event, rec::ConnectionEvent::Connect);
  EXPECT_EQ(got.records.back().type, rec::RecordType::Connection);
  EXPECT_EQ(got.records.back().event, rec::ConnectionEvent::Disconnect);
  EXPECT_EQ(got.records.back().text(), "disconnect");

  std::vector<uint64_t> seqs;
  uint64_t texts = 0;
  for (const auto& r : got.records) {
    if (r.type != rec::RecordType::Frame) continue;
    if (r.kind == rec::FrameKind::Text) {
      EXPECT_EQ(r.text(), R"({"type":"Ping"})");
      ++texts;
      continue;
    }
    const DecodeResult decoded = decode_frame(r.bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    seqs.push_back(decoded->seq);
  }
  EXPECT_GT(seqs.size(), 300u);  // a snapshot and ~1.5 s at 400 changes a second
  // In arrival order: over QUIC a frame too large for a datagram (the
  // snapshot) comes on a stream and may arrive after later datagrams.
  if (transport == "ws") {
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  }
  std::sort(seqs.begin(), seqs.end());
  std::vector<uint64_t> all(seqs.size());
  std::iota(all.begin(), all.end(), uint64_t{1});
  EXPECT_EQ(seqs, all) << "every frame from the first to the last the relay sent, once";
  if (transport == "ws") {
    EXPECT_GE(texts, 1u);
  }

  // The writer's own checkpoints (the first right after the first frame):
  // each restores to the state the records before it build.
  kestrix::MarketState fed("ABAT");
  int checkpoints = 0;
  for (const auto& r : got.records) {
    // The flow too, as the writer keeps it: ticks on the replay's grid from the first record.
    if (!fed.keeps_flow()) fed.start_flow(kestrix::tick_grid_origin_ms(got.header.start_time_ns, r.time_ns));
    fed.advance_flow(r.time_ns);
    if (r.type == rec::RecordType::Frame && r.kind == rec::FrameKind::Binary) fed.apply_frame(r.bytes);
    if (r.type == rec::RecordType::Connection) fed.on_connection_event(r.event);
    if (r.type != rec::RecordType::Checkpoint) continue;
    rec::Checkpoint cp;
    ASSERT_TRUE(rec::decode_checkpoint_body(r.bytes, "ABAT", cp));
    const auto restored = kestrix::MarketState::restore(cp);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->book.bids, fed.book.bids);
    EXPECT_EQ(restored->book.asks, fed.book.asks);
    EXPECT_EQ(restored->book.update_count, fed.book.update_count);
    EXPECT_EQ(restored->encode_app_state(), fed.encode_app_state());
    ++checkpoints;
  }
  EXPECT_GE(checkpoints, 1);

  // Neither the file's bytes nor any record's.
  EXPECT_EQ(slurp(file).find(kKey), std::string::npos);
  for (const auto& body : got.bodies) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    EXPECT_EQ(text.find(kKey), std::string_view::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RecordLive, ::testing::Values("ws", "quic"));

// The exact bytes of a scripted relay, an undecodable frame and a text among
// them, in order.
TEST(RecordScripted, FramesAndTextsAreKeptByteForByte) {
  const std::string scenario = R"({"connections": [{"steps": [
    {"op": "wait", "contains": "subscribe", "timeout_ms": 5000},
    {"op": "raw", "hex": "83a3736571019474797065cc01a673796d626f6ca441424154"},
    {"op": "text", "text": "{\"type\":\"Status\",\"x\":1}"},
    {"op": "raw", "hex": "c1c1c1"},
    {"op": "frame", "value": {"seq": 2, "type": "depth_status", "symbol": "ABAT", "message": "Depth feed: live"}},
    {"op": "sleep", "ms": 300},
    {"op": "close"}]}], "default": {"steps": [{"op": "hold"}]}})";
  TempDir home;
  const auto scenario_path = home.path() / "scenario.json";
  std::ofstream(scenario_path) << scenario;
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--mode", "scripted",
                             "--scenario", scenario_path.string(), "--ping-interval", "0"});
  const auto file = home.path() / "scripted.kxrec";
  Process app(KESTRIX_HEADLESS_PATH,
              {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--record=" + file.string()},
              child_env(home));
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  std::vector<std::string> seen;
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(l, "depth-status"); }, &seen));
  std::this_thread::sleep_for(800ms);  // the relay closes: a dropped record
  app.write_line(R"({"id":2,"cmd":"disconnect"})");
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);

  const Recorded got = read_all(file);
  EXPECT_FALSE(got.error) << *got.error;
  std::vector<std::string> frames;
  std::vector<std::pair<rec::ConnectionEvent, std::string>> events;
  for (const auto& r : got.records) {
    if (r.type == rec::RecordType::Frame) {
      frames.push_back((r.kind == rec::FrameKind::Text ? "text:" : "bin:") + std::string(r.text()));
    } else if (r.type == rec::RecordType::Connection) {
      events.emplace_back(r.event, std::string(r.text()));
    }
  }
  ASSERT_GE(frames.size(), 4u);
  const auto unhex = [](std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
  };
  EXPECT_EQ(frames[0], "bin:" + unhex("83a3736571019474797065cc01a673796d626f6ca441424154"));
  EXPECT_EQ(frames[1], R"(text:{"type":"Status","x":1})");
  EXPECT_EQ(frames[2], "bin:" + unhex("c1c1c1"));
  EXPECT_TRUE(decode_frame(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frames[3].data() + 4),
                                                    frames[3].size() - 4)));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, rec::ConnectionEvent::Connect);
  EXPECT_EQ(events[1], std::make_pair(rec::ConnectionEvent::Disconnect, std::string("dropped")));
}

// A disk that fails while recording: one WARN line, a recording-state event
// with the error, and the live events go on.
struct DiskFailure {
  const char* name;
  bool size_limit;  // under a file-size limit (else the file is on a 64 KiB tmpfs that fills)
  const char* error_part;
};

class RecordDiskFailure : public ::testing::TestWithParam<DiskFailure> {};

TEST_P(RecordDiskFailure, RecordingStopsAndTheLiveViewGoesOn) {
  const DiskFailure c = GetParam();
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--rate", "2000"});
  TempDir home;
  const auto disk = home.path() / "disk";
  std::filesystem::create_directories(disk);
  const auto file = c.size_limit ? home.path() / "limited.kxrec" : disk / "full.kxrec";
  std::vector<std::string> args = {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2",
                                   "--record=" + file.string()};
  std::string program = KESTRIX_HEADLESS_PATH;
  if (c.size_limit) {
    // 4 KiB: the header and the first chunk or two.
    args.insert(args.begin(), {"--fsize=4096", program});
    program = "/usr/bin/prlimit";
  } else {
    // A disk that fills: a 64 KiB tmpfs in a mount namespace of the program's own.
    args.insert(args.begin(), {::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
                               "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$@\"", disk.string(), program});
    program = "/usr/bin/unshare";
  }
  Process app(program, args, child_env(home));
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  std::vector<std::string> seen;
  const auto failed = app.read_until(
      [](const std::string& l) { return is_event(l, "recording-state") && !payload(l)["error"].is_null(); }, &seen,
      30s);
  ASSERT_TRUE(failed) << c.name;
  const json state = payload(*failed);
  EXPECT_EQ(state["recording"], false);
  EXPECT_NE(state["error"].get<std::string>().find(c.error_part), std::string::npos) << state.dump();

  // The live view after the failure: fresh depth events keep coming.
  int after = 0;
  ASSERT_TRUE(app.read_until([&](const std::string& l) { return is_event(l, "depth-update") && ++after == 5; },
                             &seen, 10s));
  app.write_line(R"({"id":2,"cmd":"get_recording_state"})");
  const auto reply =
      app.read_until([](const std::string& l) { return l.find(R"("id":2)") != std::string::npos; }, &seen);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(R"("recording":false)"), std::string::npos) << *reply;
  app.close_input();
  std::istringstream rest(app.rest_of_output());
  for (std::string line; std::getline(rest, line);) seen.push_back(line);
  EXPECT_EQ(app.wait(), 0);
  // The headless program writes its log lines on standard output.
  const auto warns = std::count_if(seen.begin(), seen.end(), [](const std::string& l) {
    return l.find(" WARN kestrix::recording: ") != std::string::npos;
  });
  EXPECT_EQ(warns, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordDiskFailure,
                         ::testing::Values(DiskFailure{"disk_full", false, "No space left on device"},
                                           DiskFailure{"file_size_limit", true, "too large"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Commands: recording switched on and off while a connection runs, a file
// per start, named after the symbol in the recordings folder.
TEST(RecordCommands, StartAndStopWhileConnectedMakeAFileInTheRecordingsFolder) {
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--rate", "400"});
  TempDir home;
  Process app(KESTRIX_HEADLESS_PATH, {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2"},
              child_env(home));
  const auto reply = [&](int id) {
    const std::string tag = "\"id\":" + std::to_string(id) + ",";
    auto line = app.read_until([&](const std::string& l) { return l.find(tag) != std::string::npos; });
    EXPECT_TRUE(line) << id;
    return line ? json::parse(*line)["ok"] : json();
  };
  app.write_line(R"({"id":1,"cmd":"get_recording_state"})");
  EXPECT_EQ(reply(1)["armed"], false);
  app.write_line(R"({"id":2,"cmd":"connect","args":{"symbol":"abat","depth":10}})");
  (void)reply(2);
  // Mid-session: the market is already flowing.
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_event(l, "depth-update"); }));
  app.write_line(R"({"id":3,"cmd":"start_recording"})");
  const json started = reply(3);
  EXPECT_EQ(started["recording"], true);
  const std::filesystem::path path = started["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home.path() / ".local/share/kestrix/recordings");
  EXPECT_EQ(path.filename().string().rfind("ABAT-", 0), 0u) << path;
  std::this_thread::sleep_for(1500ms);
  app.write_line(R"({"id":4,"cmd":"stop_recording"})");
  const json stopped = reply(4);
  EXPECT_EQ(stopped["recording"], false);
  EXPECT_EQ(stopped["armed"], false);
  EXPECT_EQ(stopped["bytes"], std::filesystem::file_size(path));
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);

  const Recorded got = read_all(path);
  EXPECT_FALSE(got.error);
  ASSERT_GE(got.records.size(), 3u);
  EXPECT_EQ(got.records.front().event, rec::ConnectionEvent::Connect);
  EXPECT_EQ(got.records.front().text(), "recording started");
  EXPECT_EQ(got.records.back().text(), "recording stopped");
  EXPECT_GT(std::count_if(got.records.begin(), got.records.end(),
                          [](const rec::Record& r) { return r.type == rec::RecordType::Frame; }),
            100);
}

// Every orderly exit finishes the recording: its last records, a stop
// record, the index, and every print the live run showed is in the file
// (before: the program ended with the writer open, losing the last 0.5-0.9 s,
// the index, and any record of how the recording ended).
TEST(RecordExit, EveryOrderlyExitFinishesTheRecording) {
  kestrix::test::SimProcess sim({"--no-tls", "--no-quic", "--ws-port", "0", "--rate", "2000"});
  for (const std::string how : {"end of input", "close_window", "SIGTERM", "SIGINT"}) {
    TempDir home;
    const auto file = home.path() / "exit.kxrec";
    Process app(KESTRIX_HEADLESS_PATH,
                {"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2",
                 "--record=" + file.string()},
                child_env(home));
    app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
    std::vector<std::string> seen;
    int ladders = 0;
    ASSERT_TRUE(app.read_until([&](const std::string& l) { return is_event(l, "depth-update") && ++ladders == 15; },
                               &seen, 20s))
        << how;
    // Every print shown before the exit was asked for came in a frame the file must hold.
    const auto prints = std::count_if(seen.begin(), seen.end(), [](const std::string& l) {
      return is_event(l, "trade-update");
    });
    if (how == "end of input") app.close_input();
    if (how == "close_window") app.write_line(R"({"id":2,"cmd":"close_window"})");
    if (how == "SIGTERM") app.signal(SIGTERM);
    if (how == "SIGINT") app.signal(SIGINT);
    std::istringstream rest(app.rest_of_output());
    for (std::string line; std::getline(rest, line);) seen.push_back(line);
    (void)app.wait();

    auto reader = rec::RecordingReader::open(file);
    EXPECT_TRUE(reader.indexed()) << how;
    const Recorded got = read_all(file);
    EXPECT_FALSE(got.error) << how << ": " << *got.error;
    ASSERT_FALSE(got.records.empty()) << how;
    const rec::Record& last = got.records.back();
    EXPECT_EQ(last.type, rec::RecordType::Connection) << how;
    EXPECT_EQ(last.event, rec::ConnectionEvent::Stop) << how;
    EXPECT_EQ(last.text(), "program ended") << how;
    std::size_t recorded_prints = 0;
    for (const auto& r : got.records) {
      if (r.type != rec::RecordType::Frame || r.kind != rec::FrameKind::Binary) continue;
      const DecodeResult decoded = decode_frame(r.bytes);
      if (decoded && std::holds_alternative<TradeMessage>(decoded->body)) ++recorded_prints;
    }
    EXPECT_GE(recorded_prints, static_cast<std::size_t>(prints)) << how;
  }
}

// --record names a new file: anything already there (a file, a FIFO, a
// link) is refused before the program starts, and nothing is touched
// (before: a file was replaced, a link followed, and a FIFO froze the backend:
// no reply to disconnect, 8 s for every later command).
TEST(RecordExit, RecordRefusesAnExistingPath) {
  TempDir home;
  const auto file = home.path() / "mine.txt";
  std::ofstream(file) << "keep";
  const auto fifo = home.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = home.path() / "link.kxrec";
  std::filesystem::create_symlink(file, link);
  for (const auto& path : {file, fifo, link}) {
    Process app(KESTRIX_HEADLESS_PATH, {"--record=" + path.string()}, child_env(home));
    app.close_input();
    (void)app.rest_of_output();
    EXPECT_EQ(app.wait(5s), 2) << path;
    EXPECT_NE(app.error_output().find("error: --record: " + path.string() + " exists"), std::string::npos)
        << app.error_output();
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
}  // namespace kestrix::gui::test
