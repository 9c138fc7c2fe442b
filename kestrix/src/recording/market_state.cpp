/*
 * Replays relay frames and connection events into a market state, and packs the part of that state
 * outside the order book into bytes for a checkpoint. Frames are decoded and routed by message
 * type to the book, the plain fields or the flow engine. Trades count only after start_flow has
 * set the tick grid, which advance_flow then walks as time moves on. Encoder and decoder are
 * mirror images: a change to one needs the same change in the other, and the decoder refuses input
 * outside the encoder's limits. A restored state holds its flow as plain data until
 * CarriedFlow::resume hands it to an engine.
 */
#include "market_state.hpp"

#include <bit>
#include <cmath>
#include <utility>
#include <variant>

#include "l2_types.hpp"
#include "relay_items.hpp"

namespace kestrix {

namespace {

using recording::ByteCursor;

// 2 adds the flow (bit 4); version 1 (no flow) is still read.
constexpr uint8_t kAppStateVersion = 2;
constexpr uint8_t kOldestAppStateVersion = 1;
// The grid origin and the steps of advance_flow share this spacing, so ticks stay in phase with
// the recording's start.
constexpr int64_t kTickMs = 100;

// Integer division truncates toward zero, so one is taken off when there is a remainder and the
// signs differ: -1 / 100 gives -1, not 0. Times before the epoch thus land in the right slot.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Says which optional sections follow in the app state. The decoder refuses a bit outside
// kKnownFlags, so a new flag must be added to that mask too.
enum AppFlag : uint8_t {
  kConnectedOnce = 1,
  kHasCompanyInfo = 2,
  kHasLuld = 4,
  kHasDepthStatus = 8,
  kHasFlow = 16,
  kKnownFlags = 31,
};

// The flow section's own flag byte, with the same rule: kKnownFlowFlags has to cover each bit in
// use.
enum FlowFlag : uint8_t {
  kHasLastPrice = 1,
  kHasBar = 2,
  kHasSizes = 4,
  kHasPastBars = 8,
  kKnownFlowFlags = 15,
};

// The newest finished bars that fit the cap on their cells, oldest first.
std::size_t first_carried_bar(const std::vector<FootprintBarUpdate>& bars) {
  // Walks back from the newest bar and stops at the first that does not fit, so the kept bars have
  // no gap. With a cap of 8 cells and bars of 5, 3 and 4 cells it takes 4, then 3, and returns
  // index 1. If even the newest is too big it returns bars.size(), meaning none.
  std::size_t cells = 0, first = bars.size();
  while (first > 0 && bars.size() - first < MarketState::kMaxCarriedBars &&
         cells + bars[first - 1].cells.size() <= MarketState::kMaxCarriedBarCells) {
    cells += bars[--first].cells.size();
  }
  return first;
}

// Zigzag keeps small negative numbers short: -1 becomes 1 and takes one byte, where its plain
// 64-bit pattern would take ten.
void put_signed(std::vector<uint8_t>& out, int64_t v) { recording::put_varint(out, recording::zigzag(v)); }

bool get_signed(ByteCursor& in, int64_t& v) {
  uint64_t bits = 0;
  if (!in.varint(bits)) return false;
  v = recording::unzigzag(bits);
  return true;
}

void put_double(std::vector<uint8_t>& out, double v) { recording::put_u64(out, std::bit_cast<uint64_t>(v)); }

bool get_double(ByteCursor& in, double& v) {
  uint64_t bits = 0;
  if (!in.u64(bits)) return false;
  v = std::bit_cast<double>(bits);
  return true;
}

// Writes the sections in the exact order get_flow reads them. A null signed_by_size leaves the
// per-size sums out, and a flow read back without them cannot resume under a fixed size filter.
void put_flow(std::vector<uint8_t>& out, const FlowEngine::Carried& c,
              const std::vector<std::pair<int64_t, int64_t>>* signed_by_size) {
  uint8_t flags = 0;
  if (c.last_price) flags |= kHasLastPrice;
  if (c.bar_start_ms) flags |= kHasBar;
  if (signed_by_size) flags |= kHasSizes;
  const std::size_t first_bar = first_carried_bar(c.past_bars);
  // The flag stays clear when no bar fits, because get_flow refuses a bar count of zero.
  if (first_bar < c.past_bars.size()) flags |= kHasPastBars;
  out.push_back(flags);
  out.push_back(static_cast<uint8_t>(c.last_side));
  if (c.last_price) put_double(out, *c.last_price);
  recording::put_varint(out, c.recent_sizes.size());
  for (const int64_t size : c.recent_sizes) put_signed(out, size);
  for (const int64_t v : {c.cvd, c.cvd_big, c.buy_volume, c.sell_volume, c.volume}) put_signed(out, v);
  recording::put_varint(out, c.profile.size());
  for (const ProfileLevel& level : c.profile) {
    put_double(out, level.price);
    put_signed(out, level.buy);
    put_signed(out, level.sell);
    put_signed(out, level.total);
  }
  if (c.bar_start_ms) {
    put_signed(out, *c.bar_start_ms);
    put_signed(out, c.bar_delta);
    put_signed(out, c.bar_total);
    recording::put_varint(out, c.bar_cells.size());
    for (const FootprintCell& cell : c.bar_cells) {
      put_double(out, cell.price);
      put_signed(out, cell.bid);
      put_signed(out, cell.ask);
      put_signed(out, cell.total);
    }
  }
  if (signed_by_size) {
    recording::put_varint(out, signed_by_size->size());
    for (const auto& [size, sum] : *signed_by_size) {
      recording::put_varint(out, static_cast<uint64_t>(size));
      put_signed(out, sum);
    }
  }
  if (first_bar < c.past_bars.size()) {
    recording::put_varint(out, c.past_bars.size() - first_bar);
    for (std::size_t i = first_bar; i < c.past_bars.size(); ++i) {
      const FootprintBarUpdate& bar = c.past_bars[i];
      put_signed(out, bar.start_ms);
      put_signed(out, bar.delta);
      put_signed(out, bar.total);
      recording::put_varint(out, bar.cells.size());
      int64_t last_key = 0;
      for (const FootprintCell& cell : bar.cells) {
        // The level's step from the last cell, and the price itself only
        // when it is not the level's own (key / 10^4): an hour of bars in
        // every checkpoint cost +10.9 % of the file with 8-byte prices.
        const int64_t key = level_key(cell.price);
        const bool plain = static_cast<double>(key) / 10000.0 == cell.price;
        // The low bit says whether an 8-byte price follows; the bits above it hold the zigzag
        // step. Keys 102500 then 102600 give a second step of 100, zigzag 200, written as 400 when
        // the price is plain.
        recording::put_varint(out, recording::zigzag(key - last_key) << 1 | (plain ? 0 : 1));
        if (!plain) put_double(out, cell.price);
        last_key = key;
        put_signed(out, cell.bid);
        put_signed(out, cell.ask);
        put_signed(out, cell.total);
      }
    }
  }
}

// Prices strictly ascending by level: what the engine's maps hold.
template <typename T>
bool get_priced(ByteCursor& in, std::size_t max, std::vector<T>& out, auto&& fields) {
  uint64_t n = 0;
  // The count is checked against the bytes left before the resize, so a corrupt count cannot cause
  // a huge allocation. With 30 bytes left at most 2 items are accepted.
  if (!in.varint(n) || n > max || n > in.left() / 11) return false;  // 8-byte price + three varints each
  out.resize(n);
  std::optional<int64_t> last_key;
  for (T& item : out) {
    if (!get_double(in, item.price) || !std::isfinite(item.price) || !fields(item)) return false;
    const int64_t key = level_key(item.price);
    // Equal keys are refused as well, so two prices of the same level cannot both get in.
    if (last_key && key <= *last_key) return false;
    last_key = key;
  }
  return true;
}

bool get_flow(ByteCursor& in, CarriedFlow& out) {
  uint8_t flags = 0, side = 0;
  // The range check comes before the cast below, so last_side can only become one of the values 0
  // to 2.
  if (!in.u8(flags) || (flags & ~kKnownFlowFlags) != 0 || !in.u8(side) || side > 2) return false;
  FlowEngine::Carried& c = out.state;
  c.last_side = static_cast<Aggressor>(side);
  if (flags & kHasLastPrice) {
    double price = 0;
    if (!get_double(in, price)) return false;
    c.last_price = price;
  }
  uint64_t n = 0;
  if (!in.varint(n) || n > BigPrintRule::kWindow) return false;
  c.recent_sizes.resize(n);
  for (int64_t& size : c.recent_sizes) {
    if (!get_signed(in, size)) return false;
  }
  // Same order as the list in put_flow; the values carry no tags, so a swap would go unnoticed.
  for (int64_t* v : {&c.cvd, &c.cvd_big, &c.buy_volume, &c.sell_volume, &c.volume}) {
    if (!get_signed(in, *v)) return false;
  }
  if (!get_priced(in, MarketState::kMaxCarriedLevels, c.profile, [&](ProfileLevel& l) {
        return get_signed(in, l.buy) && get_signed(in, l.sell) && get_signed(in, l.total);
      })) {
    return false;
  }
  if (flags & kHasBar) {
    int64_t start = 0;
    if (!get_signed(in, start) || !get_signed(in, c.bar_delta) || !get_signed(in, c.bar_total)) return false;
    c.bar_start_ms = start;
    if (!get_priced(in, MarketState::kMaxCarriedCells, c.bar_cells, [&](FootprintCell& cell) {
          return get_signed(in, cell.bid) && get_signed(in, cell.ask) && get_signed(in, cell.total);
        })) {
      return false;
    }
  }
  if (flags & kHasSizes) {
    if (!in.varint(n) || n > MarketState::kMaxCarriedSizes) return false;
    std::vector<std::pair<int64_t, int64_t>> sizes(n);
    int64_t last = 0;
    for (auto& [size, sum] : sizes) {
      uint64_t s = 0;
      // Zero, duplicates and descending sizes all fail here, and the INT64_MAX bound keeps the
      // cast to a signed size from wrapping.
      if (!in.varint(s) || s == 0 || s > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(s) <= last ||
          !get_signed(in, sum)) {
        return false;
      }
      size = last = static_cast<int64_t>(s);
    }
    out.signed_by_size = std::move(sizes);
  }
  if (flags & kHasPastBars) {
    if (!in.varint(n) || n == 0 || n > MarketState::kMaxCarriedBars) return false;
    c.past_bars.resize(n);
    std::size_t cells = 0;
    std::optional<int64_t> last_start;
    for (FootprintBarUpdate& bar : c.past_bars) {
      uint64_t m = 0;
      // Bars must start strictly later than the one before. The subtraction from the cell cap
      // cannot wrap, since earlier bars were accepted only while their sum stayed within it. A
      // cell takes at least four bytes (step, bid, ask, total), hence the division by 4.
      if (!get_signed(in, bar.start_ms) || (last_start && bar.start_ms <= *last_start) ||
          !get_signed(in, bar.delta) || !get_signed(in, bar.total) || !in.varint(m) || m == 0 ||
          m > MarketState::kMaxCarriedBarCells - cells || m > in.left() / 4) {
        return false;
      }
      bar.cells.resize(m);
      int64_t last_key = 0;
      for (std::size_t i = 0; i < m; ++i) {
        FootprintCell& cell = bar.cells[i];
        uint64_t step = 0;
        if (!in.varint(step)) return false;
        const int64_t delta = recording::unzigzag(step >> 1);
        // The first cell steps from key 0 and may go either way; later ones must rise. Overflow is
        // tested before the addition because signed overflow is undefined.
        if ((i > 0 && delta <= 0) || (delta > 0 && last_key > INT64_MAX - delta) ||
            (delta < 0 && last_key < INT64_MIN - delta)) {
          return false;
        }
        const int64_t key = last_key + delta;
        if (step & 1) {
          if (!get_double(in, cell.price)) return false;
        } else {
          cell.price = static_cast<double>(key) / 10000.0;
        }
        // An explicit price must belong to the level its step named; otherwise the ascending order
        // checked on the keys would not hold for the prices.
        if (!std::isfinite(cell.price) || level_key(cell.price) != key || !get_signed(in, cell.bid) ||
            !get_signed(in, cell.ask) || !get_signed(in, cell.total)) {
          return false;
        }
        last_key = key;
      }
      last_start = bar.start_ms;
      cells += bar.cells.size();
      // The bar's point of control: the most volume, ties to the lower price.
      const FootprintCell* poc = &bar.cells.front();
      for (const FootprintCell& cell : bar.cells) {
        // Cells ascend in price, so the strict comparison keeps the lower one on a tie. The bytes
        // do not hold this price; it is worked out anew from the cells.
        if (cell.total > poc->total) poc = &cell;
      }
      bar.poc = poc->price;
    }
  }
  return true;
}

}  // namespace

// Returns the last grid point at or before the first record, counting steps of kTickMs from the
// recording's start. A start of 1050 ms and a first record at 1275 ms give a phase of 25 and an
// origin of 1250.
int64_t tick_grid_origin_ms(int64_t recording_start_ns, int64_t first_record_ns) {
  const auto ms = [](int64_t ns) { return ns / 1'000'000 - ((ns % 1'000'000 != 0) && (ns < 0)); };
  const int64_t start = ms(recording_start_ns), first = ms(first_record_ns);
  // (first - start) mod 100 without overflow for any two int64 times.
  const auto diff = static_cast<uint64_t>(first) - static_cast<uint64_t>(start);
  // A first record before the start needs the complement: start 1050 and first 1020 are 30 apart,
  // so the phase is 70 and the origin 950. The outer modulo turns a phase of 100 into 0 when the
  // gap is a whole number of ticks.
  const auto phase = static_cast<int64_t>(first >= start ? diff % kTickMs : (kTickMs - (0 - diff) % kTickMs) % kTickMs);
  return first - phase;
}

// Returns false, leaving the engine untouched, when it has a fixed size filter but the per-size
// sums were not carried. The engine's min_size wins over its big_print_size; with both zero the
// carried cvd_big is used as it is.
bool CarriedFlow::resume(FlowEngine& into) const {
  int64_t cvd_big = state.cvd_big;
  const uint64_t fixed = into.min_size() > 0 ? into.min_size() : into.big_print_size();
  if (fixed > 0) {
    // A fixed filter counts the prints of at least its size.
    if (!signed_by_size) return false;
    cvd_big = 0;
    // With a filter of 500 and sums of +300 at size 100, -500 at size 500 and +2000 at size 1000,
    // the result is 1500.
    for (const auto& [size, sum] : *signed_by_size) {
      if (static_cast<uint64_t>(size) >= fixed) cvd_big = saturating_add(cvd_big, sum);
    }
  }
  into.resume(state, cvd_big);
  return true;
}

// Starts the flow from nothing. Until this is called advance_flow does nothing and trades are
// skipped. The first tick falls one step after the origin: 1250 gives 1350.
void MarketState::start_flow(int64_t grid_origin_ms) {
  flow.reset();
  signed_by_size_.clear();
  sizes_overflow_ = false;
  flow_next_tick_ms_ = grid_origin_ms + kTickMs;
}

void MarketState::advance_flow(int64_t time_ns) {
  if (!flow_next_tick_ms_) return;
  int64_t& next = *flow_next_tick_ms_;
  const int64_t ms = floor_div(time_ns, 1'000'000);
  // A time before the next tick, including a clock that stepped back, changes nothing.
  if (ms < next) return;
  // The first tick takes the prints since the last one; the later ones of a
  // quiet stretch only move the bar on, so the walk goes straight to the
  // last (a clock stepped years ahead would be ~10^9 ticks). The window they
  // would fill with empty ladders is not carried.
  (void)flow.tick(next, nullptr);
  // With next at 1350 and ms at 1620 the last tick due is 1550; the one at 1450 is skipped and the
  // following tick is set to 1650.
  const int64_t last = next + floor_div(ms - next, kTickMs) * kTickMs;
  if (last != next) (void)flow.tick(last, nullptr);
  next = last + kTickMs;
}

// Returns a side only for a trade taken into the flow. Undecodable frames, trades before
// start_flow and all other message types give nullopt.
std::optional<Aggressor> MarketState::apply_frame(std::span<const uint8_t> frame) {
  DecodeResult decoded = decode_frame(frame);
  if (!decoded) return std::nullopt;
  L2Message& body = decoded->body;
  if (const auto* trade = std::get_if<TradeMessage>(&body)) {
    if (!flow_next_tick_ms_) return std::nullopt;
    // The engine gets the book's best prices before the print, so they reflect the depth applied
    // up to this trade.
    flow.set_best(book.best_bid(), book.best_ask());
    const Aggressor side = flow.on_print(trade->price, trade->size);
    // Only positive sizes enter the map, as get_flow refuses a size of zero or less. A print with
    // no clear side adds 0 but still takes an entry.
    if (trade->size > 0 && std::isfinite(trade->price) && !sizes_overflow_) {
      const int64_t signed_size = side == Aggressor::Buy ? trade->size : side == Aggressor::Sell ? -trade->size : 0;
      auto [it, added] = signed_by_size_.try_emplace(trade->size, 0);
      it->second = saturating_add(it->second, signed_size);
      // Past the cap the whole map is dropped, since partial sums would give a wrong total for a
      // size filter. The overflow mark stays until start_flow, so later prints do not begin a new,
      // incomplete map.
      if (added && signed_by_size_.size() > kMaxCarriedSizes) {
        sizes_overflow_ = true;
        signed_by_size_.clear();
      }
    }
    return side;
  }
  if (auto* m = std::get_if<DepthMessage>(&body)) {
    DepthUpdate update = to_depth_update(std::move(*m));
    update.epoch = epoch;
    book.apply_update(update, coarse_clock_now());
  } else if (auto* m = std::get_if<SnapshotMessage>(&body)) {
    // One clock reading serves the whole snapshot, so its rows share the same time.
    const auto now = coarse_clock_now();
    for (const auto* rows : snapshot_rows(m->bids, m->asks)) {
      for (const auto& entry : *rows) {
        DepthUpdate update = to_depth_update(entry);
        update.epoch = epoch;
        book.apply_update(update, now);
      }
    }
  } else if (auto* m = std::get_if<RtVolumeMessage>(&body)) {
    // ws_rtvolume_background: anything but a positive number (zero,
    // negative, NaN) keeps the stored value.
    const LuldUpdate figures = to_rt_volume(*m);
    // The two figures arrive in a LuldUpdate used as a plain pair: limit_up holds the total volume
    // and limit_down the vwap, not price limits.
    if (figures.limit_up > 0.0) total_volume = figures.limit_up;
    if (figures.limit_down > 0.0) vwap = figures.limit_down;
  } else if (auto* m = std::get_if<ContractInfoMessage>(&body)) {
    company_info = to_company_info(std::move(*m));
  } else if (auto* m = std::get_if<DepthStatusMessage>(&body)) {
    depth_status = std::move(m->message);
  } else if (auto* m = std::get_if<LuldMessage>(&body)) {
    luld = to_luld_band(*m);
  }
  return std::nullopt;
}

// The first connect keeps the epoch and later ones raise it: connect, reconnect, reconnect ends at
// epoch 2. As connected_once is saved in checkpoints, a connect after a restore counts as a later
// one.
void MarketState::on_connection_event(recording::ConnectionEvent event) {
  if (event != recording::ConnectionEvent::Connect && event != recording::ConnectionEvent::Reconnect) return;
  if (connected_once) {
    ++epoch;
    book.begin_epoch(epoch);
  }
  connected_once = true;
}

std::string MarketState::encode_app_state() const {
  std::vector<uint8_t> out;
  out.push_back(kAppStateVersion);
  uint8_t flags = 0;
  if (connected_once) flags |= kConnectedOnce;
  if (company_info) flags |= kHasCompanyInfo;
  if (luld) flags |= kHasLuld;
  if (depth_status) flags |= kHasDepthStatus;
  // The flow, when kept and within the caps (docs/recording-format.md).
  // A state restored from a checkpoint gives back the flow it carried.
  const bool with_flow = flow_next_tick_ms_ ? flow.profile().size() <= kMaxCarriedLevels &&
                                                  flow.bar_cells().size() <= kMaxCarriedCells
                                            : carried_flow.has_value();
  // A live flow beyond either cap is left out whole, because the decoder would refuse the entire
  // state over it.
  if (with_flow) flags |= kHasFlow;
  out.push_back(flags);
  recording::put_varint(out, epoch);
  put_double(out, total_volume);
  put_double(out, vwap);
  // The texts as the relay items keep them (at most kMaxTextBytes each), so a
  // checkpoint stays a few kilobytes whatever the relay sent.
  auto put_text = [&](const std::string& text) {
    // The copy is made only for a text that is too long. Skipping the cut would make the
    // checkpoint unreadable, since decoding refuses longer strings.
    if (text.size() <= kMaxTextBytes) return recording::put_string(out, text);
    std::string cut = text;
    cap_text(cut, kMaxTextBytes);
    recording::put_string(out, cut);
  };
  if (company_info) {
    put_text(company_info->long_name);
    put_text(company_info->industry);
    put_text(company_info->category);
  }
  if (luld) {
    put_double(out, luld->limit_up);
    put_double(out, luld->limit_down);
  }
  if (depth_status) put_text(*depth_status);
  if (with_flow && flow_next_tick_ms_) {
    const std::vector<std::pair<int64_t, int64_t>> sizes(signed_by_size_.begin(), signed_by_size_.end());
    put_flow(out, flow.carried(), sizes_overflow_ ? nullptr : &sizes);
  } else if (with_flow) {
    put_flow(out, carried_flow->state, carried_flow->signed_by_size ? &*carried_flow->signed_by_size : nullptr);
  }
  return {out.begin(), out.end()};
}

// Decodes into a local state and copies to out only once all checks pass, so a failure leaves out
// unchanged.
bool MarketState::decode_app_state(std::string_view bytes, MarketState& out) {
  ByteCursor in({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const uint64_t max_text = kMaxTextBytes;
  uint8_t version = 0, flags = 0;
  uint64_t epoch = 0;
  MarketState s;
  // For version 1 the allowed mask is 31 without 16, or 15, so a flow bit there is refused. The
  // epoch is checked against 32 bits before it is narrowed.
  if (!in.u8(version) || version < kOldestAppStateVersion || version > kAppStateVersion || !in.u8(flags) ||
      (flags & ~(version == 1 ? kKnownFlags & ~kHasFlow : kKnownFlags)) != 0 ||
      !in.varint(epoch) || epoch > UINT32_MAX || !get_double(in, s.total_volume) || !get_double(in, s.vwap)) {
    return false;
  }
  s.epoch = static_cast<uint32_t>(epoch);
  s.connected_once = (flags & kConnectedOnce) != 0;
  if (flags & kHasCompanyInfo) {
    CompanyInfo info;
    if (!in.string(info.long_name, max_text) || !in.string(info.industry, max_text) ||
        !in.string(info.category, max_text)) {
      return false;
    }
    s.company_info = std::move(info);
  }
  if (flags & kHasLuld) {
    LuldUpdate band;
    if (!get_double(in, band.limit_up) || !get_double(in, band.limit_down)) return false;
    s.luld = band;
  }
  if (flags & kHasDepthStatus) {
    std::string text;
    if (!in.string(text, max_text)) return false;
    s.depth_status = std::move(text);
  }
  if (flags & kHasFlow) {
    CarriedFlow carried;
    if (!get_flow(in, carried)) return false;
    s.carried_flow = std::move(carried);
  }
  // Leftover bytes mean the layout was not the expected one, so the state is refused.
  if (in.left() != 0) return false;
  // Fields are copied one by one; the book and live flow of out are left alone.
  out.epoch = s.epoch;
  out.connected_once = s.connected_once;
  out.total_volume = s.total_volume;
  out.vwap = s.vwap;
  out.company_info = std::move(s.company_info);
  out.luld = s.luld;
  out.depth_status = std::move(s.depth_status);
  out.carried_flow = std::move(s.carried_flow);
  return true;
}

// Joins the decoded fields with the checkpoint's own book. The flow comes back only as
// carried_flow and is not ticking; encoding the state again before start_flow writes that carried
// flow out.
std::optional<MarketState> MarketState::restore(const recording::Checkpoint& checkpoint) {
  MarketState state;
  if (!decode_app_state(checkpoint.app_state, state)) return std::nullopt;
  // The book never runs ahead of the connection it is fed from.
  if (checkpoint.book.epoch > state.epoch) return std::nullopt;
  state.book = checkpoint.book;
  return state;
}

}  // namespace kestrix
