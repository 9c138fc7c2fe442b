#pragma once
// The command line: an optional SYMBOL and fourteen long options, and
// --record, --replay and --speed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrix {

// Host of the relay used by the default --remote and --quic-url.
inline constexpr std::string_view kDefaultRelayHost = "relay.ombrel.io";
// Default IBKR TWS/Gateway address (parsed, never used by the desktop program).
inline constexpr std::string_view kDefaultIbkrHost = "127.0.0.1";

inline constexpr std::string_view kCommandName = "kestrix";
inline constexpr std::string_view kCommandDescription = "Level II market depth viewer";

struct Args {
  std::optional<std::string> symbol;
  std::string host{kDefaultIbkrHost};
  uint16_t port = 30401;
  int32_t client_id = 1100;
  int32_t ibkr_rows = 10;
  uint64_t depth = 10;
  bool luld_enabled = false;
  bool chart = false;
  std::string remote = std::string("wss://").append(kDefaultRelayHost).append("/api/ws/l2");
  std::optional<std::string> api_key;
  bool direct = false;
  std::string quic_url = std::string("quic://").append(kDefaultRelayHost).append(":4433");
  std::string protocol = "ws";
  std::string log_level = "info";
  std::string log_file = "/tmp/kestrix-tui.log";
  // --record: record every connection; empty for the recordings folder, else
  // the file of the first connection (later ones get "-2", "-3"... beside it).
  std::optional<std::string> record;
  // --replay FILE: play a recording instead of connecting; --speed X|max its
  // speed, kept as given (parse_replay_speed checks it).
  std::optional<std::string> replay;
  std::optional<std::string> speed;
  // --alerts FILE: the alert rules of this run, in place of the user's rules file.
  std::optional<std::string> alerts;

  bool operator==(const Args&) const = default;
};

// -h/--help: the text to print.
struct HelpRequest {
  std::string text;
};
// -V/--version: the text to print ("kestrix " and the version text).
struct VersionRequest {
  std::string text;
};
// Anything else the parser refuses; the message is for tests and debugging.
struct ParseError {
  std::string message;
};

using ParseOutcome = std::variant<Args, HelpRequest, VersionRequest, ParseError>;

// Parses the process's arguments; argv[0] is the program path.
ParseOutcome parse_args(int argc, const char* const* argv);

// A replay speed: a factor from 0.25 to 100, or "max" (infinity: as fast as
// the program can). Nothing for any other text.
std::optional<double> parse_replay_speed(std::string_view text);

// The help text, as -h prints it.
std::string help_text();

}  // namespace kestrix
