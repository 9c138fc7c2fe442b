// libFuzzer target: one request line of the headless shell, read and answered.
// Besides the sanitizers it checks the reader's contract (a refused line has an
// error text; an accepted one a command name and an object of arguments, and
// nothing it keeps nests deeper than the limit) and that the reply written for
// the line's id is one line of JSON holding that id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "headless_request.hpp"
#include "json_nesting.hpp"

namespace {

using nlohmann::json;
using namespace kestrix::gui;

void check(bool ok) {
  if (!ok) std::abort();
}

// Nesting of a value that is known to be shallow enough to walk.
int nesting(const json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : v) {
    const int d = nesting(item);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

void check_reply(const json& id, bool ok, nlohmann::ordered_json value, std::string error) {
  const std::string line = format_reply(id, ok, std::move(value), std::move(error));
  check(line.find('\n') == std::string::npos);
  const json back = json::parse(line, nullptr, false);
  check(back.is_object() && back.size() == 2 && back.contains("id"));
  check(back["id"] == id);
  check(back.contains(ok ? "ok" : "error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  HeadlessRequest request = parse_request(line);
  // The request object is level 1, so what it holds nests one level less.
  check(nesting(request.id) <= kMaxJsonNesting - 1);
  if (!request.error.empty()) {
    check_reply(request.id, false, nullptr, request.error);
    return 0;
  }
  check(request.args.is_object());
  check(nesting(request.args) <= kMaxJsonNesting - 1);
  // The reply path with a value as deep as a request can carry.
  check_reply(request.id, true, nlohmann::ordered_json::parse(request.args.dump()), {});
  check_reply(request.id, false, nullptr, request.cmd);
  return 0;
}
