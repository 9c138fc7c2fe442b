#include "recording_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "log.hpp"

namespace kestrix::recording {

namespace {

// A queued record: its fixed part, then `length` payload bytes.
struct QueuedHead {
  uint32_t length;
  uint8_t tag;
  uint8_t a;
  uint8_t b;
  uint8_t oversize;  // 1: the body waits in oversize_, not in the ring
  int64_t time_ns;
};
static_assert(sizeof(QueuedHead) == 16);

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// The chunk being filled (writer thread): the records' heads (tag, time as a
// delta from the previous record, length) apart from their bodies, so that
// zstd matches frame against frame without the near-random time bytes in
// between (recording_bench, level 6: 11.73 -> 11.18 bytes a frame).
struct RecordingWriter::Chunk {
  std::vector<uint8_t> heads;
  std::vector<uint8_t> bodies;
  std::vector<uint8_t> raw;
  ChunkInfo info;
  int64_t prev_time_ns = 0;
  std::chrono::steady_clock::time_point started;
  bool empty() const { return info.record_count == 0; }
};

RecordingWriter::RecordingWriter(std::filesystem::path path, FileHeader header, WriterOptions options,
                                 StateCallback on_state)
    : path_(std::move(path)), header_(std::move(header)), options_(options), on_state_(std::move(on_state)) {
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(options_.queue_bytes, 4096));
  ring_ = std::make_unique<uint8_t[]>(capacity);
  ring_mask_ = capacity - 1;
  header_.version = kFormatVersion;
  market_.book.symbol = header_.symbol;
  market_.book.warn_on_drop = false;  // the live book has said it
  thread_ = std::thread([this] { run(); });
}

RecordingWriter::~RecordingWriter() { close(); }

void RecordingWriter::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::filesystem::path RecordingWriter::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string RecordingWriter::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool RecordingWriter::try_frame(Connection connection, FrameKind kind, int64_t time_ns,
                                std::span<const uint8_t> bytes) {
  const auto tag = static_cast<uint8_t>(kTagFrame | (static_cast<uint8_t>(connection) & 1) << 1 |
                                        (static_cast<uint8_t>(kind) & 1));
  return push(tag, 0, 0, time_ns, bytes);
}

bool RecordingWriter::try_connection_event(Connection connection, ConnectionEvent event, int64_t time_ns,
                                           std::string_view reason) {
  return push(kTagConnection, static_cast<uint8_t>(connection), static_cast<uint8_t>(event), time_ns,
              {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
}

namespace {

// When the next checkpoint is due: `interval` after `time`, held at the end of
// int64 time rather than wrapping (a frame stamped near it, by a clock gone
// wrong or a fuzzed file, wrapped the sum negative and put a checkpoint after
// every later frame).
int64_t checkpoint_after(int64_t time, int64_t interval) {
  if (interval <= 0) return time;
  return time > std::numeric_limits<int64_t>::max() - interval ? std::numeric_limits<int64_t>::max() : time + interval;
}

}  // namespace

bool RecordingWriter::try_checkpoint(int64_t time_ns, const L2Book& book, std::string_view app_state) {
  if (state() != WriterState::Recording) return false;
  checkpoint_scratch_.clear();
  encode_checkpoint_body(book, app_state, checkpoint_scratch_);
  if (!push(kTagCheckpoint, 0, 0, time_ns, checkpoint_scratch_)) return false;
  next_checkpoint_ns_ = checkpoint_after(time_ns, options_.checkpoint_interval_ns);
  return true;
}

bool RecordingWriter::push(uint8_t tag, uint8_t a, uint8_t b, int64_t time_ns, std::span<const uint8_t> payload) {
  if (state_.load(std::memory_order_acquire) != WriterState::Recording) [[unlikely]] return false;
  const std::size_t capacity = ring_mask_ + 1;
  // A record of more than a quarter of the ring goes beside it, so that one
  // large frame neither stops recording nor crowds out the market around it.
  const bool oversize = payload.size() > capacity / 4;
  const uint64_t need = sizeof(QueuedHead) + (oversize ? 0 : payload.size());
  if (oversize) {
    if (payload.size() > UINT32_MAX) [[unlikely]] return fail_from_producer(Cause::Overflow);
    std::lock_guard lock(oversize_mutex_);
    if (oversize_bytes_ + payload.size() > kMaxOversizeBytes) return fail_from_producer(Cause::Overflow);
  }
  while (producer_lock_.test_and_set(std::memory_order_acquire)) {
    // Only the other connection's producer holds it, for one copy.
  }
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  if (payload.size() > UINT32_MAX || need > capacity - (tail - head)) [[unlikely]] {
    producer_lock_.clear(std::memory_order_release);
    return fail_from_producer(Cause::Overflow);
  }
  if (oversize) {
    // Under the producer lock, so the bodies wait in the ring's order.
    std::lock_guard lock(oversize_mutex_);
    oversize_.emplace_back(payload.begin(), payload.end());
    oversize_bytes_ += payload.size();
  }
  const QueuedHead qh{static_cast<uint32_t>(payload.size()), tag, a, b, static_cast<uint8_t>(oversize), time_ns};
  auto put = [&](uint64_t at, const void* src, std::size_t n) {
    const std::size_t i = at & ring_mask_;
    const std::size_t first = std::min(n, capacity - i);
    std::memcpy(ring_.get() + i, src, first);
    std::memcpy(ring_.get(), static_cast<const uint8_t*>(src) + first, n - first);
  };
  put(tail, &qh, sizeof qh);
  if (!payload.empty() && !oversize) put(tail + sizeof qh, payload.data(), payload.size());
  tail_.store(tail + need, std::memory_order_release);
  producer_lock_.clear(std::memory_order_release);
  return true;
}

bool RecordingWriter::fail_from_producer(Cause cause) {
  auto expected = WriterState::Recording;
  if (state_.compare_exchange_strong(expected, WriterState::Failed, std::memory_order_acq_rel)) {
    cause_.store(cause, std::memory_order_release);
    wake_.notify_one();
  }
  return false;
}

// Creates the file, never over anything: O_EXCL fails on any name taken
// (a file, a FIFO, a dangling or planted link) and O_NOFOLLOW keeps a link
// in the last component from being followed. A taken name is numbered.
int RecordingWriter::open_file() {
  std::filesystem::path wanted;
  {
    std::lock_guard lock(mutex_);
    wanted = path_;
  }
  const std::string stem = (wanted.parent_path() / wanted.stem()).string();
  const std::string ext = wanted.extension().string();
  std::filesystem::path path = wanted;
  for (int n = 2;; ++n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST || n > 1000) {
      if (fd >= 0 && path != wanted) {
        std::lock_guard lock(mutex_);
        path_ = path;
      }
      return fd;
    }
    path = stem + "-" + std::to_string(n) + ext;
  }
}

void RecordingWriter::run() {
  auto* cctx = ZSTD_createCCtx();
  cctx_ = cctx;
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, options_.zstd_level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  if (options_.zstd_level >= 3) {
    // The match tables at 2^16 entries each (level 6 takes 2^19 and 2^18 for
    // a chunk this size; levels below 3 take less already): they then stay in
    // cache. recording_bench, level 6, interleaved runs: 0.79 -> 0.70 % of a
    // core for 11.21 -> 11.23 bytes a frame, which pays for the market state
    // the checkpoints keep.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_hashLog, 16);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_chainLog, 16);
  }

  fd_ = open_file();
  if (fd_ < 0) {
    fail("cannot create the file: " + errno_text(errno));
  } else if (const auto bytes = encode_file_header(header_); write_all(bytes)) {
    Chunk chunk;
    while (true) {
      bool stop = false;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, options_.poll_interval, [&] {
          return stop_ || cause_.load(std::memory_order_acquire) != Cause::None;
        });
        stop = stop_;
      }
      drain(chunk);
      if (state() == WriterState::Failed && fd_ < 0) break;  // a write failed while draining
      if (cause_.load(std::memory_order_acquire) == Cause::Overflow) {
        // What was queued before the queue filled is complete: keep it, and
        // end the file cleanly, then say why recording stopped.
        if (flush(chunk)) finish(true);
        fail("stopped, the disk cannot keep up (the " + std::to_string(ring_mask_ + 1) + "-byte queue is full)");
        break;
      }
      if (stop) {
        if (flush(chunk)) finish(true);
        break;
      }
      const auto age = std::chrono::steady_clock::now() - chunk.started;
      if (!chunk.empty() && age + options_.poll_interval >= options_.flush_interval && !flush(chunk)) break;
    }
  }
  if (fd_ >= 0) finish(false);
  ZSTD_freeCCtx(cctx);
  cctx_ = nullptr;

  auto expected = WriterState::Recording;
  if (state_.compare_exchange_strong(expected, WriterState::Closed) && on_state_) on_state_(WriterState::Closed, {});
}

void RecordingWriter::drain(Chunk& chunk) {
  const std::size_t capacity = ring_mask_ + 1;
  const uint64_t tail = tail_.load(std::memory_order_acquire);
  uint64_t head = head_.load(std::memory_order_relaxed);
  auto get = [&](uint64_t at, void* dst, std::size_t n) {
    if (n == 0) return;  // an empty body: dst may be null
    const std::size_t i = at & ring_mask_;
    const std::size_t first = std::min(n, capacity - i);
    std::memcpy(dst, ring_.get() + i, first);
    std::memcpy(static_cast<uint8_t*>(dst) + first, ring_.get(), n - first);
  };
  while (head != tail) {
    QueuedHead qh;
    get(head, &qh, sizeof qh);
    // The file's market time never runs backwards (a wall-clock step back
    // reads as records at the same time), so a seek by time is a seek in order.
    const int64_t time = std::max(qh.time_ns, last_time_ns_);
    last_time_ns_ = time;
    add_head(chunk, qh.tag, qh.a, qh.b, time, qh.length);
    const std::size_t at = chunk.bodies.size();
    if (qh.oversize) {
      std::vector<uint8_t> body;
      {
        std::lock_guard lock(oversize_mutex_);
        body = std::move(oversize_.front());
        oversize_.erase(oversize_.begin());
        oversize_bytes_ -= body.size();
      }
      chunk.bodies.insert(chunk.bodies.end(), body.begin(), body.end());
      head += sizeof qh;
    } else {
      chunk.bodies.resize(at + qh.length);
      get(head + sizeof qh, chunk.bodies.data() + at, qh.length);
      head += sizeof qh + qh.length;
    }
    head_.store(head, std::memory_order_release);
    if (options_.checkpoints) track(chunk, qh.tag, qh.a, qh.b, time, at);
    if (chunk.heads.size() + chunk.bodies.size() >= options_.chunk_bytes && !flush(chunk)) return;
  }
}

void RecordingWriter::add_head(Chunk& chunk, uint8_t tag, uint8_t a, uint8_t b, int64_t time, std::size_t length) {
  if (chunk.empty()) {
    chunk.heads.clear();
    chunk.bodies.clear();
    chunk.info = ChunkInfo{};
    chunk.info.first_time_ns = time;
    chunk.prev_time_ns = time;
    chunk.started = std::chrono::steady_clock::now();
  }
  chunk.heads.push_back(tag);
  // Unsigned: times never decrease, and two records may be further apart than
  // int64 reaches (a record before 1970 and one near the end of time); the
  // reader adds it back the same way.
  put_varint(chunk.heads, static_cast<uint64_t>(time) - static_cast<uint64_t>(chunk.prev_time_ns));
  chunk.prev_time_ns = time;
  if (tag == kTagConnection) {
    chunk.heads.push_back(a);
    chunk.heads.push_back(b);
  } else if (tag == kTagCheckpoint && chunk.info.checkpoint_time_ns == kNoCheckpoint) {
    chunk.info.checkpoint_time_ns = time;
  }
  put_varint(chunk.heads, length);
  chunk.info.last_time_ns = time;
  ++chunk.info.record_count;
}

void RecordingWriter::track(Chunk& chunk, uint8_t tag, uint8_t a, uint8_t b, int64_t time, std::size_t body_at) {
  constexpr uint8_t kMarketBinaryFrame = kTagFrame;  // connection 0 (market data), kind 0 (binary)
  // The flow ticks on the player's grid, which starts at the file's first
  // record, before each record as a replay's ticks come before its records.
  if (!market_.keeps_flow()) market_.start_flow(tick_grid_origin_ms(header_.start_time_ns, time));
  market_.advance_flow(time);
  if (tag == kTagConnection && a == static_cast<uint8_t>(Connection::MarketData)) {
    market_.on_connection_event(static_cast<ConnectionEvent>(b));
    return;
  }
  if (tag != kMarketBinaryFrame) return;
  market_.apply_frame({chunk.bodies.data() + body_at, chunk.bodies.size() - body_at});
  if (time < next_auto_checkpoint_ns_) return;
  // The checkpoint follows the frame at the frame's time: "every record
  // before it applied" holds, and a seek to that time starts right after it.
  // Its body is written in place; the head, which needs the length, after.
  const std::size_t at = chunk.bodies.size();
  encode_checkpoint_body(market_.book, market_.encode_app_state(), chunk.bodies);
  add_head(chunk, kTagCheckpoint, 0, 0, time, chunk.bodies.size() - at);
  next_auto_checkpoint_ns_ = checkpoint_after(time, options_.checkpoint_interval_ns);
}

bool RecordingWriter::flush(Chunk& chunk) {
  if (fd_ < 0) return false;
  if (chunk.empty()) return true;
  auto* cctx = static_cast<ZSTD_CCtx*>(cctx_);
  chunk.raw.clear();
  put_u32(chunk.raw, static_cast<uint32_t>(chunk.heads.size()));
  chunk.raw.insert(chunk.raw.end(), chunk.heads.begin(), chunk.heads.end());
  chunk.raw.insert(chunk.raw.end(), chunk.bodies.begin(), chunk.bodies.end());
  compressed_.resize(kChunkHeaderSize + ZSTD_compressBound(chunk.raw.size()));
  const std::size_t n = ZSTD_compress2(cctx, compressed_.data() + kChunkHeaderSize,
                                       compressed_.size() - kChunkHeaderSize, chunk.raw.data(), chunk.raw.size());
  if (ZSTD_isError(n)) {
    fail(std::string("stopped, compression failed: ") + ZSTD_getErrorName(n));
    return false;
  }
  chunk.info.offset = file_size_.load(std::memory_order_relaxed);
  chunk.info.compressed_size = static_cast<uint32_t>(n);
  chunk.info.raw_size = static_cast<uint32_t>(chunk.raw.size());
  encode_chunk_header(chunk.info, compressed_.data());
  if (!write_all({compressed_.data(), kChunkHeaderSize + n})) return false;
  if (options_.sync && ::fdatasync(fd_) != 0 && errno != EINVAL) {
    fail("stopped, write failed: " + errno_text(errno));
    return false;
  }
  // Writes to a file removed from its folder still succeed, into nothing
  // anyone can open: stop rather than record into the void.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    fail("stopped, the file was removed");
    return false;
  }
  written_.push_back(chunk.info);
  chunk.info.record_count = 0;
  return true;
}

bool RecordingWriter::write_all(std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("stopped, write failed: " + errno_text(n < 0 ? errno : ENOSPC));
      return false;
    }
    done += static_cast<std::size_t>(n);
    file_size_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
  return true;
}

void RecordingWriter::finish(bool write_index) {
  if (fd_ < 0) return;
  if (write_index) {
    const auto index = encode_index(written_, file_size_.load(std::memory_order_relaxed));
    if (write_all(index) && options_.sync) ::fdatasync(fd_);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RecordingWriter::fail(const std::string& reason) {
  // Only this thread reports, once: the first cause it sees wins. (A full
  // queue may already have turned the state to Failed on a producer's side.)
  auto expected = WriterState::Recording;
  state_.compare_exchange_strong(expected, WriterState::Failed, std::memory_order_acq_rel);
  bool already_reported = false;
  {
    std::lock_guard lock(mutex_);
    already_reported = !failure_.empty();
    if (!already_reported) failure_ = reason;
  }
  if (already_reported) return;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  log::warn(kLogTarget, "recording {}: {}", path_.string(), reason);
  if (on_state_) on_state_(WriterState::Failed, reason);
}

// ---- file naming ----

std::filesystem::path recordings_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "kestrix" / "recordings";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".local" / "share" / "kestrix" / "recordings";
  return {};
}

std::string recording_file_name(std::string_view symbol, int64_t start_time_ns) {
  std::string safe;
  for (char c : symbol.substr(0, 32)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || (c == '.' && !safe.empty());
    safe.push_back(keep ? c : '_');
  }
  if (safe.empty()) safe = "recording";
  const int64_t secs = start_time_ns >= 0 ? start_time_ns / 1'000'000'000 : (start_time_ns + 1) / 1'000'000'000 - 1;
  const int64_t ms = (start_time_ns - secs * 1'000'000'000) / 1'000'000;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return safe + "-" + stamp + ".kxrec";
}

std::filesystem::path new_recording_path(const std::filesystem::path& folder, std::string_view symbol,
                                         int64_t start_time_ns) {
  // Only the folders made here get their mode; one that exists is never
  // changed (through a link it would be someone's other folder).
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::path made;
    for (const auto& part : folder) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create the recordings folder", made,
                                                std::error_code(errno, std::generic_category()));
      }
    }
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::runtime_error("the recordings folder " + folder.string() + " is not a folder");
  }
  if (st.st_mode & S_IWOTH) {
    throw std::runtime_error("the recordings folder " + folder.string() +
                             " is writable by others: not recording there");
  }
  const std::string name = recording_file_name(symbol, start_time_ns);
  const std::string stem = name.substr(0, name.size() - 6);
  std::filesystem::path path = folder / name;
  for (int i = 2; std::filesystem::exists(path) && i < 1000; ++i) {
    path = folder / (stem + "-" + std::to_string(i) + ".kxrec");
  }
  return path;
}

}  // namespace kestrix::recording
