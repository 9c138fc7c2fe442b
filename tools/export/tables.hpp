#pragma once
// The exported tables and their columns (docs/export-format.md describes
// each). The exporter fills columns by index in the order declared here; a
// new column goes at the end of its table's list, with its put in
// exporter.cpp and its line in the format page.
#include <cstdint>
#include <vector>

#include "table.hpp"

namespace kestrix::exporter {

enum class TableId : uint8_t { Trades, Depth, Ladders, Top, Volume, Events, Flow, FlowProfile };

// One empty table per TableId, in that order.
std::vector<Table> make_tables();

}  // namespace kestrix::exporter
