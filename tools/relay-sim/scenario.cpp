/*
 * Turns scenario JSON into the flat step lists that the scripted mode runs. load_scenario reads
 * the file and parse_scenario takes each connection through parse_connection and parse_steps, with
 * small helpers that fetch one field and throw when it is missing or malformed. Errors travel up
 * as exceptions and each level puts its position in front, as in "scenario: connection 2: step 3:
 * ...". At run time script_for picks the script for a connection and step_name supplies the name
 * for the log.
 */
#include "scenario.hpp"

#include <fstream>
#include <stdexcept>

#include "frames.hpp"

namespace kestrix::relaysim {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxSteps = 2'000'000;

std::string text_of(const ojson& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end() || !it->is_string()) throw std::runtime_error(std::string("needs a string \"") + key + "\"");
  return it->get<std::string>();
}

// The fallback counts only when the key is absent; a present but bad value throws either way. An
// integer above the int64_t range turns negative in the conversion and is refused like a real
// negative, and 5.0 is refused because the JSON library holds it as a float.
int64_t int_of(const ojson& step, const char* key, int64_t fallback, bool required) {
  auto it = step.find(key);
  if (it == step.end()) {
    if (required) throw std::runtime_error(std::string("needs an integer \"") + key + "\"");
    return fallback;
  }
  if (!it->is_number_integer() || it->get<int64_t>() < 0)
    throw std::runtime_error(std::string("\"") + key + "\" must be a non-negative integer");
  return it->get<int64_t>();
}

std::vector<uint8_t> typed_of(const ojson& step, const char* key) {
  auto it = step.find(key);
  if (it == step.end()) throw std::runtime_error(std::string("needs \"") + key + "\"");
  std::vector<uint8_t> out;
  encode_typed(*it, out);
  return out;
}

// Appends one list to out, calling itself for the inner list of a repeat. The connection's own
// list has depth 0, so eight repeats may nest and a ninth throws. The result holds copies instead
// of repeats, so step numbers in the simulator's log count the expanded list, while those in the
// errors here count entries as written.
void parse_steps(const ojson& list, std::vector<Step>& out, int depth) {
  if (!list.is_array()) throw std::runtime_error("\"steps\" must be an array");
  if (depth > 8) throw std::runtime_error("\"repeat\" nested too deeply");
  for (size_t i = 0; i < list.size(); ++i) {
    const ojson& s = list[i];
    try {
      if (!s.is_object()) throw std::runtime_error("a step must be an object");
      const std::string op = text_of(s, "op");
      Step st;
      if (op == "frame") {
        st.op = StepOp::Frame;
        st.bytes = typed_of(s, "value");
        st.stream = s.value("stream", false);
      } else if (op == "raw") {
        st.op = StepOp::Raw;
        st.bytes = from_hex(text_of(s, "hex"));
      } else if (op == "wire") {
        st.op = StepOp::Wire;
        st.bytes = from_hex(text_of(s, "hex"));
      } else if (op == "text") {
        st.op = StepOp::Text;
        st.text = text_of(s, "text");
      } else if (op == "ping") {
        st.op = StepOp::Ping;
        st.text = s.contains("payload") ? text_of(s, "payload") : std::string();
        if (st.text.size() > 125) throw std::runtime_error("a ping payload holds at most 125 bytes");
      } else if (op == "control") {
        st.op = StepOp::Control;
        // With both keys present "hex" wins. Only the text form gets a line feed, so a hex step
        // can send part of a line.
        if (s.contains("hex")) {
          st.bytes = from_hex(text_of(s, "hex"));
        } else {
          const std::string t = text_of(s, "text") + "\n";
          st.bytes.assign(t.begin(), t.end());
        }
      } else if (op == "stream_prefix") {
        st.op = StepOp::StreamPrefix;
        const int64_t n = int_of(s, "length", 0, true);
        if (n > 0xffffffffLL) throw std::runtime_error("\"length\" does not fit 4 bytes");
        st.declared_len = static_cast<uint32_t>(n);
        // The length is not compared with the body, so a script can announce 100 bytes and send 3.
        if (s.contains("value")) {
          st.bytes = typed_of(s, "value");
        } else if (s.contains("hex")) {
          st.bytes = from_hex(text_of(s, "hex"));
        }
      } else if (op == "sleep") {
        st.op = StepOp::Sleep;
        st.ms = int_of(s, "ms", 0, true);
      } else if (op == "wait") {
        st.op = StepOp::Wait;
        st.text = s.contains("contains") ? text_of(s, "contains") : std::string();
        st.ms = int_of(s, "timeout_ms", 10000, false);
      } else if (op == "close") {
        st.op = StepOp::Close;
      } else if (op == "drop") {
        st.op = StepOp::Drop;
      } else if (op == "hold") {
        st.op = StepOp::Hold;
      } else if (op == "live") {
        st.op = StepOp::Live;
      } else if (op == "repeat") {
        const int64_t count = int_of(s, "count", 0, true);
        auto it = s.find("steps");
        if (it == s.end()) throw std::runtime_error("needs \"steps\"");
        std::vector<Step> inner;
        parse_steps(*it, inner, depth + 1);
        // Dividing avoids an overflowing product and refuses the repeat before anything is copied:
        // 3 inner steps allow 2000000 / 3 = 666666 rounds. The size check after the copying is
        // still needed, as out may already hold earlier steps.
        if (!inner.empty() && static_cast<size_t>(count) > kMaxSteps / inner.size())
          throw std::runtime_error("\"repeat\" makes too many steps");
        for (int64_t k = 0; k < count; ++k) out.insert(out.end(), inner.begin(), inner.end());
        if (out.size() > kMaxSteps) throw std::runtime_error("too many steps");
        // A repeat adds only its copies, so the push_back below must be skipped.
        continue;
      } else {
        throw std::runtime_error("unknown op \"" + op + "\"");
      }
      out.push_back(std::move(st));
      if (out.size() > kMaxSteps) throw std::runtime_error("too many steps");
    } catch (const std::exception& e) {
      // Positions count from 1 within their own list: a fault in the first step of a repeat that
      // is itself third reads "step 3: step 1: ...".
      throw std::runtime_error("step " + std::to_string(i + 1) + ": " + e.what());
    }
  }
}

ConnectionScript parse_connection(const ojson& c) {
  if (!c.is_object()) throw std::runtime_error("a connection must be an object");
  ConnectionScript script;
  if (auto it = c.find("auth"); it != c.end()) {
    if (*it == "auto") {
      script.auth = AuthMode::Auto;
    } else if (*it == "silent") {
      script.auth = AuthMode::Silent;
    } else if (it->is_object() && it->contains("reply") && (*it)["reply"].is_string()) {
      script.auth = AuthMode::Reply;
      script.auth_reply = (*it)["reply"].get<std::string>();
    } else {
      throw std::runtime_error("\"auth\" must be \"auto\", \"silent\" or {\"reply\": \"text\"}");
    }
  }
  if (auto it = c.find("steps"); it != c.end()) parse_steps(*it, script.steps, 0);
  return script;
}

}  // namespace

// With two entries, n = 2 takes connections[1] and n = 3 the fallback. Without a fallback the
// script is empty, which Simulator::scripted runs as a hold.
ConnectionScript Scenario::script_for(uint64_t n) const {
  if (n >= 1 && n <= connections.size()) return connections[n - 1];
  if (fallback) return *fallback;
  return ConnectionScript{};
}

const char* step_name(StepOp op) {
  switch (op) {
    case StepOp::Frame: return "frame";
    case StepOp::Raw: return "raw";
    case StepOp::Wire: return "wire";
    case StepOp::Text: return "text";
    case StepOp::Ping: return "ping";
    case StepOp::Control: return "control";
    case StepOp::StreamPrefix: return "stream_prefix";
    case StepOp::Sleep: return "sleep";
    case StepOp::Wait: return "wait";
    case StepOp::Close: return "close";
    case StepOp::Drop: return "drop";
    case StepOp::Hold: return "hold";
    case StepOp::Live: return "live";
  }
  return "?";
}

Scenario parse_scenario(const ojson& doc) {
  if (!doc.is_object()) throw std::runtime_error("scenario: the document must be an object");
  Scenario sc;
  if (auto it = doc.find("connections"); it != doc.end()) {
    if (!it->is_array()) throw std::runtime_error("scenario: \"connections\" must be an array");
    for (size_t i = 0; i < it->size(); ++i) {
      try {
        sc.connections.push_back(parse_connection((*it)[i]));
      } catch (const std::exception& e) {
        throw std::runtime_error("scenario: connection " + std::to_string(i + 1) + ": " + e.what());
      }
    }
  }
  if (auto it = doc.find("default"); it != doc.end()) {
    try {
      sc.fallback = parse_connection(*it);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("scenario: default connection: ") + e.what());
    }
  }
  return sc;
}

Scenario load_scenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("scenario: cannot open " + path);
  ojson doc;
  try {
    doc = ojson::parse(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("scenario: " + path + ": " + e.what());
  }
  return parse_scenario(doc);
}

}  // namespace kestrix::relaysim
