#pragma once
// Recording of the relay connection (docs/recording-format.md): one file per
// connect, named after the symbol and the start time, holding every frame and
// text message as it arrived and a record at each connect, reconnect and
// disconnect. The recorder only ever queues (RecordingWriter's bounded queue
// and thread), so the market-data path never waits on the disk; when the
// disk fails, recording stops with one WARN line (the writer's) and a
// recording-state event, and the live view goes on.
//
// What goes into a file is what the relay sent: never the URL (which carries
// the api_key query), the auth line or any setting.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "recording_writer.hpp"
#include "relay_dispatch.hpp"

namespace kestrix::gui {

inline constexpr std::string_view kRecordingStateEvent = "recording-state";

struct RecordingStatus {
  bool recording = false;            // a file is being written now
  bool armed = false;                // every connection is recorded (--record, preference or command)
  std::string path;                  // the file being written, or the last one; empty before the first
  uint64_t bytes = 0;                // that file's size on disk so far
  std::optional<std::string> error;  // why the last recording stopped by itself
  bool operator==(const RecordingStatus&) const = default;
};

// {"recording", "armed", "path", "bytes", "error"} (error null when none).
nlohmann::ordered_json to_json(const RecordingStatus& status);

class SessionRecorder : public std::enable_shared_from_this<SessionRecorder> {
 public:
  using Listener = std::function<void(const RecordingStatus&)>;

  // `file`: the --record FILE of the first connection (later connections get
  // "-2", "-3"... before its extension); nothing for the recordings folder.
  SessionRecorder(bool armed, std::optional<std::filesystem::path> file, recording::WriterOptions options = {});
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Told of every change of state (a file opened or closed, a failure); may
  // be called from the writer's thread.
  void set_listener(Listener listener);

  // A connection for `symbol` over `transport` starts: opens its file when
  // armed. The tap goes into the connection's senders; it records for this
  // connection only, so a transport still winding down never writes into
  // the next one's file.
  std::shared_ptr<const RelayTap> begin_session(const std::string& symbol,
                                                RelayTransport transport = RelayTransport::WebSocket);
  // The connection was stopped: a disconnect record, then the file is closed.
  boost::asio::awaitable<void> end_session();

  // Recording on (a file for the running connection at once) or off (a stop
  // record, then the file is closed).
  RecordingStatus start();
  boost::asio::awaitable<RecordingStatus> stop();
  RecordingStatus status() const;

  // The program ends: the open file gets a stop record and is finished (its
  // last chunk, its index), and every file still closing is waited for, all
  // within `bound`. False when something was still closing at the bound.
  // Any thread; blocks.
  bool finish(std::chrono::milliseconds bound);

  // How long a command or a disconnect waits for a file to close before it
  // answers (the file then closes on its own and a recording-state follows).
  // A file closes in a few milliseconds (its last chunk, an fdatasync, the
  // index); a disk that has stopped answering must not stop the program.
  static constexpr std::chrono::milliseconds kCloseWait{1000};

 private:
  void on_frame(uint64_t session, const ObservedFrame& frame);
  void on_link(uint64_t session, LinkEvent event);
  void on_writer_failed(uint64_t file_id, const std::string& reason);
  // Opens a file for the running session; the caller holds mutex_.
  void open_locked(recording::ConnectionEvent first, std::string_view reason);
  // Takes the writer out (after a disconnect or stop record); closed by
  // the caller without the lock.
  std::unique_ptr<recording::RecordingWriter> take_locked(recording::ConnectionEvent event, std::string_view reason);
  // Closes `writer` on a thread of its own (never on the runtime's: a file
  // on a mount that stopped answering would freeze the backend), then
  // reports the state. The notifier, when given, is woken once it is closed.
  void retire(std::unique_ptr<recording::RecordingWriter> writer, std::shared_ptr<Notifier> closed);
  boost::asio::awaitable<void> retire_and_wait(std::unique_ptr<recording::RecordingWriter> writer);
  RecordingStatus status_locked() const;
  void notify(const RecordingStatus& status);

  recording::WriterOptions options_;
  std::optional<std::filesystem::path> file_;

  mutable std::mutex mutex_;
  bool armed_ = false;
  bool live_ = false;          // a connection runs
  bool link_up_ = false;       // its transport is subscribed
  bool link_seen_ = false;     // the file already has a connect record
  uint64_t session_ = 0;       // of the running connection
  uint64_t file_id_ = 0;       // of the open writer
  unsigned files_made_ = 0;    // from the --record FILE
  std::string symbol_;
  RelayTransport transport_ = RelayTransport::WebSocket;
  std::unique_ptr<recording::RecordingWriter> writer_;
  // Whether writer_ is open, for the taps to read without the lock.
  std::shared_ptr<std::atomic<bool>> writing_ = std::make_shared<std::atomic<bool>>(false);
  std::string last_path_;
  uint64_t last_bytes_ = 0;
  std::optional<std::string> error_;
  Listener listener_;

  // Files being closed on their own threads (retire).
  std::mutex closing_mutex_;
  std::condition_variable closing_done_;
  int closing_ = 0;
};

// The name of the n-th file (n from 1) made from a --record FILE: FILE
// itself, then "<stem>-2<ext>", "<stem>-3<ext>"... skipping names taken.
std::filesystem::path numbered_recording_path(const std::filesystem::path& file, unsigned n);

}  // namespace kestrix::gui
