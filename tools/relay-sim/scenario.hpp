#pragma once
// Scenario files of the scripted mode.
//
// A scenario is a JSON object:
//   {
//     "connections": [ <connection>, ... ],  // the 1st accepted connection runs the 1st entry, ...
//     "default": <connection>                // optional: for connections past the list (else: hold)
//   }
// A connection is { "auth": <auth>, "steps": [ <step>, ... ] }, both optional.
// <auth> only matters on QUIC, where the first control line is the client's auth:
//   "auto"              (default) answer {"status":"ok"} when the key matches the
//                       simulator's --api-key (or none is set), else a refusal
//   "silent"            never answer; the steps run regardless
//   {"reply": "text"}   answer with this line (a line feed is added), whatever the key
// Steps, run in order; after the last one the connection stays open (as "hold"):
//   {"op":"frame", "value": V}           one frame (typed JSON, below); QUIC: datagram if it fits
//   {"op":"frame", "value": V, "stream": true}   QUIC: forced onto a uni stream
//   {"op":"raw", "hex": "..."}            bytes as one binary message / one QUIC datagram
//   {"op":"text", "text": "..."}          WebSocket text message
//   {"op":"ping", "payload": "..."}       WebSocket ping frame
//   {"op":"control", "text": "..."}       QUIC control stream: the text and a line feed
//   {"op":"control", "hex": "..."}        QUIC control stream: exact bytes
//   {"op":"stream_prefix", "length": N}   QUIC uni stream: 4-byte big-endian N, no body, end
//   {"op":"stream_prefix", "length": N, "value": V | "hex": "..."}   ... then this body
//   {"op":"sleep", "ms": 100}
//   {"op":"wait", "contains": "subscribe", "timeout_ms": 5000}
//                                         until a client message containing the text arrives
//                                         (any message without "contains"); timeout default
//                                         10000 ms; a timeout is logged and the steps go on
//   {"op":"close"}                        clean close (WebSocket close frame / QUIC close, code 0)
//   {"op":"drop"}                         abrupt end, no goodbye
//   {"op":"hold"}                         keep the connection open, do nothing
//   {"op":"live"}                         run the live market on this connection from here on
//   {"op":"repeat", "count": N, "steps": [...]}   the inner steps N times (expanded when loaded)
//
// Typed JSON values (V): null, booleans, strings, arrays and objects map to
// MessagePack nil, bool, str, array and map (string keys, in file order);
// integers take their smallest form, other numbers float 64. An object with a
// single key starting with "$" forces a form:
//   {"$u8": 5} {"$u16": ..} {"$u32": ..} {"$u64": ..} {"$i8": ..} ... {"$i64": ..}
//   {"$fixint": -3} {"$f32": 1.5} {"$f64": 10} {"$str": "x"} {"$nil": null}
//   {"$bin": "seq"}          binary string holding the text's UTF-8 bytes
//   {"$binhex": "c0ff"}      binary string holding these bytes
//   {"$raw": "c1"}           bytes spliced in verbatim
//   {"$array": [..]}         as a plain array
//   {"$map": [[K, V], ...]}  a map with typed keys, in this order, duplicates allowed
//   {"$ext": [type, "hex"]}  extension value
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrix::relaysim {

enum class StepOp { Frame, Raw, Wire, Text, Ping, Control, StreamPrefix, Sleep, Wait, Close, Drop, Hold, Live };

struct Step {
  StepOp op = StepOp::Hold;
  std::vector<uint8_t> bytes;   // Frame, Raw, Wire, Control, StreamPrefix body
  std::string text;             // Text, Ping payload, Wait "contains"
  bool stream = false;          // Frame: forced onto a stream
  uint32_t declared_len = 0;    // StreamPrefix
  int64_t ms = 0;               // Sleep, Wait timeout
};

enum class AuthMode { Auto, Silent, Reply };

struct ConnectionScript {
  AuthMode auth = AuthMode::Auto;
  std::string auth_reply;
  std::vector<Step> steps;
};

struct Scenario {
  std::vector<ConnectionScript> connections;
  std::optional<ConnectionScript> fallback;

  // The script for the n-th accepted connection (1-based).
  ConnectionScript script_for(uint64_t n) const;
};

const char* step_name(StepOp op);

// Throws std::runtime_error naming the connection and step at fault.
Scenario parse_scenario(const nlohmann::ordered_json& doc);
Scenario load_scenario(const std::string& path);

}  // namespace kestrix::relaysim
