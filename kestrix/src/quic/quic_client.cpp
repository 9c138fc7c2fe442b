// The relay protocol over QUIC: one connection attempt (resolve, connect,
// auth, subscribe, then frames from datagrams and relay streams) and the task
// that repeats attempts until it is stopped.
#include "quic_client.hpp"

#include <memory>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "l2_types.hpp"
#include "log.hpp"
#include "quic_alloc.hpp"
#include "quic_connection.hpp"
#include "quic_url.hpp"
#include "utf8.hpp"

// A false report on coroutine frames (docs/architecture.md, "GCC 12 and coroutines").
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kestrix::quic_client {

namespace {

constexpr std::string_view kTarget = log::kQuicClient;

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. An indent of -1 keeps
// the text on one line, and a line feed inside a value is escaped, so the one the callers append
// is the only one in the line.
std::string json_text(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Lets the connection and any name resolution go however the attempt ends.
struct ReleaseGuard {
  std::shared_ptr<NameResolution> resolution;
  std::shared_ptr<Connection> conn;
  // Runs on every way out of the attempt, including an exception or cancellation. The connection's
  // pending handlers hold shared pointers to it, so without release() they would keep it alive
  // after the attempt.
  ~ReleaseGuard() {
    if (resolution) resolution->cancel();
    if (conn) conn->release();
  }
};

// Reads one reply line byte by byte: the line feed ends it and is dropped.
asio::awaitable<Result<std::string>> read_line(Connection& c, int64_t id) {
  std::string line;
  for (;;) {
    const ReadStatus st = co_await c.wait_readable(id, 1);
    if (st != ReadStatus::Ready) {
      co_return failure<std::string>(fmt::format("read_line failed: {}", c.stream_error_text(id, st)));
    }
    const uint8_t byte = *c.peek(id);
    c.consume(id, 1);
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
    // The limit is tested after the byte is added: 4096 bytes and then a line feed pass, while a
    // 4097th byte that is not a line feed fails.
    if (line.size() > kMaxReplyLine) co_return failure<std::string>("Response too large");
  }
  // Checked on the whole line, so a character that arrived in two pieces is not taken for an
  // error.
  if (auto e = utf8_error(line)) co_return failure<std::string>(*e);
  co_return Result<std::string>(boost::system::in_place_value, std::move(line));
}

enum class FrameOutcome { Continue, EndClean };

// Named awaitables (docs/architecture.md, "GCC 12 and coroutines").

asio::awaitable<FrameOutcome> handle_frame(RelayDispatch& dispatch, FrameKind kind, std::span<const uint8_t> frame) {
  // The frame is only a view, so its bytes must stay in place until this coroutine has finished;
  // the receive loop recycles the datagram's buffer after that.
  auto send = dispatch.dispatch(kind, frame);
  const DispatchOutcome out = co_await std::move(send);
  co_return out == DispatchOutcome::ReceiverDropped ? FrameOutcome::EndClean : FrameOutcome::Continue;
}

// Reads one frame from a relay stream and finishes with the stream.
asio::awaitable<FrameOutcome> handle_stream(Connection& c, int64_t id, RelayDispatch& dispatch) {
  // The stream starts with a 4-byte length, most significant byte first: 00 00 01 2C announces 300
  // bytes. A stream that breaks off or announces too much is dropped alone and the receive loop
  // goes on; a lost connection is noticed there.
  const ReadStatus head = co_await c.wait_readable(id, 4);
  if (head != ReadStatus::Ready) {
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  const uint8_t* p = c.peek(id);
  const uint32_t n = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  // The length has been copied out by now, because consume may clear or move the buffer that p
  // points into.
  c.consume(id, 4);
  if (n > kMaxStreamFrame) {
    log::warn(kTarget, "QUIC reliable stream payload too large: {} bytes", n);
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  const ReadStatus body = co_await c.wait_readable(id, n);
  if (body != ReadStatus::Ready) {
    c.end_peer_stream(id);
    co_return FrameOutcome::Continue;
  }
  // The frame is decoded (and its message held when it must wait) before its
  // bytes are let go.
  const auto offered = dispatch.offer(FrameKind::QuicStream, std::span<const uint8_t>(c.peek(id), n));
  // The stream is finished with before the wait for a slow receiver below, so its window and its
  // stream slot go back to the relay without depending on that receiver.
  c.consume(id, n);
  c.end_peer_stream(id);
  if (offered == RelayDispatch::Offer::Done) co_return FrameOutcome::Continue;
  auto send = dispatch.send_held();
  const DispatchOutcome out = co_await std::move(send);
  co_return out == DispatchOutcome::ReceiverDropped ? FrameOutcome::EndClean : FrameOutcome::Continue;
}

}  // namespace

// ---------------------------------------------------------------------------

Counters counters() {
  // Each figure is read on its own, so the set is not one consistent snapshot while connections
  // are running.
  const ConnectionCounters c = connection_counters();
  return Counters{library_heap_bytes(), c.peer_streams_ended, c.peer_streams_closed, c.datagrams_dropped};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto e = find_utf8_error(bytes);
  if (!e) return std::nullopt;
  if (e->incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", e->index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e->length, e->index);
}

std::string auth_line(const std::optional<std::string>& api_key) {
  nlohmann::ordered_json j;
  j["action"] = "auth";
  // A missing key still gives an api_key field, holding an empty string, so the line has the same
  // shape either way.
  j["api_key"] = api_key.value_or("");
  return json_text(j) + "\n";
}

std::string subscribe_line(std::string_view action, std::string_view symbol) {
  nlohmann::ordered_json j;
  j["action"] = std::string(action);
  j["symbol"] = std::string(symbol);
  return json_text(j) + "\n";
}

asio::awaitable<Result<void>> connect_and_run(const std::string& symbol, const std::string& quic_url,
                                              const std::optional<std::string>& api_key, StopReceiver& stop,
                                              RelayDispatch& dispatch, bool luld_enabled) {
  const Result<QuicUrl> url = parse_url(quic_url);
  if (!url) co_return url.error();

  const auto executor = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Notifier>();
  ReleaseGuard guard;
  // The stop signal, the resolver and the connection all wake the same notifier, so each loop
  // below waits in one place and then checks what happened.
  stop.watch(wake);

  // Resolving a host name: the stop signal first, then the resolver's outcome.
  RelayAddress where{url->address.value_or(asio::ip::udp::endpoint{}), url->host};
  if (!url->address) {
    guard.resolution = std::make_shared<NameResolution>(executor, wake);
    guard.resolution->start(*url);
    for (;;) {
      if (stop.poll_change()) co_return Result<void>();
      if (guard.resolution->done()) break;
      co_await wake->wait();
    }
    const Result<RelayAddress>& resolved = guard.resolution->result();
    if (!resolved) co_return resolved.error();
    where = *resolved;
  }

  auto conn = std::make_shared<Connection>(executor, wake);
  // Handed to the guard before start(), which leaves a read and a timer pending; a failure from
  // here on still releases them.
  guard.conn = conn;
  if (auto started = conn->start(where.endpoint, where.server_name); !started) co_return started;

  // Connecting: the stop signal first, then the handshake's outcome.
  for (;;) {
    if (stop.poll_change()) co_return Result<void>();
    // The error is looked at before connected(), so a connection that came up and failed before
    // this task ran again counts as failed.
    if (conn->error()) co_return *conn->error();
    if (conn->connected()) break;
    co_await conn->wake()->wait();
  }
  log::info(kTarget, "L2 QUIC: connected to {}", endpoint_text(conn->remote()));

  // Control exchange; the stop signal waits for the receive loop.
  if (auto opened = conn->open_control_stream(); !opened) co_return opened;
  const int64_t control = conn->control_id();
  const std::string auth = auth_line(api_key);
  Result<void> written = co_await conn->write_control(auth);
  if (!written) co_return written;
  Result<std::string> reply = co_await read_line(*conn, control);
  if (!reply) co_return reply.error();
  // The reply is searched as text, not parsed: {"status":"ok"} passes, while a reply without "ok"
  // in quotes becomes part of the error text.
  if (reply->find("\"ok\"") == std::string::npos) co_return fmt::format("QUIC auth failed: {}", *reply);
  // No reply is awaited for the subscribe lines; what the relay sends next is handled as frames by
  // the loop below.
  const std::string subscription = subscribe_line("subscribe", symbol);
  written = co_await conn->write_control(subscription);
  if (!written) co_return written;
  if (luld_enabled) {
    const std::string luld = subscribe_line("subscribe_luld", symbol);
    written = co_await conn->write_control(luld);
    if (!written) co_return written;
  }
  log::info(kTarget, "L2 QUIC: authenticated and subscribed to {}{}", symbol, luld_enabled ? " (with LULD)" : "");
  dispatch.connected();

  // Each pass handles one item and starts again at the stop signal, so a steady flow of frames
  // cannot hide a stop. Datagrams come before the error check, so those already buffered are
  // delivered before a lost connection ends the attempt; streams not yet accepted by then are not
  // read.
  for (;;) {
    if (auto change = stop.poll_change()) {
      if (change->stop()) {
        log::info(kTarget, "L2 QUIC: shutdown signal for {}", symbol);
        conn->close(0, "shutdown");
        co_return Result<void>();
      }
      // The change has been taken by the poll and was not a stop, so the loop simply looks again.
      continue;
    }
    if (auto datagram = conn->pop_datagram()) {
      const FrameOutcome outcome = co_await handle_frame(dispatch, FrameKind::QuicDatagram, *datagram);
      // Only now may the buffer be reused, since handle_frame was reading from it through a span.
      conn->recycle(std::move(*datagram));
      if (outcome == FrameOutcome::EndClean) co_return Result<void>();
      continue;
    }
    if (conn->error()) {
      log::error(kTarget, "QUIC datagram read error: {}", *conn->error());
      co_return *conn->error();
    }
    if (auto id = conn->accept_uni()) {
      const FrameOutcome outcome = co_await handle_stream(*conn, *id, dispatch);
      if (outcome == FrameOutcome::EndClean) co_return Result<void>();
      continue;
    }
    co_await conn->wake()->wait();
  }
}

asio::awaitable<void> subscribe(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                                StopReceiver stop, RelaySenders senders, bool luld_enabled,
                                std::chrono::steady_clock::duration reconnect_delay) {
  // Made once, outside the loop, so the same senders serve all attempts.
  RelayDispatch dispatch(std::move(senders), RelayTransport::Quic);
  for (;;) {
    if (stop.value()) {
      log::info(kTarget, "L2 QUIC task: shutdown before connect for {}", symbol);
      co_return;
    }
    dispatch.attempting();
    Result<void> outcome;
    try {
      outcome = co_await connect_and_run(symbol, quic_url, api_key, stop, dispatch, luld_enabled);
    } catch (const boost::system::system_error& e) {
      // This handler has to come before the one for std::exception, its base class, which would
      // otherwise turn a cancellation into one more reconnect.
      if (e.code() == asio::error::operation_aborted) throw;  // the task itself was cancelled
      outcome = failure<void>(e.what());
    } catch (const std::exception& e) {
      outcome = failure<void>(e.what());
    }
    if (outcome) {
      log::info(kTarget, "L2 QUIC: clean disconnect for {}", symbol);
    } else {
      std::string text = fmt::format("L2 QUIC connection error for {}: {}", symbol, outcome.error());
      log::warn(kTarget, "{}", text);
      dispatch.failed(std::move(text));
    }
    // A clean end does not by itself end the task: after a dropped receiver the attempt also
    // succeeds, and only a raised stop signal prevents the next connect.
    if (stop.value()) co_return;
    log::info(kTarget, "L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
    dispatch.dropped(reconnect_delay);
    const std::optional<StopChange> change = co_await sleep_or_stop(reconnect_delay, stop);
    if (change) co_return;
  }
}

}  // namespace kestrix::quic_client
