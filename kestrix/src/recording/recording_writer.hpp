#pragma once
// Writes a recording (docs/recording-format.md) without ever holding up the
// market-data path: the try_ calls copy a record into a bounded in-memory
// queue and return; a writer thread compresses and writes chunks. When the
// disk cannot keep up (the queue is full) or fails (full, file removed, no
// permission), recording stops: the state turns Failed at once, the writer
// thread logs one WARN line and calls the state callback, and every later
// try_ call returns false at the cost of one atomic load.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "market_state.hpp"
#include "recording_format.hpp"

namespace kestrix::recording {

struct WriterOptions {
  // Bytes the queue holds. A queued frame takes its bytes plus 16, ~113 on
  // relay-sim's market at 5,000 updates/s (6,300 frames/s with its trades
  // and bursts): 8 MiB is ~12 s of it, so only a disk that has all but
  // stopped answering fills it.
  std::size_t queue_bytes = 8u << 20;
  // Longest a record waits in memory before its chunk is written: what a
  // crash or power loss may lose.
  std::chrono::milliseconds flush_interval{1000};
  // A chunk is also written once it holds this many uncompressed bytes.
  std::size_t chunk_bytes = 1u << 20;
  // zstd level. recording_bench on relay-sim's market (~5,750 updates/s):
  // level 3 gives 13.8 bytes a frame for 0.24 % of a core, level 6 11.2 bytes
  // for 0.63 %, level 9 11.0 bytes for 1.0 %: 6 is the last level that pays.
  int zstd_level = 6;
  // Market time between book checkpoints (checkpoint_due): 5 s keeps a seek
  // to at most ~25,000 records of replay at 5,000 updates/s, for ~1 % of the file.
  int64_t checkpoint_interval_ns = 5'000'000'000;
  // The writer thread keeps a MarketState fed with every market-data binary
  // frame and connection event it takes from the queue, and writes a
  // checkpoint of it after the first such frame and then after the first
  // frame checkpoint_interval_ns of market time after the last one. Off, a
  // file holds only what the callers push (try_checkpoint included).
  bool checkpoints = true;
  // How often the writer thread takes what the queue holds.
  std::chrono::milliseconds poll_interval{20};
  // fdatasync after every chunk, so a power loss loses at most flush_interval.
  bool sync = true;
};

enum class WriterState { Recording, Closed, Failed };

class RecordingWriter {
 public:
  // Called on the writer thread when recording ends: Closed after close(),
  // Failed (with the reason the WARN line gives) when it stopped by itself.
  using StateCallback = std::function<void(WriterState, const std::string& reason)>;

  // Starts the writer thread, which creates `path` with mode 0600. It never
  // replaces or follows anything already there (O_CREAT | O_EXCL |
  // O_NOFOLLOW): when the name is taken (a file, a link, a FIFO, another
  // program's recording begun in the same millisecond) it takes the first
  // free "<stem>-2<ext>", "<stem>-3<ext>"... and path() says which. The
  // header's symbol and program version are written as given; nothing else
  // about the session goes into the file.
  RecordingWriter(std::filesystem::path path, FileHeader header, WriterOptions options = {},
                  StateCallback on_state = {});
  ~RecordingWriter();  // close()
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Producer side. Never waits on the disk or the writer thread; false when
  // the record was not taken (recording has stopped). Times are UTC
  // nanoseconds; a time earlier than the previous record's is recorded as
  // that time, so the file's market time never runs backwards. Frames of
  // both connections may come from different threads.
  bool try_frame(Connection connection, FrameKind kind, int64_t time_ns, std::span<const uint8_t> bytes);
  bool try_connection_event(Connection connection, ConnectionEvent event, int64_t time_ns, std::string_view reason);

  // Book checkpoints offered by a caller (the writer takes its own unless
  // options.checkpoints is off; a file should not hold both), from the thread
  // that applies updates to the book, taken after the updates of every frame
  // pushed before it: due at the first call, then checkpoint_interval_ns of
  // market time after the last one taken.
  bool checkpoint_due(int64_t time_ns) const { return time_ns >= next_checkpoint_ns_; }
  bool try_checkpoint(int64_t time_ns, const L2Book& book, std::string_view app_state = {});

  WriterState state() const { return state_.load(std::memory_order_acquire); }
  // Why recording failed (empty otherwise); set once the WARN line is written.
  std::string failure() const;
  // Bytes written to the file so far (for a size indicator).
  uint64_t file_size() const { return file_size_.load(std::memory_order_relaxed); }
  // Bytes queued and not yet taken by the writer thread (a producer faster
  // than the disk, such as a bench writing an hour of market, waits on it).
  uint64_t queued_bytes() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  // The file written (set once the writer thread has created it; before
  // that, the name asked for).
  std::filesystem::path path() const;

  // Writes what is queued, the seek index and closes the file; waits for the
  // writer thread. Idempotent.
  void close();

 private:
  enum class Cause { None, Overflow };
  static constexpr std::size_t kMaxOversizeBytes = 32u << 20;
  int open_file();
  bool fail_from_producer(Cause cause);
  struct Chunk;

  bool push(uint8_t tag, uint8_t a, uint8_t b, int64_t time_ns, std::span<const uint8_t> payload);
  void run();
  void drain(Chunk& chunk);
  // Starts a record in `chunk` (its head; the body is appended by the
  // caller and is `length` bytes).
  void add_head(Chunk& chunk, uint8_t tag, uint8_t a, uint8_t b, int64_t time, std::size_t length);
  // Feeds the writer's MarketState with the record just added to `chunk`,
  // and adds a checkpoint of it after that record when one is due.
  void track(Chunk& chunk, uint8_t tag, uint8_t a, uint8_t b, int64_t time, std::size_t body_at);
  bool flush(Chunk& chunk);
  bool write_all(std::span<const uint8_t> bytes);
  void fail(const std::string& reason);
  void finish(bool write_index);

  std::filesystem::path path_;  // under mutex_ (the writer thread may number it)
  FileHeader header_;
  WriterOptions options_;
  StateCallback on_state_;

  // The queue: a ring of bytes, written by producers under a spin flag (only
  // the two connections ever contend) and read by the writer thread.
  std::unique_ptr<uint8_t[]> ring_;
  std::size_t ring_mask_ = 0;
  alignas(64) std::atomic<uint64_t> head_{0};  // read position (writer thread)
  alignas(64) std::atomic<uint64_t> tail_{0};  // write position (producers)
  std::atomic_flag producer_lock_ = ATOMIC_FLAG_INIT;
  alignas(64) std::atomic<WriterState> state_{WriterState::Recording};
  std::atomic<Cause> cause_{Cause::None};
  std::atomic<uint64_t> file_size_{0};
  // Frames too large for the ring (a relay may send up to 16 MiB in one
  // WebSocket message; the ring is 8 MiB): copied here whole, a marker in
  // the ring keeps their place. At most kMaxOversizeBytes wait at once.
  std::mutex oversize_mutex_;
  std::vector<std::vector<uint8_t>> oversize_;
  std::size_t oversize_bytes_ = 0;

  int64_t next_checkpoint_ns_ = INT64_MIN;  // checkpointing thread only
  std::vector<uint8_t> checkpoint_scratch_;

  // Writer thread.
  int fd_ = -1;
  std::vector<ChunkInfo> written_;
  std::vector<uint8_t> compressed_;
  int64_t last_time_ns_ = INT64_MIN;
  void* cctx_ = nullptr;
  MarketState market_;
  int64_t next_auto_checkpoint_ns_ = INT64_MIN;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool closed_ = false;
  std::string failure_;
  std::thread thread_;
};

// Where recordings go by default: $XDG_DATA_HOME/kestrix/recordings when
// XDG_DATA_HOME is an absolute path, otherwise ~/.local/share/kestrix/recordings.
// Empty when neither XDG_DATA_HOME nor HOME gives an absolute path.
std::filesystem::path recordings_folder();

// "<symbol>-<UTC start, 20261216T162323.123Z>.kxrec". The symbol comes from
// outside: only letters, digits, '-', '_' and inner '.' are kept (anything
// else becomes '_', at most 32 characters), so it can neither leave the
// folder nor hide the file.
std::string recording_file_name(std::string_view symbol, int64_t start_time_ns);

// Creates `folder` (mode 0700) if needed and returns a path in it for a new
// recording that does not exist yet ("-2", "-3"... before the extension when
// the name is taken). A folder that exists keeps its mode (it may be the
// user's own, or a link's target): it is refused when anyone but its owner
// may write it. Throws std::runtime_error (std::filesystem::filesystem_error
// when the folder cannot be created) with the reason.
std::filesystem::path new_recording_path(const std::filesystem::path& folder, std::string_view symbol,
                                         int64_t start_time_ns);

}  // namespace kestrix::recording
