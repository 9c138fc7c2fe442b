/*
 * Builds the schema of the export: eight empty tables, each with a name and an ordered list of
 * typed columns. Two helpers put a shared prefix in front of a table's own columns, one for rows
 * keyed by receive time and one for rows keyed by tick time. make_tables assembles the list, and
 * table_names derives its names from that same list, so the two cannot disagree. Position carries
 * meaning at both levels: a table's place must match its TableId, and a column's place is the
 * index it is filled by.
 */
#include "tables.hpp"

#include "exporter.hpp"

namespace kestrix::exporter {

namespace {

using K = ColumnKind;

// ts_recv, symbol, seq, epoch: the first four columns of every table but the
// two tick tables, which start with the tick's time.
std::vector<ColumnDef> with_common(std::vector<ColumnDef> rest, bool seq_nullable = false) {
  // A column is required unless its third value is true. Only seq varies here, through
  // seq_nullable.
  std::vector<ColumnDef> out{{"ts_recv", K::Timestamp},
                             {"symbol", K::String},
                             {"seq", K::Int64, seq_nullable},
                             {"epoch", K::Int32}};
  // The table's own columns start at index 4, so in trades time is 4 and price is 5. Adding a
  // column to the prefix would shift them all.
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Prefix for ladders, top and flow: the tick's time leads and the receive time moves to index 4.
// Own columns therefore start at 5, one later than with with_common; in top, best_bid is 5 and
// spread is 7.
std::vector<ColumnDef> with_tick(std::vector<ColumnDef> rest) {
  std::vector<ColumnDef> out{{"ts", K::Timestamp},
                             {"symbol", K::String},
                             {"seq", K::Int64},
                             {"epoch", K::Int32},
                             {"ts_recv", K::Timestamp}};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// Each call builds a fresh, independent set. The order of the emplace_back calls is the contract
// with TableId: trades lands at 0 and flow_profile at 7, so swapping two calls would send rows to
// the wrong table.
std::vector<Table> make_tables() {
  std::vector<Table> t;
  t.emplace_back("trades", with_common({{"time", K::String},
                                        {"price", K::Double},
                                        {"size", K::Int64},
                                        {"venue", K::String},
                                        {"best_bid", K::Double, true},
                                        {"best_ask", K::Double, true},
                                        {"aggressor", K::String}}));
  // Snapshot entries share this table with single updates: they appear as insert rows with
  // snapshot true.
  t.emplace_back("depth", with_common({{"side", K::String},
                                       {"position", K::Int32},
                                       {"operation", K::String},
                                       {"price", K::Double},
                                       {"size", K::Int64},
                                       {"venue", K::String},
                                       {"snapshot", K::Bool}}));
  // One row per price level and side, so many rows share a ts. level counts from 0 on each side,
  // and venues is the number of venues at that price, not their names.
  t.emplace_back("ladders", with_tick({{"side", K::String},
                                       {"level", K::Int32},
                                       {"price", K::Double},
                                       {"size", K::Int64},
                                       {"venues", K::Int32}}));
  // One row per ladder update. The best prices and spread are nullable, since a side of the book
  // may have no price.
  t.emplace_back("top", with_tick({{"best_bid", K::Double, true},
                                   {"best_ask", K::Double, true},
                                   {"spread", K::Double, true},
                                   {"update_count", K::Int64},
                                   {"pressure", K::Double},
                                   {"pressure_z", K::Double, true},
                                   {"cum100", K::Double},
                                   {"cum20", K::Double},
                                   {"cum5", K::Double},
                                   {"upticks", K::Int32},
                                   {"downticks", K::Int32},
                                   {"total_volume", K::Double},
                                   {"vwap", K::Double},
                                   {"bid_levels", K::Int32},
                                   {"ask_levels", K::Int32}}));
  t.emplace_back("volume", with_common({{"total_volume", K::Double}, {"vwap", K::Double}}));
  // One table for unlike kinds of event, so the columns that belong to some kinds only are
  // nullable: a seq_gap row fills missed and leaves detail null. The closing true makes seq
  // nullable as well, which no other table does.
  t.emplace_back("events", with_common({{"kind", K::String},
                                        {"detail", K::String, true},
                                        {"missed", K::Int64, true},
                                        {"down_ns", K::Int64, true},
                                        {"limit_up", K::Double, true},
                                        {"limit_down", K::Double, true},
                                        {"long_name", K::String, true},
                                        {"industry", K::String, true},
                                        {"category", K::String, true}},
                                       true));
  // The traded flow (market/flow.hpp) at each tick that had prints: both
  // deltas, the volumes and the value area, as flow-update carries them.
  t.emplace_back("flow", with_tick({{"prints", K::Int32},
                                    {"cvd", K::Int64},
                                    {"cvd_big", K::Int64},
                                    {"big_size", K::Int64, true},
                                    {"buy_volume", K::Int64},
                                    {"sell_volume", K::Int64},
                                    {"volume", K::Int64},
                                    {"poc", K::Double, true},
                                    {"vah", K::Double, true},
                                    {"val", K::Double, true}}));
  // The session's traded-volume profile, one row a price, at the end of each
  // recording (ts: the last tick).
  t.emplace_back("flow_profile", std::vector<ColumnDef>{{"ts", K::Timestamp},
                                                        {"symbol", K::String},
                                                        {"price", K::Double},
                                                        {"buy", K::Int64},
                                                        {"sell", K::Int64},
                                                        {"total", K::Int64},
                                                        {"poc", K::Bool},
                                                        {"value_area", K::Bool}});
  return t;
}

const std::vector<std::string>& table_names() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The language makes this initialization run once even when threads race to it. The
  // tables built here serve only to supply their names.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : make_tables()) n.push_back(t.name());
    return n;
  }();
  return names;
}

}  // namespace kestrix::exporter
