#include "relay_text.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrix::ws {

namespace {

// Reads the "type" of a relay text: whether the text is an object, and the
// string value of its last top-level "type" member (absent when there is none
// or it is not a string). Parsing stops, as a failure, past max_depth levels.
struct TextType {
  using json = nlohmann::json;
  explicit TextType(std::size_t max) : max_depth(max) {}
  std::size_t max_depth;
  std::size_t depth = 0;
  bool is_object = false;
  bool too_deep = false;
  bool next_is_type = false;  // the last top-level key was "type"
  std::optional<std::string> value;

  bool scalar() {
    if (next_is_type) value.reset();
    next_is_type = false;
    return true;
  }
  bool open(bool object) {
    if (depth == 0) is_object = object;
    scalar();
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }
  bool string(json::string_t& s) {
    const bool is_type = next_is_type;
    scalar();
    if (is_type) value = std::move(s);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(json::string_t& k) {
    next_is_type = depth == 1 && k == "type";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

TextKind classify_text(std::string_view text, std::size_t max_depth) {
  TextType type(max_depth);
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &type);
  if (type.too_deep) return TextKind::TooDeep;
  if (!parsed) return TextKind::NotJson;
  if (type.is_object && type.value) {
    if (*type.value == "Ping") return TextKind::Ping;
    if (*type.value == "Status") return TextKind::Status;
  }
  return TextKind::Other;
}

}  // namespace kestrix::ws
