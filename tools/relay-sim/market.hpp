#pragma once
// The live synthetic market of one symbol: venues quoting on both sides of a
// price that walks on its tick, depth changes by position, trades at the
// touch, running volume and VWAP, company data, status lines and LULD bands.
// Pure computation: frames are appended to a FrameSink and sent by the session.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "frames.hpp"

namespace kestrix::relaysim {

// Collects frames and numbers them: one sequence per connection, +1 per frame.
struct FrameSink {
  uint64_t next_seq = 1;
  std::vector<Frame> frames;
  uint64_t take_seq() { return next_seq++; }
};

class Market {
 public:
  Market(std::string symbol, uint64_t seed);

  const std::string& symbol() const { return symbol_; }

  // Sent right after a subscribe: the snapshot, the company data, a status
  // line and the running volume.
  void subscribe_frames(FrameSink& out);
  // The current LULD band (sent on subscribe_luld, then whenever it moves).
  void luld_frames(FrameSink& out);
  // Advances the market by `dt` seconds at about `rate` depth changes per
  // second (with bursts), with trades, volume, status lines and, when `luld`,
  // band changes.
  void advance(double dt, double rate, bool luld, FrameSink& out);

  // Standing entries a side beyond the market's own rows, for measuring how a
  // client's cost grows with the size of its book: sent after the snapshot as
  // inserts at positions the market never uses (from 64 on), two a price
  // level from 40 ticks behind the touch outward (ticks of 0.0001, so 100,000
  // entries are 50,000 levels), and never changed. The live rows and the
  // update stream stay as without them.
  void set_deep_book(int entries) { deep_book_ = std::max(entries, 0); }

  // For tests and the blast mode: one random depth change.
  void depth_change(FrameSink& out);

  // Inspection (tests): best quoted prices in 1/10000 units, or -1.
  int64_t best_bid_pips() const;
  int64_t best_ask_pips() const;
  double vwap() const { return volume_ > 0 ? pv_ / volume_ : 0; }
  double total_volume() const { return volume_; }

 private:
  struct Slot {
    int venue = 0;
    int64_t price = 0;  // 1/10000 units
    int64_t size = 0;
  };
  using Side = std::vector<std::optional<Slot>>;

  static int64_t step_at(int64_t price) { return price >= 10000 ? 100 : 1; }
  Side& side(bool bid) { return bid ? bids_ : asks_; }
  int64_t level_price(bool bid, int level) const;
  int64_t random_size();
  int random_level(int max_level);
  int pick_filled(const Side& s);
  int pick_empty(const Side& s);
  int count(const Side& s) const;
  QuoteRow row(bool bid, int pos) const;
  void emit(FrameSink& out, bool bid, int pos, int op);
  void move_touch(int dir, FrameSink& out);
  void trade(FrameSink& out);
  void maybe_status(double dt, FrameSink& out);
  void maybe_luld(FrameSink& out);
  std::string time_text() const;

  std::string symbol_;
  std::mt19937_64 rng_;
  std::vector<std::string> venues_;
  Side bids_, asks_;
  int64_t bid_top_ = 0;  // the best price a bid may take
  int64_t ask_top_ = 0;  // the best price an ask may take
  int64_t start_price_ = 0;
  int levels_ = 30;
  int deep_book_ = 0;
  double volume_ = 0, pv_ = 0;
  double burst_left_ = 0, burst_factor_ = 1;
  double depth_carry_ = 0, trade_carry_ = 0;
  double next_status_ = 20;
  double luld_ref_ = 0, luld_age_ = 0;
  double luld_up_ = 0, luld_down_ = 0;
  std::string long_name_, industry_, category_;
};

}  // namespace kestrix::relaysim
