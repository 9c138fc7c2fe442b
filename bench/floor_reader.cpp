// The floor of reading the relay: the least work that still does the job of
// the backend's depth path, as the reference the backend's cost per update is
// measured against (bench/headless/per_update.sh).
//
// One thread, no reactor: a blocking plain-WebSocket connection, 64 KiB reads,
// every complete frame in the buffer parsed in place, each binary frame decoded
// with the backend's decoder and depth rows applied to the backend's book, the
// snapshot's rows as inserts; a ladder (both sides at the given depth) every
// 100 ms, checked after each read. Every ladder prints one line
//   ladder update_count=N
// flushed, so a measurer from outside reads how many updates were applied.
//
//   floor_reader HOST:PORT SYMBOL [DEPTH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "book.hpp"
#include "l2_types.hpp"
#include "relay_channels.hpp"

namespace {

using namespace kestrix;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

void write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A client text frame: masked, as every client frame must be (a zero mask).
void send_text(int fd, const std::string& text) {
  std::vector<uint8_t> f{0x81};
  if (text.size() < 126) {
    f.push_back(static_cast<uint8_t>(0x80 | text.size()));
  } else {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<uint8_t>(text.size() >> 8));
    f.push_back(static_cast<uint8_t>(text.size()));
  }
  f.insert(f.end(), 4, 0);
  f.insert(f.end(), text.begin(), text.end());
  write_all(fd, f.data(), f.size());
}

void apply_frame(L2Book& book, std::span<const uint8_t> payload) {
  DecodeResult r = decode_frame(payload);
  if (!r) return;
  if (const auto* m = std::get_if<DepthMessage>(&r->body)) {
    book.apply_update(to_depth_update(*m));
  } else if (const auto* s = std::get_if<SnapshotMessage>(&r->body)) {
    for (const auto* rows : {&s->bids, &s->asks}) {
      for (const auto& e : *rows) book.apply_update(to_depth_update(e));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: floor_reader HOST:PORT SYMBOL [DEPTH]\n");
    return 2;
  }
  const std::string addr = argv[1];
  const std::string symbol = argv[2];
  const std::size_t depth = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) die("address");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) die("inet_pton");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string request = "GET /api/ws/l2 HTTP/1.1\r\nHost: " + addr +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  write_all(fd, request.data(), request.size());

  std::vector<uint8_t> buf(1 << 16);
  std::size_t have = 0;
  // The upgrade answer: everything up to the blank line; what follows is frames.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) die("handshake");
    have += static_cast<std::size_t>(n);
    const std::string_view head(reinterpret_cast<const char*>(buf.data()), have);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (head.substr(0, 12) != "HTTP/1.1 101") die("upgrade refused");
    std::memmove(buf.data(), buf.data() + end + 4, have - end - 4);
    have -= end + 4;
    break;
  }
  send_text(fd, R"({"action":"subscribe","symbol":")" + symbol + R"("})");

  L2Book book(symbol);
  using Clock = std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  auto next_ladder = Clock::now() + kPeriod;
  std::size_t shown = 0;
  for (;;) {
    // Parse every complete frame in place; keep a partial one for the next read.
    std::size_t at = 0;
    for (;;) {
      if (have - at < 2) break;
      const uint8_t* f = buf.data() + at;
      const unsigned opcode = f[0] & 0x0f;
      uint64_t len = f[1] & 0x7f;
      std::size_t header = 2;
      if (len == 126) {
        if (have - at < 4) break;
        len = (uint64_t{f[2]} << 8) | f[3];
        header = 4;
      } else if (len == 127) {
        if (have - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
        header = 10;
      }
      if (len > buf.size() - header) buf.resize(header + len);  // a frame larger than the buffer
      f = buf.data() + at;
      if (have - at < header + len) break;
      if (opcode == 0x2) apply_frame(book, std::span<const uint8_t>(f + header, len));
      if (opcode == 0x8) return 0;
      at += header + len;
    }
    if (at > 0) {
      std::memmove(buf.data(), buf.data() + at, have - at);
      have -= at;
    }
    const auto now = Clock::now();
    if (now >= next_ladder) {
      auto bids = L2Book::aggregate(book.bids, depth, SortOrder::Descending);
      auto asks = L2Book::aggregate(book.asks, depth, SortOrder::Ascending);
      shown += bids.size() + asks.size();
      std::printf("ladder update_count=%llu\n", static_cast<unsigned long long>(book.update_count));
      std::fflush(stdout);
      next_ladder += kPeriod;
      if (next_ladder <= now) next_ladder = now + kPeriod;
    }
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n == 0) break;
    if (n < 0) die("read");
    have += static_cast<std::size_t>(n);
  }
  return shown > 0 ? 0 : 1;
}
