/*
 * Declares the plain value types that carry backend state to the page, the event names, and the
 * functions that turn each type into JSON. Relay messages are first copied into payloads by
 * company_info_payload and trade_update_payload; overload resolution then picks the to_json for
 * the type. The structs hold no logic and nothing derives the JSON from them, so a new field
 * reaches the page only once its to_json writes it too.
 */
#pragma once
// Event payloads sent to the page and the replies of the state commands. Each
// becomes a JSON object whose keys keep the order of the fields below.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "book.hpp"
#include "ibkr.hpp"

namespace kestrix::gui {

using Json = nlohmann::ordered_json;

// Event names.
inline constexpr std::string_view kDepthUpdateEvent = "depth-update";
inline constexpr std::string_view kTradeUpdateEvent = "trade-update";
inline constexpr std::string_view kCompanyInfoEvent = "company-info";
inline constexpr std::string_view kDepthStatusEvent = "depth-status";
inline constexpr std::string_view kConnectionStatusEvent = "connection-status";
inline constexpr std::string_view kLuldUpdateEvent = "luld-update";
inline constexpr std::string_view kLuldConnectionStatusEvent = "luld-connection-status";

// One snapshot of the book with its statistics. The optional members are sent as null when absent,
// so the page can tell "no value" from a real 0; the plain numbers always carry a value.
struct DepthUpdatePayload {
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  uint64_t update_count = 0;
  double pressure = 1.0;
  std::optional<double> pressure_z;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  uint32_t upticks = 0;
  uint32_t downticks = 0;
  double total_volume = 0.0;
  double vwap = 0.0;
};

struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  int64_t size = 0;
  std::string exchange;
};

// The symbol and protocol are sent as null when absent, so the object has the same four keys
// whether connected or not.
struct ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  int32_t ibkr_rows = 0;
  std::optional<std::string> protocol;
};

struct CompanyInfoPayload {
  std::string long_name;
  std::string industry;
  std::string category;
  // Compares all three strings, so two payloads are equal only when every one matches exactly.
  bool operator==(const CompanyInfoPayload&) const = default;
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

// Reply of get_state.
struct StatePayload {
  std::optional<std::string> symbol;
  bool connected = false;
  uint64_t depth = 0;
  int32_t ibkr_rows = 0;
  // Sent as a nested object with the keys of CompanyInfoPayload, or as null when there is none.
  std::optional<CompanyInfoPayload> company_info;
  bool stats_visible = true;
  bool always_on_top = false;
};

// Reply of get_settings; an absent API key is the empty string.
struct SettingsPayload {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
};

CompanyInfoPayload company_info_payload(const CompanyInfo& info);
TradeUpdatePayload trade_update_payload(const TradeUpdate& trade);

// Also used for each entry of the bids and asks in a DepthUpdatePayload, so a change here alters
// the depth event.
Json to_json(const AggregatedLevel& level);
Json to_json(const DepthUpdatePayload& p);
Json to_json(const TradeUpdatePayload& p);
Json to_json(const ConnectionStatusPayload& p);
Json to_json(const CompanyInfoPayload& p);
Json to_json(const LuldUpdatePayload& p);
Json to_json(const LuldConnectionStatusPayload& p);
Json to_json(const StatePayload& p);
Json to_json(const SettingsPayload& p);

}  // namespace kestrix::gui
