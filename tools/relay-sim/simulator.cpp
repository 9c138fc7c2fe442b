/*
 * Gives each accepted connection its session: accept numbers the link and spawns run, which picks
 * a script, has QUIC links pass quic_auth, then hands over to live, scripted or blast. The session
 * methods borrow the link by reference, while run's shared pointer keeps it alive until they
 * return. Each send is awaited before the next, so a link's sending pace holds back its own
 * session. Sessions share the options and the pre-encoded blast frames, both left unchanged after
 * construction, so one connection's market or position does not affect another's. shutdown reaches
 * open links through weak pointers.
 */
#include "simulator.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "frames.hpp"
#include "market.hpp"

namespace kestrix::relaysim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLiveTick = 10ms;
constexpr auto kAuthWait = 30s;
constexpr size_t kMaxSymbols = 64;  // live markets per connection

// {"action": ..., "symbol": ...} of a client request, or empty texts.
struct Request {
  std::string action, symbol, api_key;
};

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object, so the caller gets empty texts. A missing or non-string field is empty too.
Request parse_request(const std::string& text) {
  Request r;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return r;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.action = str("action");
  r.symbol = str("symbol");
  r.api_key = str("api_key");
  return r;
}

// At most once a second during a blast: how far it got, for a reader that
// measures the rate its client takes frames at.
void progress(Link& link, uint64_t sent, Clock::time_point& next) {
  // Callers start next at the clock's epoch, so the first call normally logs at once.
  const auto now = Clock::now();
  if (now < next) return;
  next = now + 1s;
  link.log_event("blast_progress", {{"count", sent}});
}

}  // namespace

// Blast frames, encoded once: one buffer, frame i at [offsets[i], offsets[i+1]).
struct Simulator::Blast {
  std::vector<uint8_t> blob;
  // Holds one entry more than there are frames, starting with 0: frames of 70 and 80 bytes give 0,
  // 70, 150.
  std::vector<size_t> offsets;
};

Simulator::Simulator(asio::io_context& io, SimOptions options, EventLog& log)
    : io_(io), options_(std::move(options)), log_(log) {
  // blast_ stays null in every other mode and kind; blast_depth dereferences it unchecked, so this
  // condition must keep matching the choice made in blast.
  if (options_.mode == Mode::Blast && options_.blast_kind == BlastKind::Depth) {
    blast_ = std::make_unique<Blast>();
    Market m(options_.blast_symbol, options_.seed);
    FrameSink sink;
    blast_->offsets.reserve(options_.blast_count + 1);
    blast_->blob.reserve(options_.blast_count * 80);
    blast_->offsets.push_back(0);
    for (uint64_t i = 0; i < options_.blast_count; ++i) {
      m.depth_change(sink);
      // Each frame gets its own offset, however many one depth change appends. Clearing the list
      // afterwards leaves the sink's sequence counter running.
      for (auto& f : sink.frames) {
        blast_->blob.insert(blast_->blob.end(), f.begin(), f.end());
        blast_->offsets.push_back(blast_->blob.size());
      }
      sink.frames.clear();
    }
  }
}

Simulator::~Simulator() = default;

void Simulator::accept(std::shared_ptr<Link> link, nlohmann::json fields) {
  // Ids count from 1 in order of acceptance and also select the script, so a QUIC connection that
  // later fails auth still uses up its entry.
  link->set_id(next_id_++);
  link->log_event("open", std::move(fields));
  // Drops entries of links already destroyed, so the list does not grow with every past
  // connection.
  std::erase_if(links_, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  links_.push_back(link);
  asio::co_spawn(io_, run(std::move(link)), asio::detached);
}

// Whichever comes first, the last close or the timer, takes the callback out of finish, so done
// runs once. The counter and callback are shared without a lock, so these handlers must not run
// concurrently.
void Simulator::shutdown(std::function<void()> done) {
  auto pending = std::make_shared<int>(0);
  auto finish = std::make_shared<std::function<void()>>(std::move(done));
  for (auto& w : links_) {
    auto link = w.lock();
    if (!link || link->closed()) continue;
    ++*pending;
    asio::co_spawn(
        io_,
        [link]() -> asio::awaitable<void> { co_await link->close(); },
        [pending, finish](std::exception_ptr) {
          // The exception is ignored: a close that failed counts as ended too.
          if (--*pending == 0 && *finish) std::exchange(*finish, nullptr)();
        });
  }
  // Peers that do not answer the close get a grace period, not forever.
  auto timer = std::make_shared<asio::steady_timer>(io_, 500ms);
  // The handler holds the timer. Otherwise it would be destroyed on return, cancelling the wait,
  // and done would run early because the error code is not looked at.
  timer->async_wait([timer, finish](boost::system::error_code) {
    if (*finish) std::exchange(*finish, nullptr)();
  });
  // With no open link, done runs before shutdown returns, and the timer later finds nothing to
  // call.
  if (*pending == 0 && *finish) std::exchange(*finish, nullptr)();
}

asio::awaitable<void> Simulator::run(std::shared_ptr<Link> link) {
  try {
    // Kept by value in this coroutine's frame because quic_auth and scripted hold references to it
    // across suspensions. Outside scripted mode the default script means Auto auth.
    const ConnectionScript script =
        options_.mode == Mode::Scripted ? options_.scenario.script_for(link->id()) : ConnectionScript{};
    if (link->is_quic() && !co_await quic_auth(*link, script)) co_return;
    switch (options_.mode) {
      case Mode::Live: co_await live(*link); break;
      case Mode::Scripted: co_await scripted(*link, script); break;
      case Mode::Blast: co_await blast(*link); break;
    }
  } catch (const std::exception& e) {
    // The detached spawn would discard an exception silently, so it is logged here and the link
    // dropped.
    link->log_event("error", {{"what", e.what()}});
    link->drop();
  }
}

asio::awaitable<void> Simulator::hold(Link& link) {
  while (!link.closed()) co_await link.next_message(1h);
}

// Returns whether the session may start. The first control line is consumed in every auth mode, so
// later waits do not see it.
asio::awaitable<bool> Simulator::quic_auth(Link& link, const ConnectionScript& script) {
  auto line = co_await link.next_message(kAuthWait);
  if (!line) {
    if (!link.closed()) {
      link.log_event("auth_timeout");
      co_await link.close();
    }
    co_return false;
  }
  // Silent and Reply return before the line is parsed: no key is checked, and the steps run even
  // if the scripted reply is a refusal.
  switch (script.auth) {
    case AuthMode::Silent:
      link.log_event("auth_silent");
      co_return true;
    case AuthMode::Reply:
      co_await link.send_control(script.auth_reply + "\n");
      link.log_event("auth_reply", {{"reply", script.auth_reply}});
      co_return true;
    case AuthMode::Auto: break;
  }
  const Request r = parse_request(*line);
  std::string refusal;
  if (r.action != "auth") {
    refusal = R"({"status":"error","message":"expected auth"})";
  } else if (!options_.api_key.empty() && r.api_key != options_.api_key) {
    refusal = R"({"status":"error","message":"invalid api_key"})";
  }
  if (refusal.empty()) {
    co_await link.send_control(std::string(R"({"status":"ok"})") + "\n");
    link.log_event("auth_ok");
    co_return true;
  }
  co_await link.send_control(refusal + "\n");
  link.log_event("auth_refused", {{"reply", refusal}});
  // The client leaves after reading the refusal; close if it lingers.
  const auto deadline = Clock::now() + 10s;
  while (!link.closed() && Clock::now() < deadline) co_await link.next_message(deadline - Clock::now());
  if (!link.closed()) co_await link.close();
  co_return false;
}

asio::awaitable<void> Simulator::scripted(Link& link, const ConnectionScript& script) {
  asio::steady_timer timer(io_);
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& st = script.steps[i];
    if (link.closed()) {
      link.log_event("steps_abandoned", {{"step", i + 1}});
      co_return;
    }
    link.log_event("step", {{"step", i + 1}, {"op", step_name(st.op)}});
    // Stays true for sleeps and waits. A failed send is only logged, and the script goes on unless
    // the link is found closed before the next step.
    bool ok = true;
    switch (st.op) {
      case StepOp::Frame:
        ok = st.stream ? co_await link.send_frame_on_stream(st.bytes) : co_await link.send_frame(st.bytes);
        break;
      case StepOp::Raw: ok = co_await link.send_raw(st.bytes); break;
      case StepOp::Wire: ok = co_await link.send_wire(st.bytes); break;
      case StepOp::Text: ok = co_await link.send_text(st.text); break;
      case StepOp::Ping: ok = co_await link.send_ping(st.text); break;
      case StepOp::Control: ok = co_await link.send_control(std::string(st.bytes.begin(), st.bytes.end())); break;
      case StepOp::StreamPrefix: ok = co_await link.send_stream_prefix(st.declared_len, st.bytes); break;
      case StepOp::Sleep: {
        timer.expires_after(std::chrono::milliseconds(st.ms));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      case StepOp::Wait: {
        // One deadline covers all messages, so unrelated ones do not extend the wait: with 5000
        // ms, one arriving after 2000 ms leaves 3000. Messages that do not match are consumed.
        const auto deadline = Clock::now() + std::chrono::milliseconds(st.ms);
        bool matched = false;
        while (!matched && !link.closed()) {
          const auto left = deadline - Clock::now();
          if (left <= Clock::duration::zero()) break;
          auto m = co_await link.next_message(left);
          matched = m && (st.text.empty() || m->find(st.text) != std::string::npos);
        }
        if (!matched && !link.closed()) link.log_event("wait_timeout", {{"step", i + 1}, {"contains", st.text}});
        break;
      }
      // This and the next three operations end the script; steps after them do not run.
      case StepOp::Close: co_await link.close(); co_return;
      case StepOp::Drop: link.drop(); co_return;
      case StepOp::Hold: co_await hold(link); co_return;
      case StepOp::Live: co_await live(link); co_return;
    }
    if (!ok) link.log_event("step_failed", {{"step", i + 1}, {"op", step_name(st.op)}});
  }
  co_await hold(link);
}

asio::awaitable<void> Simulator::live(Link& link) {
  std::map<std::string, Market> markets;
  std::set<std::string> luld;
  // One sink serves all symbols, so their frames share a single sequence, which continues when the
  // list is cleared.
  FrameSink sink;
  auto last = Clock::now();
  const auto ping_every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.ping_interval));
  auto next_ping = last + ping_every;

  auto handle = [&](const std::string& text) {
    const Request r = parse_request(text);
    if (r.symbol.empty()) return;
    if (markets.size() >= kMaxSymbols && !markets.contains(r.symbol)) {
      link.log_event("symbol_ignored", {{"symbol", r.symbol}});
      return;
    }
    auto [it, fresh] = markets.try_emplace(r.symbol, r.symbol, options_.seed);
    // Must come before subscribe_frames, which sends the standing entries along with the snapshot.
    if (fresh) it->second.set_deep_book(options_.deep_book);
    if (r.action == "subscribe") {
      it->second.subscribe_frames(sink);
      if (luld.contains(r.symbol)) it->second.luld_frames(sink);
    } else if (r.action == "subscribe_luld") {
      luld.insert(r.symbol);
      it->second.luld_frames(sink);
    } else if (fresh) {
      // try_emplace has already created the market; an unknown action must not leave it streaming
      // or counting towards the limit.
      markets.erase(it);
    }
  };

  while (!link.closed()) {
    // This wait paces the loop: a round starts after 10 ms, or sooner when a message arrives.
    auto msg = co_await link.next_message(kLiveTick);
    if (msg) handle(*msg);
    while (auto more = link.try_next_message()) handle(*more);

    const auto now = Clock::now();
    // A slow client makes the market pause, not pile up a backlog.
    const double dt = std::min(std::chrono::duration<double>(now - last).count(), 0.25);
    last = now;
    // Outside bursts, a rate of 200 over 10 ms means about 2 depth changes per market; the 0.25 s
    // cap means about 50.
    for (auto& [symbol, market] : markets) market.advance(dt, options_.rate, luld.contains(symbol), sink);
    for (const Frame& f : sink.frames) {
      if (!co_await link.send_frame(f)) co_return;
    }
    sink.frames.clear();

    if (options_.ping_interval > 0 && !link.is_quic() && now >= next_ping) {
      // Counted from now, not from the missed due time, so a stall is not followed by a run of
      // catch-up pings.
      next_ping = now + ping_every;
      co_await link.send_text(R"({"type":"Ping"})");
    }
  }
}

asio::awaitable<void> Simulator::blast(Link& link) {
  // The frames go out once the client has subscribed (or after 5 s regardless).
  const auto deadline = Clock::now() + 5s;
  while (!link.closed() && Clock::now() < deadline) {
    auto m = co_await link.next_message(deadline - Clock::now());
    if (m && m->find("subscribe") != std::string::npos) break;
  }
  link.prefer_throughput();
  const auto t0 = Clock::now();
  // Named awaitables (docs/architecture.md, "GCC 12 and coroutines").
  uint64_t sent = 0;
  if (options_.blast_kind == BlastKind::Trades) {
    auto sending = blast_trades(link);
    sent = co_await std::move(sending);
  } else {
    auto sending = blast_depth(link);
    sent = co_await std::move(sending);
  }
  // Awaited before the clock is read, so the reported rate includes the time draining takes.
  co_await link.drain();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("blast conn {} {}: {} frames in {:.3f} s ({:.0f} frames/s)\n", link.id(), link.transport(), sent, secs,
             secs > 0 ? static_cast<double>(sent) / secs : 0.0);
  std::fflush(stdout);
  link.log_event("blast_done", {{"count", sent}, {"elapsed_ms", secs * 1000.0}});
  co_await hold(link);
}

asio::awaitable<uint64_t> Simulator::blast_depth(Link& link) {
  const auto& b = *blast_;
  uint64_t sent = 0;
  Clock::time_point next{};
  for (size_t i = 0; i + 1 < b.offsets.size(); ++i) {
    // A view into the shared buffer, valid across the suspension because the buffer no longer
    // changes.
    const ByteView f(b.blob.data() + b.offsets[i], b.offsets[i + 1] - b.offsets[i]);
    auto sending = link.send_frame(f);
    const bool ok = co_await std::move(sending);
    if (!ok) break;
    ++sent;
    if ((sent & 1023) == 0) progress(link, sent, next);
  }
  co_return sent;
}

// Prints at the touch of a price that walks by one tick, as a busy tape
// looks; the time text changes once a second.
asio::awaitable<uint64_t> Simulator::blast_trades(Link& link) {
  static constexpr const char* kVenues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX", "NYSE"};
  std::string time;
  std::time_t shown = 0;
  uint64_t sent = 0;
  Clock::time_point next{};
  for (uint64_t i = 0; i < options_.blast_count; ++i) {
    // Reads the clocks once per 1024 frames to keep the loop cheap. It also holds for i = 0, which
    // fills the time text before the first frame.
    if ((i & 1023) == 0) {
      progress(link, sent, next);
      const std::time_t now = std::time(nullptr);
      if (now != shown) {
        shown = now;
        std::tm tm{};
        localtime_r(&now, &tm);
        time = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
      }
    }
    // Offsets run 0, 1, 2, 3, 3, 2, 1 cents and repeat, so the price moves between 10.00 and 10.03
    // by at most one cent.
    const double price = 10.0 + 0.01 * static_cast<double>(i % 7 < 4 ? i % 7 : 7 - i % 7);
    const Frame f = trade_frame(i + 1, options_.blast_symbol, time, price, 100 + static_cast<int64_t>(i % 9) * 100,
                                kVenues[i % std::size(kVenues)]);
    auto sending = link.send_frame(f);
    const bool ok = co_await std::move(sending);
    if (!ok) break;
    ++sent;
  }
  co_return sent;
}

}  // namespace kestrix::relaysim
