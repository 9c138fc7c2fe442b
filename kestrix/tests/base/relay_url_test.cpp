#include "relay_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ru = kestrix::relay_url;

// One URL taken apart: every piece, so that a piece that moves shows here.
TEST(RelayUrl, SplitTakesEveryPieceApart) {
  struct Case {
    std::string_view url;
    bool has_scheme;
    std::string_view scheme, userinfo, authority, rest;
    bool has_userinfo;
  };
  const std::vector<Case> cases = {
      {"ws://relay.example:8080/l2?x=1#f", true, "ws", "", "relay.example:8080", "/l2?x=1#f", false},
      {"WSS://relay", true, "WSS", "", "relay", "", false},
      {"quic://[::1]:4433", true, "quic", "", "[::1]:4433", "", false},
      {"ws://user:pa:ss@host:1/p", true, "ws", "user:pa:ss", "host:1", "/p", true},
      // The last '@' of the authority ends the user part; an '@' after the path does not count.
      {"ws://a@b@host/x@y", true, "ws", "a@b", "host", "/x@y", true},
      {"ws://host?api_key=k@e", true, "ws", "", "host", "?api_key=k@e", false},
      {"ws://host#frag", true, "ws", "", "host", "#frag", false},
      {"ws://@host", true, "ws", "", "host", "", true},
      {"ws://", true, "ws", "", "", "", false},
      {"relay:8080/x", false, "", "", "relay:8080", "/x", false},
      {"", false, "", "", "", "", false},
      {"ws%3A//host", false, "", "", "ws%3A", "//host", false},
  };
  for (const auto& c : cases) {
    const ru::Parts p = ru::split(c.url);
    EXPECT_EQ(p.has_scheme, c.has_scheme) << c.url;
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.prefix, c.has_scheme ? std::string(c.scheme) + "://" : "") << c.url;
    EXPECT_EQ(p.has_userinfo, c.has_userinfo) << c.url;
    EXPECT_EQ(p.userinfo, c.userinfo) << c.url;
    EXPECT_EQ(p.authority, c.authority) << c.url;
    EXPECT_EQ(p.rest, c.rest) << c.url;
  }
}

TEST(RelayUrl, HostAndPortIncludingIpv6Literals) {
  struct Case {
    std::string_view authority;
    std::string_view host, port;
    bool bracketed;
  };
  const std::vector<Case> cases = {
      {"relay.example:8080", "relay.example", "8080", false},
      {"relay.example", "relay.example", "", false},
      {"relay.example:", "relay.example", "", false},
      {"127.0.0.1:9001", "127.0.0.1", "9001", false},
      {"[::1]:4433", "::1", "4433", true},
      {"[2001:db8::7]", "2001:db8::7", "", true},
      {"[fe80::1%25eth0]:1", "fe80::1%25eth0", "1", true},
      {"[]:80", "", "80", true},
      // Unbracketed, the last ':' splits: a bare IPv6 literal reads as host and port.
      {"::1", ":", "1", false},
      {":80", "", "80", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    const auto hp = ru::split_host_port(c.authority);
    ASSERT_TRUE(hp) << c.authority << ": " << hp.error();
    EXPECT_EQ(hp->host, c.host) << c.authority;
    EXPECT_EQ(hp->port, c.port) << c.authority;
    EXPECT_EQ(hp->bracketed, c.bracketed) << c.authority;
  }
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"[::1", "unterminated IPv6 address"},
      {"[::1:80", "unterminated IPv6 address"},
      {"[::1]80", "bad authority"},
      {"[::1]x:80", "bad authority"},
  };
  for (const auto& [authority, error] : bad) {
    const auto hp = ru::split_host_port(authority);
    ASSERT_FALSE(hp) << authority;
    EXPECT_EQ(hp.error(), error) << authority;
  }
}

TEST(RelayUrl, PortsAndTheirErrorTexts) {
  const std::vector<std::pair<std::string_view, uint16_t>> good = {
      {"0", 0}, {"1", 1}, {"443", 443}, {"+8080", 8080}, {"0080", 80}, {"65535", 65535}, {"000000065535", 65535}};
  for (const auto& [text, value] : good) {
    const auto port = ru::parse_port(text);
    ASSERT_TRUE(port) << text << ": " << port.error();
    EXPECT_EQ(*port, value) << text;
  }
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"80a", "invalid digit found in string"},
      {" 80", "invalid digit found in string"},
      {"++80", "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"99999", "number too large to fit in target type"},
      {"99999999999999999999", "number too large to fit in target type"},
      // A digit error after an overflow still reads as the digit error.
      {"99999x", "invalid digit found in string"},
  };
  for (const auto& [text, error] : bad) {
    const auto port = ru::parse_port(text);
    ASSERT_FALSE(port) << text;
    EXPECT_EQ(port.error(), error) << text;
  }
}

// Secrets (user part, api_key query) never survive into the log form.
TEST(RelayUrl, LogFormDropsUserinfoAndQuery) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"ws://relay:8080/l2", "ws://relay:8080/l2"},
      {"ws://relay/l2?api_key=s3cr3t", "ws://relay/l2"},
      {"wss://user:s3cr3t@relay/l2", "wss://relay/l2"},
      {"wss://a@b:s3cr3t@relay:1/p?api_key=k", "wss://relay:1/p"},
      {"ws://relay/p@x", "ws://relay/p@x"},
      {"ws://relay/#frag", "ws://relay/#frag"},
      {"ws://user:s3cr3t@[::1]:9/x", "ws://[::1]:9/x"},
      {"user:s3cr3t@relay/x", "relay/x"},
      // An '@' or "://" inside the query cannot move the cut.
      {"ws://relay?u=a://b@c", "ws://relay"},
      {"relay?next=ws://u:p@h", "relay"},
      {"ws://us?er:pw@host", "ws://us"},
      {"", ""},
  };
  for (const auto& [url, form] : cases) EXPECT_EQ(ru::log_form(url), form) << url;
  EXPECT_EQ(ru::without_userinfo("user:pw@host:1"), "host:1");
  EXPECT_EQ(ru::without_userinfo("a@b@host"), "host");
  EXPECT_EQ(ru::without_userinfo("host:1"), "host:1");
}

TEST(RelayUrl, PercentEncodingAndQueryAppend) {
  EXPECT_EQ(ru::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(ru::percent_encode("a b&c=d?/#%+"), "a%20b%26c%3Dd%3F%2F%23%25%2B");
  EXPECT_EQ(ru::percent_encode(std::string_view("\x00\xff\x7f", 3)), "%00%FF%7F");
  EXPECT_EQ(ru::percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(ru::percent_encode(""), "");

  EXPECT_EQ(ru::append_query("ws://relay/l2", "api_key", "k 1"), "ws://relay/l2?api_key=k%201");
  EXPECT_EQ(ru::append_query("ws://relay/l2?depth=10", "api_key", "k&x=y"), "ws://relay/l2?depth=10&api_key=k%26x%3Dy");
  EXPECT_EQ(ru::append_query("ws://relay/l2?", "api_key", ""), "ws://relay/l2?&api_key=");
  // What was appended never reaches the log form.
  EXPECT_EQ(ru::log_form(ru::append_query("wss://u:p@relay/l2", "api_key", "s3cr3t")), "wss://relay/l2");
}

}  // namespace
