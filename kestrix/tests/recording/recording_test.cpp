// Recording file format, writer and reader: round trip, damage (cut, corrupt,
// foreign files), seek equivalence on relay-sim's market, and a writer whose
// disk fails or cannot keep up.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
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
#include <limits>
#include <fstream>
#include <functional>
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

#include <zstd.h>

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

// A footer is only a pointer: a sparse file whose footer points into a hole
// of gigabytes must not make the reader allocate them. The reader is opened
// in a child whose peak resident memory is read back (before the index head
// was checked first: 521 MB for 0.5 GiB of apparent size, 1 GB for 1 GiB).
TEST(RecordingDamage, FooterPointingIntoAHoleAllocatesNothingLarge) {
  TempDir dir;
  const Written w = write_chunked(dir.path);
  const fs::path path = dir.path / "sparse.kxrec";
  const uint64_t apparent = 1ull << 30;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.index_offset));
  }
  fs::resize_file(path, apparent - kFooterSize);
  // Into the hole just after the chunks, where an index of whole entries
  // would fill the rest of the file (what a reader that trusts the offset
  // allocates: 1 GB; measured 1,053,192 kB peak for the headless program).
  uint64_t index_at = w.index_offset;
  while ((apparent - kFooterSize - index_at - 12) % kIndexEntrySize != 0) ++index_at;
  std::vector<uint8_t> footer;
  put_u64(footer, index_at);
  put_u32(footer, crc32({footer.data(), 8}));
  footer.insert(footer.end(), kFooterMagic, kFooterMagic + 4);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(footer.data()), static_cast<std::streamsize>(footer.size()));
  }
  ASSERT_EQ(fs::file_size(path), apparent);

  auto peak_kb_of_open = [&](const fs::path& p) -> long {
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        auto reader = RecordingReader::open(p);
        Record r;
        std::size_t n = 0;
        while (reader.next(r)) ++n;
        code = n == w.records.size() ? 0 : 3;
      } catch (...) {
        code = 4;
      }
      ::_exit(code);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
  };
  const long base = peak_kb_of_open(w.path);
  const long sparse = peak_kb_of_open(path);
  ASSERT_GT(base, 0);
  ASSERT_GT(sparse, 0) << "the sparse file did not play its 400 records";
  std::printf("peak RSS opening and playing: whole file %ld kB, 1 GiB sparse file %ld kB\n", base, sparse);
  EXPECT_LT(sparse - base, 64 * 1024) << "kB more than for the file itself";
}

// The index is checked against the chain of chunks it describes: one that
// leaves chunks out, or lists none, is set aside and the chunks are scanned
// (before: an index of every tenth chunk played a tenth of the records with
// no error, and an empty one refused a file whose chunks were intact).
TEST(RecordingDamage, AnIndexThatDisagreesWithTheChunksIsSetAsideForAScan) {
  TempDir dir;
  const Written w = write_chunked(dir.path);
  ASSERT_GE(w.chunk_offsets.size(), 10u);
  auto with_index = [&](const std::vector<std::size_t>& keep) {
    auto reader = RecordingReader::from_bytes(w.bytes, "x");
    std::vector<ChunkInfo> listed;
    for (std::size_t i : keep) listed.push_back(reader.chunks()[i]);
    std::vector<uint8_t> bytes(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(w.index_offset));
    const auto index = encode_index(listed, w.index_offset);
    bytes.insert(bytes.end(), index.begin(), index.end());
    return bytes;
  };
  std::vector<std::size_t> every_third, all;
  for (std::size_t i = 0; i < w.chunk_offsets.size(); ++i) {
    all.push_back(i);
    if (i % 3 == 0) every_third.push_back(i);
  }
  std::vector<std::size_t> last_left_out(all.begin(), all.end() - 1);
  const struct {
    const char* name;
    std::vector<std::size_t> keep;
    bool indexed;
  } cases[] = {
      {"the whole index", all, true},
      {"every third chunk", every_third, false},
      {"the last chunk left out", last_left_out, false},
      {"an empty index", {}, false},
  };
  for (const auto& c : cases) {
    auto reader = RecordingReader::from_bytes(with_index(c.keep), "indexed.kxrec");
    EXPECT_EQ(reader.indexed(), c.indexed) << c.name;
    EXPECT_EQ(reader.chunks().size(), w.chunk_offsets.size()) << c.name;
    EXPECT_EQ(read_all(reader), w.records) << c.name;
    EXPECT_FALSE(reader.error()) << c.name << ": " << reader.error()->what();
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
      {"version", patched(8, 3), "x.kxrec: unknown format version 3 (this program reads versions 1 to 2) at byte 8"},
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

// Records laid out by hand, for damage the writer never makes: each chunk a
// list of (tag, time, body) with valid framing, sizes and checksums.
struct RawRecord {
  uint8_t tag;
  int64_t time_ns;
  std::vector<uint8_t> body;
};

std::vector<uint8_t> raw_file(const FileHeader& header, const std::vector<std::vector<RawRecord>>& chunks) {
  std::vector<uint8_t> out = encode_file_header(header);
  std::vector<ChunkInfo> infos;
  for (const auto& records : chunks) {
    std::vector<uint8_t> heads, bodies;
    ChunkInfo info;
    info.first_time_ns = records.front().time_ns;
    int64_t prev = info.first_time_ns;
    for (const auto& r : records) {
      heads.push_back(r.tag);
      put_varint(heads, static_cast<uint64_t>(r.time_ns - prev));
      prev = r.time_ns;
      if (r.tag == kTagConnection) {
        heads.push_back(0);
        heads.push_back(static_cast<uint8_t>(ConnectionEvent::Connect));
      }
      if (r.tag == kTagCheckpoint && info.checkpoint_time_ns == kNoCheckpoint) info.checkpoint_time_ns = r.time_ns;
      put_varint(heads, r.body.size());
      bodies.insert(bodies.end(), r.body.begin(), r.body.end());
    }
    info.last_time_ns = prev;
    info.record_count = static_cast<uint32_t>(records.size());
    std::vector<uint8_t> raw;
    put_u32(raw, static_cast<uint32_t>(heads.size()));
    raw.insert(raw.end(), heads.begin(), heads.end());
    raw.insert(raw.end(), bodies.begin(), bodies.end());
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
    z.resize(ZSTD_compress2(cctx, z.data(), z.size(), raw.data(), raw.size()));
    ZSTD_freeCCtx(cctx);
    info.offset = out.size();
    info.compressed_size = static_cast<uint32_t>(z.size());
    info.raw_size = static_cast<uint32_t>(raw.size());
    uint8_t head[kChunkHeaderSize];
    encode_chunk_header(info, head);
    out.insert(out.end(), head, head + kChunkHeaderSize);
    out.insert(out.end(), z.begin(), z.end());
    infos.push_back(info);
  }
  const auto index = encode_index(infos, out.size());
  out.insert(out.end(), index.begin(), index.end());
  return out;
}

std::vector<uint8_t> checkpoint_of(const L2Book& book) {
  std::vector<uint8_t> body;
  encode_checkpoint_body(book, {}, body);
  return body;
}

// A checkpoint that cannot be read gives way to the one before it (or to the
// start): the seek still lands, and every record after the checkpoint it used
// plays, the bad one included as a record. Before: the seek returned nothing
// with "corrupt checkpoint at byte ..." and the walk ended there.
TEST(RecordingSeek, ACheckpointThatCannotBeReadGivesWayToAnEarlierOne) {
  L2Book book("AAPL");
  book.apply_update({"NSDQ", 10.0, 100, 0, DepthSide::Bid, DepthOperation::Insert});
  const std::vector<uint8_t> good = checkpoint_of(book);
  std::vector<uint8_t> bad = good;
  bad.push_back(0x99);  // bytes after its end
  auto frame = [](int64_t t) { return RawRecord{kTagFrame, t, {1, 2, 3}}; };
  const int64_t s = 1'000'000'000;
  const struct {
    const char* name;
    std::vector<std::vector<RawRecord>> chunks;
    int64_t seek_to;
    std::optional<int64_t> lands_at;  // the checkpoint used; nothing: from the start
    std::size_t records_after;
  } cases[] = {
      {"an earlier chunk's checkpoint",
       {{frame(kT0), {kTagCheckpoint, kT0, good}, frame(kT0 + s)},
        {frame(kT0 + 2 * s), {kTagCheckpoint, kT0 + 2 * s, bad}, frame(kT0 + 3 * s)}},
       kT0 + 4 * s, kT0, 4},
      {"an earlier checkpoint of the same chunk",
       {{frame(kT0), {kTagCheckpoint, kT0, good}, frame(kT0 + s), {kTagCheckpoint, kT0 + s, bad}, frame(kT0 + 2 * s)}},
       kT0 + 3 * s, kT0, 3},
      {"no good checkpoint: the start",
       {{frame(kT0), {kTagCheckpoint, kT0, bad}, frame(kT0 + s)}, {frame(kT0 + 2 * s), {kTagCheckpoint, kT0 + 2 * s, bad}}},
       kT0 + 3 * s, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    auto reader = RecordingReader::from_bytes(raw_file(header_for("AAPL"), c.chunks), "hand.kxrec");
    ASSERT_TRUE(reader.indexed()) << c.name;
    const auto cp = reader.seek(c.seek_to);
    EXPECT_FALSE(reader.error()) << c.name << ": " << reader.error()->what();
    ASSERT_EQ(cp.has_value(), c.lands_at.has_value()) << c.name;
    if (cp) {
      EXPECT_EQ(cp->time_ns, *c.lands_at) << c.name;
      expect_same_book(cp->book, book, c.name);
    }
    EXPECT_EQ(read_all(reader).size(), c.records_after) << c.name;
    EXPECT_FALSE(reader.error()) << c.name;
  }
}


// Runs `body` in a child process that sees a 64 KiB tmpfs mounted at `dir`
// (a mount namespace of its own; a user namespace too when not root): a
// disk that really fills. The child's text (what `body` returns) comes back.
std::optional<std::string> on_a_small_disk(const fs::path& dir, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const int flags = CLONE_NEWNS | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(2);
    }
    const std::string text = body();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A disk that fills: recording stops with one WARN line naming the reason,
// and the file holds what fitted.
TEST(RecordingWriterFailure, FullDiskStopsRecordingWithOneWarn) {
  TempDir dir;
  const fs::path path = dir.path / "full.kxrec";
  const auto got = on_a_small_disk(dir.path, [&] {
    std::atomic<int> warns = 0;
    log::add_observer([&](log::Level l, std::string_view, std::string_view) { warns += l == log::Level::Warn; });
    WriterOptions options;
    options.flush_interval = 50ms;
    options.poll_interval = 5ms;
    options.chunk_bytes = 4096;
    RecordingWriter writer(path, header_for("AAPL"), options);
    std::vector<uint8_t> noise(200);
    uint32_t seed = 1;
    for (int i = 0; i < 100'000 && writer.state() == WriterState::Recording; ++i) {
      for (auto& b : noise) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
      writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + i, noise);
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    writer.close();
    return writer.failure() + "|" + std::to_string(warns.load());
  });
  ASSERT_TRUE(got) << "no private tmpfs for the test";
  EXPECT_EQ(*got, "stopped, write failed: No space left on device|1");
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

// A writer never replaces or follows what is at its path: an existing file
// and a planted link are left as they were and the recording takes the next
// free name (before: both were replaced, the link's target included).
TEST(RecordingFiles, AnExistingFileOrLinkIsNeverReplaced) {
  TempDir dir;
  const fs::path file = dir.path / "taken.kxrec";
  std::ofstream(file) << "someone's file";
  const fs::path target = dir.path / "target.txt";
  std::ofstream(target) << "the link's target";
  const fs::path link = dir.path / "link.kxrec";
  fs::create_symlink(target, link);
  const fs::path dangling = dir.path / "dangling.kxrec";
  fs::create_symlink(dir.path / "nowhere", dangling);
  for (const fs::path& asked : {file, link, dangling}) {
    RecordingWriter writer(asked, header_for("AAPL"));
    ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0, as_bytes("frame")));
    writer.close();
    EXPECT_EQ(writer.state(), WriterState::Closed) << asked << ": " << writer.failure();
    const fs::path numbered = dir.path / (asked.stem().string() + "-2.kxrec");
    EXPECT_EQ(writer.path(), numbered);
    auto reader = RecordingReader::open(numbered);
    EXPECT_EQ(read_all(reader).size(), 2u) << asked;  // the frame and the writer's checkpoint
  }
  std::ifstream in_file(file), in_target(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in_file), {}), "someone's file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in_target), {}), "the link's target");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
}

// A frame larger than the queue (a relay may send 16 MiB in one message) is
// written whole and recording goes on (before: a 9 MiB frame stopped it
// with "the disk cannot keep up (the 8388608-byte queue is full)").
TEST(RecordingWriterFailure, AFrameLargerThanTheQueueIsWrittenWhole) {
  TempDir dir;
  const fs::path path = dir.path / "large.kxrec";
  std::vector<uint8_t> large(9u << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  WriterOptions options;
  options.checkpoints = false;
  {
    RecordingWriter writer(path, header_for("AAPL"), options);
    ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0, as_bytes("before")));
    ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + 1, large));
    ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kT0 + 2, as_bytes("after")));
    writer.close();
    EXPECT_EQ(writer.state(), WriterState::Closed) << writer.failure();
  }
  auto reader = RecordingReader::open(path);
  const auto got = read_all(reader);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].bytes, large);
  EXPECT_EQ(got[2].bytes, std::vector<uint8_t>({'a', 'f', 't', 'e', 'r'}));
}

// The recordings folder: made 0700 when missing; one that exists keeps its
// mode, also through a link (before: it was turned 0700), and one that
// others may write is refused with the reason.
// Frames stamped within a second of the end of int64 time (a clock gone
// wrong): one checkpoint after the first, none after the next ones, as
// anywhere else. Before, the next checkpoint's time wrapped negative and
// every frame got one.
TEST(RecordingSeek, FramesAtTheEndOfTimeTakeCheckpointsAsAnywhere) {
  TempDir dir;
  const fs::path path = dir.path / "end.kxrec";
  constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();
  {
    RecordingWriter writer(path, header_for("AAPL"));
    const std::vector<uint8_t> frame(100, 0x5a);
    for (int64_t back : {900'000'000, 600'000'000, 300'000'000, 1}) {
      ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, kEnd - back, frame));
    }
    writer.close();
    ASSERT_EQ(writer.state(), WriterState::Closed);
  }
  auto reader = RecordingReader::open(path);
  std::size_t checkpoints = 0;
  for (const Plain& r : read_all(reader)) checkpoints += r.type == RecordType::Checkpoint;
  EXPECT_FALSE(reader.error());
  EXPECT_EQ(checkpoints, 1u);

  // Two records further apart than int64 reaches, in one chunk: both times
  // come back (before, the time between them overflowed).
  const fs::path apart = dir.path / "apart.kxrec";
  {
    WriterOptions options;
    options.checkpoints = false;
    RecordingWriter writer(apart, header_for("AAPL"), options);
    const std::vector<uint8_t> frame(8, 0x5a);
    for (int64_t t : {std::numeric_limits<int64_t>::min() + 1, kEnd}) {
      ASSERT_TRUE(writer.try_frame(Connection::MarketData, FrameKind::Binary, t, frame));
    }
    writer.close();
  }
  auto far = RecordingReader::open(apart);
  const auto records = read_all(far);
  EXPECT_FALSE(far.error());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time_ns, std::numeric_limits<int64_t>::min() + 1);
  EXPECT_EQ(records[1].time_ns, kEnd);
}

TEST(RecordingFiles, AnExistingRecordingsFolderKeepsItsMode) {
  TempDir dir;
  const int64_t start = kT0;
  const fs::path made = dir.path / "new" / "recordings";
  new_recording_path(made, "AAPL", start);
  EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all);
  const fs::path shared = dir.path / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, static_cast<fs::perms>(0755));
  const fs::path link = dir.path / "link";
  fs::create_directory_symlink(shared, link);
  for (const fs::path& folder : {shared, link}) {
    EXPECT_EQ(new_recording_path(folder, "AAPL", start).parent_path(), folder);
    EXPECT_EQ(fs::status(shared).permissions(), static_cast<fs::perms>(0755)) << folder;
  }
  const fs::path open_to_all = dir.path / "open";
  fs::create_directory(open_to_all);
  fs::permissions(open_to_all, static_cast<fs::perms>(0777));
  try {
    new_recording_path(open_to_all, "AAPL", start);
    ADD_FAILURE() << "a folder others may write was taken";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("is writable by others"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::status(open_to_all).permissions(), static_cast<fs::perms>(0777));
}

}  // namespace
