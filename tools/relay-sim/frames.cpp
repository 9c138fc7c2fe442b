/*
 * Builds binary messages as MessagePack maps. Each frame function opens its map through start()
 * and then writes exactly the number of pairs it announced. encode_typed() turns JSON into the
 * same format, where a one-key object such as {"$u8": 5} picks the wire type; encode() and
 * encode_tagged() call each other down the value. Input that does not fit throws
 * std::invalid_argument through bad(), and from_hex() supplies the bytes for tags that take hex
 * text.
 */
#include "frames.hpp"

#include <limits>
#include <stdexcept>

#include "msgpack_writer.hpp"

namespace kestrix::relaysim {

namespace {

// Opens a frame map of `fields` message fields plus "seq" and "type".
MsgpackWriter start(Frame& f, uint64_t seq, std::string_view type, uint32_t fields) {
  f.reserve(64);
  MsgpackWriter w(f);
  // A MessagePack map states its size before its entries, so the caller must write exactly
  // `fields` pairs after this; one more or less makes the frame unreadable.
  w.map(fields + 2);
  w.str("seq");
  w.uint(seq);
  w.str("type");
  w.str(type);
  return w;
}

// Writes five pairs into a map the caller has already opened and must have counted: depth_frame()
// puts them beside its own fields, snapshot_frame() gives each row a map of its own. A new field
// here changes both counts.
void quote_fields(MsgpackWriter& w, const QuoteRow& r) {
  w.str("position");
  w.sint(r.position);
  w.str("side");
  w.str(r.bid ? "bid" : "ask");
  w.str("price");
  w.f64(r.price);
  w.str("size");
  w.sint(r.size);
  w.str("exchange");
  w.str(r.exchange);
}

}  // namespace

Frame depth_frame(uint64_t seq, std::string_view symbol, const QuoteRow& row, int operation) {
  Frame f;
  // Symbol and operation plus the five of quote_fields() make 7; with seq and type the map holds 9
  // pairs.
  auto w = start(f, seq, "depth", 7);
  w.str("symbol");
  w.str(symbol);
  w.str("operation");
  w.sint(operation);
  quote_fields(w, row);
  return f;
}

Frame trade_frame(uint64_t seq, std::string_view symbol, std::string_view time, double price, int64_t size,
                  std::string_view exchange) {
  Frame f;
  auto w = start(f, seq, "trade", 5);
  w.str("symbol");
  w.str(symbol);
  w.str("time");
  w.str(time);
  w.str("price");
  w.f64(price);
  w.str("size");
  w.sint(size);
  w.str("exchange");
  w.str(exchange);
  return f;
}

Frame rt_volume_frame(uint64_t seq, std::string_view symbol, double total_volume, double vwap) {
  Frame f;
  auto w = start(f, seq, "rt_volume", 3);
  w.str("symbol");
  w.str(symbol);
  w.str("total_volume");
  w.f64(total_volume);
  w.str("vwap");
  w.f64(vwap);
  return f;
}

Frame contract_info_frame(uint64_t seq, std::string_view symbol, std::string_view long_name,
                          std::string_view industry, std::string_view category) {
  Frame f;
  auto w = start(f, seq, "contract_info", 4);
  w.str("symbol");
  w.str(symbol);
  w.str("long_name");
  w.str(long_name);
  w.str("industry");
  w.str(industry);
  w.str("category");
  w.str(category);
  return f;
}

Frame snapshot_frame(uint64_t seq, std::string_view symbol, const std::vector<QuoteRow>& bids,
                     const std::vector<QuoteRow>& asks) {
  Frame f;
  auto w = start(f, seq, "snapshot", 3);
  // Room for 64 bytes a row on top of the start: 10 bids and 10 asks reserve 1344 bytes. It is an
  // estimate that saves reallocations, not a limit.
  f.reserve(64 + 64 * (bids.size() + asks.size()));
  w.str("symbol");
  w.str(symbol);
  // An empty side is still written, as an array of size 0, so the announced three fields hold.
  for (const auto* side : {&bids, &asks}) {
    w.str(side == &bids ? "bids" : "asks");
    w.array(static_cast<uint32_t>(side->size()));
    for (const auto& r : *side) {
      w.map(5);
      quote_fields(w, r);
    }
  }
  return f;
}

Frame depth_status_frame(uint64_t seq, std::string_view symbol, std::string_view message) {
  Frame f;
  auto w = start(f, seq, "depth_status", 2);
  w.str("symbol");
  w.str(symbol);
  w.str("message");
  w.str(message);
  return f;
}

Frame luld_frame(uint64_t seq, std::string_view symbol, double limit_up, double limit_down,
                 const std::string* indicator) {
  Frame f;
  auto w = start(f, seq, "luld", 4);
  w.str("symbol");
  w.str(symbol);
  w.str("limit_up");
  w.f64(limit_up);
  w.str("limit_down");
  w.f64(limit_down);
  // The key is written even without an indicator, with nil as its value, to keep the count at 4.
  w.str("indicator");
  if (indicator) {
    w.str(*indicator);
  } else {
    w.nil();
  }
  return f;
}

// ---------------------------------------------------------------------------
// Typed JSON

namespace {

using ojson = nlohmann::ordered_json;

// Being noreturn, it lets the checks below fall through to the conversion only when they passed,
// and lets encode_tagged() end without a return.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// Returns v when it lies in lo..hi. The callers pass a negative lo, so the unsigned branch needs
// to check only the upper bound.
int64_t as_int(const ojson& v, const std::string& tag, int64_t lo, int64_t hi) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared before the cast, as a value above INT64_MAX would turn negative and could pass for
    // a small number. For "$i8", 200 is above 127 and throws.
    if (hi < 0 || u > static_cast<uint64_t>(hi)) bad(tag + ": " + v.dump() + " out of range");
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) bad(tag + " wants an integer, got " + v.dump());
  const int64_t i = v.get<int64_t>();
  if (i < lo || i > hi) bad(tag + ": " + v.dump() + " out of range");
  return i;
}

uint64_t as_uint(const ojson& v, const std::string& tag, uint64_t hi) {
  // JSON built in code may hold a non-negative number as a signed integer, so both kinds are
  // accepted.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    bad(tag + " wants a non-negative integer, got " + v.dump());
  const uint64_t u = v.get<uint64_t>();
  if (u > hi) bad(tag + ": " + v.dump() + " out of range");
  return u;
}

double as_double(const ojson& v, const std::string& tag) {
  if (!v.is_number()) bad(tag + " wants a number, got " + v.dump());
  return v.get<double>();
}

// The reference leads into v and lasts no longer than v does.
const std::string& as_text(const ojson& v, const std::string& tag) {
  if (!v.is_string()) bad(tag + " wants a string, got " + v.dump());
  return v.get_ref<const std::string&>();
}

void encode(const ojson& v, MsgpackWriter& w, int depth);

// Writes v in the exact type the tag names, even where a shorter form would do. The range checks
// come before each integer cast, so a number that is too large throws instead of being cut: 256
// under "$u8" is refused.
void encode_tagged(const std::string& tag, const ojson& v, MsgpackWriter& w, int depth) {
  if (tag == "$u8") return w.u8(static_cast<uint8_t>(as_uint(v, tag, 0xff)));
  if (tag == "$u16") return w.u16(static_cast<uint16_t>(as_uint(v, tag, 0xffff)));
  if (tag == "$u32") return w.u32(static_cast<uint32_t>(as_uint(v, tag, 0xffffffff)));
  if (tag == "$u64") return w.u64(as_uint(v, tag, std::numeric_limits<uint64_t>::max()));
  if (tag == "$i8") return w.i8(static_cast<int8_t>(as_int(v, tag, INT8_MIN, INT8_MAX)));
  if (tag == "$i16") return w.i16(static_cast<int16_t>(as_int(v, tag, INT16_MIN, INT16_MAX)));
  if (tag == "$i32") return w.i32(static_cast<int32_t>(as_int(v, tag, INT32_MIN, INT32_MAX)));
  if (tag == "$i64") return w.i64(as_int(v, tag, INT64_MIN, INT64_MAX));
  if (tag == "$fixint") return w.fixint(static_cast<int8_t>(as_int(v, tag, -32, 127)));
  if (tag == "$f32") return w.f32(static_cast<float>(as_double(v, tag)));
  if (tag == "$f64") return w.f64(as_double(v, tag));
  if (tag == "$str") return w.str(as_text(v, tag));
  // "$bin" takes the bytes of the text as they are, while "$binhex" decodes them first: "41" gives
  // two bytes under the former and the single byte 0x41 under the latter.
  if (tag == "$bin") return w.bin(std::string_view(as_text(v, tag)));
  if (tag == "$binhex") return w.bin(from_hex(as_text(v, tag)));
  if (tag == "$raw") return w.raw(from_hex(as_text(v, tag)));
  if (tag == "$nil") return w.nil();
  if (tag == "$array") {
    if (!v.is_array()) bad("$array wants an array");
    w.array(static_cast<uint32_t>(v.size()));
    for (const auto& e : v) encode(e, w, depth + 1);
    return;
  }
  // Pairs allow what a JSON object cannot express: keys that are not strings, repeated keys, and a
  // lone key that starts with "$".
  if (tag == "$map") {
    if (!v.is_array()) bad("$map wants an array of [key, value] pairs");
    w.map(static_cast<uint32_t>(v.size()));
    for (const auto& kv : v) {
      if (!kv.is_array() || kv.size() != 2) bad("$map entry is not a [key, value] pair: " + kv.dump());
      encode(kv[0], w, depth + 1);
      encode(kv[1], w, depth + 1);
    }
    return;
  }
  if (tag == "$ext") {
    if (!v.is_array() || v.size() != 2) bad("$ext wants [type, \"hex\"]");
    const auto data = from_hex(as_text(v[1], tag));
    return w.ext(static_cast<int8_t>(as_int(v[0], tag, INT8_MIN, INT8_MAX)), data);
  }
  bad("unknown type tag " + tag);
}

// Picks the MessagePack type from the JSON type and recurses into containers. Members of an object
// are written in the order they were added, since ordered_json keeps it.
void encode(const ojson& v, MsgpackWriter& w, int depth) {
  // Bounds the recursion. A tag adds no level of its own, so {"$array": [1]} counts the same as
  // [1].
  if (depth > 64) bad("value nested too deeply");
  switch (v.type()) {
    case ojson::value_t::null: return w.nil();
    case ojson::value_t::boolean: return w.boolean(v.get<bool>());
    case ojson::value_t::number_unsigned: return w.uint(v.get<uint64_t>());
    case ojson::value_t::number_integer: return w.sint(v.get<int64_t>());
    case ojson::value_t::number_float: return w.f64(v.get<double>());
    case ojson::value_t::string: return w.str(v.get_ref<const std::string&>());
    case ojson::value_t::array:
      w.array(static_cast<uint32_t>(v.size()));
      for (const auto& e : v) encode(e, w, depth + 1);
      return;
    case ojson::value_t::object:
      // Only a lone "$" key is a tag. With a second member beside it the object is an ordinary
      // map, and an unknown lone tag throws.
      if (v.size() == 1 && v.begin().key().starts_with("$")) {
        return encode_tagged(v.begin().key(), v.begin().value(), w, depth);
      }
      w.map(static_cast<uint32_t>(v.size()));
      for (const auto& [k, e] : v.items()) {
        w.str(k);
        encode(e, w, depth + 1);
      }
      return;
    default: bad("unsupported JSON value " + v.dump());
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// When a nested value is refused, the headers and values written before it remain in out, so the
// caller should drop the buffer on an exception.
void encode_typed(const nlohmann::ordered_json& value, std::vector<uint8_t>& out) {
  MsgpackWriter w(out);
  encode(value, w, 0);
}

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') {
      // White space may stand between bytes but not inside one: "ab cd" gives two bytes, "a bc d"
      // throws.
      if (high >= 0) bad("hex text has a lone digit");
      continue;
    }
    const int d = hex_digit(c);
    if (d < 0) bad(std::string("not a hex digit: '") + c + "'");
    if (high < 0) {
      high = d;
    } else {
      // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) bad("hex text has an odd number of digits");
  return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first, so from_hex() reads the result back to the same bytes.
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

}  // namespace kestrix::relaysim
