// The read path below the client's WebSocket stream: TLS on memory BIOs
// against an OpenSSL server with the test certificates (records cut at any
// point, plaintext taken into rooms of any size, the peer's close_notify, a
// refused certificate), and the slice socket on a real loopback connection
// (the coalescing pause raises the socket's low water mark and puts it back;
// no pause after a full read; every byte arrives, in order, over TLS too).
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "sim_process.hpp"
#include "slice_socket.hpp"

namespace kestrix::ws {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string certs() { return test::test_cert_dir(); }

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

Ctx client_ctx() {
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (certs() + "/ca.pem").c_str(), nullptr), 1);
  return ctx;
}

Ctx server_ctx() {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), (certs() + "/server.pem").c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), (certs() + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// The server end on memory BIOs, in the test's own thread.
struct Server {
  explicit Server(SSL_CTX* ctx) : ssl(SSL_new(ctx)), in(BIO_new(BIO_s_mem())), out(BIO_new(BIO_s_mem())) {
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() { SSL_free(ssl); }
  void feed(const std::string& bytes) { BIO_write(in, bytes.data(), static_cast<int>(bytes.size())); }
  std::string output() {
    std::string s(BIO_ctrl_pending(out), '\0');
    if (!s.empty()) s.resize(static_cast<std::size_t>(std::max(0, BIO_read(out, s.data(), static_cast<int>(s.size())))));
    return s;
  }
  SSL* ssl;
  BIO* in;
  BIO* out;
};

// Runs the handshake between the two ends; false when the client fails it.
bool handshake(TlsSession& client, Server& server, error_code& ec) {
  for (int round = 0; round < 20; ++round) {
    const auto step = client.handshake(ec);
    std::string c2s;
    client.take_output(c2s);
    server.feed(c2s);
    SSL_do_handshake(server.ssl);
    ERR_clear_error();
    const std::string s2c = server.output();
    client.feed({reinterpret_cast<const uint8_t*>(s2c.data()), s2c.size()});
    if (step == TlsSession::Step::Done) return true;
    if (step == TlsSession::Step::Failed) return false;
  }
  return false;
}

TEST(TlsSession, DecryptsEveryRecordWhateverTheCutsAndTheRoom) {
  // 300 records of 1 to 3,000 bytes, then the server's close_notify; fed in
  // pieces of every kind of size and taken out through rooms of every size.
  struct Case {
    std::size_t piece;  // ciphertext bytes fed at a time
    std::size_t room;   // plaintext bytes taken at a time
  };
  const std::vector<Case> cases = {{1, 64 * 1024}, {7, 13}, {5 + 16 * 1024, 1}, {100, 4096}, {1 << 30, 64 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE("piece " + std::to_string(c.piece) + " room " + std::to_string(c.room));
    const Ctx cctx = client_ctx();
    const Ctx sctx = server_ctx();
    error_code ec;
    auto client = TlsSession::create(cctx.get(), "localhost", false, ec);
    ASSERT_TRUE(client) << ec.message();
    Server server(sctx.get());
    ASSERT_TRUE(handshake(*client, server, ec)) << ec.message();

    std::string sent;
    for (int i = 0; i < 300; ++i) {
      const std::string record(1 + (i * 97) % 3000, static_cast<char>('a' + i % 26));
      ASSERT_EQ(SSL_write(server.ssl, record.data(), static_cast<int>(record.size())), static_cast<int>(record.size()));
      sent += record;
    }
    SSL_shutdown(server.ssl);
    const std::string wire = server.output();

    std::string got;
    bool closed = false;
    std::vector<uint8_t> room(c.room);
    for (std::size_t at = 0; at < wire.size(); at += c.piece) {
      const std::size_t n = std::min(c.piece, wire.size() - at);
      client->feed({reinterpret_cast<const uint8_t*>(wire.data() + at), n});
      for (;;) {
        const std::size_t k = client->decrypt(room, closed, ec);
        ASSERT_FALSE(ec) << ec.message();
        got.append(reinterpret_cast<const char*>(room.data()), k);
        if (k < room.size()) break;
      }
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(closed) << "the close_notify";
  }
}

TEST(TlsSession, RefusesACertificateForAnotherHost) {
  struct Case {
    const char* host;
    bool ip;
    bool accepted;
  };
  for (const Case& c : {Case{"localhost", false, true}, Case{"127.0.0.1", true, true},
                        Case{"relay.example", false, false}, Case{"10.1.2.3", true, false}}) {
    SCOPED_TRACE(c.host);
    const Ctx cctx = client_ctx();
    const Ctx sctx = server_ctx();
    error_code ec;
    auto client = TlsSession::create(cctx.get(), c.host, c.ip, ec);
    ASSERT_TRUE(client);
    Server server(sctx.get());
    EXPECT_EQ(handshake(*client, server, ec), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
    }
  }
}

// A connected pair on loopback: the slice socket and the peer's socket.
struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  SliceSocket slice{io.get_executor()};
  tcp::socket peer{io};

  Loopback() {
    slice.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);
  }
  int low_water() {
    int v = 0;
    socklen_t n = sizeof v;
    ::getsockopt(slice.next_layer().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, &n);
    return v;
  }
  void send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
  // Waits until the client's socket holds at least `n` bytes unread.
  void wait_queued(int n) {
    for (int i = 0; i < 2000; ++i) {
      int queued = 0;
      ::ioctl(slice.next_layer().native_handle(), FIONREAD, &queued);
      if (queued >= n) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "bytes never arrived";
  }
  // One fill, run to its end; the low water mark seen right after the call.
  int fill() {
    bool done = false;
    slice.fill([&] { done = true; });
    const int during = low_water();
    io.restart();
    while (!done) io.run_one();
    return during;
  }
  std::string take() {
    const auto d = slice.buffer().data();
    std::string s(reinterpret_cast<const char*>(d.data()), d.size());
    slice.buffer().consume(d.size());
    return s;
  }
};

TEST(SliceSocket, TheCoalescingPauseRaisesTheLowWaterMarkAndPutsItBack) {
  Loopback l;
  ASSERT_EQ(l.low_water(), 1);
  l.send(std::string(100, 'a'));
  l.wait_queued(100);
  EXPECT_EQ(l.fill(), 1) << "the first read does not wait";
  EXPECT_EQ(l.take(), std::string(100, 'a'));
  // That read was short: the next one waits, with the mark raised.
  l.send(std::string(300, 'b'));
  EXPECT_EQ(l.fill(), kPausedLowWater);
  EXPECT_EQ(l.low_water(), 1) << "back once the pause is over";
  std::string got = l.take();
  while (got.size() < 300) {
    l.fill();
    got += l.take();
  }
  EXPECT_EQ(got, std::string(300, 'b'));
  // A read that filled the slice is not followed by a pause.
  const std::string big(kReadSlice + 5000, 'c');
  l.send(big);
  l.wait_queued(static_cast<int>(big.size()));
  l.fill();
  EXPECT_EQ(l.take().size(), kReadSlice);
  EXPECT_EQ(l.fill(), 1);
  EXPECT_EQ(l.take(), std::string(5000, 'c'));
}

TEST(SliceSocket, OverTlsEveryByteOfManyRecordsArrivesInOrder) {
  // A TLS server on the peer's socket (blocking, in a thread of its own)
  // writes 2,000 records of 1 to 700 bytes back to back: several slices, each
  // holding records cut at its ends.
  Loopback l;
  const Ctx cctx = client_ctx();
  const Ctx sctx = server_ctx();
  std::string sent;
  for (int i = 0; i < 2000; ++i) sent += std::string(1 + (i * 31) % 700, static_cast<char>('A' + i % 26));
  std::thread server([&, fd = l.peer.native_handle()] {
    SSL* ssl = SSL_new(sctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::size_t at = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::size_t n = 1 + (static_cast<std::size_t>(i) * 31) % 700;
        SSL_write(ssl, sent.data() + at, static_cast<int>(n));
        at += n;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });
  error_code ec;
  l.slice.use_tls(TlsSession::create(cctx.get(), "127.0.0.1", true, ec));
  error_code handshake_error = asio::error::would_block;
  asio::co_spawn(l.io, [&]() -> asio::awaitable<void> { handshake_error = co_await l.slice.tls_handshake(); },
                 asio::detached);
  l.io.run();
  ASSERT_FALSE(handshake_error) << handshake_error.message();
  std::string got;
  while (!l.slice.error()) {
    l.fill();
    got += l.take();
  }
  got += l.take();
  server.join();
  EXPECT_EQ(l.slice.error(), asio::error::eof) << l.slice.error().message();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace kestrix::ws
