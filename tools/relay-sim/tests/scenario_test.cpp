// Scenario files: what loads, and how a bad one is reported.
#include <gtest/gtest.h>

#include "frames.hpp"
#include "scenario.hpp"

namespace kestrix::relaysim {
namespace {

using ojson = nlohmann::ordered_json;

// Feeds JSON documents to parse_scenario and checks the resulting scripts, or the message of the
// exception for a bad document. Loading does real work: frame values are already encoded to
// MessagePack, hex is turned into bytes, and repeat blocks are unrolled into a flat list of steps.
// The first test therefore addresses steps by their position after unrolling, and the second looks
// for fragments that name the faulty connection and step.
TEST(Scenario, LoadsEveryStepKind) {
  const auto sc = parse_scenario(ojson::parse(R"({
    "connections": [
      {"auth": {"reply": "{\"status\":\"nope\"}"}, "steps": [
        {"op": "wait", "contains": "subscribe", "timeout_ms": 500},
        {"op": "frame", "value": {"seq": 1, "type": {"$u8": 1}}},
        {"op": "frame", "value": {"seq": 2}, "stream": true},
        {"op": "raw", "hex": "c1"},
        {"op": "text", "text": "{\"type\":\"Ping\"}"},
        {"op": "ping", "payload": "hi"},
        {"op": "control", "text": "x"},
        {"op": "control", "hex": "0a"},
        {"op": "stream_prefix", "length": 1000001},
        {"op": "stream_prefix", "length": 10, "hex": "00"},
        {"op": "repeat", "count": 3, "steps": [{"op": "sleep", "ms": 1}]},
        {"op": "wire", "hex": "8200"},
        {"op": "close"}
      ]},
      {"auth": "silent", "steps": [{"op": "drop"}]}
    ],
    "default": {"steps": [{"op": "live"}]}
  })"));
  ASSERT_EQ(sc.connections.size(), 2u);
  const auto& c1 = sc.connections[0];
  EXPECT_EQ(c1.auth, AuthMode::Reply);
  EXPECT_EQ(c1.auth_reply, R"({"status":"nope"})");
  // Twelve ordinary steps plus three copies of the repeated sleep; the repeat itself leaves no
  // step. The sleeps take positions 10 to 12, which moves wire to 13 and close to 14. Being an
  // ASSERT, it also guards the fixed indexes below.
  ASSERT_EQ(c1.steps.size(), 15u);
  EXPECT_EQ(c1.steps[0].op, StepOp::Wait);
  EXPECT_EQ(c1.steps[0].text, "subscribe");
  EXPECT_EQ(c1.steps[0].ms, 500);
  // A map of two pairs: the plain 1 is the single byte 01, the forced "$u8" is cc01.
  EXPECT_EQ(to_hex(c1.steps[1].bytes), "82a3736571" "01" "a474797065" "cc01");
  EXPECT_FALSE(c1.steps[1].stream);
  EXPECT_TRUE(c1.steps[2].stream);
  EXPECT_EQ(to_hex(c1.steps[3].bytes), "c1");
  EXPECT_EQ(c1.steps[5].text, "hi");
  // Control text gets a newline appended, while control hex is kept exactly as given.
  EXPECT_EQ(std::string(c1.steps[6].bytes.begin(), c1.steps[6].bytes.end()), "x\n");
  EXPECT_EQ(to_hex(c1.steps[7].bytes), "0a");
  // The declared length is independent of the bytes that follow: this step announces 1000001 and
  // carries none, the next announces 10 and carries one.
  EXPECT_EQ(c1.steps[8].declared_len, 1000001u);
  EXPECT_TRUE(c1.steps[8].bytes.empty());
  EXPECT_EQ(c1.steps[9].bytes.size(), 1u);
  for (int i = 10; i < 13; ++i) EXPECT_EQ(c1.steps[i].op, StepOp::Sleep);
  EXPECT_EQ(c1.steps[13].op, StepOp::Wire);
  EXPECT_EQ(to_hex(c1.steps[13].bytes), "8200");
  EXPECT_EQ(c1.steps[14].op, StepOp::Close);
  EXPECT_EQ(sc.connections[1].auth, AuthMode::Silent);

  // Past the list: the default; without one, an empty script (hold).
  EXPECT_EQ(sc.script_for(3).steps.at(0).op, StepOp::Live);
  EXPECT_TRUE(parse_scenario(ojson::parse("{}")).script_for(1).steps.empty());
}

// Connections and steps are counted from 1 in the messages. The stream_prefix row uses 2^32, one
// more than four bytes can hold.
TEST(Scenario, NamesTheFaultyConnectionAndStep) {
  struct Bad {
    const char* doc;
    const char* says;
  } cases[] = {
      {R"([])", "must be an object"},
      {R"({"connections": {}})", "must be an array"},
      {R"({"connections": [{"steps": [{"op": "fly"}]}]})", "connection 1: step 1: unknown op \"fly\""},
      {R"({"connections": [{}, {"steps": [{"op": "sleep"}]}]})", "connection 2: step 1: needs an integer \"ms\""},
      {R"({"connections": [{"steps": [{"op": "sleep", "ms": -1}]}]})", "non-negative"},
      {R"({"connections": [{"steps": [{"op": "raw", "hex": "abc"}]}]})", "odd number"},
      {R"({"connections": [{"steps": [{"op": "frame", "value": {"$u8": 300}}]}]})", "out of range"},
      {R"({"connections": [{"steps": [{"op": "stream_prefix", "length": 4294967296}]}]})", "4 bytes"},
      {R"({"connections": [{"auth": "maybe"}]})", "\"auth\" must be"},
      {R"({"connections": [{"steps": [{"op": "repeat", "count": 100000000, "steps": [{"op": "close"}]}]}]})",
       "too many steps"},
      {R"({"default": {"steps": [{"op": "ping", "payload": "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}]}})",
       "default connection: step 1: a ping payload holds at most 125 bytes"},
  };
  for (const auto& c : cases) {
    try {
      parse_scenario(ojson::parse(c.doc));
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught. encode_typed reports a value such as {"$u8": 300} with
      // std::invalid_argument, which is not a runtime_error, so the loader has to translate it for
      // that row to pass.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kestrix::relaysim
