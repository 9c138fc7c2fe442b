/*
 * Declares the data of a depth book and the operations on it. A DepthUpdate addresses an entry by
 * side and position, and L2Book holds each side as an unordered map from position to BookEntry.
 * Map order says nothing about price, which is why aggregate() is told the sort order.
 */
#pragma once
// Per-venue depth book keyed by position, and its aggregation into a price ladder.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrix {

enum class DepthSide : uint8_t { Bid = 0, Ask = 1 };
enum class DepthOperation : uint8_t { Insert = 0, Update = 1, Delete = 2 };

struct DepthUpdate {
  std::string exchange;
  double price = 0.0;
  int64_t size = 0;
  int32_t position = 0;
  DepthSide side = DepthSide::Bid;
  DepthOperation operation = DepthOperation::Insert;
  bool operator==(const DepthUpdate&) const = default;
};

struct BookEntry {
  std::string exchange;
  double price = 0.0;
  int64_t size = 0;
  bool operator==(const BookEntry&) const = default;
};

struct AggregatedLevel {
  double price = 0.0;
  int64_t total_size = 0;
  // A vector, so equality also depends on the order of the pairs.
  std::vector<std::pair<std::string, int64_t>> exchanges;
  bool operator==(const AggregatedLevel&) const = default;
};

enum class SortOrder { Descending, Ascending };

class L2Book {
 public:
  using Side = std::unordered_map<int32_t, BookEntry>;
  using Clock = std::chrono::steady_clock;

  explicit L2Book(std::string symbol = {});

  void apply_update(const DepthUpdate& update);

  // Levels of one side, best first, at most `depth` long.
  static std::vector<AggregatedLevel> aggregate(const Side& side, std::size_t depth, SortOrder order);

  // An optional keeps "no price" distinct from a price of 0.0.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;

  std::string symbol;
  // Steady clock time: good for measuring age, not for showing a date.
  Clock::time_point last_update;
  Side bids;
  Side asks;
  uint64_t update_count = 0;
};

}  // namespace kestrix
