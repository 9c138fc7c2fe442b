// decode_frame on relay frames written by hand, byte by byte, from the
// MessagePack format table. Each frame is a map header followed by key/value
// fragments; the fragments are named below with the text they spell.
#include "l2_types.hpp"

#include "hex.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {
namespace {

using Bytes = std::vector<uint8_t>;

using test::hex;

// Builds hex text, not bytes: repeat("91", 200) + "90" spells 201 bytes, which are 200 one-element
// arrays wrapped around an empty one. The frame tables use it to nest values to a chosen depth.
std::string repeat(std::string_view text, size_t times) {
  std::string out;
  // The deepest case asks for 100000 copies of two digits, so the 200000 characters are allocated
  // once here instead of by repeated growth.
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// ---- fragments: one key/value entry each ------------------------------------------

// Envelope.
constexpr std::string_view kSeq7 = "a3 736571 07";                       // "seq": 7
// Zero is a valid sequence number and must decode as such; a decoder that used 0 to mean "no seq
// seen yet" would fail the "seq 0" case.
constexpr std::string_view kSeq0 = "a3 736571 00";                       // "seq": 0
// The byte ff is a negative fixint. Read as a plain unsigned byte it would be 255, so the frame is
// rejected only if the decoder respects the sign.
constexpr std::string_view kSeqMinus1 = "a3 736571 ff";                  // "seq": -1
// A signed format holding a non-negative value is accepted for seq. The same format is refused for
// a type index and for a field key, so the three integer readers cannot be merged into one.
constexpr std::string_view kSeqInt8 = "a3 736571 d0 07";                 // "seq": int 8 7
// The largest seq there is. It does not fit in a signed 64-bit integer, so a decoder that passed
// seq through int64_t would lose it.
constexpr std::string_view kSeqMax = "a3 736571 cf ffffffffffffffff";    // "seq": 2^64-1
// The same key in the bin 8 format: c4, then the length 03, then the letters. It has to count as
// the same field as the text key, both when it stands alone and when it repeats a "seq" already
// seen.
constexpr std::string_view kSeqBinKey = "c4 03 736571 07";               // bin "seq": 7
// A fraction in an integer field is a type error; it is not cut down to 1.
constexpr std::string_view kSeqFloat = "a3 736571 cb 3ff8000000000000";  // "seq": 1.5
// A digit sent as text is not parsed into a number, so this is a type error as well.
constexpr std::string_view kSeqText = "a3 736571 a1 37";                 // "seq": "7"
constexpr std::string_view kTypeDepth = "a4 74797065 a5 6465707468";     // "type": "depth"
// The kind can also be sent as a number: the "type index" cases put the integer 1 in place of this
// text and expect the same trade record.
constexpr std::string_view kTypeTrade = "a4 74797065 a5 7472616465";     // "type": "trade"
// "type": "rt_volume". The byte a9 is a text header with its length in the low five bits, here 9.
constexpr std::string_view kTypeRtVolume = "a4 74797065 a9 72745f766f6c756d65";
// "type": "contract_info", 13 letters, hence the header ad.
constexpr std::string_view kTypeContractInfo = "a4 74797065 ad 636f6e74726163745f696e666f";
constexpr std::string_view kTypeSnapshot = "a4 74797065 a8 736e617073686f74";
// "type": "depth_status". It begins with the whole name of another kind, "depth", so a match on
// the first letters alone would pick the wrong one.
constexpr std::string_view kTypeDepthStatus = "a4 74797065 ac 64657074685f737461747573";
constexpr std::string_view kTypeLuld = "a4 74797065 a4 6c756c64";
// The kind's name as bin 8 instead of text. Binary is accepted wherever a name is expected, and
// the result is an ordinary trade.
constexpr std::string_view kTypeTradeBin = "a4 74797065 c4 05 7472616465";     // bin value
// Here the key is binary and the value is text. Placed after kTypeTrade it makes the second "type"
// of the "type twice" case, which shows that duplicates are found by name and not by encoding.
constexpr std::string_view kTypeTradeBinKey = "c4 04 74797065 a5 7472616465";  // bin key

// Fields.
constexpr std::string_view kSymbol = "a6 73796d626f6c a4 4141504c";          // "symbol": "AAPL"
// The time stays text from frame to record, so the expected records hold the same eight
// characters.
constexpr std::string_view kTime = "a4 74696d65 a8 31303a33303a3030";        // "time": "10:30:00"
// An integer in a floating point field is accepted and widened: the expected trade has the price
// 10.0. It also serves as the second price in the "price twice" case.
constexpr std::string_view kPrice10 = "a5 7072696365 0a";                    // "price": 10
constexpr std::string_view kPrice105 = "a5 7072696365 cb 4025000000000000";  // "price": 10.5
// A single byte holds integers up to 127, so 100 (hex 64) needs no format marker.
constexpr std::string_view kSize100 = "a4 73697a65 64";                      // "size": 100
// 200 is above the 127 that fits in a single-byte integer, so it needs the uint 8 marker cc before
// c8.
constexpr std::string_view kSize200 = "a4 73697a65 cc c8";                   // "size": uint 8 200
constexpr std::string_view kPosition3 = "a8 706f736974696f6e 03";            // "position": 3
constexpr std::string_view kOperation1 = "a9 6f7065726174696f6e 01";         // "operation": 1
constexpr std::string_view kSideBid = "a4 73696465 a3 626964";               // "side": "bid"
// Optional in a depth message: the frames that leave it out expect an empty exchange, not a
// missing field error.
constexpr std::string_view kExchange = "a8 65786368616e6765 a4 4e534451";    // "exchange": "NSDQ"
// "total_volume": 1500000.0 as a float 64, the value the expected rt_volume record holds.
constexpr std::string_view kTotalVolume = "ac 746f74616c5f766f6c756d65 cb 4136e36000000000";
// 10.25 has an exact binary form, so widening it from 32 to 64 bits changes nothing and the test
// can compare with plain equality. A price such as 10.1 would not match its 64-bit literal.
constexpr std::string_view kVwap = "a4 76776170 ca 41240000";  // "vwap": float 32 10.25
// "long_name": "Apple Inc". Both the key and the value are nine bytes long, which is why a9
// appears twice.
constexpr std::string_view kLongName = "a9 6c6f6e675f6e616d65 a9 4170706c6520496e63";
constexpr std::string_view kIndustry = "a8 696e647573747279 a4 54656368";  // "industry": "Tech"
constexpr std::string_view kCategory = "a8 63617465676f7279 a9 436f6d707574657273";
// "message": "Depth feed ok", 13 bytes under the header ad. The "fields of another kind do not
// count" case also puts it in a trade frame, where it is skipped as an unknown key.
constexpr std::string_view kMessage = "a7 6d657373616765 ad 44657074682066656564206f6b";
constexpr std::string_view kLimitUp = "a8 6c696d69745f7570 cb 4026000000000000";        // 11.0
constexpr std::string_view kLimitDown = "aa 6c696d69745f646f776e cb 4022000000000000";  // 9.0
constexpr std::string_view kIndicatorA = "a9 696e64696361746f72 a1 41";  // "indicator": "A"
// An explicit nil gives the same record as no indicator at all, yet it still counts as the field
// having been seen: two of these in one frame are a duplicate.
constexpr std::string_view kIndicatorNil = "a9 696e64696361746f72 c0";   // "indicator": nil
// An empty list is not the same as an absent one: a snapshot with "bids": [] decodes, while one
// that lacks a list is rejected with a missing field error.
constexpr std::string_view kBidsEmpty = "a4 62696473 90";                // "bids": []
constexpr std::string_view kAsksEmpty = "a4 61736b73 90";                // "asks": []
// Only the key. The case that uses it must supply one complete value right after it and count the
// pair in the map header.
constexpr std::string_view kExtraKey = "a5 6578747261";                  // "extra" (no kind has it)

// Snapshot entries. Array form: [3, "bid", 10.5, 200] and [3, "bid", 10.5, 200, "NSDQ"].
constexpr std::string_view kEntryArray4 = "94 03 a3 626964 cb 4025000000000000 cc c8";
// The exchange is the optional fifth element. Four or five elements decode; three or six are
// rejected, with an error text that names 5 in both cases.
constexpr std::string_view kEntryArray5 = "95 03 a3 626964 cb 4025000000000000 cc c8 a4 4e534451";
// Map form: {"position": 0, "side": "ask", "price": 10.25, "size": 100}.
constexpr std::string_view kEntryMap =
    "84 a8 706f736974696f6e 00 a4 73696465 a3 61736b a5 7072696365 cb 4024800000000000 "
    "a4 73697a65 64";

// ---- expected records ---------------------------------------------------------------

L2Envelope trade_aapl(uint64_t seq = 7) {
  // These values mirror kSymbol, kTime, kPrice10 and kSize100, so a change to one of those
  // fragments must be made here too. Members not named keep their defaults.
  return {seq, TradeMessage{.symbol = "AAPL", .time = "10:30:00", .price = 10.0, .size = 100}};
}
// The argument covers the one optional field: the default matches frames with kExchange, and ""
// matches frames that leave it out.
L2Envelope depth_aapl(std::string exchange = "NSDQ") {
  // The members stand in field index order. The cases with integer keys send 0 for symbol, 1 for
  // position, and so on up to 6 for exchange, so a reordering of the fields would break them.
  return {7, DepthMessage{.symbol = "AAPL",
                          .position = 3,
                          .operation = 1,
                          .side = "bid",
                          .price = 10.5,
                          .size = 200,
                          .exchange = std::move(exchange)}};
}
// What kEntryArray4 decodes to. The unnamed exchange keeps its default, since the four-element
// form does not carry one.
const SnapshotEntry kBid3{.position = 3, .side = "bid", .price = 10.5, .size = 200};
// What kEntryArray5 decodes to, and also the map entry with the integer keys 0 to 4, which follow
// the same order: position, side, price, size, exchange.
const SnapshotEntry kBid3Nsdq{
    .position = 3, .side = "bid", .price = 10.5, .size = 200, .exchange = "NSDQ"};
// What kEntryMap decodes to. Position 0 is a real value, so an entry at the top of the book must
// not be taken for one without a position.
const SnapshotEntry kAsk0{.position = 0, .side = "ask", .price = 10.25, .size = 100};

// The lists are compared in order and as sent. The decoder does not sort entries or move them by
// their side: one accepted case has a "bid" entry in asks and expects it to stay there.
L2Envelope snapshot(std::vector<SnapshotEntry> bids, std::vector<SnapshotEntry> asks) {
  return {7, SnapshotMessage{.symbol = "AAPL", .bids = std::move(bids), .asks = std::move(asks)}};
}

// One frame that must fail. The same rows are run through decode_frame and through the two-walk
// decoder, so an error text listed here binds both.
struct Rejected {
  const char* name;
  Bytes frame;
  // The whole text, compared for equality, so any change of wording in the decoder has to be
  // repeated in the table.
  std::string error;
};
// Declared ahead because the two-walk test uses the table before its definition further down.
std::vector<Rejected> rejected_frames();

// One frame that must decode. The rows are used three times: by decode_frame, by the two-walk
// decoder, and by the truncation test, which cuts each frame at every length short of its map.
struct Accepted {
  const char* name;
  Bytes frame;
  // Compared as a whole, so a member left at its default also states that the frame must not set
  // it.
  L2Envelope expected;
  size_t trailing = 0;  // bytes after the map
};

// The map headers are written by hand, and their count includes seq and type: "89" announces nine
// entries, which are those two plus the seven depth fields. When a row gains or loses a fragment
// its header must change with it, or the frame tests something other than its name says.
std::vector<Accepted> accepted_frames() {
  return {
      // The seven kinds, keys by name.
      {"depth",
       hex({"89", kSeq7, kTypeDepth, kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
            kSize200, kExchange}),
       depth_aapl()},
      {"trade with integer price and no exchange",
       hex({"86", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}), trade_aapl()},
      {"rt_volume",
       hex({"85", kSeq7, kTypeRtVolume, kSymbol, kTotalVolume, kVwap}),
       {7, RtVolumeMessage{.symbol = "AAPL", .total_volume = 1500000.0, .vwap = 10.25}}},
      {"contract_info",
       hex({"86", kSeq7, kTypeContractInfo, kSymbol, kLongName, kIndustry, kCategory}),
       {7, ContractInfoMessage{.symbol = "AAPL",
                               .long_name = "Apple Inc",
                               .industry = "Tech",
                               .category = "Computers"}}},
      {"snapshot, array and map entries",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 92", kEntryArray4, kEntryArray5,
            "a4 61736b73 91", kEntryMap}),
       snapshot({kBid3, kBid3Nsdq}, {kAsk0})},
      {"depth_status",
       hex({"84", kSeq7, kTypeDepthStatus, kSymbol, kMessage}),
       {7, DepthStatusMessage{.symbol = "AAPL", .message = "Depth feed ok"}}},
      {"luld with indicator",
       hex({"86", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown, kIndicatorA}),
       {7, LuldMessage{.symbol = "AAPL", .limit_up = 11.0, .limit_down = 9.0, .indicator = "A"}}},

      // Envelope variants.
      {"seq 0", hex({"86", kSeq0, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}), trade_aapl(0)},
      {"seq as a non-negative int 8",
       hex({"86", kSeqInt8, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}), trade_aapl()},
      {"seq 2^64-1", hex({"86", kSeqMax, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       trade_aapl(UINT64_MAX)},
      {"type index 1", hex({"86", kSeq7, "a4 74797065 01", kSymbol, kTime, kPrice10, kSize100}),
       trade_aapl()},
      {"type index uint 8",
       hex({"86", kSeq7, "a4 74797065 cc 01", kSymbol, kTime, kPrice10, kSize100}), trade_aapl()},
      {"type index uint 64",
       hex({"86", kSeq7, "a4 74797065 cf 0000000000000001", kSymbol, kTime, kPrice10, kSize100}),
       trade_aapl()},
      {"type as binary string",
       hex({"86", kSeq7, kTypeTradeBin, kSymbol, kTime, kPrice10, kSize100}), trade_aapl()},
      {"seq and type keys as binary strings",
       hex({"86", kSeqBinKey, kTypeTradeBinKey, kSymbol, kTime, kPrice10, kSize100}), trade_aapl()},
      {"keys in any order, type and seq last",
       hex({"86", kSize100, kPrice10, kTime, kSymbol, kTypeTrade, kSeq7}), trade_aapl()},
      {"map 16 header", hex({"de 0006", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       trade_aapl()},
      {"map 32 header", hex({"df 00000006", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       trade_aapl()},
      {"bytes after the map are ignored",
       hex({"86", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100, "c1 ff 93"}), trade_aapl(),
       3},

      // Field keys by index (# column), in each allowed integer format.
      {"depth with positive fixint keys",
       hex({"89", kSeq7, kTypeDepth, "00 a4 4141504c", "01 03", "02 01", "03 a3 626964",
            "04 cb 4025000000000000", "05 cc c8", "06 a4 4e534451"}),
       depth_aapl()},
      {"depth with uint 8 and uint 64 keys",
       hex({"89", kSeq7, kTypeDepth, "cc 00 a4 4141504c", "cf 0000000000000001 03", "cc 02 01",
            "cf 0000000000000003 a3 626964", "cc 04 cb 4025000000000000", "cc 05 cc c8",
            "cf 0000000000000006 a4 4e534451"}),
       depth_aapl()},
      {"index keys past the field count are unknown and skipped",
       hex({"8a", kSeq7, kTypeDepth, kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
            kSize200, "07 c3", "cf ffffffffffffffff 81 c0 c0"}),
       depth_aapl("")},
      {"binary keys and binary UTF-8 values",
       hex({"88", kSeq7, kTypeDepth, "c4 06 73796d626f6c c4 04 4141504c", kPosition3, kOperation1,
            "c4 04 73696465 c4 03 626964", "c5 0005 7072696365 cb 4025000000000000",
            "c4 04 73697a65 cc c8"}),
       depth_aapl("")},
      {"non-ASCII UTF-8 in str and bin",
       hex({"84", kSeq7, kTypeDepthStatus, "a6 73796d626f6c a2 c3a9",
            "a7 6d657373616765 c4 04 f09f9880"}),
       {7, DepthStatusMessage{.symbol = "\xc3\xa9", .message = "\xf0\x9f\x98\x80"}}},

      // Unknown keys skipped whatever their value.
      {"unknown key with a nested value",
       hex({"8a", kSeq7, kTypeDepth, kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
            kSize200, kExchange, kExtraKey, "82 a1 61 92 01 c0 a1 62 dc 0001 80"}),
       depth_aapl()},
      {"unknown keys with extension, binary and float values",
       hex({"8c", kSeq7, kTypeDepth, kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
            kSize200, kExchange, kExtraKey, "c7 02 05 aabb", "a1 78 c4 01 ff",
            "a1 79 ca 3fc00000"}),
       depth_aapl()},
      {"unknown key nested 200 deep",
       hex({"8a", kSeq7, kTypeDepth, kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
            kSize200, kExchange, kExtraKey, repeat("91", 200) + "90"}),
       depth_aapl()},
      {"\"seq\" inside a snapshot entry is just an unknown key",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty, "a4 61736b73 91",
            "85 a3 736571 09 a8 706f736974696f6e 00 a4 73696465 a3 61736b "
            "a5 7072696365 cb 4024800000000000 a4 73697a65 64"}),
       snapshot({}, {kAsk0})},

      // Value encodings.
      {"float fields from float 32, negative and uint 64 integers",
       hex({"86", kSeq7, kTypeLuld, kSymbol, "a8 6c696d69745f7570 ca 41300000",
            "aa 6c696d69745f646f776e cf 0000000000000009", kIndicatorNil}),
       {7, LuldMessage{.symbol = "AAPL", .limit_up = 11.0, .limit_down = 9.0}}},
      {"integer fields from every integer format",
       hex({"89", kSeq7, kTypeDepth, kSymbol, "a8 706f736974696f6e d2 80000000",
            "a9 6f7065726174696f6e ce 7fffffff", kSideBid, "a5 7072696365 e0",
            "a4 73697a65 cf 7fffffffffffffff", kExchange}),
       {7, DepthMessage{.symbol = "AAPL",
                        .position = INT32_MIN,
                        .operation = INT32_MAX,
                        .side = "bid",
                        .price = -32.0,
                        .size = INT64_MAX,
                        .exchange = "NSDQ"}}},
      {"size int 64 minimum",
       hex({"86", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, "a4 73697a65 d3 8000000000000000"}),
       {7, TradeMessage{.symbol = "AAPL", .time = "10:30:00", .price = 10.0, .size = INT64_MIN}}},
      {"luld with nil indicator",
       hex({"86", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown, kIndicatorNil}),
       {7, LuldMessage{.symbol = "AAPL", .limit_up = 11.0, .limit_down = 9.0}}},
      {"luld without indicator",
       hex({"85", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown}),
       {7, LuldMessage{.symbol = "AAPL", .limit_up = 11.0, .limit_down = 9.0}}},
      {"empty snapshot", hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty, kAsksEmpty}),
       snapshot({}, {})},
      {"snapshot with a four-element entry",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 91", kEntryArray4, kAsksEmpty}),
       snapshot({kBid3}, {})},
      {"snapshot bid entry inside asks, index keys, array 16 and 32",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 dc 0001",
            "85 00 03 01 a3 626964 02 cb 4025000000000000 03 cc c8 04 a4 4e534451",
            "a4 61736b73 dd 00000001", kEntryArray4}),
       snapshot({kBid3Nsdq}, {kBid3})},
  };
}

// Runs every accepted row through the public entry point, which may take the shortcut or the two
// walks depending on the frame.
TEST(DecodeFrame, AcceptsEveryKindAndEncoding) {
  for (const auto& c : accepted_frames()) {
    SCOPED_TRACE(c.name);
    const DecodeResult r = decode_frame(c.frame);
    // Must come before the lines that read through r, which need a decoded value. A failure prints
    // the decoder's own error and ends the test, so later rows are not run.
    ASSERT_TRUE(r) << r.error();
    // The full comparison below only says true or false. Checking seq and the kind first shows
    // which part differs when it fails.
    EXPECT_EQ(r->seq, c.expected.seq);
    EXPECT_EQ(r->body.index(), c.expected.body.index());
    EXPECT_TRUE(*r == c.expected);
  }
}

// Calls the two-walk decoder directly with the same rows and the same expected results as the
// tests of decode_frame. If the shortcut and the full algorithm drift apart, one of the tests
// fails.
TEST(DecodeFrame, TheFullAlgorithmAloneGivesTheSameAnswers) {
  // decode_frame takes a single-walk shortcut for the usual key order; the two-walk
  // algorithm must agree with it on every frame, accepted or not.
  for (const auto& c : accepted_frames()) {
    SCOPED_TRACE(c.name);
    const DecodeResult r = detail::decode_frame_two_walks(c.frame);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r == c.expected);
  }
  // Rejected frames are included because agreement covers the error text too: a frame with two
  // defects must blame the same one on both paths.
  for (const auto& c : rejected_frames()) {
    SCOPED_TRACE(c.name);
    const DecodeResult r = detail::decode_frame_two_walks(c.frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A cut frame must never pass as a shorter valid one. This holds because the map header announces
// its entries up front, so losing even the last byte leaves an entry incomplete.
TEST(DecodeFrame, EveryTruncationOfAValidFrameIsRejectedCleanly) {
  size_t checked = 0;
  for (const auto& c : accepted_frames()) {
    SCOPED_TRACE(c.name);
    // Stops at the end of the map. In the row with three extra bytes the frame has 59 bytes and
    // the map 56, so the prefixes run from 0 to 55 bytes; a cut at 56 or later would leave a
    // complete map and decode.
    const size_t end = c.frame.size() - c.trailing;
    // Starts at 0, so the empty frame is among the prefixes, and stays below end, since the full
    // map is valid.
    for (size_t n = 0; n < end; ++n) {
      // A copy of exactly n bytes, so a read past the end would be caught by ASan.
      const Bytes prefix(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(n));
      const DecodeResult r = decode_frame(prefix);
      ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
      // Only the presence of a text is checked, because its wording depends on where the cut
      // falls.
      EXPECT_FALSE(r.error().empty());
      ++checked;
    }
  }
  // Guards against a loop that silently checks little, for example after rows are dropped from the
  // table. The count is the sum of the map lengths of the rows.
  EXPECT_GT(checked, 2000u);
}

// Byte offsets in the texts count from 0 at the map header. In the bids case the header takes 1
// byte, seq 5, type 14, symbol 12 and the key "bids" 5, so the array starts at byte 37. In the
// deep nesting case the first array starts at byte 23 and the error names byte 279, just past the
// 256 levels allowed. A longer fragment shifts these numbers.
std::vector<Rejected> rejected_frames() {
  // A std::string and not a literal, because the rows build their texts with "..." + kKinds and
  // two literals cannot be added. The seven names must stay in the order in which the decoder
  // prints them.
  const std::string kKinds =
      "expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
      "`depth_status`, `luld`";
  // A depth frame with one replaced or added entry: seq, type and the given fields.
  auto depth = [](std::string_view map_header, std::initializer_list<std::string_view> fields) {
    // The header is passed in and not computed, so the caller counts the entries: five fields need
    // "87", as seq and type are added here.
    Bytes out = hex({map_header, kSeq7, kTypeDepth});
    // The views own no text. In the deep nesting row one of them points into a temporary string,
    // which lives until the whole return expression ends, so it is enough to copy the bytes out
    // during this call.
    for (auto f : fields) {
      // Each fragment is converted separately, so each one has to spell whole bytes; a pair of
      // digits cannot be split between two fragments.
      Bytes more = hex({f});
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  };
  // Several frames have more than one defect, and the expected text fixes which is reported. A
  // missing seq comes before a duplicate type. A bad key or value comes before missing fields: the
  // frame with the integer symbol also lacks position, side, price and size, but the error is
  // about symbol.
  return {
      // Top-level type.
      {"array in the right order",
       hex({"96 07 a5 7472616465 a4 4141504c a8 31303a33303a3030 0a 64"}),
       "invalid type: array of 6 elements, expected a map"},
      {"string", hex({"a5 7472616465"}), "invalid type: string \"trade\", expected a map"},
      {"integer", hex({"07"}), "invalid type: integer `7`, expected a map"},
      {"nil", hex({"c0"}), "invalid type: nil, expected a map"},
      {"boolean", hex({"c3"}), "invalid type: boolean `true`, expected a map"},
      {"float", hex({"ca 3fc00000"}), "invalid type: floating point `1.5`, expected a map"},
      {"binary", hex({"c4 01 80"}), "invalid type: binary string \"\\x80\", expected a map"},
      {"extension", hex({"d4 01 00"}), "invalid type: extension of type 1, expected a map"},
      {"empty frame", hex({""}), "invalid length: the frame ends inside the value at byte 0"},
      {"reserved marker", hex({"c1"}), "invalid type: reserved marker byte 0xc1 at byte 0"},

      // "seq".
      {"no seq", hex({"85", kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       "missing field `seq`"},
      {"seq -1", hex({"86", kSeqMinus1, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       "invalid value: integer `-1`, expected a 64-bit unsigned integer (field `seq`)"},
      {"seq int 64 minimum",
       hex({"86", "a3 736571 d3 8000000000000000", kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       "invalid value: integer `-9223372036854775808`, expected a 64-bit unsigned integer (field "
       "`seq`)"},
      {"seq float", hex({"86", kSeqFloat, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: floating point `1.5`, expected a 64-bit unsigned integer (field `seq`)"},
      {"seq text", hex({"86", kSeqText, kTypeTrade, kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: string \"7\", expected a 64-bit unsigned integer (field `seq`)"},
      {"seq twice, once as binary",
       hex({"87", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100, kSeqBinKey}),
       "duplicate field `seq`"},
      {"missing seq wins over a duplicate type",
       hex({"86", kTypeTrade, kSymbol, kTime, kPrice10, kSize100, kTypeTrade}),
       "missing field `seq`"},

      // "type".
      {"no type", hex({"85", kSeq7, kSymbol, kTime, kPrice10, kSize100}), "missing field `type`"},
      {"type twice",
       hex({"87", kSeq7, kTypeTrade, kSymbol, kTime, kPrice10, kSize100, kTypeTradeBinKey}),
       "duplicate field `type`"},
      {"type 7", hex({"86", kSeq7, "a4 74797065 07", kSymbol, kTime, kPrice10, kSize100}),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"type uint 8 200",
       hex({"86", kSeq7, "a4 74797065 cc c8", kSymbol, kTime, kPrice10, kSize100}),
       "invalid value: integer `200`, expected variant index 0 <= i < 7"},
      {"type uint 64 huge",
       hex({"86", kSeq7, "a4 74797065 cf 8000000000000000", kSymbol, kTime, kPrice10, kSize100}),
       "invalid value: integer `9223372036854775808`, expected variant index 0 <= i < 7"},
      {"type uint 16",
       hex({"86", kSeq7, "a4 74797065 cd 0001", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: integer `1` (uint 16), expected a variant name or index (field `type`)"},
      {"type uint 32",
       hex({"86", kSeq7, "a4 74797065 ce 00000001", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: integer `1` (uint 32), expected a variant name or index (field `type`)"},
      {"type int 8", hex({"86", kSeq7, "a4 74797065 d0 01", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: integer `1` (int 8), expected a variant name or index (field `type`)"},
      {"type -1", hex({"86", kSeq7, "a4 74797065 ff", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: integer `-1` (negative fixint), expected a variant name or index (field "
       "`type`)"},
      {"type nil", hex({"86", kSeq7, "a4 74797065 c0", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: nil, expected a variant name or index (field `type`)"},
      {"type array", hex({"86", kSeq7, "a4 74797065 91 01", kSymbol, kTime, kPrice10, kSize100}),
       "invalid type: array of 1 elements, expected a variant name or index (field `type`)"},
      {"type Trade",
       hex({"86", kSeq7, "a4 74797065 a5 5472616465", kSymbol, kTime, kPrice10, kSize100}),
       "unknown variant `Trade`, " + kKinds},
      {"type empty", hex({"86", kSeq7, "a4 74797065 a0", kSymbol, kTime, kPrice10, kSize100}),
       "unknown variant ``, " + kKinds},
      {"type binary non-text",
       hex({"86", kSeq7, "a4 74797065 c4 02 ff60", kSymbol, kTime, kPrice10, kSize100}),
       "unknown variant `\\xff\\``, " + kKinds},

      // Keys.
      {"negative key",
       depth("88", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105, "ff 01"}),
       "invalid type: integer `-1` (negative fixint), expected a field name or index"},
      {"uint 16 key",
       depth("87", {kSymbol, kPosition3, kOperation1, kSideBid, "cd 0004 cb 4025000000000000"}),
       "invalid type: integer `4` (uint 16), expected a field name or index"},
      {"uint 32 key", depth("87", {kSymbol, kPosition3, kOperation1, kSideBid, "ce 00000004 0a"}),
       "invalid type: integer `4` (uint 32), expected a field name or index"},
      {"non-negative int 8 key", depth("83", {"d0 00 a4 4141504c"}),
       "invalid type: integer `0` (int 8), expected a field name or index"},
      {"float key", depth("83", {"ca 00000000 01"}),
       "invalid type: floating point `0`, expected a field name or index"},
      {"nil key", depth("83", {"c0 01"}), "invalid type: nil, expected a field name or index"},
      {"boolean key", depth("83", {"c2 01"}),
       "invalid type: boolean `false`, expected a field name or index"},
      {"array key", depth("83", {"91 01 01"}),
       "invalid type: array of 1 elements, expected a field name or index"},
      {"map key", depth("83", {"80 01"}),
       "invalid type: map of 0 entries, expected a field name or index"},
      {"extension key", depth("83", {"d4 00 00 01"}),
       "invalid type: extension of type 0, expected a field name or index"},

      // Duplicates and missing fields.
      {"price twice",
       depth("8a", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105, kSize200, kExchange,
                    kPrice10}),
       "duplicate field `price`"},
      {"price by name and by index",
       depth("89", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105, kSize200, "04 0a"}),
       "duplicate field `price`"},
      {"exchange twice, once as binary key",
       depth("8a", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105, kSize200, kExchange,
                    "c4 08 65786368616e6765 a0"}),
       "duplicate field `exchange`"},
      {"indicator nil twice",
       hex({"87", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown, kIndicatorNil, kIndicatorNil}),
       "duplicate field `indicator`"},
      {"depth without symbol",
       depth("87", {kPosition3, kOperation1, kSideBid, kPrice105, kSize200}),
       "missing field `symbol`"},
      {"depth without size", depth("87", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105}),
       "missing field `size`"},
      {"trade without time", hex({"85", kSeq7, kTypeTrade, kSymbol, kPrice10, kSize100}),
       "missing field `time`"},
      {"rt_volume without vwap", hex({"84", kSeq7, kTypeRtVolume, kSymbol, kTotalVolume}),
       "missing field `vwap`"},
      {"contract_info without category",
       hex({"85", kSeq7, kTypeContractInfo, kSymbol, kLongName, kIndustry}),
       "missing field `category`"},
      {"snapshot without asks", hex({"84", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty}),
       "missing field `asks`"},
      {"depth_status without message", hex({"83", kSeq7, kTypeDepthStatus, kSymbol}),
       "missing field `message`"},
      {"luld without limit_down", hex({"84", kSeq7, kTypeLuld, kSymbol, kLimitUp}),
       "missing field `limit_down`"},
      {"fields of another kind do not count",
       hex({"86", kSeq7, kTypeTrade, kSymbol, kMessage, kPrice10, kSize100}),
       "missing field `time`"},

      // Values.
      {"size 1.5",
       depth("89", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
                    "a4 73697a65 cb 3ff8000000000000", kExchange}),
       "invalid type: floating point `1.5`, expected a 64-bit signed integer (field `size`)"},
      {"size above int 64",
       depth("88", {kSymbol, kPosition3, kOperation1, kSideBid, kPrice105,
                    "a4 73697a65 cf 8000000000000000"}),
       "invalid value: integer `9223372036854775808`, expected a 64-bit signed integer (field "
       "`size`)"},
      {"position 3000000000",
       depth("88", {kSymbol, "a8 706f736974696f6e ce b2d05e00", kOperation1, kSideBid, kPrice105,
                    kSize200}),
       "invalid value: integer `3000000000`, expected a 32-bit signed integer (field `position`)"},
      {"operation below int 32",
       depth("88", {kSymbol, kPosition3, "a9 6f7065726174696f6e d3 ffffffff7fffffff", kSideBid,
                    kPrice105, kSize200}),
       "invalid value: integer `-2147483649`, expected a 32-bit signed integer (field "
       "`operation`)"},
      {"position float",
       depth("88", {kSymbol, "a8 706f736974696f6e ca 40400000", kOperation1, kSideBid, kPrice105,
                    kSize200}),
       "invalid type: floating point `3`, expected a 32-bit signed integer (field `position`)"},
      {"price text",
       depth("88", {kSymbol, kPosition3, kOperation1, kSideBid, "a5 7072696365 a2 3130", kSize200}),
       "invalid type: string \"10\", expected a 64-bit float (field `price`)"},
      {"price nil",
       depth("88", {kSymbol, kPosition3, kOperation1, kSideBid, "a5 7072696365 c0", kSize200}),
       "invalid type: nil, expected a 64-bit float (field `price`)"},
      {"price boolean",
       depth("88", {kSymbol, kPosition3, kOperation1, kSideBid, "a5 7072696365 c3", kSize200}),
       "invalid type: boolean `true`, expected a 64-bit float (field `price`)"},
      {"symbol integer", depth("83", {"a6 73796d626f6c 01"}),
       "invalid type: integer `1`, expected a string (field `symbol`)"},
      {"exchange nil", depth("83", {"a8 65786368616e6765 c0"}),
       "invalid type: nil, expected a string (field `exchange`)"},
      {"symbol by index as a map", depth("83", {"00 80"}),
       "invalid type: map of 0 entries, expected a string (field `symbol`)"},
      {"invalid UTF-8 in str", depth("83", {"a6 73796d626f6c a2 c328"}),
       "invalid value: string \"\\xc3(\" that is not valid UTF-8, expected a string (field "
       "`symbol`)"},
      {"invalid UTF-8 in bin", depth("84", {"a4 73696465 c4 03 626964 ", "00 c4 02 eda0"}),
       "invalid value: binary string \"\\xed\\xa0\" that is not valid UTF-8, expected a string "
       "(field `symbol`)"},
      {"indicator integer",
       hex({"86", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown, "a9 696e64696361746f72 00"}),
       "invalid type: integer `0`, expected a string or nil (field `indicator`)"},
      {"indicator invalid UTF-8",
       hex({"86", kSeq7, kTypeLuld, kSymbol, kLimitUp, kLimitDown, "a9 696e64696361746f72 a1 ff"}),
       "invalid value: string \"\\xff\" that is not valid UTF-8, expected a string or nil (field "
       "`indicator`)"},

      // Snapshots.
      {"bids a map", hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 80", kAsksEmpty}),
       "invalid type: map of 0 entries, expected an array of SnapshotEntry (field `bids`)"},
      {"entry a string",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty, "a4 61736b73 91 a0"}),
       "invalid type: string \"\", expected struct SnapshotEntry (a map or an array) (field "
       "`asks[0]`)"},
      {"entry without size",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol,
            "a4 62696473 91 93 03 a3 626964 cb 4025000000000000", kAsksEmpty}),
       "invalid length 3, expected struct SnapshotEntry with 5 elements (field `bids[0]`)"},
      {"entry of six elements",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol,
            "a4 62696473 91 96 03 a3 626964 cb 4025000000000000 cc c8 a4 4e534451 c0", kAsksEmpty}),
       "invalid length 6, expected struct SnapshotEntry with 5 elements (field `bids[0]`)"},
      {"empty array entry",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 92", kEntryArray4, "90", kAsksEmpty}),
       "invalid length 0, expected struct SnapshotEntry with 5 elements (field `bids[1]`)"},
      {"array entry with a float position",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty,
            "a4 61736b73 91 94 ca 40400000 a3 626964 0a 01"}),
       "invalid type: floating point `3`, expected a 32-bit signed integer (field "
       "`asks[0].position`)"},
      {"map entry without size",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty,
            "a4 61736b73 91 83 00 00 01 a3 61736b 02 0a"}),
       "missing field `size` in `asks[0]`"},
      {"map entry with price twice",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty,
            "a4 61736b73 91 85 00 00 01 a3 61736b 02 0a 03 01 a5 7072696365 0b"}),
       "duplicate field `price` in `asks[0]`"},
      {"map entry with a uint 16 key",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty, "a4 61736b73 91 81 cd 0000 00"}),
       "invalid type: integer `0` (uint 16), expected a field name or index in `asks[0]`"},
      {"map entry with size too large",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, kBidsEmpty, "a4 61736b73 91",
            "84 00 00 01 a3 61736b 02 0a a4 73697a65 cf ffffffffffffffff"}),
       "invalid value: integer `18446744073709551615`, expected a 64-bit signed integer (field "
       "`asks[0].size`)"},

      // Hostile lengths and nesting.
      {"map 32 claiming 4 billion entries", hex({"df ffffffff", kSeq7, kTypeTrade}),
       "invalid length: map at byte 0 declares 4294967295 entries but only 16 bytes follow"},
      {"bids array 32 claiming 4 billion entries",
       hex({"85", kSeq7, kTypeSnapshot, kSymbol, "a4 62696473 dd ffffffff 00"}),
       "invalid length: array at byte 37 declares 4294967295 elements but only 1 bytes follow"},
      {"symbol str 32 claiming 4 GB", depth("83", {"a6 73796d626f6c db ffffffff 41"}),
       "invalid length: the frame ends inside the value at byte 24"},
      {"unknown value nested 100000 deep", depth("83", {kExtraKey, repeat("91", 100000) + "90"}),
       "invalid value: values nested deeper than 256 levels at byte 279"},
  };
}

// Covers the same rows as the rejected half of the two-walk test, this time through decode_frame,
// so a frame that starts down the shortcut must still end with the listed error.
TEST(DecodeFrame, RejectsEveryInvalidFrameWithItsCause) {
  for (const auto& c : rejected_frames()) {
    SCOPED_TRACE(c.name);
    const DecodeResult r = decode_frame(c.frame);
    // Checked first because the next line needs a failed result to read an error from.
    ASSERT_FALSE(r);
    // The row's name from SCOPED_TRACE is printed with a mismatch, which is the quickest way back
    // to the frame in the table.
    EXPECT_EQ(r.error(), c.error);
  }
}

// Error texts quote bytes from the frame, so the frame's sender influences them. This test holds
// them to one line and a limited length, whatever the quoted name contains.
TEST(DecodeFrame, ErrorTextsAreSingleLineAndBounded) {
  // A long unknown variant name of control bytes is escaped and cut.
  std::string name;
  // Two hex digits a pass give 200 bytes, each a line feed.
  for (int i = 0; i < 200; ++i) name += "0a";
  // The bytes d9 c8 announce a text of 200 bytes, so c8 must change together with the loop count
  // above. The frame has no other fields: the unknown kind is reported before any field could be
  // missed.
  const Bytes frame = hex({"82", kSeq7, "a4 74797065 d9 c8", name});
  const DecodeResult r = decode_frame(frame);
  ASSERT_FALSE(r);
  // An unescaped line feed from the name would split the message over several lines.
  EXPECT_EQ(r.error().find('\n'), std::string::npos);
  // Without the cut the limit could not hold: even at two characters for each escaped byte the
  // name would take 400, and the fixed wording with the list of kinds adds more than 100.
  EXPECT_LT(r.error().size(), 500u);
  // The cut must not hide how long the name was: the text still gives its full length, counted in
  // bytes of the frame and not in escaped characters.
  EXPECT_NE(r.error().find("(200 bytes)"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace kestrix
