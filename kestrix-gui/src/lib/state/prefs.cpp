/*
 * Reads, writes and edits the preferences file. Loading goes from prefs_path through
 * read_config_file to parse_prefs, which starts from the defaults and takes over only the entries
 * that pass their checks. Saving goes through format_prefs to write_config_file, and both writers
 * share one mutex. The parser and the formatter have to agree on keys and defaults, because
 * several values are left out of the file while they equal the default.
 */
#include "prefs.hpp"

#include <mutex>

#include "json_nesting.hpp"
#include "settings.hpp"

namespace kestrix::gui {

namespace {

using nlohmann::json;

// Created on first use, which C++ makes thread-safe. It orders writers within this process only.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  const auto settings = config_path();
  if (!settings) return std::nullopt;
  // Only the file name is replaced, so an empty HOME gives the relative path
  // ".config/ombrel/kestrix-gui-prefs.json".
  return settings->parent_path() / "kestrix-gui-prefs.json";
}

GuiPrefs parse_prefs(std::string_view text) {
  GuiPrefs out;
  if (text.size() > kMaxSettingsFile) return out;
  // Outside input like the settings file: bounded nesting, so a hostile file
  // costs neither memory nor stack.
  const json::parser_callback_t bounded = [](int depth, json::parse_event_t event, json&) {
    // Leaves the parse by throwing JsonTooDeep, which the catch below turns into the defaults;
    // allow_exceptions=false silences only the parser's own errors.
    check_nesting(depth, event);
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false);
  } catch (const JsonTooDeep&) {
    return out;
  }
  // With exceptions off, a syntax error shows up as a discarded value. A valid document such as
  // [1] is turned away here as well.
  if (doc.is_discarded() || !doc.is_object()) return out;
  if (auto it = doc.find("heatmap"); it != doc.end() && it->is_boolean()) out.heatmap = it->get<bool>();
  // Holds only for whole numbers from 0 up: -5, 1.5 and "100" all keep the default.
  if (auto it = doc.find("big_print_size"); it != doc.end() && it->is_number_unsigned())
    out.big_print_size = it->get<uint64_t>();
  if (auto it = doc.find("tape_min_size"); it != doc.end() && it->is_number_unsigned())
    out.tape_min_size = it->get<uint64_t>();
  if (auto it = doc.find("record_sessions"); it != doc.end() && it->is_boolean())
    out.record_sessions = it->get<bool>();
  if (auto it = doc.find("cvd_min_size"); it != doc.end() && it->is_number_unsigned())
    out.cvd_min_size = it->get<uint64_t>();
  if (auto it = doc.find("always_on_top"); it != doc.end() && it->is_boolean()) out.always_on_top = it->get<bool>();
  if (auto it = doc.find("luld_enabled"); it != doc.end() && it->is_boolean()) out.luld_enabled = it->get<bool>();
  if (auto it = doc.find("text_size"); it != doc.end() && it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    // Both bounds are included: 80 and 200 are taken, while 79 or 201 leaves the default of 100.
    if (v >= kMinTextSize && v <= kMaxTextSize) out.text_size = v;
  }
  if (auto it = doc.find("readable_ladder"); it != doc.end() && it->is_boolean())
    out.readable_ladder = it->get<bool>();
  if (auto it = doc.find("tape_by_side"); it != doc.end() && it->is_boolean()) out.tape_by_side = it->get<bool>();
  if (auto it = doc.find("ladder_flow"); it != doc.end() && it->is_boolean()) out.ladder_flow = it->get<bool>();
  return out;
}

GuiPrefs load_prefs() {
  const auto path = prefs_path();
  if (!path) return {};
  const auto text = read_config_file(*path);
  if (!text) return {};
  return parse_prefs(*text);
}

std::string format_prefs(const GuiPrefs& p) {
  std::string out = "{\n";
  out += std::string("  \"heatmap\": ") + (p.heatmap ? "true" : "false") + ",\n";
  out += "  \"big_print_size\": " + std::to_string(p.big_print_size) + ",\n";
  // Ends without a comma because this may be the last entry; each optional entry below brings its
  // own leading comma, so any subset gives valid JSON.
  out += "  \"tape_min_size\": " + std::to_string(p.tape_min_size);
  // Written only when on, so a file of the view preferences alone keeps its bytes.
  if (p.record_sessions) out += ",\n  \"record_sessions\": true";
  if (p.cvd_min_size != 0) out += ",\n  \"cvd_min_size\": " + std::to_string(p.cvd_min_size);
  if (p.always_on_top) out += ",\n  \"always_on_top\": true";
  if (p.luld_enabled) out += ",\n  \"luld_enabled\": true";
  // The number here has to match the default in GuiPrefs: a file without the key reads back as
  // that default.
  if (p.text_size != 100) out += ",\n  \"text_size\": " + std::to_string(p.text_size);
  if (p.readable_ladder) out += ",\n  \"readable_ladder\": true";
  if (p.tape_by_side) out += ",\n  \"tape_by_side\": true";
  if (p.ladder_flow) out += ",\n  \"ladder_flow\": true";
  out += "\n";
  out += "}";
  return out;
}

Result<void> save_prefs_file(const GuiPrefs& prefs) {
  const auto path = prefs_path();
  // Having no path counts as success, so callers see an error only when a write was tried and
  // failed.
  if (!path) return {};
  std::lock_guard lock(save_mutex());
  if (auto error = write_config_file(*path, format_prefs(prefs))) return failure<void>(std::move(*error));
  return {};
}

Result<void> update_prefs_file(const std::function<void(GuiPrefs&)>& change) {
  const auto path = prefs_path();
  if (!path) return {};
  std::lock_guard lock(save_mutex());
  // Read under the lock, so the edit starts from the last completed save. load_prefs takes no lock
  // itself, which is why this does not deadlock.
  GuiPrefs prefs = load_prefs();
  // The mutex is not recursive, so the callback must not call save_prefs_file or
  // update_prefs_file. If it throws, the lock is released and the file stays as it was.
  change(prefs);
  if (auto error = write_config_file(*path, format_prefs(prefs))) return failure<void>(std::move(*error));
  return {};
}

// Leaves out record_sessions, always_on_top and luld_enabled, and unlike format_prefs writes its
// keys even at their defaults.
nlohmann::ordered_json to_json(const GuiPrefs& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["heatmap"] = p.heatmap;
  out["big_print_size"] = p.big_print_size;
  out["tape_min_size"] = p.tape_min_size;
  out["text_size"] = p.text_size;
  out["readable_ladder"] = p.readable_ladder;
  out["tape_by_side"] = p.tape_by_side;
  out["ladder_flow"] = p.ladder_flow;
  out["cvd_min_size"] = p.cvd_min_size;
  return out;
}

}  // namespace kestrix::gui
