#pragma once
// One line of the headless shell's protocol: reading a request, writing a
// reply. Kept apart from the shell so it can be fuzzed on its own.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrix::gui {

// The longest request line, not counting its newline. A longer line is
// answered with an error and skipped.
inline constexpr std::size_t kMaxRequestLine = std::size_t{1} << 20;

struct HeadlessRequest {
  // The request's id; null when it had none or the line could not be read.
  nlohmann::json id;
  std::string cmd;
  // Always an object for a request that was read (an absent or null args is
  // an empty object).
  nlohmann::json args;
  // Not empty when the line is refused: the error text to answer with.
  std::string error;
};

// Reads one request line (without its newline). Never throws; a line that is
// not a JSON object, nests deeper than kMaxJsonNesting, has no string `cmd` or
// an `args` that is not an object gives an error.
HeadlessRequest parse_request(std::string_view line);

// The reply line (without its newline): {"id":…,"ok":…} or {"id":…,"error":…}.
std::string format_reply(const nlohmann::json& id, bool ok, nlohmann::ordered_json value, std::string error);

}  // namespace kestrix::gui
