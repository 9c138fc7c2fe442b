#pragma once
// The nesting limit for JSON that comes from outside the program: request
// lines of the headless shell and the settings file.
//
// The JSON library parses without recursion, but copying, comparing and
// writing a value recurse once per level: a request whose id was 47,000
// arrays deep overflowed the main thread's 8 MiB stack. A DOM of 10 MB of "["
// also took 1.5 GB. Nothing we read nests more than three levels (a request
// with an object in its args), so 256 is far above any real input.
#include <nlohmann/json.hpp>

namespace kestrix::gui {

// The most arrays and objects that may enclose one another, the outermost
// value counting as level 1.
inline constexpr int kMaxJsonNesting = 256;

// Thrown by check_nesting to stop a parse; the parser lets it through and
// frees what it had built.
struct JsonTooDeep {};

// For a parser callback: throws JsonTooDeep when an array or object opens
// deeper than kMaxJsonNesting. `depth` is the callback's depth, the number of
// containers already open around the one that starts.
inline void check_nesting(int depth, nlohmann::json::parse_event_t event) {
  using Event = nlohmann::json::parse_event_t;
  if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonNesting) {
    throw JsonTooDeep{};
  }
}

}  // namespace kestrix::gui
