#pragma once
// Relay frames: one MessagePack map holding "seq", "type" and the message's
// fields side by side, written in the form a well-behaved relay uses (string
// keys, smallest integers, 64-bit floats). Plus the typed-JSON notation that
// scenario files use to spell any frame byte for byte, and hex helpers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::relaysim {

using Frame = std::vector<uint8_t>;

struct QuoteRow {
  int32_t position = 0;
  bool bid = true;
  double price = 0;
  int64_t size = 0;
  std::string exchange;
};

Frame depth_frame(uint64_t seq, std::string_view symbol, const QuoteRow& row, int operation);
Frame trade_frame(uint64_t seq, std::string_view symbol, std::string_view time, double price, int64_t size,
                  std::string_view exchange);
Frame rt_volume_frame(uint64_t seq, std::string_view symbol, double total_volume, double vwap);
Frame contract_info_frame(uint64_t seq, std::string_view symbol, std::string_view long_name,
                          std::string_view industry, std::string_view category);
Frame snapshot_frame(uint64_t seq, std::string_view symbol, const std::vector<QuoteRow>& bids,
                     const std::vector<QuoteRow>& asks);
Frame depth_status_frame(uint64_t seq, std::string_view symbol, std::string_view message);
Frame luld_frame(uint64_t seq, std::string_view symbol, double limit_up, double limit_down,
                 const std::string* indicator /* null: nil */);

// Encodes a typed-JSON value (see scenario.hpp for the notation) and appends it
// to `out`. Throws std::invalid_argument with a readable text on a bad value.
void encode_typed(const nlohmann::ordered_json& value, std::vector<uint8_t>& out);

// "0a1B" -> bytes; whitespace is allowed between byte pairs. Throws
// std::invalid_argument on odd length or a non-hex character.
std::vector<uint8_t> from_hex(std::string_view hex);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

}  // namespace kestrix::relaysim
