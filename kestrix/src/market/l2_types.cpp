#include "l2_types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "msgpack_reader.hpp"
#include "utf8.hpp"

namespace kestrix {
namespace {

using msgpack::Format;
using msgpack::Kind;
using msgpack::Reader;
using msgpack::Value;

// Every key name the frame format knows, across the envelope, the seven kinds and
// the snapshot entry.
enum class Name : uint8_t {
  Unknown,
  Seq,
  Type,
  Symbol,
  Position,
  Operation,
  Side,
  Price,
  Size,
  Exchange,
  Time,
  TotalVolume,
  Vwap,
  LongName,
  Industry,
  Category,
  Bids,
  Asks,
  Message,
  LimitUp,
  LimitDown,
  Indicator,
};
inline constexpr size_t kNameCount = static_cast<size_t>(Name::Indicator) + 1;

constexpr std::array<std::string_view, kNameCount> kNameText = {
    "",        "seq",       "type",       "symbol",   "position", "operation",
    "side",    "price",     "size",       "exchange", "time",     "total_volume",
    "vwap",    "long_name", "industry",   "category", "bids",     "asks",
    "message", "limit_up",  "limit_down", "indicator"};

std::string_view text_of(Name n) { return kNameText[static_cast<size_t>(n)]; }

// Names are compared as one or two (possibly overlapping) little-endian words whose
// values for the known names are computed at compile time.

template <size_t N>
[[gnu::always_inline]] inline uint64_t load_le(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t v = 0;
    std::memcpy(&v, p, N);
    return v;
  } else {
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
}

constexpr uint64_t word_le(std::string_view s, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(s[at + i])} << (8 * i);
  return v;
}

// A name of 1 to 16 bytes as its head and tail words.
struct NameWords {
  uint64_t head = 0;
  uint64_t tail = 0;
  uint8_t size = 0;
};

constexpr NameWords words_of(std::string_view s) {
  const size_t n = s.size();
  const size_t w = n >= 8 ? 8 : n >= 4 ? 4 : n >= 2 ? 2 : 1;
  return {word_le(s, 0, w), word_le(s, n - w, w), static_cast<uint8_t>(n)};
}

// The bytes at `p` (as many as the name has; the caller checked the length) are
// exactly the name `w`.
[[gnu::always_inline]] inline bool same(const uint8_t* p, const NameWords& w) {
  const size_t n = w.size;
  if (n >= 8) return load_le<8>(p) == w.head && load_le<8>(p + n - 8) == w.tail;
  if (n >= 4) return load_le<4>(p) == w.head && load_le<4>(p + n - 4) == w.tail;
  if (n >= 2) return load_le<2>(p) == w.head && load_le<2>(p + n - 2) == w.tail;
  return p[0] == w.head;
}

inline bool equals(std::span<const uint8_t> b, const NameWords& w) {
  return b.size() == w.size && same(b.data(), w);
}

constexpr auto kNameWords = [] {
  std::array<NameWords, kNameCount> w{};
  for (size_t i = 1; i < kNameCount; ++i) w[i] = words_of(kNameText[i]);
  return w;
}();
constexpr NameWords kSeqWords = words_of("seq");
constexpr NameWords kTypeWords = words_of("type");

// Maps a key's bytes to its name: the length and a byte or two select the only
// candidate, which is then compared whole.
Name lookup_name(std::span<const uint8_t> b) {
  Name candidate;
  switch (b.size()) {
    case 3: candidate = Name::Seq; break;
    case 4:
      switch (b[0]) {
        case 's': candidate = b[2] == 'd' ? Name::Side : Name::Size; break;
        case 't': candidate = b[2] == 'p' ? Name::Type : Name::Time; break;
        case 'v': candidate = Name::Vwap; break;
        case 'b': candidate = Name::Bids; break;
        case 'a': candidate = Name::Asks; break;
        default: return Name::Unknown;
      }
      break;
    case 5: candidate = Name::Price; break;
    case 6: candidate = Name::Symbol; break;
    case 7: candidate = Name::Message; break;
    case 8:
      switch (b[0]) {
        case 'p': candidate = Name::Position; break;
        case 'e': candidate = Name::Exchange; break;
        case 'i': candidate = Name::Industry; break;
        case 'c': candidate = Name::Category; break;
        case 'l': candidate = Name::LimitUp; break;
        default: return Name::Unknown;
      }
      break;
    case 9:
      switch (b[0]) {
        case 'o': candidate = Name::Operation; break;
        case 'i': candidate = Name::Indicator; break;
        case 'l': candidate = Name::LongName; break;
        default: return Name::Unknown;
      }
      break;
    case 10: candidate = Name::LimitDown; break;
    case 12: candidate = Name::TotalVolume; break;
    default: return Name::Unknown;
  }
  return same(b.data(), kNameWords[static_cast<size_t>(candidate)]) ? candidate : Name::Unknown;
}

// The kinds' names on the wire, in the order of L2Message's alternatives.
constexpr std::array<std::string_view, 7> kKindNames = {
    "depth", "trade", "rt_volume", "contract_info", "snapshot", "depth_status", "luld"};
static_assert(kKindNames.size() == std::variant_size_v<L2Message>);
constexpr auto kKindWords = [] {
  std::array<NameWords, kKindNames.size()> w{};
  for (size_t i = 0; i < w.size(); ++i) w[i] = words_of(kKindNames[i]);
  return w;
}();

// "`depth`, `trade`, ..., `luld`", for the unknown-kind error.
std::string kind_list() {
  std::string out;
  for (const std::string_view name : kKindNames) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

// Kind index of a "type" name, or -1.
int lookup_kind(std::span<const uint8_t> b) {
  int candidate;
  switch (b.size()) {
    case 4: candidate = 6; break;                    // luld
    case 5: candidate = b[0] == 'd' ? 0 : 1; break;  // depth, trade
    case 8: candidate = 4; break;                    // snapshot
    case 9: candidate = 2; break;                    // rt_volume
    case 12: candidate = 5; break;                   // depth_status
    case 13: candidate = 3; break;                   // contract_info
    default: return -1;
  }
  return same(b.data(), kKindWords[static_cast<size_t>(candidate)]) ? candidate : -1;
}

// Human-readable, log-safe rendering of key or value bytes between `delim`:
// printable ASCII as is, everything else as \xNN, cut after 64 bytes.
std::string quoted(std::span<const uint8_t> b, char delim = '"') {
  constexpr size_t kMax = 64;
  std::string out(1, delim);
  for (size_t i = 0; i < b.size() && i < kMax; ++i) {
    const uint8_t c = b[i];
    if (c == delim || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += delim;
  if (b.size() > kMax) out += fmt::format(" ({} bytes)", b.size());
  return out;
}

// What a value is, for "invalid type" texts. With `with_format`, integer formats are
// named too (they matter for keys and the type tag).
std::string describe_value(const Value& v, bool with_format = false) {
  switch (v.kind) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return with_format
                 ? fmt::format("integer `{}` ({})", v.uint_value, msgpack::format_name(v.format))
                 : fmt::format("integer `{}`", v.uint_value);
    case Kind::Signed:
      return with_format
                 ? fmt::format("integer `{}` ({})", v.int_value, msgpack::format_name(v.format))
                 : fmt::format("integer `{}`", v.int_value);
    case Kind::Float: return fmt::format("floating point `{}`", v.float_value);
    case Kind::Str: return "string " + quoted(v.bytes);
    case Kind::Bin: return "binary string " + quoted(v.bytes);
    case Kind::Array: return fmt::format("array of {} elements", v.count);
    case Kind::Map: return fmt::format("map of {} entries", v.count);
    case Kind::Ext: return fmt::format("extension of type {}", static_cast<int>(v.ext_type));
  }
  return "value";
}

// An unsigned integer key or tag counts as an index only in these formats.
bool is_index_format(Format f) {
  return f == Format::PositiveFixint || f == Format::Uint8 || f == Format::Uint64;
}

// ---- field tables ---------------------------------------------------------------

template <size_t N>
constexpr std::array<int8_t, kNameCount> slots_of(const std::array<Name, N>& fields) {
  std::array<int8_t, kNameCount> slots{};
  for (auto& s : slots) s = -1;
  for (size_t i = 0; i < N; ++i) slots[static_cast<size_t>(fields[i])] = static_cast<int8_t>(i);
  return slots;
}

class FrameDecoder;

struct DepthFields {
  using Record = DepthMessage;
  static constexpr std::array fields = {Name::Symbol, Name::Position, Name::Operation, Name::Side,
                                        Name::Price,  Name::Size,     Name::Exchange};
  static constexpr uint32_t required = 0b0111111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct TradeFields {
  using Record = TradeMessage;
  static constexpr std::array fields = {Name::Symbol, Name::Time, Name::Price, Name::Size,
                                        Name::Exchange};
  static constexpr uint32_t required = 0b01111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct RtVolumeFields {
  using Record = RtVolumeMessage;
  static constexpr std::array fields = {Name::Symbol, Name::TotalVolume, Name::Vwap};
  static constexpr uint32_t required = 0b111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct ContractInfoFields {
  using Record = ContractInfoMessage;
  static constexpr std::array fields = {Name::Symbol, Name::LongName, Name::Industry,
                                        Name::Category};
  static constexpr uint32_t required = 0b1111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct SnapshotFields {
  using Record = SnapshotMessage;
  static constexpr std::array fields = {Name::Symbol, Name::Bids, Name::Asks};
  static constexpr uint32_t required = 0b111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct DepthStatusFields {
  using Record = DepthStatusMessage;
  static constexpr std::array fields = {Name::Symbol, Name::Message};
  static constexpr uint32_t required = 0b11;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct LuldFields {
  using Record = LuldMessage;
  static constexpr std::array fields = {Name::Symbol, Name::LimitUp, Name::LimitDown,
                                        Name::Indicator};
  static constexpr uint32_t required = 0b0111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};
struct EntryFields {
  using Record = SnapshotEntry;
  static constexpr std::array fields = {Name::Position, Name::Side, Name::Price, Name::Size,
                                        Name::Exchange};
  static constexpr uint32_t required = 0b01111;
  static bool read(FrameDecoder& d, Record& r, size_t slot);
};

template <class Fields>
inline constexpr std::array<int8_t, kNameCount> kSlots = slots_of(Fields::fields);

// Slot of a field named by `text`, or -1. The relay writes fields in table order,
// so the slot after the previous field (`expected`) is tried first.
template <class Fields>
int slot_by_name(std::span<const uint8_t> text, size_t expected) {
  if (expected < Fields::fields.size() &&
      equals(text, kNameWords[static_cast<size_t>(Fields::fields[expected])])) {
    return static_cast<int>(expected);
  }
  return kSlots<Fields>[static_cast<size_t>(lookup_name(text))];
}

// ---- the decoder ----------------------------------------------------------------

// Smallest encoding of a snapshot entry that can decode (an array of four one-byte
// values); bounds what a declared entry count may reserve.
inline constexpr size_t kMinEntryBytes = 5;

class FrameDecoder {
 public:
  explicit FrameDecoder(std::span<const uint8_t> frame) : r_(frame) {}

  // The whole algorithm, with its order of checks and its error texts.
  bool decode(L2Envelope& env);
  // Single walk for the usual layout ("type" ahead of every field), on a freshly
  // constructed `env`. False on any irregularity or error, leaving `env` partly
  // filled: the caller then runs `decode`, which starts over and answers with the
  // proper error.
  bool decode_direct(L2Envelope& env);
  const std::string& error() const { return error_; }

  // Field readers: read the next value into the field or fail with a reason.
  bool read_string(std::string& out);
  bool read_optional_string(std::optional<std::string>& out);
  bool read_f64(double& out);
  bool read_i64(int64_t& out);
  bool read_i32(int32_t& out);
  bool read_entries(std::vector<SnapshotEntry>& out);

 private:
  // The single walk's envelope past "type": "seq" may still come among the fields,
  // and a second "type" sends the frame to the full algorithm.
  struct Envelope {
    uint64_t& seq;
    bool have_seq;
  };
  template <class Fields, bool kSingleWalk = false>
  bool read_fields(typename Fields::Record& record, uint32_t entries,
                   Envelope* envelope = nullptr);
  int read_kind_tag();
  bool read_entry(SnapshotEntry& entry);
  bool read_u64(uint64_t& out);
  bool read_value(Value& v) {
    if (r_.read(v)) return true;
    return fail(msgpack::describe(r_.error()));
  }
  bool skip_value() {
    if (r_.skip()) return true;
    return fail(msgpack::describe(r_.error()));
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // "invalid type: <what>, expected <expected> (field `bids[2].price`)"
  bool invalid_type(const Value& v, std::string_view expected, bool with_format = false) {
    return fail(fmt::format("invalid type: {}, expected {}{}", describe_value(v, with_format),
                            expected, where()));
  }
  bool invalid_value(std::string_view what, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}{}", what, expected, where()));
  }
  template <class T>
  bool out_of_range(T value, std::string_view expected) {
    return invalid_value(fmt::format("integer `{}`", value), expected);
  }
  // The field being read, for error texts: "price", "bids[2]", "bids[2].price".
  std::string path() const {
    if (field_ == Name::Unknown) return {};
    std::string p(text_of(field_));
    if (entry_ >= 0) p += fmt::format("[{}]", entry_);
    if (entry_field_ != Name::Unknown) {
      p += '.';
      p += text_of(entry_field_);
    }
    return p;
  }
  std::string where() const {
    std::string p = path();
    return p.empty() ? p : fmt::format(" (field `{}`)", p);
  }
  // Suffix naming the snapshot entry whose keys are being read, if any.
  std::string in_entry() const {
    if (!in_entry_) return {};
    return fmt::format(" in `{}[{}]`", text_of(field_), entry_);
  }

  Reader r_;
  std::string error_;
  Name field_ = Name::Unknown;        // top-level field being read
  int64_t entry_ = -1;                // index within "bids"/"asks"
  Name entry_field_ = Name::Unknown;  // field of that entry
  bool in_entry_ = false;
};

bool FrameDecoder::read_string(std::string& out) {
  const size_t start = r_.position();
  std::span<const uint8_t> text;
  if (r_.try_fixstr(text)) {
    if (valid_utf8(text)) {
      out.assign(reinterpret_cast<const char*>(text.data()), text.size());
      return true;
    }
    r_.seek(start);  // the general path reports it
  }
  Value v;
  if (!read_value(v)) return false;
  if (v.kind != Kind::Str && v.kind != Kind::Bin) return invalid_type(v, "a string");
  if (!valid_utf8(v.bytes)) {
    return invalid_value(fmt::format("{} that is not valid UTF-8", describe_value(v)), "a string");
  }
  out.assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  return true;
}

bool FrameDecoder::read_optional_string(std::optional<std::string>& out) {
  Value v;
  if (!read_value(v)) return false;
  if (v.kind == Kind::Nil) {
    out.reset();
    return true;
  }
  if (v.kind != Kind::Str && v.kind != Kind::Bin) return invalid_type(v, "a string or nil");
  if (!valid_utf8(v.bytes)) {
    return invalid_value(fmt::format("{} that is not valid UTF-8", describe_value(v)),
                         "a string or nil");
  }
  out.emplace(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  return true;
}

bool FrameDecoder::read_f64(double& out) {
  if (r_.try_float64(out)) return true;
  Value v;
  if (!read_value(v)) return false;
  switch (v.kind) {
    case Kind::Float: out = v.float_value; return true;
    case Kind::Unsigned: out = static_cast<double>(v.uint_value); return true;
    case Kind::Signed: out = static_cast<double>(v.int_value); return true;
    default: return invalid_type(v, "a 64-bit float");
  }
}

bool FrameDecoder::read_i64(int64_t& out) {
  uint32_t small;
  if (r_.try_small_uint(small)) {
    out = small;
    return true;
  }
  Value v;
  if (!read_value(v)) return false;
  switch (v.kind) {
    case Kind::Signed: out = v.int_value; return true;
    case Kind::Unsigned:
      if (v.uint_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return out_of_range(v.uint_value, "a 64-bit signed integer");
      }
      out = static_cast<int64_t>(v.uint_value);
      return true;
    default: return invalid_type(v, "a 64-bit signed integer");
  }
}

bool FrameDecoder::read_i32(int32_t& out) {
  uint32_t small;
  if (r_.try_small_uint(small)) {
    if (small <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      out = static_cast<int32_t>(small);
      return true;
    }
    return out_of_range(small, "a 32-bit signed integer");
  }
  Value v;
  if (!read_value(v)) return false;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  switch (v.kind) {
    case Kind::Signed:
      if (v.int_value < kMin || v.int_value > kMax) {
        return out_of_range(v.int_value, "a 32-bit signed integer");
      }
      out = static_cast<int32_t>(v.int_value);
      return true;
    case Kind::Unsigned:
      if (v.uint_value > static_cast<uint64_t>(kMax)) {
        return out_of_range(v.uint_value, "a 32-bit signed integer");
      }
      out = static_cast<int32_t>(v.uint_value);
      return true;
    default: return invalid_type(v, "a 32-bit signed integer");
  }
}

bool FrameDecoder::read_u64(uint64_t& out) {
  uint32_t small;
  if (r_.try_small_uint(small)) {
    out = small;
    return true;
  }
  Value v;
  if (!read_value(v)) return false;
  switch (v.kind) {
    case Kind::Unsigned: out = v.uint_value; return true;
    case Kind::Signed:
      if (v.int_value < 0) return out_of_range(v.int_value, "a 64-bit unsigned integer");
      out = static_cast<uint64_t>(v.int_value);
      return true;
    default: return invalid_type(v, "a 64-bit unsigned integer");
  }
}

bool FrameDecoder::read_entries(std::vector<SnapshotEntry>& out) {
  Value v;
  if (!read_value(v)) return false;
  if (v.kind != Kind::Array) return invalid_type(v, "an array of SnapshotEntry");
  out.clear();
  // The count is already bounded by the bytes left; bound the reservation by the
  // entries those bytes could really hold.
  out.reserve(std::min<size_t>(v.count, r_.remaining() / kMinEntryBytes));
  for (uint32_t i = 0; i < v.count; ++i) {
    entry_ = i;
    if (!read_entry(out.emplace_back())) return false;
  }
  entry_ = -1;
  return true;
}

bool FrameDecoder::read_entry(SnapshotEntry& entry) {
  Value v;
  if (!read_value(v)) return false;
  if (v.kind == Kind::Map) {
    in_entry_ = true;
    const bool ok = read_fields<EntryFields>(entry, v.count);
    in_entry_ = false;
    entry_field_ = Name::Unknown;
    return ok;
  }
  if (v.kind != Kind::Array) {
    return invalid_type(v, "struct SnapshotEntry (a map or an array)");
  }
  constexpr size_t kFields = EntryFields::fields.size();
  if (v.count < kFields - 1 || v.count > kFields) {
    return fail(fmt::format("invalid length {}, expected struct SnapshotEntry with {} elements{}",
                            v.count, kFields, where()));
  }
  for (size_t slot = 0; slot < v.count; ++slot) {
    entry_field_ = EntryFields::fields[slot];
    if (!EntryFields::read(*this, entry, slot)) return false;
  }
  entry_field_ = Name::Unknown;
  return true;
}

// Reads `entries` key/value pairs as the fields of one record: names or indexes,
// unknown keys skipped with their values, duplicates and missing fields rejected.
// In the single walk, "seq" is read into `envelope`, "type" fails, and the field
// being read is not tracked (only error texts use it, and the walk reports none):
// a compile-time switch, because the per-field work cost the depth frames 12%
// in decode_bench as a run-time one.
template <class Fields, bool kSingleWalk>
bool FrameDecoder::read_fields(typename Fields::Record& record, uint32_t entries,
                               Envelope* envelope) {
  constexpr size_t kCount = Fields::fields.size();
  uint32_t seen = 0;
  size_t expected = 0;
  std::span<const uint8_t> text;
  Value key;
  for (uint32_t i = 0; i < entries; ++i) {
    int slot;
    if (r_.try_fixstr(text)) {
      slot = slot_by_name<Fields>(text, expected);
    } else {
      if (!read_value(key)) return false;
      if (key.kind == Kind::Str || key.kind == Kind::Bin) {
        text = key.bytes;
        slot = slot_by_name<Fields>(text, expected);
      } else if (key.kind == Kind::Unsigned && is_index_format(key.format)) {
        text = {};
        slot = key.uint_value < kCount ? static_cast<int>(key.uint_value) : -1;
      } else {
        return fail(fmt::format("invalid type: {}, expected a field name or index{}",
                                describe_value(key, true), in_entry()));
      }
    }
    if (slot < 0) {
      // Unknown key ("seq" and "type" land here too at the top level).
      if constexpr (kSingleWalk) {
        const Name name = text.empty() ? Name::Unknown : lookup_name(text);
        if (name == Name::Type) return false;
        if (name == Name::Seq) {
          if (envelope->have_seq || !read_u64(envelope->seq)) return false;
          envelope->have_seq = true;
          continue;
        }
      }
      if (!skip_value()) return false;
      continue;
    }
    const Name name = Fields::fields[static_cast<size_t>(slot)];
    const uint32_t bit = 1u << slot;
    if (seen & bit) {
      return fail(fmt::format("duplicate field `{}`{}", text_of(name), in_entry()));
    }
    seen |= bit;
    expected = static_cast<size_t>(slot) + 1;
    if constexpr (!kSingleWalk) {
      if (in_entry_) {
        entry_field_ = name;
      } else {
        field_ = name;
      }
    }
    if (!Fields::read(*this, record, static_cast<size_t>(slot))) return false;
  }
  if constexpr (kSingleWalk) {
    return (Fields::required & ~seen) == 0 && envelope->have_seq;
  }
  if (in_entry_) {
    entry_field_ = Name::Unknown;
  } else {
    field_ = Name::Unknown;
  }
  const uint32_t missing = Fields::required & ~seen;
  if (missing != 0) {
    const Name name = Fields::fields[static_cast<size_t>(std::countr_zero(missing))];
    return fail(fmt::format("missing field `{}`{}", text_of(name), in_entry()));
  }
  return true;
}

// Reads the value of "type": a kind name or index. The kind, or -1 after a failure.
int FrameDecoder::read_kind_tag() {
  Value tag;
  if (!read_value(tag)) return -1;
  if (tag.kind == Kind::Str || tag.kind == Kind::Bin) {
    const int kind = lookup_kind(tag.bytes);
    if (kind < 0) {
      fail(fmt::format("unknown variant {}, expected one of {}", quoted(tag.bytes, '`'),
                       kind_list()));
    }
    return kind;
  }
  if (tag.kind == Kind::Unsigned && is_index_format(tag.format)) {
    if (tag.uint_value >= std::variant_size_v<L2Message>) {
      fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                       tag.uint_value, kKindNames.size()));
      return -1;
    }
    return static_cast<int>(tag.uint_value);
  }
  fail(fmt::format("invalid type: {}, expected a variant name or index (field `type`)",
                   describe_value(tag, true)));
  return -1;
}

// The message's alternative `I`, reusing it when the variant already holds one (a
// fresh envelope holds a default depth message).
template <size_t I>
std::variant_alternative_t<I, L2Message>& fresh(L2Message& m) {
  if (m.index() == I) return std::get<I>(m);
  return m.emplace<I>();
}

bool FrameDecoder::decode_direct(L2Envelope& env) {
  Value top;
  if (!r_.read(top) || top.kind != Kind::Map) return false;
  bool have_seq = false;
  Value key;
  for (uint32_t i = 0; i < top.count; ++i) {
    if (!r_.read(key)) return false;
    if (key.kind != Kind::Str && key.kind != Kind::Bin) return false;
    if (equals(key.bytes, kSeqWords)) {
      if (have_seq || !read_u64(env.seq)) return false;
      have_seq = true;
      continue;
    }
    if (!equals(key.bytes, kTypeWords)) return false;  // a field ahead of "type"
    const uint32_t rest = top.count - i - 1;
    Envelope envelope{env.seq, have_seq};
    switch (read_kind_tag()) {
      case 0: return read_fields<DepthFields, true>(fresh<0>(env.body), rest, &envelope);
      case 1: return read_fields<TradeFields, true>(fresh<1>(env.body), rest, &envelope);
      case 2: return read_fields<RtVolumeFields, true>(fresh<2>(env.body), rest, &envelope);
      case 3: return read_fields<ContractInfoFields, true>(fresh<3>(env.body), rest, &envelope);
      case 4: return read_fields<SnapshotFields, true>(fresh<4>(env.body), rest, &envelope);
      case 5: return read_fields<DepthStatusFields, true>(fresh<5>(env.body), rest, &envelope);
      case 6: return read_fields<LuldFields, true>(fresh<6>(env.body), rest, &envelope);
      default: return false;
    }
  }
  return false;
}

bool FrameDecoder::decode(L2Envelope& env) {
  Value top;
  if (!read_value(top)) return false;
  if (top.kind != Kind::Map) return invalid_type(top, "a map");
  const size_t fields_start = r_.position();

  // First walk: the envelope keys. "seq" is read at once; "type" is remembered and
  // every other entry left for the second walk.
  bool have_seq = false;
  size_t type_at = 0;
  bool have_type = false;
  bool type_twice = false;
  Value key;
  for (uint32_t i = 0; i < top.count; ++i) {
    if (!read_value(key)) return false;
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      if (equals(key.bytes, kSeqWords)) {
        if (have_seq) return fail("duplicate field `seq`");
        have_seq = true;
        field_ = Name::Seq;
        if (!read_u64(env.seq)) return false;
        field_ = Name::Unknown;
        continue;
      }
      if (equals(key.bytes, kTypeWords)) {
        if (have_type) {
          type_twice = true;
        } else {
          have_type = true;
          type_at = r_.position();
        }
      }
    } else if (key.is_container()) {
      if (!r_.skip_contents(key)) return fail(msgpack::describe(r_.error()));
    }
    if (!skip_value()) return false;
  }
  if (!have_seq) return fail("missing field `seq`");
  if (type_twice) return fail("duplicate field `type`");
  if (!have_type) return fail("missing field `type`");

  r_.seek(type_at);
  const int kind = read_kind_tag();
  if (kind < 0) return false;

  // Second walk: the message's fields, in arrival order.
  r_.seek(fields_start);
  switch (kind) {
    case 0: return read_fields<DepthFields>(env.body.emplace<0>(), top.count);
    case 1: return read_fields<TradeFields>(env.body.emplace<1>(), top.count);
    case 2: return read_fields<RtVolumeFields>(env.body.emplace<2>(), top.count);
    case 3: return read_fields<ContractInfoFields>(env.body.emplace<3>(), top.count);
    case 4: return read_fields<SnapshotFields>(env.body.emplace<4>(), top.count);
    case 5: return read_fields<DepthStatusFields>(env.body.emplace<5>(), top.count);
    default: return read_fields<LuldFields>(env.body.emplace<6>(), top.count);
  }
}

// ---- per-kind field readers -----------------------------------------------------

bool DepthFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_i32(r.position);
    case 2: return d.read_i32(r.operation);
    case 3: return d.read_string(r.side);
    case 4: return d.read_f64(r.price);
    case 5: return d.read_i64(r.size);
    default: return d.read_string(r.exchange);
  }
}

bool TradeFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_string(r.time);
    case 2: return d.read_f64(r.price);
    case 3: return d.read_i64(r.size);
    default: return d.read_string(r.exchange);
  }
}

bool RtVolumeFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_f64(r.total_volume);
    default: return d.read_f64(r.vwap);
  }
}

bool ContractInfoFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_string(r.long_name);
    case 2: return d.read_string(r.industry);
    default: return d.read_string(r.category);
  }
}

bool SnapshotFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_entries(r.bids);
    default: return d.read_entries(r.asks);
  }
}

bool DepthStatusFields::read(FrameDecoder& d, Record& r, size_t slot) {
  if (slot == 0) return d.read_string(r.symbol);
  return d.read_string(r.message);
}

bool LuldFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_string(r.symbol);
    case 1: return d.read_f64(r.limit_up);
    case 2: return d.read_f64(r.limit_down);
    default: return d.read_optional_string(r.indicator);
  }
}

bool EntryFields::read(FrameDecoder& d, Record& r, size_t slot) {
  switch (slot) {
    case 0: return d.read_i32(r.position);
    case 1: return d.read_string(r.side);
    case 2: return d.read_f64(r.price);
    case 3: return d.read_i64(r.size);
    default: return d.read_string(r.exchange);
  }
}

// Converts to a default-initialized envelope, which optional::emplace then holds
// without a move. emplace() with no argument would value-initialize the envelope,
// zero-filling all of its storage first, at a cost comparable to a whole field.
struct FreshEnvelope {
  operator L2Envelope() const {
    L2Envelope env;
    return env;
  }
};

// The full algorithm into `result`'s envelope; on failure `result` becomes the error.
void decode_two_walks(std::span<const uint8_t> frame, DecodeResult& result) {
  FrameDecoder decoder(frame);
  if (!decoder.decode(*result)) {
    std::string error = decoder.error();
    if (error.empty()) error = "invalid frame";
    result = failure<L2Envelope>(std::move(error));
  }
}

}  // namespace

DecodeResult decode_frame(std::span<const uint8_t> frame) {
  DecodeResult result(boost::system::in_place_value, FreshEnvelope{});
  if (FrameDecoder(frame).decode_direct(*result)) return result;
  decode_two_walks(frame, result);
  return result;
}

namespace detail {
DecodeResult decode_frame_two_walks(std::span<const uint8_t> frame) {
  DecodeResult result(boost::system::in_place_value, FreshEnvelope{});
  decode_two_walks(frame, result);
  return result;
}
}  // namespace detail

}  // namespace kestrix
