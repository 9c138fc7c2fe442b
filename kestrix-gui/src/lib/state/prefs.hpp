#pragma once
// The page's view preferences, kestrix-gui-prefs.json beside the settings file
// (same folder): whether the heatmap view is shown, the fixed big-print size
// and the tape's minimum print size. The settings file keeps only its own five
// keys; these live in a file of their own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.hpp"

namespace kestrix::gui {

struct GuiPrefs {
  bool heatmap = false;         // the heatmap view is on
  uint64_t big_print_size = 0;  // prints of at least this size are big; 0: automatic threshold
  uint64_t tape_min_size = 0;   // the tape hides prints below this size; 0: shows all
  bool record_sessions = false;  // "record every session": each connection is recorded
  uint64_t cvd_min_size = 0;     // the size-filtered delta's minimum print size; 0: the big-print size
  // Window choices kept from one run to the next (the settings file keeps
  // its five keys): always on top, the LULD bands (on at start-up when this
  // or --luld-enabled says so), the page's text size in percent
  // (kMinTextSize..kMaxTextSize) and the readable ladder (dark bold venue
  // text, tape text in the primary colour on its tinted rows).
  bool always_on_top = false;
  bool luld_enabled = false;
  uint64_t text_size = 100;
  bool readable_ladder = false;
  // Traded flow in the page: the tape coloured by the aggressor side instead
  // of by tick, and the ladder's traded-volume and pulling/stacking columns.
  bool tape_by_side = false;
  bool ladder_flow = false;
  bool operator==(const GuiPrefs&) const = default;
};

inline constexpr uint64_t kMinTextSize = 80;
inline constexpr uint64_t kMaxTextSize = 200;

// The file's path: the settings file's folder and "kestrix-gui-prefs.json";
// nothing when there is no settings file location (HOME unset or not UTF-8).
std::optional<std::filesystem::path> prefs_path();

// Reads the file; never fails. A missing or malformed file gives the
// defaults; a key whose value has the wrong type keeps its default while the
// other keys are still taken.
GuiPrefs load_prefs();
GuiPrefs parse_prefs(std::string_view text);

// A pretty-printed object with the three keys (and "record_sessions" when
// it is on), no newline at the end.
std::string format_prefs(const GuiPrefs& prefs);

// Writes the file (mode 0600, through a temporary file renamed over it, so a
// crash leaves the old file or the new one). Fails with the I/O error's
// description; without a path it writes nothing.
Result<void> save_prefs_file(const GuiPrefs& prefs);

// Reads the file, lets `change` edit it and writes it back, under one lock so
// that two changes at once both land.
Result<void> update_prefs_file(const std::function<void(GuiPrefs&)>& change);

// The reply of get_prefs: {"heatmap", "big_print_size", "tape_min_size",
// "text_size", "readable_ladder", "tape_by_side", "ladder_flow", "cvd_min_size"}.
nlohmann::ordered_json to_json(const GuiPrefs& prefs);

}  // namespace kestrix::gui
