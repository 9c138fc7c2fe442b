// Relay URL pieces shared by the clients, the log and the URL builder.
#include "relay_url.hpp"

namespace kestrix::relay_url {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Parts split(std::string_view url) {
  Parts out;
  std::size_t authority_start = 0;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    out.has_scheme = true;
    out.scheme = url.substr(0, scheme_end);
    authority_start = scheme_end + 3;
    out.prefix = url.substr(0, authority_start);
  }
  const std::string_view after_prefix = url.substr(authority_start);
  // The authority is cut off before the search for '@', so an '@' in the path or query is not
  // taken for the end of a user part.
  const auto authority_end = after_prefix.find_first_of("/?#");
  out.authority = after_prefix.substr(0, authority_end);
  if (authority_end != std::string_view::npos) out.rest = after_prefix.substr(authority_end);
  // The last '@' counts: "a@b@h" gives userinfo "a@b" and host "h", leaving no piece of the
  // credentials in the authority.
  if (const auto at = out.authority.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = out.authority.substr(0, at);
    out.authority.remove_prefix(at + 1);
  }
  return out;
}

Result<HostPort> split_host_port(std::string_view authority) {
  HostPort out;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return failure<HostPort>("unterminated IPv6 address");
    out.bracketed = true;
    // For "[::1]:80", `close` is 4, so the host is the three characters "::1" and ":80" remains.
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return failure<HostPort>("bad authority");
      out.port = after.substr(1);
    }
    return out;
  }
  // Without a colon, npos as the length takes the whole text as host. An IPv6 literal needs its
  // brackets here: a bare "::1" would split into host ":" and port "1".
  const auto colon = authority.rfind(':');
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

Result<uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return failure<uint16_t>("cannot parse integer from empty string");
  // Reached by a lone "+", which thus gets a different error from empty text.
  if (digits.empty()) return failure<uint16_t>("invalid digit found in string");
  uint32_t value = 0;
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return failure<uint16_t>("invalid digit found in string");
    // The scan goes on after an overflow, so "99999x" reports the invalid digit rather than the
    // size. The value stops growing at no more than 655359, well within 32 bits.
    if (!overflow) {
      value = value * 10 + static_cast<uint32_t>(ch - '0');
      if (value > 65535) overflow = true;
    }
  }
  if (overflow) return failure<uint16_t>("number too large to fit in target type");
  return static_cast<uint16_t>(value);
}

std::string_view without_userinfo(std::string_view text) {
  const auto at = text.rfind('@');
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

std::string log_form(std::string_view url) {
  // The query goes first, so an '@' or "://" inside it cannot move the cut.
  const Parts parts = split(url.substr(0, url.find('?')));
  std::string out(parts.prefix);
  out += parts.authority;
  out += parts.rest;
  return out;
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 below, not a negative
    // one. For example, '/' (0x2f) becomes "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string append_query(std::string_view url, std::string_view key, std::string_view value) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += key;
  out += '=';
  out += percent_encode(value);
  return out;
}

}  // namespace kestrix::relay_url
