// The QUIC URL: errors, addresses, the port, and name resolution through the
// system resolver on the task's thread.
#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "log.hpp"
#include "quic_client.hpp"
#include "quic_connection.hpp"
#include "quic_url.hpp"
#include "relay_channels.hpp"
#include "result.hpp"
#include "hex.hpp"
#include "log_capture.hpp"
#include "runtime_fixture.hpp"
#include "sim_process.hpp"

extern char** environ;

namespace kestrix {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace qc = quic_client;

constexpr std::string_view kApiKey = "q-s3cret-KEY-0815";
constexpr auto kShortDelay = 100ms;

using test::Runtime;

// The QUIC client's lines, DEBUG and up.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture(std::string(log::kQuicClient), log::Level::Debug) {}
};

// --------------------------------------------------------------------------
// Pure parts

TEST(QuicUrl, ErrorsAndAddresses) {
  struct Case {
    std::string url;
    std::string error;     // expected error, or empty
    std::string endpoint;  // expected "addr port" when no error
    std::string name;      // expected server name
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:4433", "QUIC URL must start with quic://", "", ""},
      {"https://127.0.0.1:4433", "QUIC URL must start with quic://", "", ""},
      {"quic://relay.example", "QUIC URL must include port: relay.example", "", ""},
      {"quic://", "QUIC URL must include port: ", "", ""},
      {"quic://127.0.0.1:99999", "Invalid port '99999': number too large to fit in target type", "", ""},
      {"quic://127.0.0.1:4433/l2", "Invalid port '4433/l2': invalid digit found in string", "", ""},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string", "", ""},
      {"quic://relay.example:-1", "Invalid port '-1': invalid digit found in string", "", ""},
      {"quic://relay.example:+", "Invalid port '+': invalid digit found in string", "", ""},
      // A user part has no place in a QUIC URL; whatever it holds stays out of the (logged) error.
      {"quic://SECRET@relay.example", "QUIC URL must include port: relay.example", "", ""},
      {"quic://user:SECRET@relay.example", "Invalid port 'relay.example': invalid digit found in string", "", ""},
      {"quic://user:SE:CRET@127.0.0.1:x", "Invalid port 'x': invalid digit found in string", "", ""},
      {"quic://127.0.0.1:4433", "", "127.0.0.1 4433", "127.0.0.1"},
      {"quic://127.0.0.1:+4433", "", "127.0.0.1 4433", "127.0.0.1"},
      {"quic://127.0.0.1:0", "", "127.0.0.1 0", "127.0.0.1"},
      {"quic://10.1.2.3:65535", "", "10.1.2.3 65535", "10.1.2.3"},
      {"quic://[::1]:4433", "", "::1 4433", "::1"},
      {"quic://[2001:db8::1]:443", "", "2001:db8::1 443", "2001:db8::1"},
      {"quic://::1:4433", "", "::1 4433", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = qc::parse_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->address);
    EXPECT_EQ(r->address->address().to_string() + " " + std::to_string(r->address->port()), c.endpoint);
    EXPECT_EQ(r->host, c.name);
  }
}

// The system resolver's answer for `host`: its first address, or its error text.
std::string system_resolver(const char* host, int family = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rv = ::getaddrinfo(host, "4433", &hints, &res);
  if (rv != 0) return rv == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rv);
  boost::asio::ip::udp::endpoint first;
  std::memcpy(first.data(), res->ai_addr, res->ai_addrlen);
  first.resize(res->ai_addrlen);
  ::freeaddrinfo(res);
  return qc::endpoint_text(first);
}

Result<qc::RelayAddress> resolve(const std::string& url) {
  asio::io_context io;
  auto result = asio::co_spawn(io, qc::resolve_url(url), asio::use_future);
  io.run();
  return result.get();
}

TEST(QuicUrl, HostNameGoesThroughTheSystemResolver) {
  const auto r = resolve("quic://localhost:4433");
  ASSERT_TRUE(r) << r.error();
  // The first IPv4 address: the socket is IPv4.
  EXPECT_EQ(qc::endpoint_text(r->endpoint), system_resolver("localhost", AF_INET));
  EXPECT_EQ(r->server_name, "localhost");

  // The resolver's own error text, as a direct call gives it; never the user part.
  struct Case {
    std::string url;
    const char* host;
    std::string shown;
  };
  for (const Case& c : {Case{"quic://no-such-host.invalid:4433", "no-such-host.invalid", "no-such-host.invalid"},
                        Case{"quic://user:SECRET@no-such-host.invalid:4433", "user:SECRET@no-such-host.invalid",
                             "no-such-host.invalid"},
                        Case{"quic://:4433", "", ""}}) {  // an empty host is no name for this machine
    SCOPED_TRACE(c.url);
    const auto bad = resolve(c.url);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "DNS resolution failed for '" + c.shown + "': " + system_resolver(c.host));
  }
}

asio::awaitable<void> tick_until(const bool& done, uint64_t& ticks) {
  const auto ex = co_await asio::this_coro::executor;
  while (!done) {
    ++ticks;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// One attempt at `url` while tick_until runs beside it: the ticks it let through.
asio::awaitable<void> attempt_beside_ticker(std::string url, RelayDispatch& dispatch, StopReceiver& stop, bool& done,
                                            const uint64_t& ticks, uint64_t& ticks_during,
                                            std::optional<std::string>& error) {
  const auto ex = co_await asio::this_coro::executor;
  while (ticks == 0) co_await asio::post(ex, asio::use_awaitable);
  const uint64_t before = ticks;
  const std::string symbol = "AAPL";
  const std::optional<std::string> key;
  // Named awaitable (docs/architecture.md, "GCC 12 and coroutines").
  auto attempt = qc::connect_and_run(symbol, url, key, stop, dispatch, false);
  const Result<void> outcome = co_await std::move(attempt);
  if (!outcome) error = outcome.error();
  ticks_during = ticks - before;
  done = true;
}

// Names that resolve to IPv6 as well, as on a standard Debian hosts file
// ("::1 localhost" before "127.0.0.1 localhost"). The test machine's hosts
// file has no ::1 line, so ctest runs this (and quic_client_test's connect by
// name) a second time with quic/dual-stack.hosts mounted on /etc/hosts in a
// user and mount namespace of the test's own (KESTRIX_TEST_HOSTS names it).
TEST(QuicUrl, DualStackNamesGiveTheirIpv4AddressAndIpv6OnlyNamesAClearError) {
  if (!std::getenv("KESTRIX_TEST_HOSTS")) GTEST_SKIP() << "runs with a hosts file of its own (quic_url_test_dual_stack)";
  ASSERT_EQ(system_resolver("localhost"), "[::1]:4433") << "the hosts file in place lists ::1 first";
  const auto r = resolve("quic://localhost:4433");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(qc::endpoint_text(r->endpoint), "127.0.0.1:4433");
  EXPECT_EQ(r->server_name, "localhost");
  const auto v6 = resolve("quic://kestrix-v6only:4433");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(),
            "No IPv4 address for 'kestrix-v6only' (it resolves to [::1]:4433 only; the QUIC client connects over IPv4)");
}

TEST(QuicResolve, TheTaskThreadServesOtherTasksWhileANameResolves) {
  // One thread for the client and a task that yields at every turn: a blocking
  // resolver call would hold the thread until it returns, and no tick would
  // fall inside the attempt.
  asio::io_context io;
  auto [senders, receivers] = make_relay_channels();
  RelayDispatch dispatch(std::move(senders), RelayTransport::Quic);
  StopSender stop_tx;
  StopReceiver stop = stop_tx.subscribe();
  bool done = false;
  uint64_t ticks = 0, ticks_during = 0;
  std::optional<std::string> error;
  asio::co_spawn(io, tick_until(done, ticks), asio::detached);
  asio::co_spawn(io, attempt_beside_ticker("quic://no-such-host.invalid:4433", dispatch, stop, done, ticks,
                                           ticks_during, error),
                 asio::detached);
  io.run();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "DNS resolution failed for 'no-such-host.invalid': " + system_resolver("no-such-host.invalid"));
  EXPECT_GT(ticks_during, 0u);

  // An address literal needs no resolver: the attempt goes on in the same turn.
  done = false;
  ticks = 0;
  asio::co_spawn(io, tick_until(done, ticks), asio::detached);
  asio::co_spawn(io, attempt_beside_ticker("quic://[::1]:4433", dispatch, stop, done, ticks, ticks_during, error),
                 asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(error, std::optional<std::string>("invalid remote address: [::1]:4433"));
  EXPECT_EQ(ticks_during, 0u);
}

TEST(QuicPort, ParsesLikeAnUnsigned16BitNumber) {
  const std::string too_large = "number too large to fit in target type";
  const std::string bad_digit = "invalid digit found in string";
  const std::pair<const char*, Result<uint16_t>> cases[] = {
      {"0", uint16_t{0}},
      {"65535", uint16_t{65535}},
      {"+80", uint16_t{80}},
      {"00080", uint16_t{80}},
      {"65536", failure<uint16_t>(too_large)},
      {"99999999999999999999", failure<uint16_t>(too_large)},
      {"", failure<uint16_t>("cannot parse integer from empty string")},
      {"8a", failure<uint16_t>(bad_digit)},
      {" 80", failure<uint16_t>(bad_digit)},
      {"++80", failure<uint16_t>(bad_digit)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(qc::parse_port(text), expected) << "'" << text << "'";
}

}  // namespace
}  // namespace kestrix
