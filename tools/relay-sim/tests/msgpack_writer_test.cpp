// The simulator's MessagePack encoder against hand-written bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "frames.hpp"
#include "msgpack_writer.hpp"

namespace kestrix::relaysim {
namespace {

// Checks three layers of encoding by comparing hex strings: the MsgpackWriter primitives, the
// ready-made frame builders, and encode_typed, which turns JSON with "$" keys into chosen
// MessagePack forms. The encode helper gives a callback a writer over an empty buffer and returns
// what it wrote as hex. The tables list inputs next to their expected bytes, and each mismatch is
// reported with the name or JSON text of its row.
std::string encode(const std::function<void(MsgpackWriter&)>& f) {
  std::vector<uint8_t> out;
  MsgpackWriter w(out);
  f(w);
  return to_hex(out);
}

// A null hex means that the expected bytes are too long to write out; the loop in the test builds
// them from the row's name.
struct Case {
  const char* name;
  std::function<void(MsgpackWriter&)> write;
  const char* hex;
};

// uint and sint must pick the shortest form, so the rows sit on the boundaries: 127 is the single
// byte 7f, while 128 needs a type byte and becomes cc80. The forced calls keep their width
// whatever the value, so u8(1) is cc01 and not 01.
TEST(MsgpackWriter, EncodesEachFormAsTheStandardSpellsIt) {
  // Lengths at the edges of the string forms: 31 is the longest fixstr, 32 the first str8, 256 the
  // first str16. The lambdas capture these strings by reference, so they must outlive the loop
  // below.
  const std::string s31(31, 'a'), s32(32, 'a'), s256(256, 'a');
  const Case cases[] = {
      {"nil", [](auto& w) { w.nil(); }, "c0"},
      {"false", [](auto& w) { w.boolean(false); }, "c2"},
      {"true", [](auto& w) { w.boolean(true); }, "c3"},
      {"uint 0", [](auto& w) { w.uint(0); }, "00"},
      {"uint 127 fixint", [](auto& w) { w.uint(127); }, "7f"},
      {"uint 128 -> uint8", [](auto& w) { w.uint(128); }, "cc80"},
      {"uint 256 -> uint16", [](auto& w) { w.uint(256); }, "cd0100"},
      {"uint 65536 -> uint32", [](auto& w) { w.uint(65536); }, "ce00010000"},
      {"uint 2^32 -> uint64", [](auto& w) { w.uint(1ULL << 32); }, "cf0000000100000000"},
      {"uint max", [](auto& w) { w.uint(std::numeric_limits<uint64_t>::max()); }, "cfffffffffffffffff"},
      {"sint 5 -> positive fixint", [](auto& w) { w.sint(5); }, "05"},
      {"sint -1", [](auto& w) { w.sint(-1); }, "ff"},
      {"sint -32 fixint", [](auto& w) { w.sint(-32); }, "e0"},
      {"sint -33 -> int8", [](auto& w) { w.sint(-33); }, "d0df"},
      {"sint -129 -> int16", [](auto& w) { w.sint(-129); }, "d1ff7f"},
      {"sint -32769 -> int32", [](auto& w) { w.sint(-32769); }, "d2ffff7fff"},
      {"sint min -> int64", [](auto& w) { w.sint(std::numeric_limits<int64_t>::min()); }, "d38000000000000000"},
      {"forced u8", [](auto& w) { w.u8(1); }, "cc01"},
      {"forced u64", [](auto& w) { w.u64(7); }, "cf0000000000000007"},
      {"forced i32", [](auto& w) { w.i32(-2); }, "d2fffffffe"},
      {"forced i64", [](auto& w) { w.i64(3000000000); }, "d300000000b2d05e00"},
      {"fixint -3", [](auto& w) { w.fixint(-3); }, "fd"},
      {"f32 1.5", [](auto& w) { w.f32(1.5f); }, "ca3fc00000"},
      {"f64 10.5", [](auto& w) { w.f64(10.5); }, "cb4025000000000000"},
      {"f64 -0.0", [](auto& w) { w.f64(-0.0); }, "cb8000000000000000"},
      {"fixstr empty", [](auto& w) { w.str(""); }, "a0"},
      {"fixstr", [](auto& w) { w.str("seq"); }, "a3736571"},
      {"fixstr 31", [&](auto& w) { w.str(s31); }, nullptr},
      {"str8 32", [&](auto& w) { w.str(s32); }, nullptr},
      {"str16 256", [&](auto& w) { w.str(s256); }, nullptr},
      {"bin8", [](auto& w) { w.bin(std::string_view("seq")); }, "c403736571"},
      {"fixarray 0", [](auto& w) { w.array(0); }, "90"},
      {"array16", [](auto& w) { w.array(16); }, "dc0010"},
      {"array32", [](auto& w) { w.array(70000); }, "dd00011170"},
      {"fixmap 2", [](auto& w) { w.map(2); }, "82"},
      {"map16", [](auto& w) { w.map(16); }, "de0010"},
      {"fixext1", [](auto& w) { w.ext(5, std::vector<uint8_t>{0xaa}); }, "d405aa"},
      {"ext8 3 bytes", [](auto& w) { w.ext(-1, std::vector<uint8_t>{1, 2, 3}); }, "c703ff010203"},
  };
  for (const auto& c : cases) {
    std::string want;
    if (c.hex) {
      // Rows without hex are told apart by name, and an unmatched name falls through to the str16
      // branch; a new row of this kind needs its own branch. The headers are bf (a0 plus 31), d9
      // 20 (length 32) and da 0100 (length 256, high byte first).
      want = c.hex;
    } else if (std::string(c.name) == "fixstr 31") {
      want = "bf" + to_hex(std::vector<uint8_t>(s31.begin(), s31.end()));
    } else if (std::string(c.name) == "str8 32") {
      want = "d920" + to_hex(std::vector<uint8_t>(s32.begin(), s32.end()));
    } else {
      want = "da0100" + to_hex(std::vector<uint8_t>(s256.begin(), s256.end()));
    }
    EXPECT_EQ(encode(c.write), want) << c.name;
  }
}

// The leading 87 is a map of seven pairs. Price stays a float64 even for a whole number, size 100
// shrinks to the fixint 64, and the empty exchange is still sent, as a0.
TEST(Frames, TradeFrameIsOneFlatMapWithSeqAndTypeFirst) {
  const auto f = trade_frame(7, "AB", "09:30:01", 10.0, 100, "");
  // {"seq":7,"type":"trade","symbol":"AB","time":"09:30:01","price":10.0,"size":100,"exchange":""}
  EXPECT_EQ(to_hex(f),
            "87"
            "a3736571" "07"
            "a474797065" "a57472616465"
            "a673796d626f6c" "a24142"
            "a474696d65" "a830393a33303a3031"
            "a57072696365" "cb4024000000000000"
            "a473697a65" "64"
            "a865786368616e6765" "a0");
}

TEST(Frames, LuldWithoutIndicatorCarriesNil) {
  const auto f = luld_frame(1, "A", 2.0, 1.0, nullptr);
  // The last 22 hex digits are 11 bytes: a9 for a nine-letter string, the letters of "indicator",
  // and c0 for nil.
  const std::string hex = to_hex(f);
  // ... "indicator": nil at the very end.
  EXPECT_EQ(hex.substr(hex.size() - 22), "a9696e64696361746f72c0");
}

// Plain JSON values take the shortest form, and an object with one "$" key forces a form: 5 gives
// 05, but {"$u8": 1} gives cc01. "$map" takes a list of pairs, which allows keys that are not
// strings and repeated keys, as with "p". "$raw" adds no header at all.
TEST(TypedJson, ForcesTheRequestedForms) {
  using ojson = nlohmann::ordered_json;
  struct TypedCase {
    const char* json;
    const char* hex;
  } cases[] = {
      {R"(5)", "05"},
      {R"(-5)", "fb"},
      {R"(10.0)", "cb4024000000000000"},
      {R"(null)", "c0"},
      {R"({"$u8": 1})", "cc01"},
      {R"({"$u64": 1})", "cf0000000000000001"},
      {R"({"$u16": 1})", "cd0001"},
      {R"({"$i8": -1})", "d0ff"},
      {R"({"$f32": 1.5})", "ca3fc00000"},
      {R"({"$f64": 10})", "cb4024000000000000"},
      {R"({"$bin": "seq"})", "c403736571"},
      {R"({"$binhex": "00ff"})", "c40200ff"},
      {R"({"$raw": "c1 c1"})", "c1c1"},
      {R"({"$nil": 0})", "c0"},
      {R"({"$str": "$u8"})", "a3247538"},
      {R"({"b": 1, "a": 2})", "82a16201a16102"},
      {R"({"$map": [[0, "x"], [{"$u8": 1}, 2], ["p", 1], ["p", 2]]})", "8400a178cc0102a17001a17002"},
      {R"([1, [2]])", "920191" "02"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    // ordered_json keeps the keys as written, which the row with "b" before "a" depends on; plain
    // nlohmann::json would sort them.
    encode_typed(ojson::parse(c.json), out);
    EXPECT_EQ(to_hex(out), c.hex) << c.json;
  }
}

// Covers values just outside a range (fixint runs from -32 to 127), a fraction for an integer
// form, bad or odd-length hex, a map entry that is not a pair, and an unknown form.
TEST(TypedJson, RejectsValuesThatDoNotFitTheirForm) {
  using ojson = nlohmann::ordered_json;
  for (const char* bad : {R"({"$u8": 256})", R"({"$u8": -1})", R"({"$i8": 128})", R"({"$u32": 1.5})",
                          R"({"$fixint": 128})", R"({"$fixint": -33})", R"({"$binhex": "abc"})",
                          R"({"$raw": "zz"})", R"({"$map": [[1]]})", R"({"$what": 1})"}) {
    std::vector<uint8_t> out;
    // A JSON syntax error is a different exception type, so a mistyped row cannot pass as a
    // rejection.
    EXPECT_THROW(encode_typed(ojson::parse(bad), out), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace kestrix::relaysim
