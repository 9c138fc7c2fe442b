/*
 * Turns backend values into the JSON objects the page receives. Two small converters copy relay
 * structs into payloads, and one to_json overload per type then writes the keys by hand. Json is
 * an ordered type, so the sequence of assignments in each function is the key order of the output.
 * Price levels are converted one by one through their own overload, and absent values stay visible
 * as null.
 */
#include "payloads.hpp"

namespace kestrix::gui {

namespace {

// The key is written in either case: 1.5 gives 1.5, an absent value gives null.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json levels_json(const std::vector<AggregatedLevel>& levels) {
  // Starting from an explicit array makes an empty side come out as []; a default Json would stay
  // null.
  Json out = Json::array();
  for (const auto& level : levels) out.push_back(to_json(level));
  return out;
}

}  // namespace

// The braces fill the payload by position, so this order has to follow the field order of
// CompanyInfoPayload.
CompanyInfoPayload company_info_payload(const CompanyInfo& info) {
  return {info.long_name, info.industry, info.category};
}

TradeUpdatePayload trade_update_payload(const TradeUpdate& trade) {
  return {trade.time, trade.price, trade.size, trade.exchange};
}

Json to_json(const AggregatedLevel& level) {
  Json exchanges = Json::array();
  // Each venue is a two-element array rather than a key, which keeps the order of level.exchanges:
  // venue "X" with size 300 gives ["X",300].
  for (const auto& [venue, size] : level.exchanges) exchanges.push_back(Json::array({Json(venue), Json(size)}));
  Json out = Json::object();
  out["price"] = level.price;
  out["total_size"] = level.total_size;
  out["exchanges"] = std::move(exchanges);
  return out;
}

Json to_json(const DepthUpdatePayload& p) {
  Json out = Json::object();
  out["bids"] = levels_json(p.bids);
  out["asks"] = levels_json(p.asks);
  out["spread"] = optional_json(p.spread);
  out["best_bid"] = optional_json(p.best_bid);
  out["best_ask"] = optional_json(p.best_ask);
  out["update_count"] = p.update_count;
  out["pressure"] = p.pressure;
  out["pressure_z"] = optional_json(p.pressure_z);
  out["cum100"] = p.cum100;
  out["cum20"] = p.cum20;
  out["cum5"] = p.cum5;
  out["upticks"] = p.upticks;
  out["downticks"] = p.downticks;
  out["total_volume"] = p.total_volume;
  out["vwap"] = p.vwap;
  return out;
}

Json to_json(const TradeUpdatePayload& p) {
  Json out = Json::object();
  out["time"] = p.time;
  out["price"] = p.price;
  out["size"] = p.size;
  out["exchange"] = p.exchange;
  return out;
}

Json to_json(const ConnectionStatusPayload& p) {
  Json out = Json::object();
  out["connected"] = p.connected;
  out["symbol"] = optional_json(p.symbol);
  out["ibkr_rows"] = p.ibkr_rows;
  out["protocol"] = optional_json(p.protocol);
  return out;
}

Json to_json(const CompanyInfoPayload& p) {
  Json out = Json::object();
  out["long_name"] = p.long_name;
  out["industry"] = p.industry;
  out["category"] = p.category;
  return out;
}

Json to_json(const LuldUpdatePayload& p) {
  Json out = Json::object();
  out["symbol"] = p.symbol;
  out["limit_up"] = p.limit_up;
  out["limit_down"] = p.limit_down;
  out["indicator"] = optional_json(p.indicator);
  return out;
}

Json to_json(const LuldConnectionStatusPayload& p) {
  Json out = Json::object();
  out["connected"] = p.connected;
  return out;
}

Json to_json(const StatePayload& p) {
  Json out = Json::object();
  out["symbol"] = optional_json(p.symbol);
  out["connected"] = p.connected;
  out["depth"] = p.depth;
  out["ibkr_rows"] = p.ibkr_rows;
  // Goes through the payload's own to_json, because optional_json needs a value that Json can be
  // constructed from directly.
  out["company_info"] = p.company_info ? to_json(*p.company_info) : Json(nullptr);
  out["stats_visible"] = p.stats_visible;
  out["always_on_top"] = p.always_on_top;
  return out;
}

Json to_json(const SettingsPayload& p) {
  Json out = Json::object();
  out["remote"] = p.remote;
  out["api_key"] = p.api_key;
  out["protocol"] = p.protocol;
  out["quic_url"] = p.quic_url;
  return out;
}

}  // namespace kestrix::gui
