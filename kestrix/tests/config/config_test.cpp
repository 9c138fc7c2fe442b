#include "config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kestrix {
namespace {

ParseOutcome parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/kestrix");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Config, DefaultsWithoutArguments) {
  const auto outcome = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(outcome));
  const Args& a = std::get<Args>(outcome);
  EXPECT_FALSE(a.symbol);
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 30401);
  EXPECT_EQ(a.client_id, 1100);
  EXPECT_EQ(a.ibkr_rows, 10);
  EXPECT_EQ(a.depth, 10u);
  EXPECT_FALSE(a.luld_enabled);
  EXPECT_FALSE(a.chart);
  EXPECT_EQ(a.remote, "wss://relay.ombrel.io/api/ws/l2");
  EXPECT_FALSE(a.api_key);
  EXPECT_FALSE(a.direct);
  EXPECT_EQ(a.quic_url, "quic://relay.ombrel.io:4433");
  EXPECT_EQ(a.protocol, "ws");
  EXPECT_EQ(a.log_level, "info");
  EXPECT_EQ(a.log_file, "/tmp/kestrix-tui.log");
  EXPECT_EQ(a, Args{});
}

TEST(Config, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(Args&)> change;  // applied to the defaults
  };
  const std::vector<Case> cases = {
      {{"AAPL"}, [](Args& a) { a.symbol = "AAPL"; }},
      {{" abat "}, [](Args& a) { a.symbol = " abat "; }},  // text is stored unchanged
      {{"--depth", "3"}, [](Args& a) { a.depth = 3; }},
      {{"--depth=0"}, [](Args& a) { a.depth = 0; }},
      {{"--depth", "18446744073709551615"}, [](Args& a) { a.depth = UINT64_MAX; }},
      {{"--port", "0"}, [](Args& a) { a.port = 0; }},
      {{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
      {{"--client-id", "-2147483648"}, [](Args& a) { a.client_id = INT32_MIN; }},
      {{"--client-id=2147483647"}, [](Args& a) { a.client_id = INT32_MAX; }},
      {{"--ibkr-rows", "-5"}, [](Args& a) { a.ibkr_rows = -5; }},
      {{"--protocol", "direct"}, [](Args& a) { a.protocol = "direct"; }},
      // --record: the recordings folder without FILE; FILE takes the next
      // argument unless it is an option.
      {{"--record"}, [](Args& a) { a.record = ""; }},
      {{"ABAT", "--record"},
       [](Args& a) {
         a.symbol = "ABAT";
         a.record = "";
       }},
      {{"--record", "--depth", "12"},
       [](Args& a) {
         a.record = "";
         a.depth = 12;
       }},
      {{"--record=/tmp/a.kxrec", "ABAT"},
       [](Args& a) {
         a.record = "/tmp/a.kxrec";
         a.symbol = "ABAT";
       }},
      {{"--record", "s.kxrec"}, [](Args& a) { a.record = "s.kxrec"; }},
      {{"--record", "s.kxrec", "ABAT"},
       [](Args& a) {
         a.record = "s.kxrec";
         a.symbol = "ABAT";
       }},
      {{"--protocol", "anything"}, [](Args& a) { a.protocol = "anything"; }},
      {{"--api-key", "k3y", "--remote", "wss://h/x", "--quic-url", "quic://h:1"},
       [](Args& a) {
         a.api_key = "k3y";
         a.remote = "wss://h/x";
         a.quic_url = "quic://h:1";
       }},
      {{"--api-key="}, [](Args& a) { a.api_key = ""; }},
      {{"--host=", "X"},
       [](Args& a) {
         a.host = "";
         a.symbol = "X";
       }},
      {{"--luld-enabled", "--chart", "--direct"},
       [](Args& a) {
         a.luld_enabled = true;
         a.chart = true;
         a.direct = true;
       }},
      {{"--log-level", "trace", "--log-file", "/x.log", "--host", "10.0.0.1", "TSLA"},
       [](Args& a) {
         a.log_level = "trace";
         a.log_file = "/x.log";
         a.host = "10.0.0.1";
         a.symbol = "TSLA";
       }},
      {{"--", "--chart"}, [](Args& a) { a.symbol = "--chart"; }},
  };
  for (const auto& c : cases) {
    const auto outcome = parse(c.words);
    Args expected;
    c.change(expected);
    const std::string line = ::testing::PrintToString(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(outcome))
        << line << ": " << (std::holds_alternative<ParseError>(outcome) ? std::get<ParseError>(outcome).message : "");
    EXPECT_EQ(std::get<Args>(outcome), expected) << line;
  }
}

TEST(Config, RefusedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"AAPL", "--depth", "-1"},
      {"--depth", "+-1"},
      {"--depth", "18446744073709551616"},
      {"--depth", "1.5"},
      {"--depth", ""},
      {"--depth", " 5"},
      {"--port", "70000"},
      {"--port", "-1"},
      {"--port", "0x10"},
      {"--client-id", "2147483648"},
      {"--ibkr-rows", "x"},
      {"--depth"},
      {"--api-key"},
      {"--luld-enabled", "--luld-enabled"},
      {"--chart", "--chart"},
      {"--depth", "1", "--depth", "1"},
      {"--remote", "a", "--remote=b"},
      {"AAPL", "MSFT"},
      {"AAPL", "--bogus"},
      {"-x"},
      {"--Depth", "5"},
      {"--luld-enabled=true"},
      {"--direct=false"},
      {"--chart="},
      {"--record", "a", "--record", "b"},
      {"--record", "a", "b", "c"},
  };
  for (const auto& words : cases) {
    EXPECT_TRUE(std::holds_alternative<ParseError>(parse(words))) << ::testing::PrintToString(words);
  }
}

TEST(Config, HelpAndVersionRequests) {
  for (const char* flag : {"-h", "--help"}) {
    const auto outcome = parse({"AAPL", flag});
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(outcome)) << flag;
    EXPECT_EQ(std::get<HelpRequest>(outcome).text, help_text());
  }
  for (const char* flag : {"-V", "--version"}) {
    const auto outcome = parse({flag});
    ASSERT_TRUE(std::holds_alternative<VersionRequest>(outcome)) << flag;
    EXPECT_EQ(std::get<VersionRequest>(outcome).text, "kestrix 0.5.27 (3911ec38)\n");
  }
}

TEST(Config, HelpListsEveryOptionWithValueNameHelpAndDefault) {
  const std::string help = help_text();
  const char* expected[] = {
      "Level II market depth viewer",
      "Usage: kestrix [OPTIONS] [SYMBOL]",
      "SYMBOL ",
      "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
      "--host HOST [default: 127.0.0.1]",
      "IBKR host",
      "--port PORT [default: 30401]",
      "IBKR port",
      "--client-id CLIENT_ID [default: 1100]",
      "IBKR client ID",
      "--ibkr-rows IBKR_ROWS [default: 10]",
      "Number of depth rows to request from IBKR",
      "--depth DEPTH [default: 10]",
      "Initial display depth (runtime-adjustable with +/- keys)",
      "--luld-enabled ",
      "Enable LULD price band display on startup",
      "--chart ",
      "Enable price chart on startup",
      "--remote REMOTE [default: wss://relay.ombrel.io/api/ws/l2]",
      "Remote WebSocket URL for L2 relay",
      "--api-key API_KEY ",
      "API key for ombrel-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as "
      "?api_key=<key>",
      "--direct ",
      "Connect directly to IBKR TWS/Gateway instead of via the ombrel-api relay. Use this when the relay is "
      "unavailable",
      "--quic-url QUIC_URL [default: quic://relay.ombrel.io:4433]",
      "QUIC URL for L2 relay (quic://host:port)",
      "--protocol PROTOCOL [default: ws]",
      "Transport protocol: \"ws\" (WebSocket), \"quic\", or \"direct\" (IBKR)",
      "--log-level LOG_LEVEL [default: info]",
      "Log level (trace, debug, info, warn, error)",
      "--log-file LOG_FILE [default: /tmp/kestrix-tui.log]",
      "Log file path",
      "-h,--help",
      "-V,--version",
  };
  for (const char* text : expected) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  EXPECT_EQ(help.find("--api-key API_KEY ["), std::string::npos);
}

}  // namespace
}  // namespace kestrix
