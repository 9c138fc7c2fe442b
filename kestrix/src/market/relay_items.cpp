/*
 * Turns decoded relay messages into the updates that are applied downstream, field by field and
 * with no state kept. Venue and trade-time strings go through name_of, which bounds them with
 * cap_text, while numbers are copied unchanged. The rvalue overloads take over the message's
 * strings instead of copying them.
 */
#include "relay_items.hpp"

#include <string_view>
#include <utility>

namespace kestrix {

namespace {

// The relay's side text: exactly "bid" is the bid side, anything else the ask side.
DepthSide side_of(std::string_view side) { return side == "bid" ? DepthSide::Bid : DepthSide::Ask; }

// Every code but 0 and 2, negative ones included, becomes an update, so no value is refused.
DepthOperation operation_of(int32_t operation) {
  switch (operation) {
    case 0: return DepthOperation::Insert;
    case 2: return DepthOperation::Delete;
    default: return DepthOperation::Update;
  }
}

std::string name_of(const std::string& text) {
  if (text.size() <= kMaxNameBytes) [[likely]] return text;
  std::string out = text;
  cap_text(out, kMaxNameBytes);
  return out;
}

std::string name_of(std::string&& text) {
  cap_text(text, kMaxNameBytes);
  return std::move(text);
}

}  // namespace

void cap_text(std::string& text, std::size_t max) {
  if (text.size() <= max) [[likely]] return;
  // text[n] is the first byte to drop, in range because size exceeds max. With max 256 and a
  // two-byte character at 255 and 256, n steps back to 255 and the whole character goes.
  std::size_t n = max;
  // Back over continuation bytes (10xxxxxx) to the start of the character cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

DepthUpdate to_depth_update(const DepthMessage& m) {
  return DepthUpdate{name_of(m.exchange), m.price, m.size, m.position, side_of(m.side), operation_of(m.operation)};
}

DepthUpdate to_depth_update(DepthMessage&& m) {
  return DepthUpdate{name_of(std::move(m.exchange)), m.price, m.size, m.position, side_of(m.side),
                     operation_of(m.operation)};
}

DepthUpdate to_depth_update(const SnapshotEntry& e) {
  return DepthUpdate{name_of(e.exchange), e.price, e.size, e.position, side_of(e.side), DepthOperation::Insert};
}

TradeUpdate to_trade_update(const TradeMessage& m) {
  // m is const, so the rvalue name_of gets a copy it can cut in place.
  std::string time = m.time;
  return TradeUpdate{name_of(std::move(time)), name_of(m.exchange), m.price, m.size};
}

TradeUpdate to_trade_update(TradeMessage&& m) {
  return TradeUpdate{name_of(std::move(m.time)), name_of(std::move(m.exchange)), m.price, m.size};
}

LuldUpdate to_rt_volume(const RtVolumeMessage& m) { return LuldUpdate{m.total_volume, m.vwap}; }

// Company text keeps its full length here, unlike venue names.
CompanyInfo to_company_info(const ContractInfoMessage& m) { return CompanyInfo{m.long_name, m.industry, m.category}; }

CompanyInfo to_company_info(ContractInfoMessage&& m) {
  return CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)};
}

LuldUpdate to_luld_band(const LuldMessage& m) { return LuldUpdate{m.limit_up, m.limit_down}; }

}  // namespace kestrix
