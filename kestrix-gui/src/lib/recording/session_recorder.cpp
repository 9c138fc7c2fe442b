/*
 * Records a relay connection's frames and link changes to files and reports the recording's state
 * to a listener. Each session gives its transport a tap carrying a session number; raising the
 * number silences older taps. One mutex guards the state, and functions ending in _locked expect
 * it held, while notify takes it itself and must be called without it. A finished writer is taken
 * out under the mutex and closed outside it, normally on a detached thread, so a slow disk does
 * not block the frame path.
 */
#include "session_recorder.hpp"

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

#include "log.hpp"
#include "version.hpp"

namespace kestrix::gui {

namespace {

namespace rec = kestrix::recording;

int64_t to_ns(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t now_ns() { return to_ns(std::chrono::system_clock::now()); }

}  // namespace

nlohmann::ordered_json to_json(const RecordingStatus& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["recording"] = s.recording;
  out["armed"] = s.armed;
  out["path"] = s.path;
  out["bytes"] = s.bytes;
  out["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return out;
}

// For day.rec and n = 2 this tries day-2.rec, then day-3.rec, until a name is free. An error while
// looking counts as free, so the loop ends and the problem is left to the opening of the file.
std::filesystem::path numbered_recording_path(const std::filesystem::path& file, unsigned n) {
  if (n <= 1) return file;
  std::error_code ec;
  for (unsigned i = n;; ++i) {
    std::filesystem::path candidate = file.parent_path() / (file.stem().string() + "-" + std::to_string(i) +
                                                            file.extension().string());
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

// Naming a file arms the recorder even when armed is false.
SessionRecorder::SessionRecorder(bool armed, std::optional<std::filesystem::path> file,
                                 recording::WriterOptions options)
    : options_(options), file_(std::move(file)), armed_(armed || file_.has_value()) {
  // Under a file-size limit a write past it would otherwise end the whole
  // program with SIGXFSZ; ignored, the write fails (EFBIG) and only the
  // recording stops, like on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
}

SessionRecorder::~SessionRecorder() {
  std::unique_ptr<rec::RecordingWriter> writer;
  {
    std::lock_guard lock(mutex_);
    writer = std::move(writer_);
  }
  if (writer) writer->close();
  // Closer threads hold a reference to this object: none runs any more.
}

// Closes a writer on its own thread, which holds a reference to this object until it is done. The
// recorder must therefore be owned by a shared_ptr.
void SessionRecorder::retire(std::unique_ptr<rec::RecordingWriter> writer, std::shared_ptr<Notifier> closed) {
  {
    std::lock_guard lock(closing_mutex_);
    // Counted before the thread starts, so finish cannot see zero while a close is still to come.
    ++closing_;
  }
  std::thread([self = shared_from_this(), w = std::move(writer), closed = std::move(closed)]() mutable {
    w->close();
    RecordingStatus status;
    {
      std::lock_guard lock(self->mutex_);
      // Another file may have been taken meanwhile; its size must not be overwritten with this
      // one's.
      if (self->last_path_ == w->path().string()) self->last_bytes_ = w->file_size();
      status = self->status_locked();
    }
    self->notify(status);
    if (closed) closed->notify();
    // Destroyed before the count drops, so a true result from finish means the writer is gone too.
    w.reset();
    {
      std::lock_guard lock(self->closing_mutex_);
      --self->closing_;
    }
    self->closing_done_.notify_all();
  }).detach();
}

// Waits at most kCloseWait. After that the close goes on in its thread, and the shared notifier
// stays valid for the late signal.
boost::asio::awaitable<void> SessionRecorder::retire_and_wait(std::unique_ptr<rec::RecordingWriter> writer) {
  auto closed = std::make_shared<Notifier>();
  retire(std::move(writer), closed);
  auto wait = wait_for_wake(*closed, std::chrono::steady_clock::now() + kCloseWait);
  co_await std::move(wait);
}

// Blocks the calling thread until the closes under way are done, or the bound has passed, which
// gives false. Closes begun earlier by a stop or a disconnect count too.
bool SessionRecorder::finish(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_ptr<rec::RecordingWriter> writer;
  {
    std::lock_guard lock(mutex_);
    ++session_;  // the running transport's tap records no more
    writer = take_locked(rec::ConnectionEvent::Stop, "program ended");
  }
  if (writer) retire(std::move(writer), nullptr);
  std::unique_lock lock(closing_mutex_);
  return closing_done_.wait_until(lock, deadline, [&] { return closing_ == 0; });
}

void SessionRecorder::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void SessionRecorder::notify(const RecordingStatus& status) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    // Called from a copy, outside the lock, so that a listener may ask for status() without
    // deadlock.
    listener = listener_;
  }
  if (listener) listener(status);
}

RecordingStatus SessionRecorder::status_locked() const {
  RecordingStatus s;
  s.armed = armed_;
  s.error = error_;
  if (writer_) {
    // A failed writer stays in place until it is taken, so its path and size are still shown, with
    // recording false.
    s.recording = writer_->state() == rec::WriterState::Recording;
    s.path = writer_->path().string();
    s.bytes = writer_->file_size();
  } else {
    s.path = last_path_;
    s.bytes = last_bytes_;
  }
  return s;
}

RecordingStatus SessionRecorder::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

// On failure error_ is set and writer_ stays empty. The recorder remains armed, so the next start
// or session tries again.
void SessionRecorder::open_locked(rec::ConnectionEvent first, std::string_view reason) {
  const int64_t start = now_ns();
  std::filesystem::path path;
  try {
    if (file_) {
      path = numbered_recording_path(*file_, ++files_made_);
    } else {
      const std::filesystem::path folder = rec::recordings_folder();
      if (folder.empty()) throw std::runtime_error("no recordings folder (neither XDG_DATA_HOME nor HOME is set)");
      path = rec::new_recording_path(folder, symbol_, start);
    }
  } catch (const std::exception& e) {
    error_ = e.what();
    log::warn(rec::kLogTarget, "recording not started: {}", e.what());
    return;
  }
  error_.reset();
  rec::FileHeader header;
  header.start_time_ns = start;
  header.symbol = symbol_;
  header.transport = transport_ == RelayTransport::Quic ? rec::Transport::Quic : rec::Transport::WebSocket;
  header.program_version = std::string(kVersionText);
  // The number lets on_writer_failed ignore a late failure of an earlier file. The callback takes
  // mutex_, so it must not run inside a writer call made under that lock.
  const uint64_t id = ++file_id_;
  std::weak_ptr<SessionRecorder> weak = weak_from_this();
  writer_ = std::make_unique<rec::RecordingWriter>(
      path, std::move(header), options_, [weak, id](rec::WriterState state, const std::string& why) {
        if (state != rec::WriterState::Failed) return;
        if (auto self = weak.lock()) self->on_writer_failed(id, why);
      });
  writing_->store(true, std::memory_order_relaxed);
  link_seen_ = false;
  // Recording began in mid-connection: the transport will not announce this link again, so the
  // event is written here. With the link down, on_link writes it once the link comes up.
  if (link_up_) {
    (void)writer_->try_connection_event(rec::Connection::MarketData, first, start, reason);
    link_seen_ = true;
  }
}

// Detaches the writer and leaves writer_ empty; the caller must close what it gets, outside the
// lock. A disconnect while the link is down writes no event, since on_link has already recorded a
// drop.
std::unique_ptr<rec::RecordingWriter> SessionRecorder::take_locked(rec::ConnectionEvent event,
                                                                  std::string_view reason) {
  if (!writer_) return nullptr;
  // A stop is recorded whether or not the link was up: it says the file
  // ends by intent, not by a cut.
  if (link_up_ || event == rec::ConnectionEvent::Stop) {
    (void)writer_->try_connection_event(rec::Connection::MarketData, event, now_ns(), reason);
  }
  last_path_ = writer_->path().string();
  last_bytes_ = writer_->file_size();
  writing_->store(false, std::memory_order_relaxed);
  return std::move(writer_);
}

std::shared_ptr<const RelayTap> SessionRecorder::begin_session(const std::string& symbol, RelayTransport transport) {
  RecordingStatus status;
  bool opened = false;
  uint64_t session = 0;
  {
    std::lock_guard lock(mutex_);
    session = ++session_;
    symbol_ = symbol;
    transport_ = transport;
    live_ = true;
    // Cleared before the file is opened, so the Connect event waits for the transport's own
    // report.
    link_up_ = false;
    if (armed_ && !writer_) {
      open_locked(rec::ConnectionEvent::Connect, {});
      opened = true;
    }
    status = status_locked();
  }
  // Also reached when opening failed, which is how the listener learns of the error.
  if (opened) notify(status);
  std::weak_ptr<SessionRecorder> weak = weak_from_this();
  auto tap = std::make_shared<RelayTap>();
  tap->on_frame = [weak, session](const ObservedFrame& frame) {
    if (auto self = weak.lock()) self->on_frame(session, frame);
  };
  tap->on_link = [weak, session](LinkEvent event) {
    if (auto self = weak.lock()) self->on_link(session, event);
  };
  // Not writing: the transport skips the frame tap altogether (a call, a
  // clock read and this recorder's lock per frame).
  tap->frames_wanted = writing_;
  return tap;
}

boost::asio::awaitable<void> SessionRecorder::end_session() {
  std::unique_ptr<rec::RecordingWriter> writer;
  {
    std::lock_guard lock(mutex_);
    // A second call finds the session over and does nothing.
    if (!live_) co_return;
    live_ = false;
    ++session_;  // the ending transport's tap records no more
    writer = take_locked(rec::ConnectionEvent::Disconnect, "disconnect");
    // Only now, because take_locked reads the flag to decide on the event.
    link_up_ = false;
  }
  if (!writer) co_return;
  auto closing = retire_and_wait(std::move(writer));
  co_await std::move(closing);
}

// Without a live session this only arms; begin_session then opens the file. While a file is being
// written it changes nothing.
RecordingStatus SessionRecorder::start() {
  RecordingStatus status;
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
    if (live_ && !writer_) open_locked(rec::ConnectionEvent::Connect, "recording started");
    status = status_locked();
  }
  notify(status);
  return status;
}

boost::asio::awaitable<RecordingStatus> SessionRecorder::stop() {
  std::unique_ptr<rec::RecordingWriter> writer;
  {
    std::lock_guard lock(mutex_);
    // live_ is left alone, so a later start in the same connection opens a new file.
    armed_ = false;
    writer = take_locked(rec::ConnectionEvent::Stop, "recording stopped");
  }
  if (writer) {
    auto closing = retire_and_wait(std::move(writer));  // reports the state once closed
    co_await std::move(closing);
  } else {
    notify(status());
  }
  co_return status();
}

void SessionRecorder::on_frame(uint64_t session, const ObservedFrame& frame) {
  const auto kind = frame.kind == kestrix::FrameKind::WsText ? rec::FrameKind::Text : rec::FrameKind::Binary;
  std::lock_guard lock(mutex_);
  // The tap's flag is read without this lock, so a frame can still arrive just after a stop or a
  // new session; this check drops it.
  if (session != session_ || !writer_) return;
  (void)writer_->try_frame(rec::Connection::MarketData, kind, to_ns(frame.arrived), frame.bytes);
}

void SessionRecorder::on_link(uint64_t session, LinkEvent event) {
  std::lock_guard lock(mutex_);
  if (session != session_) return;
  if (event == LinkEvent::Connected) {
    // Tracked without a writer too, so that a recording started later knows the link is up.
    link_up_ = true;
    if (writer_) {
      // Within one file, up, down, up gives Connect, Disconnect, Reconnect; a new file begins with
      // Connect again.
      const auto what = link_seen_ ? rec::ConnectionEvent::Reconnect : rec::ConnectionEvent::Connect;
      (void)writer_->try_connection_event(rec::Connection::MarketData, what, now_ns(), {});
      link_seen_ = true;
    }
  } else if (event == LinkEvent::Dropped) {
    // A repeated drop report adds no second Disconnect.
    if (writer_ && link_up_) {
      (void)writer_->try_connection_event(rec::Connection::MarketData, rec::ConnectionEvent::Disconnect, now_ns(),
                                          "dropped");
    }
    link_up_ = false;
  }
}

void SessionRecorder::on_writer_failed(uint64_t file_id, const std::string& reason) {
  RecordingStatus status;
  {
    std::lock_guard lock(mutex_);
    if (file_id != file_id_ || !writer_) return;
    error_ = reason;
    status = status_locked();
  }
  notify(status);
}

}  // namespace kestrix::gui
