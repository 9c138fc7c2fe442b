// libFuzzer target: the replay player (session, muted view, player, and the
// live path it feeds: dispatch, forwarders, ticks, flow, heatmap) on mutated
// recordings, as the program plays them, headless, on a shell that only
// serialises what the page would be sent (testing/gui/sink_shell.hpp). Each
// input is played at "max" to its end, then three controls at fuzzed places
// (seek, step, play to the end), then the replay is closed. Nothing waits on
// the wall clock: each control is given once the player has settled, and the
// run waits for the state that says it is done.
//
// Input:
//   byte 0     bits 0-1, the file's form:
//                0  the rest is a recording file, as found on disk;
//                1  the rest is one chunk's contents, wrapped in a valid
//                   header and chunk (recording_input.hpp);
//                2  the rest is records with fuzzed times, written by the
//                   real writer (its chunks, checkpoints and index):
//                   i64 header start, i64 first time, u8 time unit (2^u ns),
//                   then per record u8 what, varint dt (in units), and for a
//                   frame u8 length and its bytes (see write_records);
//                3  the rest is a recording file written to a real file
//                   whose apparent size is the next four bytes' value x 16
//                   (up to 64 GiB of hole) with the input's last 16 bytes at
//                   its end, where a footer goes;
//              bit 2: form 2's header says QUIC; bit 3: the heatmap is on.
//   bytes 1-9  three controls, each u8 op (low two bits: seek, step, play to
//              the end, seek then play) and u16 where (a fraction of the
//              span, 0..65535).
// A reader that trusts a footer's offset asks for gigabytes (-rss_limit_mb
// stops it); a player that walks 100 ms ticks across years between two
// records never settles (-timeout stops it). Besides the sanitizers it
// checks: an error names the file, a seek reports a time inside the span,
// a gap is reported forward, and a closed replay says so.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "alert_center.hpp"
#include "app_state.hpp"
#include "log.hpp"
#include "recording_input.hpp"
#include "recording_writer.hpp"
#include "replay.hpp"
#include "replay_session.hpp"
#include "runtime_pool.hpp"
#include "sink_shell.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rec = kestrix::recording;
using namespace kestrix::gui;
using Json = nlohmann::ordered_json;

// Far beyond any input's run (a whole replay and its controls take
// milliseconds); libFuzzer's -timeout (10 s) reports a run that never
// settles first, with its input.
constexpr auto kSettle = std::chrono::seconds(60);

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "replay_player_fuzz: %s\n", what);
  std::abort();
}

// The runtime of the whole process, as the program has one: two threads for
// the commands, two more (its worker pool) for the replay.
RuntimePool& runtime() {
  static RuntimePool* pool = [] {
    kestrix::log::set_max_level(kestrix::log::Level::Error);
    return new RuntimePool(2);  // never destroyed: the program never joins it either
  }();
  return *pool;
}

// The recording of one run, in memory where there is a tmpfs; the player
// opens it by name (a seek reads it again), so it stays until the run ends.
const fs::path& recording_path() {
  static const fs::path path = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("replay_player_fuzz." + std::to_string(::getpid()) + ".kxrec");
  }();
  return path;
}

struct RemoveRecording {
  ~RemoveRecording() {
    std::error_code ec;
    fs::remove(recording_path(), ec);
  }
};

void write_bytes(const fs::path& path, const uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot create the recording");
  check(size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size), "cannot write the recording");
  ::close(fd);
}

void write_sparse(const fs::path& path, const uint8_t* data, std::size_t size) {
  if (size < 4 + 16) return write_bytes(path, data, size);
  uint64_t apparent = rec::get_u32(data) * 16ull;
  const uint8_t* body = data + 4;
  const std::size_t body_size = size - 4 - 16;
  const uint8_t* tail = data + size - 16;
  apparent = std::max<uint64_t>(apparent, body_size + 16);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot create the recording");
  check(::pwrite(fd, body, body_size, 0) == static_cast<ssize_t>(body_size), "cannot write the recording");
  check(::ftruncate(fd, static_cast<off_t>(apparent - 16)) == 0, "cannot size the recording");
  check(::pwrite(fd, tail, 16, static_cast<off_t>(apparent - 16)) == 16, "cannot write the recording");
  ::close(fd);
}

uint64_t read_varint(const uint8_t*& p, const uint8_t* end) {
  uint64_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Form 2: records at fuzzed times through the real writer. `what` & 7:
// 0 market-data binary frame, 1 LULD binary frame, 2 market-data text
// (each with u8 length and bytes), 3 connect, 4 reconnect, 5 disconnect,
// 6 stop, 7 a new time unit (2^(what >> 3) ns) from this record on. Times
// add up, saturating; the writer keeps them from running backwards.
void write_records(const fs::path& path, bool quic, const uint8_t* data, std::size_t size) {
  if (size < 17) return write_bytes(path, data, size);
  const auto start = static_cast<int64_t>(rec::get_u64(data));
  int64_t t = static_cast<int64_t>(rec::get_u64(data + 8));
  unsigned unit = data[16] % 64;
  const uint8_t* p = data + 17;
  const uint8_t* end = data + size;
  rec::WriterOptions options;
  options.queue_bytes = 1u << 20;
  options.chunk_bytes = 512;  // a few chunks, an index, checkpoints in several
  options.zstd_level = 1;
  options.sync = false;
  rec::FileHeader header{rec::kFormatVersion, start, "FUZZ", "fuzz"};
  header.transport = quic ? rec::Transport::Quic : rec::Transport::WebSocket;
  rec::RecordingWriter writer(path, header, options);
  for (int n = 0; p < end && n < 4096; ++n) {
    const uint8_t what = *p++;
    const uint64_t dt = read_varint(p, end);
    const uint64_t step = unit >= 63 || dt > (uint64_t{1} << (63 - unit)) ? uint64_t{INT64_MAX} : dt << unit;
    t = step > static_cast<uint64_t>(INT64_MAX - std::max<int64_t>(t, 0)) ? INT64_MAX : t + static_cast<int64_t>(step);
    switch (what & 7) {
      case 0:
      case 1:
      case 2: {
        std::size_t len = 0;
        if (p < end) {
          len = *p++;
          len = std::min(len, static_cast<std::size_t>(end - p));
        }
        const auto conn = (what & 7) == 1 ? rec::Connection::Luld : rec::Connection::MarketData;
        const auto kind = (what & 7) == 2 ? rec::FrameKind::Text : rec::FrameKind::Binary;
        writer.try_frame(conn, kind, t, {p, len});
        p += len;
        break;
      }
      case 3: writer.try_connection_event(rec::Connection::MarketData, rec::ConnectionEvent::Connect, t, ""); break;
      case 4: writer.try_connection_event(rec::Connection::MarketData, rec::ConnectionEvent::Reconnect, t, ""); break;
      case 5: writer.try_connection_event(rec::Connection::MarketData, rec::ConnectionEvent::Disconnect, t, "read: End of file"); break;
      case 6: writer.try_connection_event(rec::Connection::MarketData, rec::ConnectionEvent::Stop, t, "recording stopped"); break;
      default: unit = (what >> 3) % 64; break;
    }
  }
  writer.close();
  check(writer.path() == path, "the writer numbered the recording's name");
}

// What the page was told, as far as the controls need it: every event's
// name, and the replay's state and seeks.
struct Seen {
  std::string name;
  bool playing = false;
  bool finished = false;
  bool active = false;
};

class Watch {
 public:
  void take(std::string_view event, const Json& payload, const std::string& encoded) {
    Seen s;
    s.name = std::string(event);
    if (event == kReplayStateEvent) {
      s.active = payload.value("active", false);
      s.playing = payload.value("playing", false);
      s.finished = payload.value("finished", false);
      if (s.active) {
        start_ms_ = payload.value("start_ms", int64_t{0});
        end_ms_ = payload.value("end_ms", int64_t{0});
      }
    } else if (event == "replay-seek") {
      const int64_t at = payload.value("time_ms", int64_t{0});
      check(!span_known_ || (at >= start_ms_ && at <= end_ms_), "a seek reported a time outside the span");
    } else if (event == "replay-gap") {
      check(payload.value("from_ms", int64_t{0}) < payload.value("to_ms", int64_t{0}), "a gap went backwards");
    }
    std::lock_guard lock(mutex_);
    bytes_ += encoded.size();
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }

  void know_span(int64_t start_ms, int64_t end_ms) {
    std::lock_guard lock(mutex_);
    start_ms_ = start_ms;
    end_ms_ = end_ms;
    span_known_ = true;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  // Waits for the first event at `from` or later that `done` accepts (given
  // the events from `from` up to it); returns its index.
  template <class Pred>
  std::size_t wait(std::size_t from, Pred done, const char* what) {
    std::unique_lock lock(mutex_);
    std::size_t at = from;
    const bool ok = cv_.wait_for(lock, kSettle, [&] {
      for (; at < seen_.size(); ++at) {
        if (done(seen_, from, at)) return true;
      }
      return false;
    });
    if (!ok) {
      // What the page last heard, to tell a hang from a wait that asked too much.
      for (std::size_t k = seen_.size() > 20 ? seen_.size() - 20 : 0; k < seen_.size(); ++k) {
        std::fprintf(stderr, "  %zu %s%s%s\n", k, seen_[k].name.c_str(), seen_[k].playing ? " playing" : "",
                     seen_[k].finished ? " finished" : "");
      }
      check(false, what);
    }
    return at;
  }

  // Each event's count, for a look at what an input did
  // (REPLAY_PLAYER_FUZZ_SHOW=1 ./replay_player_fuzz INPUT).
  void show() {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::size_t> counts;
    for (const Seen& s : seen_) ++counts[s.name];
    for (const auto& [name, n] : counts) std::fprintf(stderr, "  %-24s %zu\n", name.c_str(), n);
    if (std::getenv("REPLAY_PLAYER_FUZZ_SHOW")[0] == '2') {
      for (const Seen& s : seen_) {
        std::fprintf(stderr, "    %s%s%s\n", s.name.c_str(), s.playing ? " playing" : "", s.finished ? " finished" : "");
      }
    }
    std::fprintf(stderr, "  %zu events, %zu bytes\n", seen_.size(), bytes_);
  }

  Seen at(std::size_t i) {
    std::lock_guard lock(mutex_);
    return seen_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::size_t bytes_ = 0;
  bool span_known_ = false;
  int64_t start_ms_ = 0;
  int64_t end_ms_ = 0;
};

bool is_state(const Seen& s) { return s.name == kReplayStateEvent; }

// The replay played to its end and stopped there.
bool played_out(const std::vector<Seen>& seen, std::size_t, std::size_t i) {
  return is_state(seen[i]) && seen[i].finished && !seen[i].playing;
}

// A seek's state: the one after its replay-seek.
bool sought(const std::vector<Seen>& seen, std::size_t from, std::size_t i) {
  if (!is_state(seen[i])) return false;
  for (std::size_t k = from; k < i; ++k) {
    if (seen[k].name == "replay-seek") return true;
  }
  return false;
}

// A step's state: the one after its ladder, or the end.
bool stepped(const std::vector<Seen>& seen, std::size_t from, std::size_t i) {
  if (!is_state(seen[i])) return false;
  if (seen[i].finished) return true;
  std::size_t states = 0;
  for (std::size_t k = from; k < i; ++k) states += is_state(seen[k]);
  return states >= 1;  // the first answers the control itself, the next the step
}

template <class Awaitable>
auto run_on(asio::any_io_executor ex, Awaitable task) {
  auto done = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_future);
  check(done.wait_for(kSettle) == std::future_status::ready, "a replay command did not finish");
  return done.get();
}

int64_t place(int64_t start_ms, int64_t end_ms, uint16_t where) {
  const __int128 span = static_cast<__int128>(end_ms) - start_ms;
  return static_cast<int64_t>(start_ms + span * where / 65535);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  RuntimePool& pool = runtime();
  const fs::path& path = recording_path();
  RemoveRecording remove_after;
  {
    std::error_code ec;
    fs::remove(path, ec);
  }
  const uint8_t form = data[0];
  const uint8_t* body = data + 10;
  const std::size_t body_size = size - 10;
  switch (form & 3) {
    case 0:
    case 1: {
      // recording_input.hpp's first byte: even for a file, odd for a chunk.
      std::vector<uint8_t> in(body_size + 1);
      in[0] = form & 1;
      std::copy(body, body + body_size, in.begin() + 1);
      const std::vector<uint8_t> file = kestrix::fuzz::recording_input(in.data(), in.size());
      write_bytes(path, file.data(), file.size());
      break;
    }
    case 2: write_records(path, (form & 4) != 0, body, body_size); break;
    default: write_sparse(path, body, body_size); break;
  }

  auto opened = open_replay(path.string(), kReplayMaxSpeed);
  if (!opened) {
    if (std::getenv("REPLAY_PLAYER_FUZZ_SHOW")) std::fprintf(stderr, "  %s\n", opened.error().c_str());
    check(opened.error().find(path.string()) != std::string::npos, "an error did not name the file");
    return 0;
  }
  std::shared_ptr<ReplaySession> session = *opened;
  const ReplayStatus status = session->status();

  auto watch = std::make_shared<Watch>();
  watch->know_span(status.start_ms, status.end_ms);
  auto shell = std::make_shared<kestrix::gui::test::SinkShell>(
      pool.executor(), pool.worker_executor(),
      [watch](std::string_view event, const Json& payload, const std::string& encoded) {
        watch->take(event, payload, encoded);
      });
  StartupValues start;
  start.settings.remote = "ws://127.0.0.1:9/api/ws/l2";
  start.settings.protocol = "ws";
  start.settings.quic_url = "quic://127.0.0.1:9";
  start.alerts = std::make_shared<AlertCenter>(AlertFile{}, std::nullopt);
  std::shared_ptr<AppState> state = make_app_state(start);
  state->heatmap_enabled = (form & 8) != 0;
  std::weak_ptr<AppState> state_gone = state;

  const kestrix::Result<void> started = run_on(pool.executor(), start_replay(session, shell, state));
  if (!started) {
    check(started.error().find(path.string()) != std::string::npos, "an error did not name the file");
  } else {
    // It starts playing at "max": to the end.
    watch->wait(0, played_out, "the replay did not play to its end");
    for (int i = 0; i < 3; ++i) {
      const uint8_t op = data[1 + 3 * i];
      const int64_t t = place(status.start_ms, status.end_ms, rec::get_u16(data + 2 + 3 * i));
      const std::size_t from = watch->size();
      switch (op & 3) {
        case 0:
          session->seek(t);
          watch->wait(from, sought, "a seek did not end");
          break;
        case 1: {
          if (session->status().finished) break;  // nothing to step to
          session->step();
          watch->wait(from, stepped, "a step did not end");
          break;
        }
        case 2:
          session->play();
          watch->wait(from, played_out, "play did not reach the end");
          break;
        default: {
          session->seek(t);
          const std::size_t done = watch->wait(from, sought, "a seek did not end");
          if (!watch->at(done).finished) {
            session->play();
            watch->wait(done + 1, played_out, "play after a seek did not reach the end");
          }
          break;
        }
      }
    }
    const std::size_t from = watch->size();
    run_on(pool.executor(), close_replay(shell, state));
    watch->wait(
        from, [](const std::vector<Seen>& seen, std::size_t, std::size_t i) { return is_state(seen[i]) && !seen[i].active; },
        "a closed replay did not say so");
  }
  if (std::getenv("REPLAY_PLAYER_FUZZ_SHOW")) watch->show();
  session.reset();
  shell.reset();
  state.reset();
  // The tasks of the replay may still be unwinding on the runtime's threads
  // (a task's frame goes after its join is signalled): let each runtime run
  // what it has queued, a bounded number of times, before calling it kept.
  for (int round = 0; round < 1000 && !state_gone.expired(); ++round) {
    for (asio::any_io_executor ex : {pool.executor(), pool.worker_executor()}) {
      run_on(ex, []() -> asio::awaitable<void> { co_return; });
    }
  }
  check(state_gone.expired(), "the closed replay kept the application state");
  return 0;
}
