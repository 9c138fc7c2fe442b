#pragma once
// The relay's frame: a MessagePack map holding "seq", "type" and the fields of
// one of seven message kinds. Plain records; decode_frame is the only operation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "result.hpp"

namespace kestrix {

struct SnapshotEntry {
  int32_t position = 0;
  std::string side;
  double price = 0.0;
  int64_t size = 0;
  std::string exchange;
  bool operator==(const SnapshotEntry&) const = default;
};

struct DepthMessage {
  std::string symbol;
  int32_t position = 0;
  int32_t operation = 0;
  std::string side;
  double price = 0.0;
  int64_t size = 0;
  std::string exchange;
  bool operator==(const DepthMessage&) const = default;
};

struct TradeMessage {
  std::string symbol;
  std::string time;
  double price = 0.0;
  int64_t size = 0;
  std::string exchange;
  bool operator==(const TradeMessage&) const = default;
};

struct RtVolumeMessage {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolumeMessage&) const = default;
};

struct ContractInfoMessage {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const ContractInfoMessage&) const = default;
};

struct SnapshotMessage {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  bool operator==(const SnapshotMessage&) const = default;
};

struct DepthStatusMessage {
  std::string symbol;
  std::string message;
  bool operator==(const DepthStatusMessage&) const = default;
};

struct LuldMessage {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
  bool operator==(const LuldMessage&) const = default;
};

// Alternative index == the kind's index on the wire ("type" 0..6).
using L2Message = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage,
                               SnapshotMessage, DepthStatusMessage, LuldMessage>;

struct L2Envelope {
  uint64_t seq = 0;
  L2Message body;
  bool operator==(const L2Envelope&) const = default;
};

// Either an envelope or the reason the frame was rejected.
using DecodeResult = Result<L2Envelope>;

// Decodes one frame body. All or nothing; never reads past `frame`.
DecodeResult decode_frame(std::span<const uint8_t> frame);

namespace detail {
// decode_frame without its single-walk shortcut for the usual key order: the full
// two-walk algorithm alone. It gives the same answer for every input; the tests and
// the fuzz target hold the two to that.
DecodeResult decode_frame_two_walks(std::span<const uint8_t> frame);
}  // namespace detail

}  // namespace kestrix
