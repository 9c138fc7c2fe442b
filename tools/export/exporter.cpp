/*
 * Replays one recording through the relay dispatch, the order book, the flow engine and the
 * metrics, and writes the results as rows of several tables plus a JSON report. Each record first
 * runs the 100 ms tick that fell due, then is handled: a binary frame goes into the dispatch, and
 * its decoded updates are taken off the channels on the same thread. Rows gather in memory and go
 * to one writer per table when a row group or the memory budget is full. At the end the last tick,
 * the flow profile and the open sequence holes still add rows, so the writers are finished after
 * them.
 */
#include "exporter.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/evp.h>

#include "book.hpp"
#include "flow.hpp"
#include "controller.hpp"
#include "forwarders.hpp"
#include "metrics.hpp"
#include "payloads.hpp"
#include "recording_reader.hpp"
#include "relay_dispatch.hpp"
#include "replay_ticks.hpp"
#include "table_writer.hpp"
#include "tables.hpp"
#include "version.hpp"

namespace kestrix::exporter {

namespace fs = std::filesystem;
namespace rec = kestrix::recording;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

constexpr int64_t kTickMs = 100;  // the depth forwarder's period (kDepthEmitPeriod), in market time
// The values one job buffers, over all its tables: past it the largest
// table is written out (a row group) before row_group_rows. An hour of
// relay-sim's market peaked at 267 MB a job with a 48 MiB cap per table and
// growing vectors (six tables filling towards 1 Mi rows at once); with this
// budget and buffers reserved at their row-group size it stays near it.
constexpr std::size_t kJobBufferBytes = 128u << 20;
// How often (rows) the budget is checked: summing six tables' sizes per row
// would cost more than the rows.
constexpr uint64_t kBudgetCheckRows = 8192;
// A sequence number that arrives within this much arrival time of the hole
// it fills counts as reordered, not lost: the relay may send one frame by
// datagram and the next by stream, and the two can swap on the way.
constexpr int64_t kLateWindowNs = 1'000'000'000;
// Gaps listed one by one in the report (all are counted).
constexpr std::size_t kListedGaps = 1000;

// Rounds towards minus infinity where C++ division rounds towards zero, so times before 1970 fall
// into the right unit: floor_div(-1, 1000) is -1, not 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t ms_of(int64_t ns) { return floor_div(ns, 1'000'000); }

std::string utc_date(int64_t ns) {
  const std::time_t secs = static_cast<std::time_t>(floor_div(ns, 1'000'000'000));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Taking the floor first keeps the nanoseconds from 0 to 999999999: -1 ns is second -1 plus
// 999999999 ns, shown as 23:59:59.999999999 of the day before the epoch.
std::string utc_text(int64_t ns) {
  const std::time_t secs = static_cast<std::time_t>(floor_div(ns, 1'000'000'000));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ns - floor_div(ns, 1'000'000'000) * 1'000'000'000));
  return buf;
}

// The file's digest in lower-case hex, or nothing when the file can't be opened.
std::optional<std::string> sha256_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, but gcount() still tells how
    // much arrived. With 1.5 MiB, the second round hashes the remaining half before the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex.append(b);
  }
  return hex;
}

// Inter-arrival times in a log histogram: 16 buckets an octave (percentiles
// within about 4 %) in a fixed 1 KiB, whatever the recording's length.
class Histogram {
 public:
  void add(int64_t ns) {
    // Arrival times can step backwards; such a gap counts as 0 instead of wrapping to a huge
    // unsigned value.
    const uint64_t v = static_cast<uint64_t>(std::max<int64_t>(ns, 0));
    ++counts_[bucket(v)];
    ++total_;
    max_ = std::max(max_, v);
  }
  uint64_t total() const { return total_; }
  uint64_t max() const { return max_; }
  // The upper edge of the bucket holding the q-quantile.
  uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    // The rank is rounded up and is at least 1: the median of 5 samples is the 3rd smallest. The
    // answer is capped at max_, because a bucket's edge can lie above every sample in it.
    const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total_)));
    uint64_t seen = 0;
    for (std::size_t b = 0; b < counts_.size(); ++b) {
      seen += counts_[b];
      if (seen >= std::max<uint64_t>(rank, 1)) return std::min(upper(b), max_);
    }
    return max_;
  }

 private:
  // Values below 16 have a bucket each. Above that the highest set bit picks the octave and the
  // next four bits the bucket in it: 100 has octave 6 and sub 9, so bucket 3 * 16 + 9 = 57.
  static std::size_t bucket(uint64_t v) {
    if (v < 16) return static_cast<std::size_t>(v);
    const int octave = 63 - __builtin_clzll(v);  // >= 4
    const uint64_t sub = (v >> (octave - 4)) & 15;
    return static_cast<std::size_t>((octave - 3) * 16 + sub);
  }
  // The inverse of bucket(), giving the largest value that lands in b: for 57, octave 6 and sub 9
  // give (26 << 2) - 1 = 103, so that bucket holds 100 to 103. Change the two functions together.
  static uint64_t upper(std::size_t b) {
    if (b < 16) return b;
    const int octave = static_cast<int>(b / 16) + 3;
    const uint64_t sub = b % 16;
    return ((16 + sub + 1) << (octave - 4)) - 1;
  }
  // The highest index bucket() can return is 975 (octave 63, sub 15), so no value falls outside
  // the array.
  std::array<uint64_t, 16 * 64> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};

// True sequence gaps of one connection: a jump opens a hole; a number that
// fills a hole within kLateWindowNs counts as reordered; what is still
// missing when the window closes (or the connection ends) is lost.
class SequenceCheck {
 public:
  // A run of missing numbers. seen_ns is the arrival of the frame that jumped over them, not the
  // moment they were given up; epoch is that frame's connection.
  struct Loss {
    uint64_t first_seq;
    uint64_t missed;
    int64_t seen_ns;
    uint32_t epoch;
  };

  // A new connection: its numbers start over; open holes are losses.
  void restart(std::vector<Loss>& out) {
    close_all(out);
    // Zero stands for "no frame yet": the next number is taken as the starting point, whatever it
    // is, so a connection that begins at 500 has not lost 499 frames.
    max_ = 0;
  }
  void frame(uint64_t seq, int64_t t, uint32_t epoch, std::vector<Loss>& out) {
    // Holes past their window are closed before the new number is looked at, so a number that
    // comes too late finds no hole and counts as repeated.
    expire(t, out);
    if (max_ == 0) {
      max_ = seq;
      return;
    }
    if (seq == max_ + 1) {
      max_ = seq;
    } else if (seq > max_ + 1) {
      // From 5 to 9 opens the hole 6 to 8. One jump makes one hole, however wide.
      holes_.push_back({max_ + 1, seq - 1, t, epoch});
      max_ = seq;
    } else {
      for (std::size_t i = 0; i < holes_.size(); ++i) {
        Hole& h = holes_[i];
        if (seq < h.from || seq > h.to) continue;
        // The number fills part of a hole, which shrinks at one end, vanishes or splits. If 7
        // arrives for the hole 6 to 8, then 6 and 8 remain as two holes and, if they never come,
        // are reported as two losses of one frame each.
        ++reordered;
        if (h.from == h.to) {
          holes_.erase(holes_.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (seq == h.from) {
          ++h.from;
        } else if (seq == h.to) {
          --h.to;
        } else {
          // The tail keeps the hole's opening time and goes right behind it, so holes_ stays in
          // the order expire() relies on.
          Hole tail{seq + 1, h.to, h.seen_ns, h.epoch};
          h.to = seq - 1;
          holes_.insert(holes_.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
        }
        return;
      }
      ++repeated;  // a duplicate, or a number later than its window
    }
  }
  // Gives up every open hole at once, whatever its age. Without this call, holes still inside
  // their window at the end would be missing from lost and from the gap list.
  void close_all(std::vector<Loss>& out) {
    for (const Hole& h : holes_) lose(h, out);
    holes_.clear();
  }

  uint64_t reordered = 0;
  uint64_t repeated = 0;
  uint64_t lost = 0;

 private:
  struct Hole {
    uint64_t from, to;
    int64_t seen_ns;
    uint32_t epoch;
  };
  void expire(int64_t t, std::vector<Loss>& out) {
    // The oldest hole is in front, so the loop can stop at the first one still in its window. A
    // hole exactly one second old stays open. Time moves only with arriving frames; a silent
    // connection expires nothing.
    while (!holes_.empty() && t - holes_.front().seen_ns > kLateWindowNs) {
      lose(holes_.front(), out);
      holes_.erase(holes_.begin());
    }
  }
  void lose(const Hole& h, std::vector<Loss>& out) {
    lost += h.to - h.from + 1;
    out.push_back({h.from, h.to - h.from + 1, h.seen_ns, h.epoch});
  }
  // The highest number seen on this connection; 0 before its first frame.
  uint64_t max_ = 0;
  std::vector<Hole> holes_;  // in the order they opened
};

const char* side_text(DepthSide s) { return s == DepthSide::Bid ? "bid" : "ask"; }
const char* operation_text(DepthOperation o) {
  switch (o) {
    case DepthOperation::Insert: return "insert";
    case DepthOperation::Update: return "update";
    case DepthOperation::Delete: return "delete";
  }
  return "insert";
}

// The export of one recording, for a single run(): the book, flow, counters and tables start empty
// and gather over the whole file. It keeps a reference to the options, which must outlive it.
class Export {
 public:
  Export(const fs::path& file, const ExportOptions& options, std::atomic<uint64_t>* progress)
      : file_(file), options_(options), progress_(progress) {}

  ExportOutcome run() {
    outcome_.file = file_.string();
    std::optional<rec::RecordingReader> reader;
    try {
      reader.emplace(rec::RecordingReader::open(file_));
    } catch (const rec::RecordingError& e) {
      // Nothing could be read, so no table is opened. The report still gets written, with just the
      // file's identity and the damage; write_report(nullptr) depends on both damage fields being
      // set here.
      outcome_.unreadable = true;
      outcome_.damage = e.what();
      outcome_.damage_offset = e.offset();
      if (options_.report) write_report(nullptr);
      return outcome_;
    }
    symbol_ = gui::normalize_symbol(reader->header().symbol);
    // A symbol that normalizes to nothing is kept as recorded, so that the rows and the partition
    // still carry it.
    if (symbol_.empty()) symbol_ = reader->header().symbol;
    const int64_t start_ns = reader->header().start_time_ns;
    first_tick_ = reader->chunks().empty()
                      ? ms_of(start_ns)
                      : gui::replay_grid_origin_ms(start_ns, reader->chunks().front().first_time_ns);
    next_tick_ = first_tick_ + kTickMs;
    open_tables(utc_date(start_ns));
    book_ = L2Book(symbol_);
    book_.warn_on_drop = false;
    // A recording is a session of its own (the program resets the flow at
    // each connect). The size filter is the automatic big-print rule: the
    // preferences of the machine that recorded are not in the file.
    flow_.reset();
    last_tick_ms_.reset();

    auto channels = make_relay_channels();
    // The senders are copied before the originals move into the dispatch. Both refer to the same
    // channels, which is how drain() can ask whether something is waiting.
    senders_ = channels.first;
    receivers_.emplace(std::move(channels.second));
    dispatch_.emplace(std::move(channels.first), RelayTransport::WebSocket);

    rec::Record r;
    uint64_t since_progress = 0;
    while (reader->next(r)) {
      ++outcome_.records;
      if (!first_ns_) first_ns_ = r.time_ns;
      last_ns_ = r.time_ns;
      // The due tick must run before the record is handled, or its ladder would show an update
      // from after the tick's time.
      run_ticks_before(ms_of(r.time_ns));
      handle(r);
      // Counts records, checkpoints included. The shared counter is touched once per 4096 to keep
      // jobs from contending for it: 10000 records add 4096 twice and the remaining 1808 after the
      // loop. Relaxed order will do, as no other data is published through it.
      if (progress_ && ++since_progress == 4096) {
        progress_->fetch_add(since_progress, std::memory_order_relaxed);
        since_progress = 0;
      }
    }
    if (progress_) progress_->fetch_add(since_progress, std::memory_order_relaxed);
    // The loop also ends at damage in the middle of the file. What came before it is kept and
    // finished as usual, and the outcome carries the problem and its offset.
    if (reader->error()) {
      outcome_.damage = reader->error()->what();
      outcome_.damage_offset = reader->error()->offset();
    }
    // The replay's last tick: once every record is in.
    if (outcome_.records > 0) tick(next_tick_);
    // Comes after the last tick, whose time stamps the profile rows and whose call to the flow
    // engine is the final one.
    write_flow_profile();
    end_connection(last_ns_);
    // Holes still open at the end are losses. They become event rows, so this has to happen before
    // the tables are flushed below.
    seq_.close_all(losses_);
    flush_losses();
    chunks_ = reader->chunks().size();
    indexed_ = reader->indexed();
    header_ = reader->header();
    try {
      for (std::size_t i = 0; i < tables_.size(); ++i) {
        // The rows left in memory go out before finish() gives the file its final name. If one
        // table fails, those after it are not finished, and bytes and rows list only the tables
        // that were.
        flush(i);
        outcome_.bytes[tables_[i].name()] = writers_[i]->finish();
        outcome_.rows[tables_[i].name()] = rows_[i];
      }
    } catch (const std::exception& e) {
      outcome_.write_error = e.what();
    }
    if (options_.report) write_report(&*reader);
    return outcome_;
  }

 private:
  // One stretch between a connect and the next disconnect, reconnect or end of file, for the
  // report. gap_before_ns is the time the link was down before it, unset when no disconnect was
  // seen.
  struct Connection {
    uint32_t epoch;
    int64_t from_ns;
    std::optional<int64_t> to_ns;
    std::optional<int64_t> gap_before_ns;
    uint64_t frames = 0;
    int64_t longest_silence_ns = 0;
    std::optional<std::size_t> carried;        // entries carried over into it
    std::optional<int64_t> carried_gone_ns;    // until the last was rewritten or removed
  };

  // Opens one file per table, under out/table/symbol=.../date=.../ with the recording's own stem.
  // The date is that of the recording's start: rows after midnight stay in the same file.
  void open_tables(const std::string& date) {
    const std::string ext = options_.format == Format::Parquet ? ".parquet" : options_.compress ? ".csv.zst" : ".csv";
    const std::string stem = file_.stem().string();
    const std::string created_by = "kestrix-export " + std::string(kVersionText);
    // The order of make_tables() must match the values of TableId, because table() uses the id as
    // an index. tables_, writers_ and rows_ run in parallel and must grow together.
    for (Table& t : make_tables()) {
      const fs::path path = options_.out / t.name() / ("symbol=" + partition_value(symbol_)) / ("date=" + date) /
                            (stem + ext);
      // The writer takes its schema from t, so it is made before t is moved into tables_.
      writers_.push_back(options_.format == Format::Parquet ? make_parquet_writer(path, t, created_by)
                                                            : make_csv_writer(path, t, options_.compress));
      t.reserve(options_.row_group_rows);
      tables_.push_back(std::move(t));
      rows_.push_back(0);
    }
  }

  Table& table(TableId id) { return tables_[static_cast<std::size_t>(id)]; }
  // Closes the row whose columns the caller has just put. Two limits then apply: a table with
  // row_group_rows rows is written at once, and every 8192 other rows the sizes of all tables are
  // summed and, at 128 MiB or more, the largest alone is written. A row group can therefore be
  // shorter than row_group_rows. This may empty the table, so nothing may be read back from it
  // afterwards.
  void row_done(TableId id) {
    const auto i = static_cast<std::size_t>(id);
    tables_[i].end_row();
    ++rows_[i];
    if (tables_[i].rows() >= options_.row_group_rows) {
      flush(i);
    } else if (++since_budget_ >= kBudgetCheckRows) {
      since_budget_ = 0;
      std::size_t total = 0, largest = 0;
      for (std::size_t k = 0; k < tables_.size(); ++k) {
        total += tables_[k].bytes();
        if (tables_[k].bytes() > tables_[largest].bytes()) largest = k;
      }
      if (total >= kJobBufferBytes) flush(largest);
    }
  }
  // Writing and clearing belong together: rows left in the table would be written again with the
  // next group. rows_ keeps the running total across flushes.
  void flush(std::size_t i) {
    writers_[i]->write(tables_[i]);
    tables_[i].clear();
  }

  // The common columns: ts_recv, symbol, seq, epoch.
  void common(Table& t, int64_t ts, std::optional<uint64_t> seq) {
    t.put_int(0, ts);
    t.put_text(1, symbol_);
    if (seq) t.put_int(2, static_cast<int64_t>(*seq));
    else t.put_null(2);
    t.put_int(3, epoch_);
  }

  // The replay hands over the tick at T once every record before T is in.
  void run_ticks_before(int64_t ms) {
    // A record exactly on the tick's time runs the tick first and so counts towards the next one.
    if (ms < next_tick_) return;
    tick(next_tick_);
    // The ticks in between find nothing new and send no ladder.
    next_tick_ = first_tick_ + (floor_div(ms - first_tick_, kTickMs) + 1) * kTickMs;
  }

  // The depth forwarder at a tick: a ladder when an update came in since the last one.
  void tick(int64_t tick_ms) {
    // The flow goes first and without regard to pending_: prints can come in with no depth update,
    // and they still need their row.
    flow_tick(tick_ms);
    if (!pending_) return;
    pending_ = false;
    gui::DepthUpdatePayload p = gui::ladder_of(book_, options_.levels);
    gui::sample_statistics(p, metrics_);
    p.total_volume = total_volume_;
    p.vwap = vwap_;
    // Ladder and top rows carry the tick's time; the arrival of the last decoded frame behind them
    // goes into column 4, so the two can be compared.
    const int64_t ts = tick_ms * 1'000'000;
    // One row per level, bids before asks, with i counting from 0 on each side. An empty side
    // gives no rows, but the top row below is written all the same.
    for (int s = 0; s < 2; ++s) {
      const auto& levels = s == 0 ? p.bids : p.asks;
      for (std::size_t i = 0; i < levels.size(); ++i) {
        Table& t = table(TableId::Ladders);
        t.put_int(0, ts);
        t.put_text(1, symbol_);
        t.put_int(2, static_cast<int64_t>(last_seq_));
        t.put_int(3, epoch_);
        t.put_int(4, last_frame_ns_);
        t.put_text(5, s == 0 ? "bid" : "ask");
        t.put_int(6, static_cast<int64_t>(i));
        t.put_double(7, levels[i].price);
        t.put_int(8, levels[i].total_size);
        t.put_int(9, static_cast<int64_t>(levels[i].exchanges.size()));
        row_done(TableId::Ladders);
      }
    }
    Table& t = table(TableId::Top);
    t.put_int(0, ts);
    t.put_text(1, symbol_);
    t.put_int(2, static_cast<int64_t>(last_seq_));
    t.put_int(3, epoch_);
    t.put_int(4, last_frame_ns_);
    t.put_double(5, p.best_bid);
    t.put_double(6, p.best_ask);
    t.put_double(7, p.spread);
    t.put_int(8, static_cast<int64_t>(p.update_count));
    t.put_double(9, p.pressure);
    t.put_double(10, p.pressure_z);
    t.put_double(11, p.cum100);
    t.put_double(12, p.cum20);
    t.put_double(13, p.cum5);
    t.put_int(14, p.upticks);
    t.put_int(15, p.downticks);
    t.put_double(16, p.total_volume);
    t.put_double(17, p.vwap);
    t.put_int(18, static_cast<int64_t>(p.bids.size()));
    t.put_int(19, static_cast<int64_t>(p.asks.size()));
    row_done(TableId::Top);
  }

  // Begins an event row and leaves it open. event_rest() must follow before anything else touches
  // the events table, since it fills columns 5 to 12 and ends the row.
  void event(int64_t ts, std::optional<uint64_t> seq, std::string_view kind) {
    Table& t = table(TableId::Events);
    common(t, ts, seq);
    t.put_text(4, kind);
  }
  // The rest of an event row: detail, missed, down_ns, limit_up, limit_down,
  // long_name, industry, category (nulls where not given).
  struct EventFields {
    std::optional<std::string> detail;
    std::optional<int64_t> missed;
    std::optional<int64_t> down_ns;
    std::optional<double> limit_up, limit_down;
    std::optional<std::string> long_name, industry, category;
  };
  void event_rest(const EventFields& f) {
    Table& t = table(TableId::Events);
    t.put_opt_text(5, f.detail);
    t.put_int(6, f.missed);
    t.put_int(7, f.down_ns);
    t.put_double(8, f.limit_up);
    t.put_double(9, f.limit_down);
    t.put_opt_text(10, f.long_name);
    t.put_opt_text(11, f.industry);
    t.put_opt_text(12, f.category);
    row_done(TableId::Events);
  }

  // Turns the losses gathered so far into seq_gap rows. They carry the time the hole was seen,
  // which can be a second or more before the rows already written, so the events table is not
  // sorted by time.
  void flush_losses() {
    for (const auto& loss : losses_) {
      Table& t = table(TableId::Events);
      t.put_int(0, loss.seen_ns);
      t.put_text(1, symbol_);
      t.put_int(2, static_cast<int64_t>(loss.first_seq));
      // The loss has its own epoch: on a reconnect epoch_ has already moved on when the old
      // connection's holes are written.
      t.put_int(3, loss.epoch);
      t.put_text(4, "seq_gap");
      event_rest({.missed = static_cast<int64_t>(loss.missed)});
      // The report's list stops at 1000, while the event rows go on and seq_.lost counts every
      // missing number.
      if (gaps_.size() < kListedGaps) gaps_.push_back(loss);
    }
    losses_.clear();
  }

  void end_connection(int64_t t) {
    // Only a connection still open gets an end, so a reconnect or the end of the file doesn't
    // overwrite the time of an earlier disconnect.
    if (!connections_.empty() && !connections_.back().to_ns) connections_.back().to_ns = t;
  }

  void handle(const rec::Record& r) {
    if (r.type == rec::RecordType::Checkpoint) return;  // serves seeks only
    if (r.type == rec::RecordType::Connection) {
      // Connect and reconnect are treated alike; they differ only in the text of the event row.
      const bool up = r.event != rec::ConnectionEvent::Disconnect;
      std::optional<int64_t> down;
      if (up) {
        dispatch_->attempting();
        dispatch_->connected();
        // The first connection is epoch 0, and each later one adds 1.
        if (connected_once_) ++epoch_;
        connected_once_ = true;
        if (down_since_) down = r.time_ns - *down_since_;
        down_since_.reset();
        end_connection(r.time_ns);
        // Sequence numbers start over with the connection, so the old holes are settled now.
        // Otherwise the new, lower numbers would be taken for late or repeated ones.
        seq_.restart(losses_);
        flush_losses();
        connections_.push_back({epoch_, r.time_ns, std::nullopt, down, 0, 0, std::nullopt, std::nullopt});
        link_up_ = true;
        // Silence is measured from the connect itself, so a long wait for the first frame shows up
        // in longest_silence_ns.
        last_arrival_ns_ = r.time_ns;
      } else {
        dispatch_->dropped(std::chrono::steady_clock::duration::zero());
        // A second disconnect in a row doesn't move the start of the outage, so down_ns covers it
        // from the first.
        if (link_up_) down_since_ = r.time_ns;
        link_up_ = false;
        end_connection(r.time_ns);
      }
      const char* kind = r.event == rec::ConnectionEvent::Connect     ? "connect"
                         : r.event == rec::ConnectionEvent::Reconnect ? "reconnect"
                                                                      : "disconnect";
      event(r.time_ns, std::nullopt, kind);
      EventFields f;
      if (!r.bytes.empty()) f.detail = std::string(r.text());
      f.down_ns = down;
      event_rest(f);
      return;
    }
    ++outcome_.frames;
    note_arrival(r.time_ns);
    if (r.kind == rec::FrameKind::Text) {
      ++text_frames_;
      event(r.time_ns, std::nullopt, "text");
      event_rest({.detail = std::string(r.text())});
      return;
    }
    // The change in the dispatch's count of decoded frames is what tells whether this frame could
    // be read. An unreadable one leaves the sequence number, the book and the tables as they were,
    // though it still counts as an arrival.
    const uint64_t decoded_before = dispatch_->decoded_frames();
    const RelayDispatch::Offer offer = dispatch_->offer(FrameKind::WsBinary, r.bytes);
    const bool held = offer == RelayDispatch::Offer::Held;
    if (dispatch_->decoded_frames() == decoded_before) {
      ++undecodable_;
      return;
    }
    last_seq_ = dispatch_->last_seq();
    last_frame_ns_ = r.time_ns;
    // Runs before the drain, so a loss that came to light with this frame is recorded ahead of the
    // rows the frame brings.
    seq_.frame(last_seq_, r.time_ns, epoch_, losses_);
    if (!losses_.empty()) flush_losses();
    if (held) {
      send_held(r.time_ns);
      ++snapshots_;
    }
    drain(r.time_ns, held);
  }

  void note_arrival(int64_t t) {
    // Frames outside a connection are left out here, but still count in outcome_.frames and are
    // still decoded.
    if (!link_up_ || connections_.empty()) return;
    Connection& c = connections_.back();
    ++c.frames;
    if (last_arrival_ns_) {
      const int64_t gap = t - *last_arrival_ns_;
      // The first frame's gap runs from the connect, not from another frame, so it stays out of
      // the histogram.
      if (c.frames > 1) inter_arrival_.add(gap);
      c.longest_silence_ns = std::max(c.longest_silence_ns, gap);
    }
    last_arrival_ns_ = t;
  }

  // A held message (a snapshot: one send per row) goes through the
  // dispatch's own coroutine; its rows are taken off the depth channel as
  // they go in, so a snapshot larger than the channel never waits for room.
  void send_held(int64_t t) {
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, dispatch_->send_held(), [&](std::exception_ptr, DispatchOutcome) { done = true; });
    while (!done) {
      // poll() runs what is ready and returns without blocking when the coroutine waits for room.
      // A context that has run out of work stays stopped, hence restart(). The drain then makes
      // the room, and as it also follows the last poll, no row is left behind when done turns
      // true.
      io.poll();
      io.restart();
      drain(t, true);
    }
  }

  // Empties the channels in a fixed order, depth first, on the thread that filled them.
  // receiver_idle() is asked before each receive, so the loops end when nothing waits. Rows take
  // the arrival time t and last_seq_ of the current frame, so this must run before the next frame
  // is offered.
  void drain(int64_t t, bool snapshot) {
    std::optional<DepthUpdate> d;
    while (!senders_.depth.receiver_idle() && receivers_->depth.try_receive(d) == RecvStatus::Item) {
      apply_depth(*d, t, snapshot);
    }
    std::optional<TradeUpdate> tr;
    while (!senders_.trade.receiver_idle() && receivers_->trade.try_receive(tr) == RecvStatus::Item) {
      ++trades_;
      const gui::TradeUpdatePayload p = gui::trade_update_payload(*tr);
      Table& tt = table(TableId::Trades);
      common(tt, t, last_seq_);
      tt.put_text(4, p.time);
      tt.put_double(5, p.price);
      tt.put_int(6, p.size);
      tt.put_text(7, p.exchange);
      tt.put_double(8, book_.best_bid());
      tt.put_double(9, book_.best_ask());
      // The aggressor side from the book as the frames before the print left
      // it, as the program's trade forwarder classifies it.
      flow_.set_best(book_.best_bid(), book_.best_ask());
      tt.put_text(10, aggressor_name(flow_.on_print(p.price, p.size)));
      row_done(TableId::Trades);
    }
    std::optional<LuldUpdate> v;
    while (!senders_.rt_volume.receiver_idle() && receivers_->rt_volume.try_receive(v) == RecvStatus::Item) {
      ++volumes_;
      Table& vt = table(TableId::Volume);
      common(vt, t, last_seq_);
      vt.put_double(4, v->limit_up);
      vt.put_double(5, v->limit_down);
      row_done(TableId::Volume);
      // ws_rtvolume_background: only positive figures replace the stored ones.
      if (v->limit_up > 0.0) total_volume_ = v->limit_up;
      if (v->limit_down > 0.0) vwap_ = v->limit_down;
    }
    // The outer optional tells whether an item was received, the inner one whether it holds
    // company data. An item without data gives no event.
    std::optional<std::optional<CompanyInfo>> info;
    while (!senders_.company_info.receiver_idle() &&
           receivers_->company_info.try_receive(info) == RecvStatus::Item) {
      if (!*info) continue;
      ++infos_;
      const gui::CompanyInfoPayload p = gui::company_info_payload(**info);
      event(t, last_seq_, "company_info");
      event_rest({.long_name = p.long_name, .industry = p.industry, .category = p.category});
    }
    std::optional<std::string> status;
    while (!senders_.depth_status.receiver_idle() &&
           receivers_->depth_status.try_receive(status) == RecvStatus::Item) {
      ++statuses_;
      event(t, last_seq_, "depth_status");
      event_rest({.detail = *status});
    }
    std::optional<LuldUpdate> band;
    while (!senders_.luld.receiver_idle() && receivers_->luld.try_receive(band) == RecvStatus::Item) {
      ++lulds_;
      event(t, last_seq_, "luld");
      event_rest({.limit_up = band->limit_up, .limit_down = band->limit_down});
    }
  }

  // The flow's tick: a row when prints came since the last one. Ticks the
  // replay skips (nothing new came) would find no prints either.
  void flow_tick(int64_t tick_ms) {
    // Set even when no row follows, because write_flow_profile() stamps its rows with the time of
    // the last tick.
    last_tick_ms_ = tick_ms;
    const std::optional<FlowUpdate> u = flow_.tick(tick_ms, nullptr);
    // No prints since the last tick, so no row.
    if (!u || u->sides.empty()) return;
    Table& t = table(TableId::Flow);
    t.put_int(0, tick_ms * 1'000'000);
    t.put_text(1, symbol_);
    t.put_int(2, static_cast<int64_t>(last_seq_));
    t.put_int(3, epoch_);
    t.put_int(4, last_frame_ns_);
    t.put_int(5, static_cast<int64_t>(u->sides.size()));
    t.put_int(6, u->cvd);
    t.put_int(7, u->cvd_big);
    t.put_int(8, u->big_size);
    t.put_int(9, u->buy_volume);
    t.put_int(10, u->sell_volume);
    t.put_int(11, u->volume);
    const auto& va = u->value_area;
    // Without a value area the three price columns are null, which keeps them apart from a price
    // of 0.
    t.put_double(12, va ? std::optional<double>(va->poc) : std::nullopt);
    t.put_double(13, va ? std::optional<double>(va->vah) : std::nullopt);
    t.put_double(14, va ? std::optional<double>(va->val) : std::nullopt);
    row_done(TableId::Flow);
  }

  // Writes one row per price level of the whole recording's flow, marking the point of control and
  // the levels inside the value area, both of whose edges count as inside. Without a tick there is
  // no time to stamp the rows with, and nothing is written.
  void write_flow_profile() {
    if (!last_tick_ms_) return;
    const std::optional<ValueArea> va = flow_.value_area();
    for (const auto& [key, level] : flow_.profile()) {
      Table& t = table(TableId::FlowProfile);
      t.put_int(0, *last_tick_ms_ * 1'000'000);
      t.put_text(1, symbol_);
      t.put_double(2, level.price);
      t.put_int(3, level.buy);
      t.put_int(4, level.sell);
      t.put_int(5, level.total);
      t.put_int(6, va && level.price == va->poc ? 1 : 0);
      t.put_int(7, va && level.price >= va->val && level.price <= va->vah ? 1 : 0);
      row_done(TableId::FlowProfile);
    }
  }

  void apply_depth(const DepthUpdate& u, int64_t t, bool snapshot) {
    const uint32_t epoch_before = book_.epoch;
    // Every entry the book holds when a newer connection's first update
    // comes in is carried over (L2Book::begin_epoch).
    const std::size_t held = book_.bids.size() + book_.asks.size();
    book_.apply_update(u);
    // Asks the next tick for a ladder. Several updates between two ticks still make one.
    pending_ = true;
    ++(snapshot ? snapshot_rows_ : depth_frames_);
    ++venues_[u.exchange];
    if (book_.epoch != epoch_before && !connections_.empty()) {
      // The first update of a new connection: what the book still holds
      // from before is carried over until rewritten or removed.
      Connection& c = connections_.back();
      c.carried = held;
      // The first update alone may clear the last entry carried over. Then there is nothing to
      // watch, and the time is set at once; with an empty book before, it stays unset.
      watching_carried_ = book_.carried_count() > 0;
      if (!watching_carried_ && held > 0) c.carried_gone_ns = t - c.from_ns;
    } else if (watching_carried_ && book_.carried_count() == 0) {
      Connection& c = connections_.back();
      c.carried_gone_ns = t - c.from_ns;
      watching_carried_ = false;
    }
    Table& d = table(TableId::Depth);
    common(d, t, last_seq_);
    d.put_text(4, side_text(u.side));
    d.put_int(5, u.position);
    d.put_text(6, operation_text(u.operation));
    d.put_double(7, u.price);
    d.put_int(8, u.size);
    d.put_text(9, u.exchange);
    d.put_int(10, snapshot ? 1 : 0);
    row_done(TableId::Depth);
  }

  // Builds the JSON report and the short summary, then writes the JSON under reports/. It needs
  // the tables finished first, as it copies the row counts from outcome_. A null reader means the
  // file couldn't be opened: damage and damage_offset must then be set, and the other fields are
  // left out.
  void write_report(rec::RecordingReader* reader) {
    Json j;
    j["file"] = file_.string();
    j["sha256"] = sha256_of(file_) ? Json(*sha256_of(file_)) : Json(nullptr);
    j["size_bytes"] = [&]() -> Json {
      std::error_code ec;
      const auto n = fs::file_size(file_, ec);
      return ec ? Json(nullptr) : Json(n);
    }();
    if (!reader) {
      j["readable"] = false;
      j["damage"] = {{"problem", *outcome_.damage}, {"offset", *outcome_.damage_offset}};
    } else {
      j["readable"] = true;
      j["symbol"] = symbol_;
      j["program_version"] = header_.program_version;
      j["recording_start"] = utc_text(header_.start_time_ns);
      j["span"] = first_ns_ ? Json{{"first", utc_text(*first_ns_)}, {"last", utc_text(last_ns_)},
                                   {"seconds", static_cast<double>(last_ns_ - *first_ns_) / 1e9}}
                            : Json(nullptr);
      j["records"] = outcome_.records;
      // depth counts single updates outside snapshots, snapshot the held messages and
      // snapshot_rows the updates they brought: one held message with 40 levels adds 1 and 40.
      j["frames"] = {{"depth", depth_frames_},   {"snapshot", snapshots_},  {"snapshot_rows", snapshot_rows_},
                     {"trade", trades_},         {"rt_volume", volumes_},   {"company_info", infos_},
                     {"depth_status", statuses_}, {"luld", lulds_},         {"text", text_frames_},
                     {"undecodable", undecodable_}};
      j["chunks"] = {{"verified", chunks_}, {"indexed", indexed_}};
      j["damage"] = outcome_.damage
                        ? Json{{"problem", *outcome_.damage}, {"offset", *outcome_.damage_offset}}
                        : Json(nullptr);
      Json conns = Json::array();
      for (const auto& c : connections_) {
        Json o;
        o["epoch"] = c.epoch;
        o["from"] = utc_text(c.from_ns);
        o["to"] = c.to_ns ? Json(utc_text(*c.to_ns)) : Json(nullptr);
        o["seconds"] = c.to_ns ? Json(static_cast<double>(*c.to_ns - c.from_ns) / 1e9) : Json(nullptr);
        o["down_before_seconds"] = c.gap_before_ns ? Json(static_cast<double>(*c.gap_before_ns) / 1e9) : Json(nullptr);
        o["frames"] = c.frames;
        o["longest_silence_seconds"] = static_cast<double>(c.longest_silence_ns) / 1e9;
        o["carried_over"] = c.carried ? Json(*c.carried) : Json(nullptr);
        o["carried_rewritten_after_seconds"] =
            c.carried_gone_ns ? Json(static_cast<double>(*c.carried_gone_ns) / 1e9) : Json(nullptr);
        conns.push_back(o);
      }
      j["connections"] = conns;
      Json gaps = Json::array();
      for (const auto& g : gaps_)
        gaps.push_back({{"at", utc_text(g.seen_ns)}, {"epoch", g.epoch}, {"first_seq", g.first_seq}, {"missed", g.missed}});
      j["sequence"] = {{"lost", seq_.lost},
                       {"gaps", gaps},
                       {"reordered", seq_.reordered},
                       {"repeated_or_late", seq_.repeated},
                       {"late_window_seconds", static_cast<double>(kLateWindowNs) / 1e9}};
      j["inter_arrival_us"] = {{"samples", inter_arrival_.total()},
                               {"p50", static_cast<double>(inter_arrival_.quantile(0.5)) / 1e3},
                               {"p99", static_cast<double>(inter_arrival_.quantile(0.99)) / 1e3},
                               {"max", static_cast<double>(inter_arrival_.max()) / 1e3}};
      int64_t silence = 0;
      for (const auto& c : connections_) silence = std::max(silence, c.longest_silence_ns);
      j["longest_silence_seconds"] = static_cast<double>(silence) / 1e9;
      Json venues = Json::object();
      for (const auto& [v, n] : venues_) venues[v] = n;
      j["updates_per_venue"] = venues;
      Json rows = Json::object();
      for (const auto& [t, n] : outcome_.rows) rows[t] = n;
      j["rows"] = rows;
    }
    outcome_.report = j;
    // The short human form.
    std::string s = file_.filename().string() + ": ";
    if (!reader) {
      s += "unreadable: " + *outcome_.damage + "\n";
    } else {
      char line[512];
      // snprintf cuts a line that would not fit in 512 bytes, so a long symbol shortens the text
      // instead of running past the buffer.
      std::snprintf(line, sizeof line, "%s, %.1f s, %llu frames (%llu depth, %llu snapshots, %llu trades), %zu chunks\n",
                    symbol_.c_str(), first_ns_ ? static_cast<double>(last_ns_ - *first_ns_) / 1e9 : 0.0,
                    static_cast<unsigned long long>(outcome_.frames), static_cast<unsigned long long>(depth_frames_),
                    static_cast<unsigned long long>(snapshots_), static_cast<unsigned long long>(trades_), chunks_);
      s += line;
      std::snprintf(line, sizeof line,
                    "  connections %zu, sequence: %llu lost in %zu gaps, %llu reordered; inter-arrival p50 %.0f us, "
                    "p99 %.0f us, max %.0f us\n",
                    connections_.size(), static_cast<unsigned long long>(seq_.lost), gaps_.size(),
                    static_cast<unsigned long long>(seq_.reordered),
                    static_cast<double>(inter_arrival_.quantile(0.5)) / 1e3,
                    static_cast<double>(inter_arrival_.quantile(0.99)) / 1e3,
                    static_cast<double>(inter_arrival_.max()) / 1e3);
      s += line;
      if (outcome_.damage) s += "  damaged: " + *outcome_.damage + " (exported up to there)\n";
    }
    outcome_.summary = s;
    const fs::path dir = options_.out / "reports";
    try {
      fs::create_directories(dir);
      const fs::path path = dir / (file_.stem().string() + ".json");
      // Written beside its final name and renamed once flushed, so a reader never finds half a
      // report. The inner block closes the stream before the rename.
      const fs::path temp = temporary_path(path);
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << j.dump(2) << "\n";
        if (!out.flush()) throw std::runtime_error(temp.string() + ": write failed");
      }
      fs::rename(temp, path);
    } catch (const std::exception& e) {
      // A failed table is the more important news, so an earlier write error is kept.
      if (!outcome_.write_error) outcome_.write_error = e.what();
    }
  }

  fs::path file_;
  const ExportOptions& options_;
  std::atomic<uint64_t>* progress_;
  ExportOutcome outcome_;
  std::string symbol_;
  std::vector<Table> tables_;
  std::vector<std::unique_ptr<TableWriter>> writers_;
  // Rows per table over the whole export, including those already flushed from memory.
  std::vector<uint64_t> rows_;
  // Rows since the memory budget was last checked.
  uint64_t since_budget_ = 0;

  RelaySenders senders_;  // copies: their receiver_idle() says which channel has items
  std::optional<RelayReceivers> receivers_;
  std::optional<RelayDispatch> dispatch_;
  L2Book book_;
  FlowEngine flow_;
  std::optional<int64_t> last_tick_ms_;
  MetricsTracker metrics_;
  double total_volume_ = 0.0;
  double vwap_ = 0.0;
  // Whether the book has changed since the last ladder.
  bool pending_ = false;
  int64_t first_tick_ = 0;
  int64_t next_tick_ = 0;

  uint32_t epoch_ = 0;
  bool connected_once_ = false;
  bool link_up_ = false;
  std::optional<int64_t> down_since_;
  uint64_t last_seq_ = 0;
  int64_t last_frame_ns_ = 0;
  std::optional<int64_t> first_ns_;
  int64_t last_ns_ = 0;
  std::optional<int64_t> last_arrival_ns_;

  SequenceCheck seq_;
  // Losses waiting to become event rows; flush_losses() empties it.
  std::vector<SequenceCheck::Loss> losses_;
  std::vector<SequenceCheck::Loss> gaps_;
  std::vector<Connection> connections_;
  bool watching_carried_ = false;
  Histogram inter_arrival_;
  std::map<std::string, uint64_t> venues_;
  uint64_t depth_frames_ = 0, snapshots_ = 0, snapshot_rows_ = 0, trades_ = 0, volumes_ = 0, infos_ = 0,
           statuses_ = 0, lulds_ = 0, text_frames_ = 0, undecodable_ = 0;
  std::size_t chunks_ = 0;
  bool indexed_ = false;
  rec::FileHeader header_;
};

}  // namespace

// Makes a symbol usable as a folder name by writing other bytes as % and two hex digits: BRK/B
// becomes BRK%2FB. A leading dot is escaped too, so that .. can't name the parent folder, and so
// is % itself, which keeps A%2F and A/ apart. An empty symbol still gets a name.
std::string partition_value(std::string_view symbol) {
  std::string out;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const auto c = static_cast<unsigned char>(symbol[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out.append(b);
    }
  }
  if (out.empty()) out = "%00";
  return out;
}

// Turns whatever run() throws, such as a failed write in the middle of the replay, into an
// outcome, so one bad recording doesn't end the caller's other work. That outcome holds only the
// file and the error: counts and report of the broken run are dropped.
ExportOutcome export_recording(const fs::path& file, const ExportOptions& options, std::atomic<uint64_t>* frames_done) {
  try {
    Export e(file, options, frames_done);
    return e.run();
  } catch (const std::exception& e) {
    ExportOutcome o;
    o.file = file.string();
    o.write_error = e.what();
    return o;
  }
}

}  // namespace kestrix::exporter
