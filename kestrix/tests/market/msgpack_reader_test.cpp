// The strict MessagePack reader, on byte sequences written by hand from the
// format's definition.
#include "msgpack_reader.hpp"
#include "utf8.hpp"

#include "hex.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::msgpack {
namespace {

using test::hex;

// Table-driven checks of a pull reader that decodes one MessagePack value per read() call. The
// tables hold hex text, which the tests turn into bytes, give to a Reader and compare with what
// read() leaves in a Value. A container comes back as its header alone, so its elements are taken
// by further reads or passed over whole with skip(). After a failure the position must still be
// where it was, with the cause in error(). String, binary and extension payloads are views, so the
// byte vector has to outlive both Reader and Value. The closing test covers the separate UTF-8
// validator.
struct ScalarCase {
  const char* bytes;
  Format format;
  Kind kind;
  // The four value fields default to zero because the test compares just the one that belongs to
  // kind; a Signed row still has to write 0 for uint_value to reach int_value.
  uint64_t uint_value = 0;
  int64_t int_value = 0;
  double float_value = 0;
  bool boolean = false;
};

// The number 5 appears as 05-like values in several widths (cc 05, cd 00 05, ce 00 00 00 05). The
// format must report the width that was on the wire, not the smallest one that would fit.
TEST(MsgpackReader, ReadsEveryScalarFormatWithItsExactWidth) {
  // The lowest int64 has no plain literal: 9223372036854775808 would have to fit a signed type
  // before the minus sign is applied.
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  const ScalarCase cases[] = {
      {"00", Format::PositiveFixint, Kind::Unsigned, 0},
      {"7f", Format::PositiveFixint, Kind::Unsigned, 127},
      {"cc 05", Format::Uint8, Kind::Unsigned, 5},
      {"cc ff", Format::Uint8, Kind::Unsigned, 255},
      {"cd 00 05", Format::Uint16, Kind::Unsigned, 5},
      {"cd ff ff", Format::Uint16, Kind::Unsigned, 65535},
      {"ce 00 00 00 05", Format::Uint32, Kind::Unsigned, 5},
      {"ce ff ff ff ff", Format::Uint32, Kind::Unsigned, 4294967295u},
      {"cf 00 00 00 00 00 00 00 05", Format::Uint64, Kind::Unsigned, 5},
      {"cf ff ff ff ff ff ff ff ff", Format::Uint64, Kind::Unsigned, UINT64_MAX},
      {"ff", Format::NegativeFixint, Kind::Signed, 0, -1},
      {"e0", Format::NegativeFixint, Kind::Signed, 0, -32},
      {"d0 80", Format::Int8, Kind::Signed, 0, -128},
      {"d0 05", Format::Int8, Kind::Signed, 0, 5},
      {"d1 80 00", Format::Int16, Kind::Signed, 0, -32768},
      {"d2 80 00 00 00", Format::Int32, Kind::Signed, 0, -2147483648LL},
      {"d2 7f ff ff ff", Format::Int32, Kind::Signed, 0, 2147483647},
      {"d3 80 00 00 00 00 00 00 00", Format::Int64, Kind::Signed, 0, kI64Min},
      {"d3 ff ff ff ff ff ff ff fe", Format::Int64, Kind::Signed, 0, -2},
      {"ca 3f c0 00 00", Format::Float32, Kind::Float, 0, 0, 1.5},
      {"ca c1 28 00 00", Format::Float32, Kind::Float, 0, 0, -10.5},
      {"cb 3f f8 00 00 00 00 00 00", Format::Float64, Kind::Float, 0, 0, 1.5},
      {"cb 40 24 cc cc cc cc cc cd", Format::Float64, Kind::Float, 0, 0, 10.4},
      {"cb 7f f0 00 00 00 00 00 00", Format::Float64, Kind::Float, 0, 0,
       std::numeric_limits<double>::infinity()},
      {"c0", Format::Nil, Kind::Nil},
      {"c2", Format::False, Kind::Bool, 0, 0, 0, false},
      {"c3", Format::True, Kind::Bool, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    // The reader works on the vector's storage, so the bytes need a name; a temporary from hex()
    // would be gone before read() runs.
    Reader r(bytes);
    Value v;
    ASSERT_TRUE(r.read(v)) << describe(r.error());
    EXPECT_EQ(v.format, c.format) << format_name(v.format);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.offset, 0u);
    // Catches a reader that decodes the right value but stops in the wrong place: cd 00 05 must
    // use three bytes, not just the marker.
    EXPECT_TRUE(r.at_end()) << "consumed " << r.position() << " of " << bytes.size();
    switch (c.kind) {
      case Kind::Unsigned: EXPECT_EQ(v.uint_value, c.uint_value); break;
      case Kind::Signed: EXPECT_EQ(v.int_value, c.int_value); break;
      // Exact comparison is sound here: 1.5 and -10.5 are exact in both widths, and the bytes
      // given for 10.4 are the double nearest to it, the same one the literal yields.
      case Kind::Float: EXPECT_EQ(v.float_value, c.float_value); break;
      case Kind::Bool: EXPECT_EQ(v.boolean, c.boolean); break;
      default: break;
    }
  }
  // NaN survives as NaN.
  const auto nan = hex("cb 7f f8 00 00 00 00 00 00");
  Reader r(nan);
  Value v;
  ASSERT_TRUE(r.read(v));
  // NaN is unequal even to itself, so an EXPECT_EQ row in the table could not express this case.
  EXPECT_TRUE(std::isnan(v.float_value));
}

// Both byte fields go through hex(), which takes digits with or without spaces, so "61 62 63" and
// "616263" give the same three bytes.
struct BytesCase {
  const char* bytes;
  Format format;
  Kind kind;
  const char* payload;  // hex
  // The type byte is signed: fe is -2 and 80 is -128. It follows the marker in the fixed-size
  // forms but the length in the others, so c7 02 07 aa bb is length 2, type 7.
  int ext_type = 0;
};

TEST(MsgpackReader, ReadsStringsBinaryAndExtensionsAsViewsIntoTheInput) {
  const BytesCase cases[] = {
      {"a0", Format::FixStr, Kind::Str, ""},
      {"a3 61 62 63", Format::FixStr, Kind::Str, "616263"},
      {"bf 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
       "61 61 61",
       Format::FixStr, Kind::Str, "61616161616161616161616161616161616161616161616161616161616161"},
      {"d9 03 61 62 63", Format::Str8, Kind::Str, "616263"},
      {"da 00 03 61 62 63", Format::Str16, Kind::Str, "616263"},
      {"db 00 00 00 03 61 62 63", Format::Str32, Kind::Str, "616263"},
      {"d9 00", Format::Str8, Kind::Str, ""},
      {"c4 03 00 ff 80", Format::Bin8, Kind::Bin, "00ff80"},
      {"c5 00 02 de ad", Format::Bin16, Kind::Bin, "dead"},
      {"c6 00 00 00 01 7f", Format::Bin32, Kind::Bin, "7f"},
      {"c4 00", Format::Bin8, Kind::Bin, ""},
      {"d4 05 aa", Format::FixExt1, Kind::Ext, "aa", 5},
      {"d5 fe aa bb", Format::FixExt2, Kind::Ext, "aabb", -2},
      {"d6 01 01 02 03 04", Format::FixExt4, Kind::Ext, "01020304", 1},
      {"d7 ff 01 02 03 04 05 06 07 08", Format::FixExt8, Kind::Ext, "0102030405060708", -1},
      {"d8 7f 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f", Format::FixExt16, Kind::Ext,
       "000102030405060708090a0b0c0d0e0f", 127},
      {"c7 02 07 aa bb", Format::Ext8, Kind::Ext, "aabb", 7},
      {"c7 00 07", Format::Ext8, Kind::Ext, "", 7},
      {"c8 00 01 80 aa", Format::Ext16, Kind::Ext, "aa", -128},
      {"c9 00 00 00 01 07 aa", Format::Ext32, Kind::Ext, "aa", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    Value v;
    ASSERT_TRUE(r.read(v)) << describe(r.error());
    EXPECT_EQ(v.format, c.format) << format_name(v.format);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_TRUE(r.at_end());
    // The payload must leave out marker, length and type byte: d9 03 61 62 63 yields 61 62 63. The
    // view is copied into a vector so that a mismatch can be compared and printed by value.
    EXPECT_EQ(std::vector<uint8_t>(v.bytes.begin(), v.bytes.end()), hex(c.payload));
    if (!v.bytes.empty()) {
      // Zero-copy: the payload is the tail of the input.
      EXPECT_EQ(v.bytes.data() + v.bytes.size(), bytes.data() + bytes.size());
    }
    // The type is compared for extensions alone; what it holds after a string or binary value is
    // not pinned down here.
    if (c.kind == Kind::Ext) {
      EXPECT_EQ(v.ext_type, c.ext_type);
    }
  }
}

struct ContainerCase {
  const char* bytes;
  Format format;
  Kind kind;
  // For a map this counts entries, not the values inside it: 81 01 02 has a count of 1 although a
  // key and a value follow.
  uint32_t count;
  size_t header;  // bytes of the header
};

TEST(MsgpackReader, ReadsContainersByHeaderWithTheirDeclaredCounts) {
  const ContainerCase cases[] = {
      {"90", Format::FixArray, Kind::Array, 0, 1},
      {"93 01 02 03", Format::FixArray, Kind::Array, 3, 1},
      {"9f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", Format::FixArray, Kind::Array, 15, 1},
      {"dc 00 00", Format::Array16, Kind::Array, 0, 3},
      {"dc 00 02 01 02", Format::Array16, Kind::Array, 2, 3},
      {"dd 00 00 00 01 c0", Format::Array32, Kind::Array, 1, 5},
      {"80", Format::FixMap, Kind::Map, 0, 1},
      {"81 01 02", Format::FixMap, Kind::Map, 1, 1},
      {"de 00 01 a1 61 c3", Format::Map16, Kind::Map, 1, 3},
      {"df 00 00 00 02 01 02 03 04", Format::Map32, Kind::Map, 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    Value v;
    ASSERT_TRUE(r.read(v)) << describe(r.error());
    EXPECT_EQ(v.format, c.format);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.count, c.count);
    // The position must stop right behind the header, with the elements still unread: after 93 01
    // 02 03 it is 1. Headers take 1 byte in the fix forms, 3 with a 16-bit count and 5 with a
    // 32-bit count.
    EXPECT_EQ(r.position(), c.header);
  }
}

// The format of each first byte, from the format table of the standard.
std::optional<Format> format_of_first_byte(unsigned b) {
  // The upper bounds rise, so each test relies on the ones before it having failed: 0x85 is above
  // 0x7f and not above 0x8f, hence FixMap. Changing the order would give wrong formats.
  if (b <= 0x7f) return Format::PositiveFixint;
  if (b <= 0x8f) return Format::FixMap;
  if (b <= 0x9f) return Format::FixArray;
  if (b <= 0xbf) return Format::FixStr;
  if (b >= 0xe0) return Format::NegativeFixint;
  // One entry for each byte from 0xc0 to 0xdf, 32 in all, in byte order. The empty second entry is
  // c1, which has no format.
  static const std::optional<Format> kMarkers[] = {
      Format::Nil,     std::nullopt,    Format::False,   Format::True,    Format::Bin8,
      Format::Bin16,   Format::Bin32,   Format::Ext8,    Format::Ext16,   Format::Ext32,
      Format::Float32, Format::Float64, Format::Uint8,   Format::Uint16,  Format::Uint32,
      Format::Uint64,  Format::Int8,    Format::Int16,   Format::Int32,   Format::Int64,
      Format::FixExt1, Format::FixExt2, Format::FixExt4, Format::FixExt8, Format::FixExt16,
      Format::Str8,    Format::Str16,   Format::Str32,   Format::Array16, Format::Array32,
      Format::Map16,   Format::Map32};
  // The tests above leave b between 0xc0 and 0xdf, so the index stays within 0 to 31. For example
  // 0xd9 gives 25, which is Str8.
  return kMarkers[b - 0xc0];
}

TEST(MsgpackReader, EveryFirstByteMapsToItsFormatAndC1IsRejected) {
  for (unsigned b = 0; b <= 0xff; ++b) {
    SCOPED_TRACE(b);
    // Zero padding: every length and count field reads as 0, or small for fix formats.
    std::vector<uint8_t> bytes(40, 0);
    // Forty bytes are enough for the greediest markers: bf needs 1 + 31 bytes, and 8f declares 15
    // map entries, which need at least 30 bytes after the header.
    bytes[0] = static_cast<uint8_t>(b);
    Reader r(bytes);
    Value v;
    const auto expected = format_of_first_byte(b);
    // Only c1 takes this branch, as the single empty entry in the expected table. The continue
    // matters because *expected must not be read without a value.
    if (!expected) {
      ASSERT_FALSE(r.read(v));
      EXPECT_EQ(r.error().code, Errc::ReservedMarker);
      EXPECT_EQ(r.position(), 0u);
      continue;
    }
    ASSERT_TRUE(r.read(v)) << describe(r.error());
    EXPECT_EQ(v.format, *expected) << format_name(v.format);
    EXPECT_LE(r.position(), bytes.size());
  }
}

struct ErrorCase {
  const char* bytes;
  Errc code;
  // Where the failing value starts, not where the input ran out. The bytes cd 01 end at byte 2,
  // yet the error names byte 0.
  size_t offset;
};

// An element takes at least one byte and a map entry at least two, so a count can be refused from
// its header. In de 00 03 01 02 03 04 05, three entries need 6 bytes and 5 are left. In df 80 00
// 00 00 the doubled count would wrap to 0 in 32 bits, so that arithmetic has to be wider. Strings
// that overrun the input report Truncated instead.
TEST(MsgpackReader, RejectsTruncatedReservedAndOversizedValuesWithoutMoving) {
  const ErrorCase cases[] = {
      {"", Errc::Truncated, 0},
      {"c1", Errc::ReservedMarker, 0},
      {"cc", Errc::Truncated, 0},
      {"cd 01", Errc::Truncated, 0},
      {"ce 00 00 01", Errc::Truncated, 0},
      {"cf 00 00 00 00 00 00 01", Errc::Truncated, 0},
      {"d3 ff", Errc::Truncated, 0},
      {"ca 00 00", Errc::Truncated, 0},
      {"cb 00 00 00 00 00 00 00", Errc::Truncated, 0},
      {"a3 61 62", Errc::Truncated, 0},
      {"d9", Errc::Truncated, 0},
      {"da 00", Errc::Truncated, 0},
      {"db ff ff ff ff 61", Errc::Truncated, 0},
      {"c4 05 00", Errc::Truncated, 0},
      {"c6 ff ff ff ff", Errc::Truncated, 0},
      {"d4", Errc::Truncated, 0},
      {"d4 05", Errc::Truncated, 0},
      {"d8 05 00 00 00", Errc::Truncated, 0},
      {"c7 01", Errc::Truncated, 0},
      {"c7 01 05", Errc::Truncated, 0},
      {"c9 ff ff ff ff 05", Errc::Truncated, 0},
      {"dc 00", Errc::Truncated, 0},
      {"de", Errc::Truncated, 0},
      // Declared counts that the bytes left cannot hold.
      {"91", Errc::CountTooLarge, 0},
      {"93 01 02", Errc::CountTooLarge, 0},
      {"81 01", Errc::CountTooLarge, 0},
      {"dc ff ff 00", Errc::CountTooLarge, 0},
      {"dd ff ff ff ff 00 00 00 00 00", Errc::CountTooLarge, 0},
      {"de 00 03 01 02 03 04 05", Errc::CountTooLarge, 0},
      {"df ff ff ff ff 00 00 00 00 00", Errc::CountTooLarge, 0},
      {"df 80 00 00 00 00 00 00 00 00", Errc::CountTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    Value v;
    ASSERT_FALSE(r.read(v));
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().offset, c.offset);
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(describe(r.error()).empty());
  }
}

TEST(MsgpackReader, DescribesErrorsByCause) {
  // EXPECT is used because an ASSERT returns without a value, which a lambda that returns text
  // cannot do.
  auto text = [](const char* bytes) {
    const auto b = hex(bytes);
    Reader r(b);
    Value v;
    EXPECT_FALSE(r.read(v));
    return describe(r.error());
  };
  EXPECT_EQ(text("a3 61"), "invalid length: the frame ends inside the value at byte 0");
  EXPECT_EQ(text("c1"), "invalid type: reserved marker byte 0xc1 at byte 0");
  // The number of bytes in the message is what follows the header: ten bytes of input less the
  // five of marker and count.
  EXPECT_EQ(text("dd ff ff ff ff 00 00 00 00 00"),
            "invalid length: array at byte 0 declares 4294967295 elements but only 5 bytes "
            "follow");
  EXPECT_EQ(text("de 00 03 01 02 03 04 05"),
            "invalid length: map at byte 0 declares 3 entries but only 5 bytes follow");
}

// Trace of the positions: the array header ends at 1, the 01 at 2, the string a1 78 at 4 and c3 at
// 5, which leaves the final c0 as the one remaining byte.
TEST(MsgpackReader, ReadsASequenceAndSeeksBack) {
  const auto bytes = hex("93 01 a1 78 c3 c0");
  Reader r(bytes);
  Value v;
  ASSERT_TRUE(r.read(v));
  EXPECT_EQ(v.count, 3u);
  // Just behind the array header, so that seeking here later starts again at the first element
  // without reading the header a second time.
  const size_t elements = r.position();
  ASSERT_TRUE(r.read(v));
  EXPECT_EQ(v.uint_value, 1u);
  ASSERT_TRUE(r.read(v));
  EXPECT_EQ(v.text(), "x");
  // The offset is that of the marker byte; the text "x" itself lies one byte further on, at 3.
  EXPECT_EQ(v.offset, 2u);
  ASSERT_TRUE(r.read(v));
  EXPECT_TRUE(v.boolean);
  EXPECT_EQ(r.remaining(), 1u);
  r.seek(elements);
  ASSERT_TRUE(r.read(v));
  EXPECT_EQ(v.uint_value, 1u);
}

struct SkipCase {
  const char* value;  // one whole value; the test appends a c3 marker after it
  const char* name;
};

TEST(MsgpackReader, SkipConsumesExactlyOneWholeValue) {
  const SkipCase cases[] = {
      {"05", "scalar"},
      {"d9 03 61 62 63", "string"},
      {"c7 02 07 aa bb", "extension"},
      {"90", "empty array"},
      {"80", "empty map"},
      {"93 01 a1 78 c0", "flat array"},
      {"82 a1 61 01 a1 62 92 03 04", "map holding an array"},
      {"92 81 a1 61 93 01 02 81 01 90 80", "nested maps and arrays"},
      {"81 92 01 02 81 c0 c0", "map with container key"},
      {"dc 00 02 de 00 01 01 02 dd 00 00 00 00", "16/32-bit headers"},
      {"91 91 91 91 91 91 91 91 90", "nine levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = hex(c.value);
    auto bytes = value;
    // The extra value shows up a skip that goes too far. Without it, a skip that simply ran to the
    // end of the input would pass. None of the table's values contains a boolean, so finding one
    // proves the place is right.
    bytes.push_back(0xc3);
    Reader r(bytes);
    ASSERT_TRUE(r.skip()) << describe(r.error());
    EXPECT_EQ(r.position(), value.size());
    Value v;
    ASSERT_TRUE(r.read(v));
    EXPECT_EQ(v.kind, Kind::Bool);
  }
}

TEST(MsgpackReader, SkipFailsCleanlyInsideATruncatedContainer) {
  for (const char* text : {"92 01", "82 a1 61 01 a1 62", "91 a3 61 62", "92 91 92 01"}) {
    SCOPED_TRACE(text);
    const auto bytes = hex(text);
    Reader r(bytes);
    EXPECT_FALSE(r.skip());
    // The cause differs by row, so just its presence is checked: 92 01 declares more elements than
    // there are bytes, while 91 a3 61 62 breaks off inside a string. In either case the position
    // returns to the outermost header, not to the inner value that failed.
    EXPECT_NE(r.error().code, Errc::None);
    EXPECT_EQ(r.position(), 0u);
  }
}

// Gives depth + 1 headers in as many bytes: a depth of 2 yields 91 91 90.
std::vector<uint8_t> nested_arrays(size_t depth) {
  std::vector<uint8_t> bytes(depth, 0x91);  // fixarray of one element, nested
  bytes.push_back(0x90);                    // innermost: empty array
  return bytes;
}

TEST(MsgpackReader, SkipFollowsNestingUpToTheLimitAndRejectsDeeper) {
  {
    const auto bytes = nested_arrays(kMaxDepth);
    Reader r(bytes);
    ASSERT_TRUE(r.skip()) << describe(r.error());
    EXPECT_TRUE(r.at_end());
  }
  {
    const auto bytes = nested_arrays(kMaxDepth + 1);
    Reader r(bytes);
    ASSERT_FALSE(r.skip());
    EXPECT_EQ(r.error().code, Errc::TooDeep);
    // Each header is one byte long, so the offset equals the nesting level. The header that goes
    // over the limit is the one at byte kMaxDepth.
    EXPECT_EQ(r.error().offset, kMaxDepth);
  }
  {
    // A hundred thousand levels, alternating maps and arrays: no recursion, no crash.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 50000; ++i) {
      bytes.push_back(0x81);  // map of one entry: key nil, value next
      bytes.push_back(0xc0);
      bytes.push_back(0x91);  // array of one element
    }
    // Supplies the innermost element, so the bytes form one complete value and depth is the only
    // thing left to object to.
    bytes.push_back(0xc0);
    Reader r(bytes);
    ASSERT_FALSE(r.skip());
    EXPECT_EQ(r.error().code, Errc::TooDeep);
  }
}

TEST(MsgpackReader, SkipOfWideContainersIsBoundedByTheInput) {
  // A wide but shallow array: 60000 nils inside an array 16.
  std::vector<uint8_t> bytes = hex("dc ea 60");
  // ea 60 is 60000 in big-endian order, so one nil byte per declared element makes the input
  // exactly full.
  bytes.resize(bytes.size() + 60000, 0xc0);
  Reader r(bytes);
  ASSERT_TRUE(r.skip());
  EXPECT_TRUE(r.at_end());
  // The same header one element short fails at the end of the input.
  bytes.pop_back();
  // A new reader is needed to take in the shorter length. Now 59999 bytes stand behind a header
  // that declares 60000 elements, so the count check refuses it before any element is visited.
  Reader short_reader(bytes);
  EXPECT_FALSE(short_reader.skip());
  EXPECT_EQ(short_reader.error().code, Errc::CountTooLarge);
}

struct Utf8Case {
  const char* bytes;
  bool valid;
  const char* what;
};

TEST(MsgpackReader, ValidatesUtf8Strictly) {
  const Utf8Case cases[] = {
      {"", true, "empty"},
      {"41 41 50 4c", true, "ascii"},
      {"61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 71", true, "ascii past the fast path"},
      {"c3 a9", true, "two bytes"},
      {"e2 82 ac", true, "three bytes"},
      {"f0 9f 98 80", true, "four bytes"},
      {"f4 8f bf bf", true, "U+10FFFF"},
      {"ed 9f bf", true, "U+D7FF"},
      {"61 62 63 64 65 66 67 68 c3 a9 61", true, "mixed"},
      {"80", false, "lone continuation"},
      {"c3", false, "cut two-byte"},
      {"e2 82", false, "cut three-byte"},
      {"f0 9f 98", false, "cut four-byte"},
      {"c0 80", false, "overlong NUL"},
      {"c1 bf", false, "overlong two-byte"},
      {"e0 80 80", false, "overlong three-byte"},
      {"f0 80 80 80", false, "overlong four-byte"},
      {"ed a0 80", false, "surrogate"},
      {"f4 90 80 80", false, "above U+10FFFF"},
      {"f5 80 80 80", false, "f5 lead"},
      {"ff", false, "ff"},
      {"e2 28 a1", false, "bad continuation"},
      {"61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f ff", false, "invalid after ascii run"},
  };
  // Several rows sit on either side of a boundary: ed 9f bf is U+D7FF and ed a0 80 would be
  // U+D800, f4 8f bf bf is U+10FFFF and f4 90 80 80 would be one above. The range allowed for the
  // second byte therefore depends on the lead byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid_utf8(hex(c.bytes)), c.valid);
  }
}

}  // namespace
}  // namespace kestrix::msgpack
