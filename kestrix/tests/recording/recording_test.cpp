// Recording file format, writer and reader: round trip, damage (cut, corrupt,
// foreign files), seek equivalence on relay-sim's market, and a writer whose
// disk fails or cannot keep up.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "l2_types.hpp"
#include "log.hpp"
#include "market.hpp"
#include "recording_reader.hpp"
#include "recording_writer.hpp"

namespace {

using namespace kestrix;
using namespace kestrix::recording;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'797'000'000'000'000'000;  // 2026-12-13, UTC ns

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/kestrix-recording-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Log lines written while alive.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::pair<log::Level, std::string>> lines;
  int id;
  LogCapture() {
    id = log::add_observer([this](log::Level level, std::string_view, std::string_view message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, std::string(message));
    });
  }
  ~LogCapture() { log::remove_observer(id); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [level, text] : lines) {
      if (level == log::Level::Warn) out.push_back(text);
    }
    return out;
  }
};

// A record as plain values, to compare whole streams.
struct Plain {
  RecordType type;
  int64_t time_ns;
  Connection connection;
  FrameKind kind;
  ConnectionEvent event;
  std::vector<uint8_t> bytes;
  bool operator==(const Plain&) const = default;
};

// Fields that do not belong to the record's type are left at their defaults.
Plain plain(const Record& r) {
  Plain p{r.type, r.time_ns, Connection::MarketData, FrameKind::Binary, ConnectionEvent::Connect,
          {r.bytes.begin(), r.bytes.end()}};
  if (r.type != RecordType::Checkpoint) p.connection = r.connection;
  if (r.type == RecordType::Frame) p.kind = r.kind;
  if (r.type == RecordType::Connection) p.event = r.event;
  return p;
}

std::vector<Plain> read_all(RecordingReader& reader) {
  std::vector<Plain> out;
  Record r;
  while (reader.next(r)) out.push_back(plain(r));
  return out;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

FileHeader header_for(std::string symbol) { return FileHeader{kFormatVersion, kT0, std::move(symbol), "0.5.27 (test)"}; }

// Books are compared by what a checkpoint keeps.
void expect_same_book(const L2Book& a, const L2Book& b, const std::string& where) {
  EXPECT_EQ(a.bids, b.bids) << where;
  EXPECT_EQ(a.asks, b.asks) << where;
  EXPECT_EQ(a.update_count, b.update_count) << where;
  EXPECT_EQ(a.dropped_updates, b.dropped_updates) << where;
  EXPECT_EQ(a.epoch, b.epoch) << where;
  EXPECT_EQ(a.carried_bids, b.carried_bids) << where;
  EXPECT_EQ(a.carried_asks, b.carried_asks) << where;
}

// ---------------------------------------------------------------------------

TEST(RecordingRoundTrip, EveryRecordKindComesBackExactly) {
  TempDir dir;
  const fs::path path = dir.path / "all.kxrec";

  L2Book book("AAPL");
  book.apply_update({"NSDQ", 10.5, 200, 3, DepthSide::Bid, DepthOperation::Insert, 0});
  book.apply_update({"ARCA", std::nan(""), -7, -40, DepthSide::Ask, DepthOperation::Insert, 0});
  book.begin_epoch(2);
  book.apply_update({"", 11.25, 1, 7, DepthSide::Ask, DepthOperation::Insert, 2});

  std::vector<uint8_t> big(200'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7919 >> 3);
  const std::vector<uint8_t> binary = {0x89, 0xa3, 's', 'e', 'q', 0x00, 0xff};

  std::vector<Plain> expected;
  {
    WriterOptions options;
    options.checkpoints = false;  // exactly the records pushed
    options.chunk_bytes = 64 * 1024;  // the big frame alone fills a chunk
    RecordingWriter writer(path, header_for("AAPL"), options);
    int64_t t = kT0;
    auto frame = [&](Connection c, FrameKind k, std::span<const uint8_t> b) {
      ASSERT_TRUE(writer.try_frame(c, k, t, b));
      expected.push_back({RecordType::Frame, t, c, k, ConnectionEvent::Connect, {b.begin(), b.end()}});
      t += 1234;
    };
    auto event = [&](Connection c, ConnectionEvent e, std::string_view reason) {
      ASSERT_TRUE(writer.try_connection_event(c, e, t, reason));
      expected.push_back({RecordType::Connection, t, c, FrameKind::Binary, e, {reason.begin(), reason.end()}});
      t += 1;
    };
    event(Connection::MarketData, ConnectionEvent::Connect, "");
    event(Connection::Luld, ConnectionEvent::Connect, "");
    frame(Connection::MarketData, FrameKind::Binary, binary);
    frame(Connection::MarketData, FrameKind::Text, as_bytes(R"({"type":"Ping"})"));
    frame(Connection::Luld, FrameKind::Binary, binary);
    frame(Connection::Luld, FrameKind::Text, as_bytes("not json \n\x01"));
    frame(Connection::MarketData, FrameKind::Binary, {});
    ASSERT_TRUE(writer.checkpoint_due(t));
    ASSERT_TRUE(writer.try_checkpoint(t, book, std::string_view("app state \x00 bytes", 17)));
    expected.push_back({RecordType::Checkpoint, t, Connection::MarketData, FrameKind::Binary,
                        ConnectionEvent::Connect, {}});
    EXPECT_FALSE(writer.checkpoint_due(t + 1));
    frame(Connection::MarketData, FrameKind::Binary, big);
    event(Connection::MarketData, ConnectionEvent::Disconnect, "read: End of file [asio.misc:2]");
    event(Connection::MarketData, ConnectionEvent::Reconnect, "");
    // A wall clock that steps back is recorded at the previous time.
    ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, t - 5'000'000'000, binary));
    expected.push_back({RecordType::Frame, t - 1, Connection::MarketData, FrameKind::Binary,
                        ConnectionEvent::Connect, binary});
    writer.close();
    EXPECT_EQ(writer.state(), WriterState::Closed);
    EXPECT_EQ(writer.file_size(), fs::file_size(path));
  }

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto reader = RecordingReader::open(path);
  EXPECT_EQ(reader.header().symbol, "AAPL");
  EXPECT_EQ(reader.header().start_time_ns, kT0);
  EXPECT_EQ(reader.header().program_version, "0.5.27 (test)");
  EXPECT_TRUE(reader.indexed());
  EXPECT_GE(reader.chunks().size(), 2u);

  std::vector<Plain> got;
  std::optional<Checkpoint> cp;
  Record r;
  while (reader.next(r)) {
    got.push_back(plain(r));
    if (r.type == RecordType::Checkpoint) {
      cp = reader.checkpoint(r);
      got.back().bytes.clear();
    }
  }
  EXPECT_FALSE(reader.error()) << reader.error()->what();
  EXPECT_EQ(got, expected);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->app_state, std::string("app state \x00 bytes", 17));
  EXPECT_EQ(cp->book.symbol, "AAPL");
  // NaN prices survive bit for bit (a NaN never equals itself in BookEntry's ==).
  ASSERT_TRUE(cp->book.asks.contains(-40));
  EXPECT_TRUE(std::isnan(cp->book.asks.at(-40).price));
  cp->book.asks.erase(-40);
  book.asks.erase(-40);
  expect_same_book(cp->book, book, "checkpoint");
}

// ---------------------------------------------------------------------------
// Damage: a file written in several chunks, then cut, corrupted or replaced.

struct Written {
  fs::path path;
  std::vector<uint8_t> bytes;
  std::vector<Plain> records;
  std::vector<uint64_t> chunk_offsets;
  std::vector<std::size_t> records_before;  // records in the chunks before chunk i
  uint64_t index_offset = 0;
};

Written write_chunked(const fs::path& dir) {
  Written w;
  w.path = dir / "chunked.kxrec";
  WriterOptions options;
  options.checkpoints = false;  // exactly the records pushed
  options.chunk_bytes = 1024;
  {
    RecordingWriter writer(w.path, header_for("MSFT"), options);
    for (int i = 0; i < 400; ++i) {
      std::string text = "frame " + std::to_string(i * i) + " of the test stream";
      EXPECT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + i * 100'000, as_bytes(text)));
    }
  }
  w.bytes = file_bytes(w.path);
  auto reader = RecordingReader::open(w.path);
  w.records = read_all(reader);
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(w.records.size(), 400u);
  // Chunk boundaries and each chunk's record count, from the chunk headers.
  std::size_t records = 0;
  for (const ChunkInfo& c : reader.chunks()) {
    auto info = decode_chunk_header(w.bytes.data() + c.offset, c.offset);
    EXPECT_TRUE(info);
    w.chunk_offsets.push_back(c.offset);
    w.records_before.push_back(records);
    records += info->record_count;
    w.index_offset = info->end();
  }
  return w;
}

TEST(RecordingDamage, CutFilePlaysUpToItsLastCompleteChunk) {
  TempDir dir;
  const Written w = write_chunked(dir.path);
  ASSERT_GE(w.chunk_offsets.size(), 5u);

  struct Cut {
    std::string name;
    uint64_t at;
    std::size_t records;          // records that must still play
    std::optional<uint64_t> err;  // offset the error names, if any
  };
  std::vector<Cut> cuts;
  for (std::size_t i = 0; i < w.chunk_offsets.size(); ++i) {
    const uint64_t off = w.chunk_offsets[i];
    const std::size_t before = w.records_before[i];
    const std::string n = "chunk " + std::to_string(i);
    cuts.push_back({n + " boundary", off, before, std::nullopt});
    cuts.push_back({n + " header", off + 5, before, off});
    cuts.push_back({n + " payload", off + kChunkHeaderSize + 7, before, off});
  }
  cuts.push_back({"before the index", w.index_offset, w.records.size(), std::nullopt});
  cuts.push_back({"inside the index", w.index_offset + 20, w.records.size(), std::nullopt});
  cuts.push_back({"last byte of the footer", w.bytes.size() - 1, w.records.size(), std::nullopt});

  for (const Cut& cut : cuts) {
    std::vector<uint8_t> bytes(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(cut.at));
    auto reader = RecordingReader::from_bytes(std::move(bytes), "cut.kxrec");
    EXPECT_FALSE(reader.indexed()) << cut.name;
    const auto got = read_all(reader);
    ASSERT_EQ(got.size(), cut.records) << cut.name;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), w.records.begin())) << cut.name;
    ASSERT_EQ(reader.error().has_value(), cut.err.has_value()) << cut.name;
    if (cut.err) {
      EXPECT_EQ(reader.error()->offset(), *cut.err) << cut.name;
      EXPECT_NE(std::string(reader.error()->what()).find("cut.kxrec: truncated chunk"), std::string::npos)
          << cut.name << ": " << reader.error()->what();
    }
  }
}

TEST(RecordingDamage, CorruptChunkStopsThereWithAClearError) {
  TempDir dir;
  const Written w = write_chunked(dir.path);
  const std::size_t k = 2;
  const uint64_t off = w.chunk_offsets[k];
  struct Case {
    std::string name;
    uint64_t byte;
    bool drop_trailer;
    std::string problem;
  };
  const uint64_t payload_last = w.chunk_offsets[k + 1] - 1;  // inside the zstd frame's checksum
  const std::vector<Case> cases = {
      {"payload, indexed", off + kChunkHeaderSize + 20, false, "corrupt chunk ("},
      {"payload, scanned", off + kChunkHeaderSize + 20, true, "corrupt chunk ("},
      {"content checksum, indexed", payload_last, false, "corrupt chunk ("},
      {"header size, indexed", off + 5, false, "corrupt chunk header"},
      {"header size, scanned", off + 5, true, "corrupt chunk header"},
      {"header time, indexed", off + 20, false, "corrupt chunk header"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = w.bytes;
    bytes[c.byte] ^= 0x41;
    if (c.drop_trailer) bytes.resize(w.index_offset);
    auto reader = RecordingReader::from_bytes(std::move(bytes), "bad.kxrec");
    EXPECT_EQ(reader.indexed(), !c.drop_trailer) << c.name;
    const auto got = read_all(reader);
    ASSERT_EQ(got.size(), w.records_before[k]) << c.name;
    ASSERT_TRUE(reader.error()) << c.name;
    EXPECT_EQ(reader.error()->offset(), off) << c.name;
    EXPECT_EQ(std::string(reader.error()->what()).rfind("bad.kxrec: " + c.problem, 0), 0u)
        << c.name << ": " << reader.error()->what();
  }
}

TEST(RecordingDamage, ForeignOrDamagedHeaderIsRefusedNamingFileAndOffset) {
  TempDir dir;
  const Written w = write_chunked(dir.path);
  auto patched = [&](std::size_t at, uint8_t v) {
    std::vector<uint8_t> b = w.bytes;
    b[at] = v;
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const std::string text = "{\"symbol\": \"AAPL\"}\n";
  const std::vector<Case> cases = {
      {"empty", {}, "x.kxrec: not a Kestrix recording (no recording header) at byte 0"},
      {"text", {text.begin(), text.end()}, "x.kxrec: not a Kestrix recording (no recording header) at byte 0"},
      {"magic", patched(1, 'k'), "x.kxrec: not a Kestrix recording (no recording header) at byte 0"},
      {"version", patched(8, 2), "x.kxrec: unknown format version 2 (this program reads version 1) at byte 8"},
      {"header body", patched(20, 0xEE), "x.kxrec: corrupt header (checksum mismatch) at byte"},
      {"header cut", {w.bytes.begin(), w.bytes.begin() + 20}, "x.kxrec: truncated header at byte 20"},
  };
  for (const Case& c : cases) {
    try {
      RecordingReader::from_bytes(c.bytes, "x.kxrec");
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const RecordingError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
      EXPECT_EQ(e.file(), "x.kxrec");
    }
  }
  // A folder or a FIFO in place of the file is refused without hanging.
  ASSERT_EQ(::mkfifo((dir.path / "fifo.kxrec").c_str(), 0600), 0);
  for (const char* name : {"fifo.kxrec", "."}) {
    try {
      RecordingReader::open(dir.path / name);
      ADD_FAILURE() << name << " accepted";
    } catch (const RecordingError& e) {
      EXPECT_NE(std::string(e.what()).find(": not a regular file at byte 0"), std::string::npos) << e.what();
    }
  }
  try {
    RecordingReader::open(dir.path / "missing.kxrec");
    ADD_FAILURE() << "missing file accepted";
  } catch (const RecordingError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.kxrec: cannot open: No such file"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Seek: the nearest checkpoint plus the records after it give the book a
// replay from the start reaches, on relay-sim's market stream.

void apply_frame(L2Book& book, std::span<const uint8_t> frame) {
  auto decoded = decode_frame(frame);
  if (!decoded) return;
  auto side = [](const std::string& s) { return s == "bid" ? DepthSide::Bid : DepthSide::Ask; };
  if (auto* d = std::get_if<DepthMessage>(&decoded->body)) {
    const auto op = d->operation == 0 ? DepthOperation::Insert
                    : d->operation == 1 ? DepthOperation::Update
                                        : DepthOperation::Delete;
    book.apply_update({d->exchange, d->price, d->size, d->position, side(d->side), op, 0});
  } else if (auto* s = std::get_if<SnapshotMessage>(&decoded->body)) {
    book.bids.clear();
    book.asks.clear();
    for (const auto* entries : {&s->bids, &s->asks}) {
      for (const auto& e : *entries) {
        book.apply_update({e.exchange, e.price, e.size, e.position, side(e.side), DepthOperation::Insert, 0});
      }
    }
  }
}

TEST(RecordingSeek, CheckpointPlusFollowingRecordsEqualsReplayFromStart) {
  TempDir dir;
  const fs::path path = dir.path / "market.kxrec";
  relaysim::Market market("AAPL", 7);
  relaysim::FrameSink sink;
  market.subscribe_frames(sink);

  int64_t last_time = 0;
  {
    WriterOptions options;
    options.checkpoints = false;  // the caller's checkpoints only
    options.chunk_bytes = 32 * 1024;
    options.checkpoint_interval_ns = 2'000'000'000;
    options.sync = false;  // a hundred chunks; what is on disk is not the question here
    RecordingWriter writer(path, header_for("AAPL"), options);
    L2Book book("AAPL");
    int64_t t = kT0;
    ASSERT_TRUE(writer.try_connection_event(Connection::MarketData, ConnectionEvent::Connect, t, ""));
    for (int tick = 0; tick < 2'000; ++tick) {  // 20 s of 10 ms batches at 2,000 updates/s
      if (tick > 0) market.advance(0.01, 2'000, false, sink);
      for (const auto& f : sink.frames) {
        t += 700;
        ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, t, f));
        apply_frame(book, f);
        if (writer.checkpoint_due(t)) {
          ASSERT_TRUE(writer.try_checkpoint(t, book));
        }
      }
      sink.frames.clear();
      t = kT0 + (tick + 1) * 10'000'000LL;
      if (tick == 1'200) {
        // A reconnect: the book carries its entries into a new epoch.
        ASSERT_TRUE(writer.try_connection_event(Connection::MarketData, ConnectionEvent::Reconnect, t, "EOF"));
        book.begin_epoch(1);
      }
    }
    last_time = t;
  }

  auto reader = RecordingReader::open(path);
  ASSERT_GT(reader.chunks().size(), 10u);
  std::vector<int64_t> times = {kT0 - 1, kT0, kT0 + 1'999'999'999};
  for (int i = 1; i < 40; ++i) times.push_back(kT0 + i * 497'000'003LL);
  times.push_back(last_time);
  times.push_back(last_time + 1);
  std::sort(times.begin(), times.end());
  // One replay from the start, keeping the book as it stands at each time.
  std::vector<L2Book> straight;
  {
    auto replay = RecordingReader::open(path);
    L2Book book("AAPL");
    Record r;
    bool more = replay.next(r);
    for (int64_t time : times) {
      for (; more && r.time_ns <= time; more = replay.next(r)) {
        if (r.type == RecordType::Frame) apply_frame(book, r.bytes);
        if (r.type == RecordType::Connection && r.event == ConnectionEvent::Reconnect) book.begin_epoch(1);
      }
      straight.push_back(book);
    }
    ASSERT_FALSE(replay.error());
  }
  std::size_t from_checkpoint = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const int64_t time = times[i];
    const std::string where = "seek to +" + std::to_string(time - kT0) + " ns";
    const L2Book& expected = straight[i];
    auto cp = reader.seek(time);
    L2Book book = cp ? cp->book : L2Book("AAPL");
    if (cp) {
      ++from_checkpoint;
      EXPECT_LE(cp->time_ns, time) << where;
      EXPECT_GT(cp->time_ns, time - 2'100'000'000) << where;  // the nearest one, not any earlier
    }
    Record r;
    while (reader.next(r) && r.time_ns <= time) {
      EXPECT_NE(r.type, RecordType::Checkpoint) << where;  // nothing later than the one given
      if (r.type == RecordType::Frame) apply_frame(book, r.bytes);
      if (r.type == RecordType::Connection && r.event == ConnectionEvent::Reconnect) book.begin_epoch(1);
    }
    EXPECT_FALSE(reader.error()) << where;
    expect_same_book(book, expected, where);
  }
  EXPECT_GT(from_checkpoint, 35u);

  // The same seeks without the trailer (a file cut before its index).
  auto bytes = file_bytes(path);
  auto scanned = RecordingReader::from_bytes({bytes.begin(), bytes.end() - 100}, "cut");
  ASSERT_FALSE(scanned.indexed());
  ASSERT_EQ(scanned.chunks().size(), reader.chunks().size());
  for (std::size_t i = 0; i < reader.chunks().size(); ++i) {
    EXPECT_EQ(scanned.chunks()[i].offset, reader.chunks()[i].offset);
    EXPECT_EQ(scanned.chunks()[i].checkpoint_time_ns, reader.chunks()[i].checkpoint_time_ns);
  }
  auto a = reader.seek(kT0 + 11'111'111'111);
  auto b = scanned.seek(kT0 + 11'111'111'111);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->time_ns, b->time_ns);
  expect_same_book(a->book, b->book, "scan");
}

// ---------------------------------------------------------------------------
// The writer when the disk fails or cannot keep up: one WARN, a Failed state
// (also through the callback), and a producer that goes on untouched.

struct Observed {
  std::mutex mutex;
  std::vector<std::pair<WriterState, std::string>> calls;
  RecordingWriter::StateCallback callback() {
    return [this](WriterState s, const std::string& reason) {
      std::lock_guard lock(mutex);
      calls.emplace_back(s, reason);
    };
  }
};

// Pushes frames until the writer refuses one (or `limit` frames); how many it took.
int push_until_refused(RecordingWriter& writer, int limit, std::chrono::microseconds pause = 0us) {
  const std::vector<uint8_t> frame(100, 0x5a);
  for (int i = 0; i < limit; ++i) {
    if (!writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + i, frame)) return i;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return limit;
}

TEST(RecordingWriterFailure, DiskErrorsStopRecordingWithOneWarn) {
  TempDir dir;
  struct Case {
    std::string name;
    fs::path path;
    std::string reason;
    std::function<void(const fs::path&)> after_start;
  };
  const std::vector<Case> cases = {
      {"disk full", "/dev/full", "stopped, write failed: No space left on device", {}},
      {"no folder", dir.path / "gone" / "x.kxrec", "cannot create the file: No such file or directory", {}},
      {"file removed", dir.path / "removed.kxrec", "stopped, the file was removed",
       [](const fs::path& p) { fs::remove(p); }},
      {"folder removed", dir.path / "sub" / "x.kxrec", "stopped, the file was removed",
       [](const fs::path& p) { fs::remove_all(p.parent_path()); }},
  };
  fs::create_directories(dir.path / "sub");
  for (const Case& c : cases) {
    LogCapture capture;
    Observed observed;
    WriterOptions options;
    options.flush_interval = 50ms;
    options.poll_interval = 5ms;
    RecordingWriter writer(c.path, header_for("AAPL"), options, observed.callback());
    if (c.after_start) {
      ASSERT_EQ(push_until_refused(writer, 10), 10) << c.name;
      for (int i = 0; i < 500 && writer.file_size() < 100; ++i) std::this_thread::sleep_for(2ms);
      c.after_start(c.path);
    }
    // The producer goes on; its calls are refused once recording has stopped.
    const int taken = push_until_refused(writer, 100'000, 100us);
    EXPECT_LT(taken, 100'000) << c.name;
    EXPECT_EQ(writer.state(), WriterState::Failed) << c.name;
    EXPECT_FALSE(writer.try_connection_event(Connection::Luld, ConnectionEvent::Connect, kT0, "")) << c.name;
    writer.close();
    EXPECT_EQ(writer.failure(), c.reason) << c.name;
    const auto warnings = capture.warnings();
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0], "recording " + c.path.string() + ": " + c.reason) << c.name;
    std::lock_guard lock(observed.mutex);
    ASSERT_EQ(observed.calls.size(), 1u) << c.name;
    EXPECT_EQ(observed.calls[0], std::make_pair(WriterState::Failed, c.reason)) << c.name;
  }
}

// A file-size limit (as a full small disk gives) in a child process: the
// limit applies to the whole process, and writing past it must not end it.
TEST(RecordingWriterFailure, FileSizeLimitStopsRecordingAndTheFileStillPlays) {
  TempDir dir;
  const fs::path path = dir.path / "limited.kxrec";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{20'000, 20'000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::atomic<int> warns = 0;
    log::add_observer([&](log::Level l, std::string_view, std::string_view) { warns += l == log::Level::Warn; });
    WriterOptions options;
    options.checkpoints = false;  // exactly the records pushed
    options.chunk_bytes = 2048;
    options.poll_interval = 2ms;
    RecordingWriter writer(path, header_for("AAPL"), options);
    std::vector<uint8_t> frame(64);
    int i = 0;
    for (; i < 1'000'000 && writer.state() == WriterState::Recording; ++i) {
      for (auto& b : frame) b = static_cast<uint8_t>(i * 131 + (&b - frame.data()) * 17);  // poorly compressible
      writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + i, frame);
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    writer.close();
    const bool ok = writer.state() == WriterState::Failed && warns == 1 &&
                    writer.failure() == "stopped, write failed: File too large";
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LE(fs::file_size(path), 20'000u);

  auto reader = RecordingReader::open(path);
  EXPECT_FALSE(reader.indexed());
  const auto got = read_all(reader);
  EXPECT_GT(got.size(), 100u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].time_ns, kT0 + static_cast<int64_t>(i));
}

TEST(RecordingWriterFailure, FullQueueStopsAtOnceAndKeepsWhatWasQueued) {
  TempDir dir;
  const fs::path path = dir.path / "slow.kxrec";
  LogCapture capture;
  Observed observed;
  WriterOptions options;
  options.checkpoints = false;  // exactly the records pushed
  options.queue_bytes = 4096;
  options.poll_interval = 1h;  // a writer that never gets round to the queue
  RecordingWriter writer(path, header_for("AAPL"), options, observed.callback());
  // 100-byte frames take 116 bytes of queue: 35 fit in 4096.
  const int taken = push_until_refused(writer, 1'000);
  EXPECT_EQ(taken, 35);
  EXPECT_EQ(writer.state(), WriterState::Failed);  // at once, on the producer's side
  EXPECT_EQ(push_until_refused(writer, 10), 0);
  writer.close();
  EXPECT_EQ(writer.failure(), "stopped, the disk cannot keep up (the 4096-byte queue is full)");
  const auto warnings = capture.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "recording " + path.string() + ": " + writer.failure());
  ASSERT_EQ(observed.calls.size(), 1u);
  EXPECT_EQ(observed.calls[0].first, WriterState::Failed);

  // What was queued before the queue filled is in the file, which ends cleanly.
  auto reader = RecordingReader::open(path);
  EXPECT_TRUE(reader.indexed());
  EXPECT_EQ(read_all(reader).size(), 35u);
  EXPECT_FALSE(reader.error());
}

// ---------------------------------------------------------------------------

TEST(RecordingFiles, NamesComeFromASanitisedSymbolAndTheStartTime) {
  const int64_t start = 1'797'000'000'123'456'789;  // 2026-12-11T14:40:00.123Z
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AAPL", "AAPL-20261211T144000.123Z.kxrec"},
      {"BRK.B", "BRK.B-20261211T144000.123Z.kxrec"},
      {"../../etc/passwd", "_._.._etc_passwd-20261211T144000.123Z.kxrec"},
      {".hidden", "_hidden-20261211T144000.123Z.kxrec"},
      {"", "recording-20261211T144000.123Z.kxrec"},
      {"a b\n\x01\xc3\xa9", "a_b____-20261211T144000.123Z.kxrec"},
      {std::string(100, 'X'), std::string(32, 'X') + "-20261211T144000.123Z.kxrec"},
  };
  for (const auto& [symbol, name] : cases) EXPECT_EQ(recording_file_name(symbol, start), name) << symbol;

  TempDir dir;
  const fs::path folder = dir.path / "data" / "kestrix" / "recordings";
  const fs::path first = new_recording_path(folder, "../x", start);
  EXPECT_EQ(first, folder / "_._x-20261211T144000.123Z.kxrec");
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  std::ofstream(first).put('x');
  EXPECT_EQ(new_recording_path(folder, "../x", start), folder / "_._x-20261211T144000.123Z-2.kxrec");

  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(recordings_folder(), fs::path("/data/home/kestrix/recordings"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  ::setenv("HOME", "/home/trader", 1);
  EXPECT_EQ(recordings_folder(), fs::path("/home/trader/.local/share/kestrix/recordings"));
  if (old_xdg) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
