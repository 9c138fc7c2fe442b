#pragma once
// The rules file, kestrix-alerts.json beside the settings file:
//   {"muted": false, "rules": [RULE, ...]}   (RULE as in alert_rule.hpp, with its id)
// Written pretty-printed, mode 0600, through a temporary file renamed over it.
// Outside input: at most kMaxSettingsFile bytes, kMaxAlertRules rules and
// kMaxJsonNesting levels; anything else about it that is wrong (not JSON,
// wrong types, a bad rule, two rules with one id) makes it read as no rules.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_rule.hpp"
#include "result.hpp"

namespace kestrix::gui {

inline constexpr std::size_t kMaxAlertRules = 500;

struct AlertFile {
  std::vector<AlertRule> rules;
  bool muted = false;
  bool operator==(const AlertFile&) const = default;
};

// The settings file's folder and "kestrix-alerts.json"; nothing without one.
std::optional<std::filesystem::path> alerts_path();

Result<AlertFile> parse_alert_file(std::string_view text);
std::string format_alert_file(const AlertFile& file);

// Reads `path`: a missing file is no rules (no error); a file that cannot be
// read or parsed is the error text (which names the file and the fault).
Result<AlertFile> read_alert_file(const std::filesystem::path& path);

// Writes `path` atomically (mode 0600). Returns the error text, or nothing.
std::optional<std::string> write_alert_file(const std::filesystem::path& path, const AlertFile& file);

}  // namespace kestrix::gui
