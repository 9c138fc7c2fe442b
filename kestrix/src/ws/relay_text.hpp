#pragma once
// The relay's text messages, read without building a tree of them: {"type":
// "Ping"} (to be answered), {"type":"Status", ...} and anything else. A relay's
// texts are flat objects of a few dozen bytes; one 16 MiB text of '[' once
// took 1.3 GB to parse into a tree, so parsing stops past a nesting limit.
#include <cstddef>
#include <string_view>

namespace kestrix::ws {

// Nesting a text message may have; a relay's texts are flat objects.
inline constexpr std::size_t kMaxTextDepth = 32;

enum class TextKind {
  Ping,     // an object whose "type" is "Ping"
  Status,   // an object whose "type" is "Status"
  Other,    // JSON of any other kind
  NotJson,  // not JSON at all
  TooDeep,  // nested deeper than `max_depth`
};

// What a text is, by its last top-level "type" member (a string).
TextKind classify_text(std::string_view text, std::size_t max_depth = kMaxTextDepth);

}  // namespace kestrix::ws
