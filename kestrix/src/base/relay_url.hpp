#pragma once
// The pieces of a relay URL ("ws://user:secret@host:port/path?api_key=...")
// that the WebSocket client, the QUIC client, the log and the settings'
// URL builder each need, taken apart in one place. Views into the text given;
// nothing here allocates but the functions returning std::string.
//
// Deliberately lenient where the clients were lenient (a bare "ws://h:" keeps
// the default port, a QUIC port may carry a '+'): each client's error texts
// are logged and pinned by its tests, so the rules that decide them stay the
// clients', built from these pieces.
#include <cstdint>
#include <string>
#include <string_view>

#include "result.hpp"

namespace kestrix::relay_url {

// "scheme://[userinfo@]authority[rest]", split without judging any piece.
struct Parts {
  bool has_scheme = false;     // "://" occurs in the URL
  std::string_view scheme;     // before the first "://", as written
  std::string_view prefix;     // "scheme://", or empty without one
  bool has_userinfo = false;   // an '@' in the authority
  std::string_view userinfo;   // before the authority's last '@' (credentials: never log it)
  std::string_view authority;  // host[:port], userinfo left out
  std::string_view rest;       // from the first '/', '?' or '#' after the authority on (path, query, fragment)
};
Parts split(std::string_view url);

// The authority's host and port. "[v6]" or "[v6]:port" gives the literal
// without brackets; otherwise the port follows the last ':'. The port is
// empty when none is written (or only the ':'). Errors: "unterminated IPv6
// address" (no ']'), "bad authority" (something other than ':' after ']').
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};
Result<HostPort> split_host_port(std::string_view authority);

// A decimal port 0..65535 with an optional leading '+'; otherwise the error
// text: "cannot parse integer from empty string", "invalid digit found in
// string" or "number too large to fit in target type".
Result<uint16_t> parse_port(std::string_view text);

// What follows the last '@' of `text`: the text without anything written as
// a user part, for texts that may reach a log line.
std::string_view without_userinfo(std::string_view text);

// The URL as a log line may show it: without userinfo and without the query
// (it carries the API key); fragment-free paths are kept as written.
std::string log_form(std::string_view url);

// RFC 3986 unreserved characters stay, every other byte becomes %XX
// (upper-case hex).
std::string percent_encode(std::string_view value);

// `url` with "key=value" appended to its query ('&' when it has a '?' already,
// else '?'); the value is percent-encoded, the key is written as given.
std::string append_query(std::string_view url, std::string_view key, std::string_view value);

}  // namespace kestrix::relay_url
