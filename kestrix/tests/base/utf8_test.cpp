#include "utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestrix {
namespace {

struct Case {
  std::string_view bytes;
  std::optional<Utf8Error> error;
  const char* what;
};

// Positions and lengths are those the QUIC relay protocol reports in its error
// texts; the offending sequence is placed after an eight-byte ASCII run too, so
// the index survives the word-at-a-time skip.
TEST(Utf8, FindsTheFirstErrorWithItsIndexLengthAndCause) {
  const Case cases[] = {
      {"", std::nullopt, "empty"},
      {"plain ascii text past a word", std::nullopt, "ascii"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x93\x88", std::nullopt, "two, three, four bytes"},
      {"\xf4\x8f\xbf\xbf\xed\x9f\xbf", std::nullopt, "U+10FFFF and U+D7FF"},
      {"ok\xff", Utf8Error{2, 1, false}, "ff lead"},
      {"\x80", Utf8Error{0, 1, false}, "lone continuation"},
      {"a\xc0\xaf", Utf8Error{1, 1, false}, "overlong two-byte lead"},
      {"a\xe0\x80\x80", Utf8Error{1, 1, false}, "overlong three-byte"},
      {"a\xf0\x80\x80\x80", Utf8Error{1, 1, false}, "overlong four-byte"},
      {"a\xed\xa0\x80", Utf8Error{1, 1, false}, "surrogate"},
      {"a\xf4\x90\x80\x80", Utf8Error{1, 1, false}, "above U+10FFFF"},
      {"a\xe2\x82z", Utf8Error{1, 2, false}, "bad third byte"},
      {"a\xf0\x9f\x93z", Utf8Error{1, 3, false}, "bad fourth byte"},
      {"ab\xe2\x82", Utf8Error{2, 2, true}, "cut three-byte"},
      {"\xc3", Utf8Error{0, 1, true}, "cut two-byte"},
      {"\xf0\x9f\x98", Utf8Error{0, 3, true}, "cut four-byte"},
      {"abcdefghij\xc3\xa9klmnopq\xe2\x28\xa1", Utf8Error{19, 1, false}, "after ascii words"},
      {"abcdefghijklmnop\xc3\xa9\xff", Utf8Error{18, 1, false}, "after a valid sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_utf8_error(c.bytes), c.error);
    EXPECT_EQ(valid_utf8(c.bytes), !c.error.has_value());
  }
}

}  // namespace
}  // namespace kestrix
