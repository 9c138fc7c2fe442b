// kestrix-export against real parts: recordings that kestrix-headless made
// from relay-sim over WebSocket and QUIC, and of a scripted relay session
// (snapshot, reconnect, a lost sequence number, a late one, text messages);
// every table read back by DuckDB and by hyparquet (read.mjs), and the CSV
// tables by DuckDB's CSV reader; a cut file, an empty and an unreadable one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "l2_types.hpp"
#include "process_harness.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"
#include "sim_process.hpp"

namespace kestrix::exporter::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using gui::test::Process;
using gui::test::TempDir;
namespace fs = std::filesystem;

const std::vector<std::string> kTables = {"trades", "depth", "ladders", "top", "volume", "events", "flow", "flow_profile"};

std::map<std::string, std::optional<std::string>> child_env(const TempDir& home) {
  return gui::test::isolated_env(home, kestrix::test::test_cert_dir() + "/ca.pem");
}

json parse(const std::string& line) { return json::parse(line, nullptr, false); }
bool is_event(const json& j, std::string_view name) {
  return j.is_object() && j.contains("event") && j["event"] == name;
}
bool is_reply(const json& j, int id) { return j.is_object() && j.contains("id") && j["id"] == id; }

std::vector<json> payloads(const std::vector<std::string>& lines, std::string_view name) {
  std::vector<json> out;
  for (const auto& l : lines) {
    const json j = parse(l);
    if (is_event(j, name)) out.push_back(j["payload"]);
  }
  return out;
}

// Records through the headless program until `done` holds for a line, then disconnects.
void record(const std::vector<std::string>& args, const fs::path& file, const TempDir& home,
            const std::function<bool(const json&)>& done, std::chrono::milliseconds extra) {
  std::vector<std::string> all = args;
  all.push_back("--record=" + file.string());
  Process app(KESTRIX_HEADLESS_PATH, all, child_env(home));
  app.write_line(R"({"id":1,"cmd":"connect","args":{"symbol":"ABAT","depth":10}})");
  ASSERT_TRUE(app.read_until([&](const std::string& l) { return done(parse(l)); }, nullptr, 60s));
  std::this_thread::sleep_for(extra);
  app.write_line(R"({"id":2,"cmd":"disconnect"})");
  ASSERT_TRUE(app.read_until([](const std::string& l) { return is_reply(parse(l), 2); }, nullptr, 30s));
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
}

// relay-sim's live market for `live` over `transport`.
void record_live(const std::string& transport, const fs::path& file, const TempDir& home,
                 std::chrono::milliseconds live) {
  kestrix::test::SimProcess sim({"--ws-port", "0", "--wss-port", "0", "--quic-port", "0", "--tls-dir",
                                 kestrix::test::test_cert_dir(), "--ping-interval", "1", "--rate", "600"});
  record({"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--quic-url",
          "quic://127.0.0.1:" + std::to_string(sim.port("quic")), "--protocol", transport},
         file, home, [](const json& j) { return is_event(j, "depth-update"); }, live);
}

// Plays `file` to its end at max speed; every line it printed.
std::vector<std::string> replay(const fs::path& file, const TempDir& home) {
  Process app(KESTRIX_HEADLESS_PATH, {"--replay", file.string(), "--speed", "max"}, child_env(home));
  std::vector<std::string> seen;
  EXPECT_TRUE(app.read_until(
      [](const std::string& l) {
        const json j = parse(l);
        return is_event(j, "replay-state") && j["payload"]["finished"] == true;
      },
      &seen, 120s));
  app.close_input();
  (void)app.rest_of_output();
  EXPECT_EQ(app.wait(), 0);
  return seen;
}

struct ExportRun {
  int status;
  std::string out;
  std::string err;
};

ExportRun export_files(const std::vector<std::string>& args) {
  Process app(KESTRIX_EXPORT_PATH, args, {{"NO_COLOR", "1"}});
  app.close_input();
  std::string out;
  for (std::optional<std::string> line; (line = app.read_line(120s));) out += *line + "\n";
  const std::string err = app.error_output();
  return {app.wait(120s), out, err};
}

// read.mjs's answer for a folder.
json read_back(const std::string& mode, const fs::path& dir, const fs::path& parquet_dir = {}) {
  const fs::path out = dir.parent_path() / (dir.filename().string() + "." + mode + ".json");
  std::string cmd = "node '" + std::string(READBACK_DIR) + "/read.mjs' " + mode + " '" + dir.string() + "'";
  if (!parquet_dir.empty()) cmd += " '" + parquet_dir.string() + "'";
  cmd += " > '" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out);
  return json::parse(in, nullptr, false);
}

// hyparquet's rows with timestamps cut to microseconds: what DuckDB keeps of
// a TIMESTAMP(NANOS, UTC) (it reads them as TIMESTAMP WITH TIME ZONE).
json at_microseconds(const json& table) {
  json rows = table["rows"];
  std::vector<bool> ts;
  for (const auto& [name, type] : table["types"].items()) ts.push_back(type.get<std::string>().find("TIMESTAMP") != std::string::npos);
  for (auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      if (ts[i] && row[i].is_string()) row[i] = std::to_string(std::stoll(row[i].get<std::string>()) / 1000 * 1000);
  return rows;
}

std::size_t col(const json& table, const std::string& name) {
  std::size_t i = 0;
  for (const auto& [n, t] : table["types"].items()) {
    if (n == name) return i;
    ++i;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

json num(const json& v) { return v.is_string() ? json(std::stoll(v.get<std::string>())) : v; }

// What the recording holds, decoded frame by frame: the rows the depth table
// must hold (seq, side, position, operation, price, size, venue, snapshot)
// and the counts of each kind.
struct Frames {
  std::vector<json> depth;
  std::map<std::string, std::size_t> kinds;
  std::optional<std::string> error;
};

Frames frames_of(const fs::path& file) {
  Frames f;
  auto reader = recording::RecordingReader::open(file);
  recording::Record r;
  const char* ops[] = {"insert", "update", "delete"};
  while (reader.next(r)) {
    if (r.type == recording::RecordType::Connection) {
      ++f.kinds["connection"];
      continue;
    }
    if (r.type != recording::RecordType::Frame) continue;
    if (r.kind == recording::FrameKind::Text) {
      ++f.kinds["text"];
      continue;
    }
    const DecodeResult d = decode_frame(r.bytes);
    if (!d) {
      ++f.kinds["undecodable"];
      continue;
    }
    const auto seq = std::to_string(d->seq);
    if (const auto* m = std::get_if<DepthMessage>(&d->body)) {
      ++f.kinds["depth"];
      f.depth.push_back({seq, m->side, std::to_string(m->position), ops[m->operation % 3], m->price,
                         std::to_string(m->size), m->exchange, false});
    } else if (const auto* s = std::get_if<SnapshotMessage>(&d->body)) {
      ++f.kinds["snapshot"];
      for (const auto* rows : {&s->bids, &s->asks})
        for (const auto& e : *rows)
          f.depth.push_back({seq, e.side, std::to_string(e.position), "insert", e.price, std::to_string(e.size),
                             e.exchange, true});
    } else if (std::holds_alternative<TradeMessage>(d->body)) {
      ++f.kinds["trade"];
    } else if (std::holds_alternative<RtVolumeMessage>(d->body)) {
      ++f.kinds["rt_volume"];
    } else {
      ++f.kinds["other"];  // company info, depth status, LULD: events rows
    }
  }
  if (reader.error()) f.error = reader.error()->what();
  return f;
}

std::vector<json> column_rows(const json& table, const std::vector<std::string>& names) {
  std::vector<std::size_t> idx;
  for (const auto& n : names) idx.push_back(col(table, n));
  std::vector<json> out;
  for (const auto& row : table["rows"]) {
    json r = json::array();
    for (const auto i : idx) r.push_back(row[i]);
    out.push_back(r);
  }
  return out;
}

std::map<std::string, std::string> file_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    out[fs::relative(e.path(), dir).string()] = s.str();
  }
  return out;
}

// Two recordings of relay-sim's live market (one per transport), each
// replayed once, shared by the tests below.
class ExportLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir;
    for (const std::string t : {"ws", "quic"}) {
      const fs::path file = home_->path() / (t + ".kxrec");
      record_live(t, file, *home_, 2500ms);
      replays_[t] = replay(file, *home_);
    }
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static fs::path file(const std::string& t) { return home_->path() / (t + ".kxrec"); }
  static TempDir* home_;
  static std::map<std::string, std::vector<std::string>> replays_;
};
TempDir* ExportLive::home_ = nullptr;
std::map<std::string, std::vector<std::string>> ExportLive::replays_;

// Every table, through both readers: the frames of each kind, the frames
// sent, the replay's prints and ladders; DuckDB and hyparquet agree; the
// CSV tables read by DuckDB give the same rows; a second export is byte
// for byte the first.
TEST_F(ExportLive, TablesHoldTheFramesAndWhatTheReplayShowed) {
  for (const std::string t : {"ws", "quic"}) {
    SCOPED_TRACE(t);
    const fs::path out = home_->path() / ("out-" + t);
    const ExportRun run = export_files({"--out", out.string(), "--report", file(t).string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "quiet when stderr is not a terminal";
    const json read = read_back("parquet", out);
    ASSERT_TRUE(read.is_object());
    const json& pq = read["hyparquet"];

    for (const auto& table : kTables) {
      EXPECT_EQ(read["duckdb"][table]["rows"], at_microseconds(pq[table])) << table << ": DuckDB against hyparquet";
    }
    // The footer's statistics (one row group here) are the columns' bounds
    // and null counts, so engines can skip row groups by them.
    {
      std::map<std::string, json> stats;
      for (const auto& s : read["duckdb"]["trades"]["stats"]) stats[s[2]] = s;
      const auto prints = column_rows(pq["trades"], {"price", "seq", "venue", "best_bid"});
      ASSERT_FALSE(prints.empty());
      double lo = 1e300, hi = -1e300;
      int64_t seq_lo = INT64_MAX, seq_hi = INT64_MIN;
      std::string v_lo = "\xff", v_hi;
      int nulls = 0;
      for (const auto& p : prints) {
        lo = std::min(lo, p[0].get<double>());
        hi = std::max(hi, p[0].get<double>());
        seq_lo = std::min<int64_t>(seq_lo, std::stoll(p[1].get<std::string>()));
        seq_hi = std::max<int64_t>(seq_hi, std::stoll(p[1].get<std::string>()));
        v_lo = std::min(v_lo, p[2].get<std::string>());
        v_hi = std::max(v_hi, p[2].get<std::string>());
        nulls += p[3].is_null();
      }
      EXPECT_EQ(std::stod(stats["price"][3].get<std::string>()), lo);
      EXPECT_EQ(std::stod(stats["price"][4].get<std::string>()), hi);
      EXPECT_EQ(stats["seq"][3], std::to_string(seq_lo));
      EXPECT_EQ(stats["seq"][4], std::to_string(seq_hi));
      EXPECT_EQ(stats["venue"][3], v_lo);
      EXPECT_EQ(stats["venue"][4], v_hi);
      EXPECT_EQ(stats["best_bid"][5], std::to_string(nulls));
      EXPECT_EQ(stats["venue"][6], "PLAIN, RLE_DICTIONARY") << "a dictionary for the venues";
      EXPECT_EQ(stats["price"][6], "PLAIN");
    }

    // Row counts against the frames of each kind.
    Frames frames = frames_of(file(t));
    EXPECT_FALSE(frames.error);
    EXPECT_EQ(pq["depth"]["rows"].size(), frames.depth.size());
    EXPECT_EQ(pq["trades"]["rows"].size(), frames.kinds.at("trade"));
    EXPECT_EQ(pq["volume"]["rows"].size(), frames.kinds.at("rt_volume"));
    EXPECT_EQ(pq["events"]["rows"].size(),
              frames.kinds.at("connection") + frames.kinds["text"] + frames.kinds["other"]);
    if (t == "ws") {
      EXPECT_GT(frames.kinds["text"], 0u) << "relay-sim pings over WebSocket";
    }
    // The depth table is the frames as sent.
    EXPECT_EQ(column_rows(pq["depth"], {"seq", "side", "position", "operation", "price", "size", "venue", "snapshot"}),
              frames.depth);

    // trades: the replay's trade-update events.
    const auto prints = payloads(replays_[t], "trade-update");
    std::vector<json> expected_prints;
    for (const auto& p : prints)
      expected_prints.push_back({p["time"], p["price"], std::to_string(p["size"].get<int64_t>()), p["exchange"]});
    EXPECT_EQ(column_rows(pq["trades"], {"time", "price", "size", "venue"}), expected_prints);
    EXPECT_GT(prints.size(), 10u);

    // The aggressor side of each print and the flow: the replay's flow-update
    // events (the same rule on the same book, print for print).
    std::string sides;
    const auto flows = payloads(replays_[t], "flow-update");
    for (const auto& f : flows) sides += f["sides"].get<std::string>();
    std::string exported;
    for (const auto& row : column_rows(pq["trades"], {"aggressor"})) exported += row[0].get<std::string>().substr(0, 1);
    EXPECT_EQ(exported, sides);
    ASSERT_FALSE(flows.empty());
    const json& flow = pq["flow"];
    ASSERT_FALSE(flow["rows"].empty());
    const json& last = flow["rows"].back();
    for (const char* key : {"cvd", "cvd_big", "volume", "poc", "vah", "val"}) {
      EXPECT_EQ(num(last[col(flow, key)]), flows.back()[key]) << key;
    }
    int64_t profile_total = 0;
    for (const auto& row : column_rows(pq["flow_profile"], {"total"})) profile_total += std::stoll(row[0].get<std::string>());
    EXPECT_EQ(profile_total, flows.back()["volume"].get<int64_t>());

    // top and ladders: the replay's depth-update events, tick for tick.
    const auto ladders = payloads(replays_[t], "depth-update");
    const json& top = pq["top"];
    ASSERT_EQ(top["rows"].size(), ladders.size());
    std::map<std::string, std::vector<json>> levels_by_tick;
    for (const auto& row : column_rows(pq["ladders"], {"ts", "side", "level", "price", "size", "venues"}))
      levels_by_tick[row[0]].push_back(row);
    for (std::size_t i = 0; i < ladders.size(); ++i) {
      const json& l = ladders[i];
      const json& row = top["rows"][i];
      for (const char* key : {"best_bid", "best_ask", "spread", "update_count", "pressure", "pressure_z", "cum100",
                              "cum20", "cum5", "upticks", "downticks", "total_volume", "vwap"}) {
        EXPECT_EQ(num(row[col(top, key)]), l[key]) << "ladder " << i << " " << key;
      }
      std::vector<json> expected;
      for (const char* side : {"bids", "asks"}) {
        for (std::size_t k = 0; k < l[side].size(); ++k) {
          const json& level = l[side][k];
          expected.push_back({row[col(top, "ts")], side == std::string("bids") ? "bid" : "ask", std::to_string(k),
                              level["price"], std::to_string(level["total_size"].get<int64_t>()),
                              std::to_string(level["exchanges"].size())});
        }
      }
      EXPECT_EQ(levels_by_tick[row[col(top, "ts")]], expected) << "ladder " << i;
    }
    EXPECT_GT(ladders.size(), 5u);

    // Types and logical types as docs/export-format.md gives them.
    EXPECT_EQ(pq["trades"]["types"],
              json({{"ts_recv", "INT64 TIMESTAMP(NANOS,UTC)"}, {"symbol", "BYTE_ARRAY STRING"}, {"seq", "INT64"},
                    {"epoch", "INT32"}, {"time", "BYTE_ARRAY STRING"}, {"price", "DOUBLE"}, {"size", "INT64"},
                    {"venue", "BYTE_ARRAY STRING"}, {"best_bid", "DOUBLE OPTIONAL"}, {"best_ask", "DOUBLE OPTIONAL"},
                    {"aggressor", "BYTE_ARRAY STRING"}}));
    EXPECT_EQ(pq["depth"]["types"]["snapshot"], "BOOLEAN");
    EXPECT_EQ(pq["ladders"]["types"]["ts"], "INT64 TIMESTAMP(NANOS,UTC)");
    EXPECT_EQ(read["duckdb"]["trades"]["types"]["ts_recv"], "TIMESTAMP WITH TIME ZONE");
    EXPECT_EQ(read["duckdb"]["depth"]["types"]["price"], "DOUBLE");

    // CSV, plain and zstd, through DuckDB's CSV reader: the same rows.
    for (const bool zstd : {false, true}) {
      const fs::path csv = home_->path() / ("csv-" + t + (zstd ? "-zst" : ""));
      std::vector<std::string> args = {"--format", "csv", "--out", csv.string(), file(t).string()};
      if (zstd) args.insert(args.begin(), "--compress");
      ASSERT_EQ(export_files(args).status, 0);
      const json c = read_back("csv", csv, out);
      for (const auto& table : kTables) EXPECT_EQ(c["duckdb_csv"][table]["rows"], pq[table]["rows"]) << table << " zstd " << zstd;
    }

    // Small row groups (several, each with its own statistics) read back as the same rows.
    {
      const fs::path small = home_->path() / ("small-" + t);
      ASSERT_EQ(export_files({"--row-group-rows", "500", "--out", small.string(), file(t).string()}).status, 0);
      const json s = read_back("parquet", small);
      std::set<std::string> groups;
      for (const auto& st : s["duckdb"]["depth"]["stats"]) groups.insert(st[1].get<std::string>());
      EXPECT_EQ(groups.size(), (pq["depth"]["rows"].size() + 499) / 500);
      for (const auto& table : kTables) {
        EXPECT_EQ(s["hyparquet"][table]["rows"], pq[table]["rows"]) << table << " in row groups of 500";
        EXPECT_EQ(s["duckdb"][table]["rows"], read["duckdb"][table]["rows"]) << table << " in row groups of 500";
      }
    }

    // The same recording, the same bytes.
    const fs::path again = home_->path() / ("again-" + t);
    ASSERT_EQ(export_files({"--out", again.string(), "--report", file(t).string()}).status, 0);
    EXPECT_EQ(file_bytes(again), file_bytes(out));
  }
}

// A query over the Hive-partitioned folder of several recordings gives the
// union; --jobs exports them at once.
TEST_F(ExportLive, FolderOfSeveralRecordingsIsTheUnion) {
  const fs::path both = home_->path() / "both";
  const ExportRun run = export_files({"--jobs", "2", "--out", both.string(), home_->path().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json all = read_back("parquet", both);
  std::map<std::string, json> one;
  for (const std::string t : {"quic", "ws"}) {  // the folder's file order
    const fs::path single = home_->path() / ("single-" + t);
    ASSERT_EQ(export_files({"--out", single.string(), file(t).string()}).status, 0);
    one[t] = read_back("parquet", single);
  }
  for (const auto& table : kTables) {
    json expected = one["quic"]["duckdb"][table]["rows"];
    for (const auto& r : one["ws"]["duckdb"][table]["rows"]) expected.push_back(r);
    EXPECT_EQ(all["duckdb"][table]["rows"], expected) << table;
    EXPECT_GT(expected.size(), 0u) << table;
  }
}

// A file cut inside a chunk: everything before the damage, the file and the
// byte offset on stderr and in the report, and exit status 2.
TEST_F(ExportLive, CutFileExportsUpToTheDamageAndSaysWhere) {
  TempDir dir;
  const fs::path cut = dir.path() / "cut.kxrec";
  fs::copy_file(file("ws"), cut);
  fs::resize_file(cut, fs::file_size(cut) * 2 / 3);
  const Frames frames = frames_of(cut);
  ASSERT_TRUE(frames.error);
  const fs::path out = dir.path() / "out";
  const ExportRun run = export_files({"--out", out.string(), "--report", cut.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(cut.string() + ": "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(*frames.error), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" at byte "), std::string::npos) << run.err;
  const json read = read_back("parquet", out);
  EXPECT_EQ(column_rows(read["hyparquet"]["depth"], {"seq", "side", "position", "operation", "price", "size", "venue",
                                                     "snapshot"}),
            frames.depth);
  std::ifstream in(out / "reports" / "cut.json");
  const json report = json::parse(in, nullptr, false);
  EXPECT_EQ(report["damage"]["problem"], *frames.error);
  EXPECT_NE(report["damage"]["offset"], nullptr);
}

// An empty recording gives empty tables that every reader opens; a file that
// is no recording gives none and exit status 2.
TEST(ExportEdges, EmptyAndUnreadableRecordings) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty.kxrec";
  {
    recording::FileHeader header;
    header.start_time_ns = 1'790'000'000'000'000'000;
    header.symbol = "ABAT";
    header.program_version = "test";
    recording::RecordingWriter writer(empty, header);
    writer.close();
  }
  const fs::path out = dir.path() / "out";
  ExportRun run = export_files({"--out", out.string(), "--report", empty.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const json read = read_back("parquet", out);
  for (const auto& table : kTables) {
    EXPECT_EQ(read["duckdb"][table]["rows"], json::array()) << table;
    EXPECT_EQ(read["hyparquet"][table]["rows"], json::array()) << table;
    EXPECT_TRUE(fs::exists(out / table / "symbol=ABAT" / "date=2026-09-21" / "empty.parquet")) << table;
  }

  const fs::path junk = dir.path() / "junk.kxrec";
  std::ofstream(junk) << "not a recording at all";
  const fs::path out2 = dir.path() / "out2";
  run = export_files({"--out", out2.string(), junk.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find(junk.string()), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out2 / "depth"));
}

// A scripted relay session: a snapshot, a lost sequence number, a late one,
// text messages, a drop and a reconnect that rewrites every carried entry.
TEST(ExportScripted, EventsAndReportNameGapsReconnectsAndCarriedEntries) {
  TempDir home;
  const fs::path file = home.path() / "session.kxrec";
  {
    std::ifstream in(SCENARIO_DIR "/session.json");
    const json scenario = json::parse(in);
    kestrix::test::SimRelay sim({"--ws-port", "0", "--no-quic", "--no-tls", "--ping-interval", "3600"}, scenario);
    record({"--remote", "ws://127.0.0.1:" + std::to_string(sim.port("ws")) + "/api/ws/l2", "--protocol", "ws"}, file,
           home,
           [](const json& j) { return is_event(j, "depth-status") && j["payload"] == "Depth feed: done"; }, 300ms);
  }
  const fs::path out = home.path() / "out";
  const ExportRun run = export_files({"--out", out.string(), "--report", file.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json read = read_back("parquet", out);
  const json& pq = read["hyparquet"];
  for (const auto& table : kTables) EXPECT_EQ(read["duckdb"][table]["rows"], at_microseconds(pq[table])) << table;

  std::vector<json> kinds;
  for (const auto& r : column_rows(pq["events"], {"kind", "seq", "epoch", "detail", "missed"})) kinds.push_back(r);
  auto find = [&](const std::string& kind) {
    std::vector<json> out;
    for (const auto& k : kinds)
      if (k[0] == kind) out.push_back(k);
    return out;
  };
  EXPECT_EQ(find("seq_gap"), std::vector<json>({{"seq_gap", "5", "0", nullptr, "1"}}));
  EXPECT_EQ(find("text").size(), 2u);
  EXPECT_EQ(find("text")[0][3], "{\"type\":\"Status\",\"text\":\"relay, with \\\"quotes\\\"\"}");
  EXPECT_EQ(find("connect").size(), 1u);
  EXPECT_EQ(find("reconnect").size(), 1u);
  EXPECT_GE(find("disconnect").size(), 1u);
  EXPECT_EQ(find("luld").size(), 1u);
  EXPECT_EQ(find("company_info").size(), 1u);
  const auto reconnect = column_rows(pq["events"], {"kind", "down_ns"});
  for (const auto& r : reconnect)
    if (r[0] == "reconnect") {
      EXPECT_GT(std::stoll(r[1].get<std::string>()), 0);
    }

  // Snapshot rows flagged; the reconnect's rows in epoch 1.
  const auto depth = column_rows(pq["depth"], {"seq", "epoch", "snapshot"});
  ASSERT_EQ(depth.size(), 5u + 3u + 7u);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    EXPECT_EQ(depth[i][2], i < 5) << i;
    EXPECT_EQ(depth[i][1], i < 8 ? "0" : "1") << i;
  }
  // The print at seq 7 came after 8: the book then had 8's ask.
  const auto trades = column_rows(pq["trades"], {"seq", "best_bid", "best_ask"});
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0], json({"7", 10.0, 10.01}));

  std::ifstream in(out / "reports" / "session.json");
  const json report = json::parse(in, nullptr, false);
  EXPECT_EQ(report["sequence"]["lost"], 1);
  EXPECT_EQ(report["sequence"]["reordered"], 1);
  EXPECT_EQ(report["frames"]["snapshot"], 1);
  EXPECT_EQ(report["frames"]["text"], 2);
  ASSERT_EQ(report["connections"].size(), 2u);
  EXPECT_EQ(report["connections"][1]["carried_over"], 7);
  EXPECT_NE(report["connections"][1]["carried_rewritten_after_seconds"], nullptr);
  EXPECT_GT(report["connections"][1]["down_before_seconds"].get<double>(), 0.0);
  EXPECT_EQ(report["sha256"].get<std::string>().size(), 64u);
  EXPECT_NE(run.out.find("1 lost"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kestrix::exporter::test
