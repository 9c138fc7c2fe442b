/*
 * Turns the text of the rules file into an AlertFile and back, keeping disk access apart from
 * parsing. On the way in, the file's type and size are checked, its text is loaded and the parser
 * takes it whole or refuses it at the first fault, so a partly read set of rules never reaches the
 * caller. On the way out, the document is formatted here and the settings code stores it. The
 * functions share no state, and failures come back as text, with the path put in front when
 * reading.
 */
#include "alert_file.hpp"

#include <cerrno>
#include <set>
#include <sys/stat.h>

#include "json_nesting.hpp"
#include "settings.hpp"

namespace kestrix::gui {

namespace {

using nlohmann::json;

}  // namespace

std::optional<std::filesystem::path> alerts_path() {
  const auto settings = config_path();
  if (!settings) return std::nullopt;
  return settings->parent_path() / "kestrix-alerts.json";
}

Result<AlertFile> parse_alert_file(std::string_view text) {
  if (text.size() > kMaxSettingsFile) return failure<AlertFile>("larger than 1 MiB");
  const json::parser_callback_t bounded = [](int depth, json::parse_event_t event, json&) {
    check_nesting(depth, event);
    return true;
  };
  json doc;
  try {
    // Turning exceptions off covers only the parser's own errors; JsonTooDeep comes out of the
    // callback, so the catch is still needed.
    doc = json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false);
  } catch (const JsonTooDeep&) {
    return failure<AlertFile>("nested deeper than 256 levels");
  }
  if (doc.is_discarded()) return failure<AlertFile>("not JSON");
  if (!doc.is_object()) return failure<AlertFile>("not a JSON object");
  AlertFile out;
  // Both keys are optional: `{}` gives no rules and not muted.
  for (const auto& [key, value] : doc.items()) {
    if (key == "muted") {
      if (!value.is_boolean()) return failure<AlertFile>("`muted` must be true or false");
      out.muted = value.get<bool>();
    } else if (key == "rules") {
      if (!value.is_array()) return failure<AlertFile>("`rules` must be an array");
      if (value.size() > kMaxAlertRules) return failure<AlertFile>("more than 500 rules");
      std::set<uint64_t> ids;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // A rule keeps the symbol it was saved with; one without is for any.
        auto rule = parse_rule(value[i], /*with_id=*/true, "*");
        if (!rule) return failure<AlertFile>("rule " + std::to_string(i + 1) + ": " + rule.error());
        // Rule state is looked up by id, so ids must be unique. Ids 4, 7, 4 fail with "rule 3: id
        // 4 twice".
        if (!ids.insert(rule->id).second)
          return failure<AlertFile>("rule " + std::to_string(i + 1) + ": id " + std::to_string(rule->id) + " twice");
        out.rules.push_back(std::move(*rule));
      }
    } else {
      return failure<AlertFile>("unknown key `" + key + "`");
    }
  }
  return out;
}

std::string format_alert_file(const AlertFile& file) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["muted"] = file.muted;
  doc["rules"] = nlohmann::ordered_json::array();
  for (const AlertRule& rule : file.rules) doc["rules"].push_back(to_json(rule));
  return doc.dump(2) + "\n";
}

Result<AlertFile> read_alert_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file counts as empty; a folder without access, for example, is an error.
    if (errno == ENOENT) return AlertFile{};
    return failure<AlertFile>(path.string() + ": cannot be read");
  }
  // Tested before opening, because reading a FIFO could block.
  if (!S_ISREG(st.st_mode)) return failure<AlertFile>(path.string() + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFile) return failure<AlertFile>(path.string() + ": larger than 1 MiB");
  const std::optional<std::string> text = read_config_file(path);
  // The file can grow or vanish after the stat above, hence the message that covers both cases.
  if (!text) return failure<AlertFile>(path.string() + ": cannot be read, or larger than 1 MiB");
  auto parsed = parse_alert_file(*text);
  if (!parsed) return failure<AlertFile>(path.string() + ": " + parsed.error());
  return parsed;
}

std::optional<std::string> write_alert_file(const std::filesystem::path& path, const AlertFile& file) {
  return write_config_file(path, format_alert_file(file));
}

}  // namespace kestrix::gui
