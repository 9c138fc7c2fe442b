#include "headless_request.hpp"

#include <exception>
#include <string>
#include <utility>

#include "json_nesting.hpp"

namespace kestrix::gui {
namespace {

using nlohmann::json;

const std::string kTooDeep =
    "invalid request: nested deeper than " + std::to_string(kMaxJsonNesting) + " levels";

// A request nested too deep is still answered with its own id when the id
// itself is shallow: a second pass keeps only the top-level "id" member
// (everything else is skipped as it is read, so nothing deep is built) and
// gives up when the id is the deep part.
json recover_id(std::string_view line) {
  bool in_id = false;
  const json::parser_callback_t keep_id = [&](int depth, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    if (event == Event::array_start && depth == 0) throw JsonTooDeep{};  // not an object: no id
    if (event == Event::key && depth == 1) {
      in_id = parsed.is_string() && parsed.get_ref<const std::string&>() == "id";
      return in_id;
    }
    if (in_id) check_nesting(depth, event);
    return true;
  };
  try {
    const json doc = json::parse(line.begin(), line.end(), keep_id, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      if (const auto it = doc.find("id"); it != doc.end()) return *it;
    }
  } catch (const JsonTooDeep&) {
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

HeadlessRequest parse_request(std::string_view line) {
  HeadlessRequest out;
  json request;
  try {
    const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
      check_nesting(depth, event);
      return true;
    };
    request = json::parse(line.begin(), line.end(), limit, /*allow_exceptions=*/false);
  } catch (const JsonTooDeep&) {
    out.id = recover_id(line);
    out.error = kTooDeep;
    return out;
  } catch (const std::exception& e) {  // the library's own limits (sizes beyond memory)
    out.error = std::string("invalid request: ") + e.what();
    return out;
  }
  if (!request.is_object()) {
    out.error = "invalid request: expected a JSON object";
    return out;
  }
  if (const auto it = request.find("id"); it != request.end()) out.id = std::move(*it);
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    out.error = "invalid request: \"cmd\" must be a string";
    return out;
  }
  out.cmd = std::move(cmd->get_ref<std::string&>());
  if (const auto it = request.find("args"); it != request.end() && !it->is_null()) {
    if (!it->is_object()) {
      out.error = "invalid request: \"args\" must be an object";
      return out;
    }
    out.args = std::move(*it);
  } else {
    out.args = json::object();
  }
  return out;
}

std::string format_reply(const json& id, bool ok, nlohmann::ordered_json value, std::string error) {
  using ordered = nlohmann::ordered_json;
  constexpr auto replace = json::error_handler_t::replace;
  ordered line = ordered::object();
  line["id"] = ordered::parse(id.dump(-1, ' ', false, replace));
  if (ok) line["ok"] = std::move(value);
  else line["error"] = std::move(error);
  return line.dump(-1, ' ', false, replace);
}

}  // namespace kestrix::gui
