/*
 * Turns the process's arguments into an Args, a help or version text, or an error message.
 * parse_args first refuses flags written with a value, then hands CLI11 a rewritten, reversed
 * argument list. CLI11 fills the strings and bools of Raw inside a Parser, and parse_args lays the
 * options that were given over a default Args, converting the numbers itself. The replay speed
 * passes through as text, and parse_replay_speed turns it into a factor in a separate call.
 */
#include "config.hpp"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "version.hpp"

namespace kestrix {
namespace {

// Strict decimal: an optional sign ('-' only for signed types) and digits,
// nothing else, and the value must fit the type. CLI11's own conversion also
// takes hex, octal and (for unsigned types) wrapped negative numbers.
template <class T>
bool parse_decimal(std::string_view text, T& out) {
  // Remembers a stripped '+', because from_chars would read the rest of "+-5" as -5 for a signed
  // type.
  bool plus = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    plus = true;
  }
  // Covers both an empty text and a lone "+", and keeps front() below off an empty view.
  if (text.empty()) return false;
  if ((plus || std::is_unsigned_v<T>) && text.front() == '-') return false;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it can't use, so "10x" gives 10 with `end` at the 'x';
  // comparing `end` refuses it. A value too big for T, such as 65536 for a uint16_t, comes back in
  // `ec`. `out` is written only on success.
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// The raw strings of one parse; numbers are converted after CLI11 is done.
struct Raw {
  std::vector<std::string> symbol;
  std::vector<std::string> record;
  std::string host, port, client_id, ibkr_rows, depth, remote, api_key, quic_url, protocol, log_level, log_file;
  std::string replay, speed, alerts;
  bool luld_enabled = false, chart = false, direct = false;
};

// Keeps the CLI11 app together with the variables it writes to: each option holds a reference into
// `raw`, so `raw` must stay in place for as long as `app` can parse.
struct Parser {
  CLI::App app{std::string(kCommandDescription), std::string(kCommandName)};
  Raw raw;
  // Read only for the "[default: ...]" parts of the help. parse_args starts from an Args of its
  // own, so a default changed in Args reaches both.
  const Args defaults;

  Parser() {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kCommandName) + " " + std::string(kVersionText),
                         "Print version");
    app.get_formatter()->column_width(32);

    app.add_option("SYMBOL", raw.symbol, "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted")
        ->expected(1)
        ->type_name("");
    text("--host", raw.host, "HOST", "IBKR host", defaults.host);
    text("--port", raw.port, "PORT", "IBKR port", std::to_string(defaults.port));
    text("--client-id", raw.client_id, "CLIENT_ID", "IBKR client ID", std::to_string(defaults.client_id));
    text("--ibkr-rows", raw.ibkr_rows, "IBKR_ROWS", "Number of depth rows to request from IBKR",
         std::to_string(defaults.ibkr_rows));
    text("--depth", raw.depth, "DEPTH", "Initial display depth (runtime-adjustable with +/- keys)",
         std::to_string(defaults.depth));
    flag("--luld-enabled", raw.luld_enabled, "Enable LULD price band display on startup");
    flag("--chart", raw.chart, "Enable price chart on startup");
    text("--remote", raw.remote, "REMOTE", "Remote WebSocket URL for L2 relay", defaults.remote);
    // The empty default text leaves out the "[default: ...]" part, as api_key has no default.
    text("--api-key", raw.api_key, "API_KEY",
         "API key for ombrel-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
         "?api_key=<key>",
         {});
    flag("--direct", raw.direct,
         "Connect directly to IBKR TWS/Gateway instead of via the ombrel-api relay. Use this when the relay is "
         "unavailable");
    text("--quic-url", raw.quic_url, "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)", defaults.quic_url);
    text("--protocol", raw.protocol, "PROTOCOL", "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)",
         defaults.protocol);
    text("--log-level", raw.log_level, "LOG_LEVEL", "Log level (trace, debug, info, warn, error)",
         defaults.log_level);
    text("--log-file", raw.log_file, "LOG_FILE", "Log file path", defaults.log_file);
    // Takes the next argument when it is not an option: give the symbol first
    // or write --record=FILE. Never more than one: a vector option would
    // otherwise take the symbol after FILE as well.
    app.add_option("--record", raw.record,
                   "Record every connection into FILE, or without FILE into the recordings folder "
                   "($XDG_DATA_HOME/kestrix/recordings)")
        ->expected(0, 1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->option_text("[FILE]");
    app.add_option("--replay", raw.replay, "Play the recording FILE instead of connecting to a relay")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->option_text("FILE");
    // The default is spelled out in the help text here because Args holds no speed unless one is
    // given.
    app.add_option("--speed", raw.speed, "Replay speed: 0.25 to 100, or max [default: 1]")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->option_text("X|max");
    app.add_option("--alerts", raw.alerts, "Alert rules of this run from FILE (not saved), in place of kestrix-alerts.json")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->option_text("FILE");
  }

  // Registers an option with exactly one value, stored as a string even for numbers so that
  // parse_decimal decides what counts as one. Giving the option twice is an error. With PORT and
  // 30401 the help shows "PORT [default: 30401]".
  void text(const std::string& name, std::string& target, const std::string& value_name, const std::string& help,
            const std::string& default_text) {
    std::string shown = value_name;
    if (!default_text.empty()) shown += " [default: " + default_text + "]";
    app.add_option(name, target, help)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->option_text(shown);
  }

  void flag(const std::string& name, bool& target, const std::string& help) {
    app.add_flag(name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
};

// Flags take no value, but CLI11 reads "--flag=true" as a value for the flag.
const char* flag_with_value(int argc, const char* const* argv) {
  // Each prefix ends in '=', so a plain "--chart" passes while "--chart=" is caught even with
  // nothing after it.
  static constexpr std::string_view kFlags[] = {"--luld-enabled=", "--chart=", "--direct=", "--help=",
                                                "--version="};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Whatever follows "--" is positional, so it can't be a flag; cli11_arguments stops rewriting
    // at the same point.
    if (arg == "--") break;
    for (const auto prefix : kFlags) {
      if (arg.substr(0, prefix.size()) == prefix) return argv[i];
    }
  }
  return nullptr;
}

// The arguments after the program path, reversed as CLI11 consumes them. An
// empty "--name=" value becomes "--name" "", which CLI11 reads as an empty
// value; left alone it would take the next argument as the value instead.
std::vector<std::string> cli11_arguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") options_done = true;
    const auto eq = arg.find('=');
    // `eq` is the first '=', so only an argument whose sole '=' is its last character is split:
    // "--host=" becomes "--host" and "", while "--remote=a=" stays whole.
    if (!options_done && arg.size() > 2 && arg.compare(0, 2, "--") == 0 && eq == arg.size() - 1) {
      arg.pop_back();
      args.push_back(std::move(arg));
      args.emplace_back();
    } else {
      args.push_back(std::move(arg));
    }
  }
  return {args.rbegin(), args.rend()};
}

}  // namespace

std::optional<double> parse_replay_speed(std::string_view text) {
  // The only way to get infinity: "inf" parses as a number but fails the range check below.
  if (text == "max") return std::numeric_limits<double>::infinity();
  std::string_view digits = text;
  if (!digits.empty() && (digits.back() == 'x' || digits.back() == 'X')) digits.remove_suffix(1);  // "2x"
  double value = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses leftovers and a bare "x": "2xx" loses one suffix, and the remaining 'x' stops the
  // number early.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  if (!(value >= 0.25 && value <= 100.0)) return std::nullopt;  // also refuses NaN
  return value;
}

std::string help_text() {
  Parser parser;
  return parser.app.help();
}

ParseOutcome parse_args(int argc, const char* const* argv) {
  // Must look at the original arguments, since cli11_arguments would split "--chart=" and hide the
  // '='.
  if (const char* bad = flag_with_value(argc, argv)) {
    return ParseError{std::string("a flag takes no value: ") + bad};
  }
  auto parser = std::make_unique<Parser>();
  try {
    // CLI11 reports help and version requests by throwing too. Their exception types derive from
    // CLI::ParseError, so that handler has to come last or "--help" would end up as an error.
    parser->app.parse(cli11_arguments(argc, argv));
  } catch (const CLI::CallForHelp&) {
    return HelpRequest{parser->app.help()};
  } catch (const CLI::CallForAllHelp&) {
    return HelpRequest{parser->app.help()};
  } catch (const CLI::CallForVersion& e) {
    return VersionRequest{std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return ParseError{e.what()};
  }

  const Raw& raw = parser->raw;
  // Tells an absent option, which keeps its default from Args, from one given with an empty value:
  // "--host=" sets an empty host.
  const auto given = [&](const char* name) { return parser->app.count(name) > 0; };
  Args args;
  if (!raw.symbol.empty()) args.symbol = raw.symbol.front();
  if (given("--host")) args.host = raw.host;
  // Numbers are checked in this fixed order and the first bad one is returned, whatever its place
  // on the command line. The limits are those of the field's type alone, so 0 is a valid port and
  // a negative client ID passes.
  if (given("--port") && !parse_decimal(raw.port, args.port)) {
    return ParseError{"--port: not an integer from 0 to 65535: " + raw.port};
  }
  if (given("--client-id") && !parse_decimal(raw.client_id, args.client_id)) {
    return ParseError{"--client-id: not a 32-bit integer: " + raw.client_id};
  }
  if (given("--ibkr-rows") && !parse_decimal(raw.ibkr_rows, args.ibkr_rows)) {
    return ParseError{"--ibkr-rows: not a 32-bit integer: " + raw.ibkr_rows};
  }
  if (given("--depth") && !parse_decimal(raw.depth, args.depth)) {
    return ParseError{"--depth: not an unsigned 64-bit integer: " + raw.depth};
  }
  // Copied without asking given(), as an absent flag leaves false, which is also the default in
  // Args.
  args.luld_enabled = raw.luld_enabled;
  args.chart = raw.chart;
  if (given("--remote")) args.remote = raw.remote;
  if (given("--api-key")) args.api_key = raw.api_key;
  args.direct = raw.direct;
  if (given("--quic-url")) args.quic_url = raw.quic_url;
  if (given("--protocol")) args.protocol = raw.protocol;
  if (given("--log-level")) args.log_level = raw.log_level;
  if (given("--log-file")) args.log_file = raw.log_file;
  // Without FILE the option is still set, to an empty string, which selects the recordings folder;
  // nullopt means no recording.
  if (given("--record")) args.record = raw.record.empty() ? std::string() : raw.record.front();
  if (given("--replay")) args.replay = raw.replay;
  // Not checked here: a text such as "fast" still yields an Args, and it is parse_replay_speed
  // that returns nothing for it.
  if (given("--speed")) args.speed = raw.speed;
  if (given("--alerts")) args.alerts = raw.alerts;
  return args;
}

}  // namespace kestrix
