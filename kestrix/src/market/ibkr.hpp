#pragma once
#include <cstdint>
#include <string>

namespace kestrix {

// One trade print as it travels on the trade channel.
struct TradeUpdate {
  std::string time;
  std::string exchange;
  double price = 0.0;
  int64_t size = 0;
  bool operator==(const TradeUpdate&) const = default;
};

// Company information as it travels on the company-info channel.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const CompanyInfo&) const = default;
};

}  // namespace kestrix
