// The controller's pure parts: the WebSocket URL, symbols and titles.
#include "backend_fixture.hpp"

namespace kestrix::gui::test {
namespace {

// The separator is "&" once the remote holds a "?" anywhere, even as its last character, and "?"
// otherwise.
TEST(Controller, WebSocketUrlCarriesThePercentEncodedKey) {
  struct Case {
    std::string remote;
    // nullopt leaves the remote exactly as given, with no api_key parameter.
    std::optional<std::string> key;
    std::string url;
  };
  // Escaping works per byte with uppercase hex, so the two-byte UTF-8 character C3 A9 becomes
  // %C3%A9; letters, digits and "-._~" pass unchanged.
  const std::vector<Case> cases = {
      {"wss://h/api/ws/l2", std::nullopt, "wss://h/api/ws/l2"},
      {"wss://h/api/ws/l2", "abc-._~XYZ09", "wss://h/api/ws/l2?api_key=abc-._~XYZ09"},
      {"wss://h/api/ws/l2?x=1", "k", "wss://h/api/ws/l2?x=1&api_key=k"},
      {"wss://h/p?", "k", "wss://h/p?&api_key=k"},
      {"wss://h/a#b?c", "k", "wss://h/a#b?c&api_key=k"},  // only the "?" decides
      {"wss://h/p", "a b&c=d/e?f+g%", "wss://h/p?api_key=a%20b%26c%3Dd%2Fe%3Ff%2Bg%25"},
      {"wss://h/p", "\xC3\xA9", "wss://h/p?api_key=%C3%A9"},
      {"", "", "?api_key="},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_url(c.remote, c.key), c.url) << c.remote;
}

TEST(Controller, SymbolNormalisationAndTitles) {
  EXPECT_EQ(normalize_symbol("  msft \t"), "MSFT");
  EXPECT_EQ(normalize_symbol("brk.b"), "BRK.B");
  // Newlines count as trimmable too, so whitespace alone normalises to an empty symbol.
  EXPECT_EQ(normalize_symbol(" \n "), "");
  // Version and hash are literals here, so changing either in the titles breaks both expectations.
  EXPECT_EQ(live_title("MSFT"), "MSFT \xE2\x80\x94 Kestrix v0.5.27 (3911ec38)");
  EXPECT_EQ(idle_title(), "Kestrix v0.5.27 (3911ec38)");
}

}  // namespace
}  // namespace kestrix::gui::test
