// The floor of reading the relay: the least work that still does the job of
// the backend's depth path, as the reference the backend's cost per update is
// measured against (bench/headless/per_update.sh).
//
// One thread, no reactor: a blocking WebSocket connection, 64 KiB reads,
// every complete frame in the buffer parsed in place, each binary frame decoded
// with the backend's decoder and depth rows applied to the backend's book, the
// snapshot's rows as inserts; a ladder (both sides at the given depth) every
// 100 ms, checked after each read. After a short read (the socket had less
// than the room) the reader sleeps for the coalescing pause (1 ms, a real
// nanosleep: nothing wakes it meanwhile), so the next read takes a batch; a
// reader that wakes for every segment pays the kernel's wake-up per segment
// (2.76 against 0.51 us per update at 50,000 updates/s). Every ladder prints
// one line
//   ladder update_count=N
// flushed, so a measurer from outside reads how many updates were applied.
//
// --tls speaks wss: OpenSSL on memory BIOs, the socket read in 64 KiB slices
// into the read BIO and every whole record of the slice decrypted before the
// frames are parsed (the peer is verified against SSL_CERT_FILE, or the
// platform's store, and the host address).
//
//   floor_reader [--tls] [--pause-us N] HOST:PORT SYMBOL [DEPTH]
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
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
#include <thread>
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

[[noreturn]] void die_tls(const char* what) {
  std::fprintf(stderr, "%s: ", what);
  ERR_print_errors_fp(stderr);
  std::fputc('\n', stderr);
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

// The byte stream under the WebSocket: the socket itself, or TLS on memory
// BIOs fed from the socket.
class Link {
 public:
  Link(int fd, bool tls, const std::string& host) : fd_(fd) {
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) die_tls("SSL_CTX_new");
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file && *file ? SSL_CTX_load_verify_locations(ctx_, file, nullptr) != 1
                      : SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      die_tls("trust store");
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) die_tls("SSL_new");
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1 &&
        SSL_set1_host(ssl_, host.c_str()) != 1) {
      die_tls("host check");
    }
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      flush();
      if (r == 1) break;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) die_tls("handshake");
      if (raw_read(raw_.data(), raw_.size()) == 0) die("handshake: closed");
    }
  }

  void write(const void* data, std::size_t n) {
    if (!ssl_) return write_all(fd_, data, n);
    if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) die_tls("SSL_write");
    flush();
  }

  // Appends what one socket read brings (decrypted) to [out, out + room);
  // returns the bytes added, and whether the socket's read was short. 0 bytes
  // and not short: the stream ended.
  std::size_t read(uint8_t* out, std::size_t room, bool& short_read) {
    if (!ssl_) {
      const ssize_t n = ::read(fd_, out, room);
      if (n < 0) die("read");
      short_read = static_cast<std::size_t>(n) < room;
      return static_cast<std::size_t>(n);
    }
    std::size_t got = 0;
    for (;;) {
      // Every record already in the read BIO first.
      while (got < room) {
        const int n = SSL_read(ssl_, out + got, static_cast<int>(room - got));
        if (n > 0) {
          got += static_cast<std::size_t>(n);
          continue;
        }
        const int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN) {
          short_read = false;
          return got;
        }
        if (e != SSL_ERROR_WANT_READ) die_tls("SSL_read");
        break;
      }
      flush();  // a key update's answer, if any
      if (got > 0) return got;
      const std::size_t n = raw_read(raw_.data(), raw_.size());
      if (n == 0) {
        short_read = false;
        return 0;
      }
      short_read = n < raw_.size();
    }
  }

 private:
  std::size_t raw_read(uint8_t* into, std::size_t room) {
    const ssize_t n = ::read(fd_, into, room);
    if (n < 0) die("read");
    if (n > 0 && BIO_write(rbio_, into, static_cast<int>(n)) != n) die_tls("BIO_write");
    return static_cast<std::size_t>(n);
  }

  void flush() {
    char out[16384];
    for (;;) {
      const int n = BIO_read(wbio_, out, sizeof out);
      if (n <= 0) return;
      write_all(fd_, out, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(1 << 16);
};

// A client text frame: masked, as every client frame must be (a zero mask).
void send_text(Link& link, const std::string& text) {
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
  link.write(f.data(), f.size());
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
  bool tls = false;
  long pause_us = 1000;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string_view a = argv[arg];
    if (a == "--tls") {
      tls = true;
    } else if (a == "--pause-us" && arg + 1 < argc) {
      pause_us = std::strtol(argv[++arg], nullptr, 10);
    } else {
      break;
    }
  }
  if (argc - arg < 2) {
    std::fprintf(stderr, "usage: floor_reader [--tls] [--pause-us N] HOST:PORT SYMBOL [DEPTH]\n");
    return 2;
  }
  const std::string addr = argv[arg];
  const std::string symbol = argv[arg + 1];
  const std::size_t depth = argc > arg + 2 ? std::strtoul(argv[arg + 2], nullptr, 10) : 10;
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
  Link link(fd, tls, addr.substr(0, colon));

  const std::string request = "GET /api/ws/l2 HTTP/1.1\r\nHost: " + addr +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  link.write(request.data(), request.size());

  std::vector<uint8_t> buf(1 << 16);
  std::size_t have = 0;
  bool short_read = false;
  // The upgrade answer: everything up to the blank line; what follows is frames.
  for (;;) {
    const std::size_t n = link.read(buf.data() + have, buf.size() - have, short_read);
    if (n == 0) die("handshake");
    have += n;
    const std::string_view head(reinterpret_cast<const char*>(buf.data()), have);
    const auto end = head.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (head.substr(0, 12) != "HTTP/1.1 101") die("upgrade refused");
    std::memmove(buf.data(), buf.data() + end + 4, have - end - 4);
    have -= end + 4;
    break;
  }
  send_text(link, R"({"action":"subscribe","symbol":")" + symbol + R"("})");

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
    if (short_read && pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    const std::size_t n = link.read(buf.data() + have, buf.size() - have, short_read);
    if (n == 0) break;
    have += n;
  }
  return shown > 0 ? 0 : 1;
}
