#pragma once
// The simulator's sessions: what a connection gets once a transport has
// accepted it (live market, scripted scenario or blast), and the bookkeeping
// of the connections for a clean stop.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "link.hpp"
#include "scenario.hpp"

namespace kestrix::relaysim {

enum class Mode { Live, Scripted, Blast };
// What a blast sends: depth frames (encoded once at start-up) or trade prints
// (encoded as they go, so that the count is not bounded by memory).
enum class BlastKind { Depth, Trades };

struct SimOptions {
  Mode mode = Mode::Live;
  std::string api_key;           // empty: any key is accepted
  double rate = 200;             // live: depth changes per second per symbol
  uint64_t seed = 1;             // live and blast markets
  double ping_interval = 15;     // live, WebSocket: seconds between {"type":"Ping"} texts; 0: never
  int deep_book = 0;             // live: standing entries a side deep in the book (Market::set_deep_book)
  uint64_t blast_count = 100000; // blast: frames per connection
  std::string blast_symbol = "BLAST";
  BlastKind blast_kind = BlastKind::Depth;
  Scenario scenario;             // scripted
};

class Simulator final : public SessionHost {
 public:
  Simulator(asio::io_context& io, SimOptions options, EventLog& log);
  ~Simulator() override;

  void accept(std::shared_ptr<Link> link, nlohmann::json fields) override;
  const std::string& api_key() const override { return options_.api_key; }
  EventLog& log() override { return log_; }

  // Closes every open connection cleanly; `done` runs when all have ended or
  // after a short grace period.
  void shutdown(std::function<void()> done);

 private:
  struct Blast;
  asio::awaitable<void> run(std::shared_ptr<Link> link);
  asio::awaitable<bool> quic_auth(Link& link, const ConnectionScript& script);
  asio::awaitable<void> scripted(Link& link, const ConnectionScript& script);
  asio::awaitable<void> live(Link& link);
  asio::awaitable<void> blast(Link& link);
  asio::awaitable<uint64_t> blast_depth(Link& link);
  asio::awaitable<uint64_t> blast_trades(Link& link);
  static asio::awaitable<void> hold(Link& link);

  asio::io_context& io_;
  SimOptions options_;
  EventLog& log_;
  uint64_t next_id_ = 1;
  std::vector<std::weak_ptr<Link>> links_;
  std::unique_ptr<Blast> blast_;
};

}  // namespace kestrix::relaysim
