#include "market_state.hpp"

#include <bit>
#include <utility>
#include <variant>

#include "l2_types.hpp"
#include "relay_items.hpp"

namespace kestrix {

namespace {

using recording::ByteCursor;

constexpr uint8_t kAppStateVersion = 1;

enum AppFlag : uint8_t {
  kConnectedOnce = 1,
  kHasCompanyInfo = 2,
  kHasLuld = 4,
  kHasDepthStatus = 8,
  kKnownFlags = 15,
};

void put_double(std::vector<uint8_t>& out, double v) { recording::put_u64(out, std::bit_cast<uint64_t>(v)); }

bool get_double(ByteCursor& in, double& v) {
  uint64_t bits = 0;
  if (!in.u64(bits)) return false;
  v = std::bit_cast<double>(bits);
  return true;
}

}  // namespace

void MarketState::apply_frame(std::span<const uint8_t> frame) {
  DecodeResult decoded = decode_frame(frame);
  if (!decoded) return;
  L2Message& body = decoded->body;
  if (auto* m = std::get_if<DepthMessage>(&body)) {
    DepthUpdate update = to_depth_update(std::move(*m));
    update.epoch = epoch;
    book.apply_update(update, coarse_clock_now());
  } else if (auto* m = std::get_if<SnapshotMessage>(&body)) {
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
    if (figures.limit_up > 0.0) total_volume = figures.limit_up;
    if (figures.limit_down > 0.0) vwap = figures.limit_down;
  } else if (auto* m = std::get_if<ContractInfoMessage>(&body)) {
    company_info = to_company_info(std::move(*m));
  } else if (auto* m = std::get_if<DepthStatusMessage>(&body)) {
    depth_status = std::move(m->message);
  } else if (auto* m = std::get_if<LuldMessage>(&body)) {
    luld = to_luld_band(*m);
  }
}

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
  out.push_back(flags);
  recording::put_varint(out, epoch);
  put_double(out, total_volume);
  put_double(out, vwap);
  // The texts as the relay items keep them (at most kMaxTextBytes each), so a
  // checkpoint stays a few kilobytes whatever the relay sent.
  auto put_text = [&](const std::string& text) {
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
  return {out.begin(), out.end()};
}

bool MarketState::decode_app_state(std::string_view bytes, MarketState& out) {
  ByteCursor in({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  const uint64_t max_text = kMaxTextBytes;
  uint8_t version = 0, flags = 0;
  uint64_t epoch = 0;
  MarketState s;
  if (!in.u8(version) || version != kAppStateVersion || !in.u8(flags) || (flags & ~kKnownFlags) != 0 ||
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
  if (in.left() != 0) return false;
  out.epoch = s.epoch;
  out.connected_once = s.connected_once;
  out.total_volume = s.total_volume;
  out.vwap = s.vwap;
  out.company_info = std::move(s.company_info);
  out.luld = s.luld;
  out.depth_status = std::move(s.depth_status);
  return true;
}

std::optional<MarketState> MarketState::restore(const recording::Checkpoint& checkpoint) {
  MarketState state;
  if (!decode_app_state(checkpoint.app_state, state)) return std::nullopt;
  // The book never runs ahead of the connection it is fed from.
  if (checkpoint.book.epoch > state.epoch) return std::nullopt;
  state.book = checkpoint.book;
  return state;
}

}  // namespace kestrix
