#pragma once
// The next layer of the relay client's WebSocket stream, for ws:// and wss://
// alike: the TCP socket read in slices of up to 64 KiB into a ws::ReadBuffer,
// through TLS on memory BIOs (TlsSession) for wss://. The client takes whole
// binary frames from buffer() itself, every one a slice holds in one handler,
// and calls fill() for more; the WebSocket library reads everything else
// through async_read_some and writes through async_write_some.
//
// Why not the library's own reads: the WebSocket stream reads its next layer
// 1,536 bytes at a time and completes each message with a post through the
// scheduler, so about one epoll_wait ran per depth update (8-10 us of CPU per
// update at 50,000 a second on ws://); an ssl::stream below it decrypts one
// record (one frame) per read and posts through the stream and the strand for
// each (6.6 us per update at 50,000 a second on wss://, 1.0 epoll_wait and
// 0.5-0.65 recvfrom per update). Here one socket read takes what the kernel
// has, every whole record of it is decrypted at once, and the frames are
// offered without a post between them.
//
// After a read that found the socket nearly drained (less than the room) the
// next one waits kShortReadPause, so that it takes a batch instead of the
// frame or two that arrived since. While it waits the socket's receive low
// water mark is raised (kPausedLowWater): the socket stays registered with
// the reactor (edge-triggered), and without it every segment arriving in the
// pause woke the thread for nothing (2,149 of 2,552 epoll_wait returns in a
// second at 50,000 updates/s, 0.55-0.62 context switches per update).
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "ws_read_buffer.hpp"

namespace kestrix::ws {

namespace asio = boost::asio;
using boost::system::error_code;

// Bytes one socket read may take.
inline constexpr std::size_t kReadSlice = 64 * 1024;
// How long the reader waits before reading again after a short read.
// Invisible beside the 100 ms ladder; without it a reader that keeps up
// takes one frame per read (1.6 recvfrom and 1.3 epoll_wait per depth update
// at 50,000 updates/s).
inline constexpr std::chrono::milliseconds kShortReadPause{1};
// The receive low water mark during the pause: about 10 ms of a 50,000
// updates/s stream, so a pause ends early only for a real burst. Kept well
// under the socket's initial receive buffer (128 KiB), since Linux grows the
// buffer, and clamps the window to the mark, for a mark the buffer cannot hold.
inline constexpr int kPausedLowWater = 32 * 1024;

// TLS client on memory BIOs: ciphertext goes in with feed() and comes out
// with take_output(); the socket is the caller's. One thread at a time.
class TlsSession {
 public:
  // A session on `ctx` (its trust store and verify mode) that verifies the
  // peer's certificate for `host` (a name, also sent as SNI, or an address).
  static std::unique_ptr<TlsSession> create(SSL_CTX* ctx, const std::string& host, bool host_is_ip,
                                            error_code& ec);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Step { Done, WantRead, Failed };
  // Runs the handshake as far as the input allows; the output to send is in take_output().
  Step handshake(error_code& ec);

  // Ciphertext read from the socket.
  void feed(std::span<const uint8_t> bytes);
  // Decrypts what has been fed into `out`, as many records as fit; returns the
  // bytes written. `closed` when the peer's close_notify came; `ec` on a failure.
  std::size_t decrypt(std::span<uint8_t> out, bool& closed, error_code& ec);
  // Encrypts `bytes` (all of them) into the output.
  bool encrypt(std::span<const uint8_t> bytes, error_code& ec);
  // A close_notify into the output.
  void shutdown();
  // Appends the ciphertext to send to `out`.
  void take_output(std::string& out);

 private:
  TlsSession() = default;
  error_code failure(int ret);

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

class SliceSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using next_layer_type = asio::ip::tcp::socket;

  explicit SliceSocket(const executor_type& ex, std::size_t slice = kReadSlice);

  asio::ip::tcp::socket& next_layer() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  ReadBuffer& buffer() { return buffer_; }
  // The error the stream's last read gave; every later read gets it too.
  error_code error() const { return error_; }
  TlsSession* tls() const { return tls_.get(); }

  // TLS from here on: after the TCP connect, before tls_handshake().
  void use_tls(std::unique_ptr<TlsSession> tls) { tls_ = std::move(tls); }
  asio::awaitable<error_code> tls_handshake();

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (!tls_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) { tls_write(std::move(handler), b); }, token, buffers);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) { library_read(std::move(handler), b); }, token,
        buffers);
  }

  // Brings more bytes into buffer(), then calls `done` (unless a library read
  // came meanwhile and took them). After a short read it first lets
  // kShortReadPause pass, with the socket's low water mark raised.
  template <class Done>
  void fill(Done done) {
    reading_ = true;
    if (decrypt_buffered() > 0) {
      // Records left from the last slice for want of room: no read needed.
      asio::post(socket_.get_executor(), [this, done = std::move(done)]() mutable { finish_fill(std::move(done)); });
      return;
    }
    if (!last_read_short_) {
      read_for(std::move(done));
      return;
    }
    set_low_water(kPausedLowWater);
    pause_.expires_after(kShortReadPause);
    pause_.async_wait([this, done = std::move(done)](error_code) mutable {
      set_low_water(1);
      read_for(std::move(done));
    });
  }

  // TLS: the close_notify, then the TCP teardown (the WebSocket closing handshake's end).
  template <class TeardownHandler>
  void async_teardown(boost::beast::role_type role, TeardownHandler&& handler);

 private:
  using Handler = asio::any_completion_handler<void(error_code, std::size_t)>;
  struct Waiting {
    Handler handler;
    std::vector<asio::mutable_buffer> buffers;
  };

  void set_low_water(int bytes);
  // Where the next socket read goes: the read buffer's room, or (TLS) the
  // ciphertext slice.
  asio::mutable_buffer socket_room();
  // A socket read's result into the read buffer (decrypted on TLS).
  void absorb(error_code ec, std::size_t n);
  // Decrypts records already fed into the read buffer's room; returns the bytes added.
  std::size_t decrypt_buffered();

  template <class Done>
  void finish_fill(Done done) {
    reading_ = false;
    if (waiting_) {
      auto w = std::move(*waiting_);
      waiting_.reset();
      library_read(std::move(w.handler), w.buffers);
      return;
    }
    done();
  }

  template <class Done>
  void read_for(Done done) {
    const auto into = socket_room();
    socket_.async_read_some(into, [this, done = std::move(done), room = into.size()](error_code ec,
                                                                                     std::size_t n) mutable {
      last_read_short_ = n < room;
      absorb(ec, n);
      finish_fill(std::move(done));
    });
  }

  template <class H, class MutableBufferSequence>
  void library_read(H handler, const MutableBufferSequence& buffers) {
    std::size_t n = buffer_.deliverable();
    if (n == 0 && !error_ && decrypt_buffered() > 0) n = buffer_.deliverable();
    if (n == 0 && !error_) {
      if (reading_) {
        waiting_.emplace(Waiting{Handler(std::move(handler)), std::vector<asio::mutable_buffer>(
                                                                  asio::buffer_sequence_begin(buffers),
                                                                  asio::buffer_sequence_end(buffers))});
        return;
      }
      reading_ = true;
      socket_.async_read_some(socket_room(),
                              [this, handler = std::move(handler), buffers](error_code ec, std::size_t got) mutable {
                                reading_ = false;
                                absorb(ec, got);
                                library_read(std::move(handler), buffers);
                              });
      return;
    }
    std::size_t copied = 0;
    error_code ec;
    if (n > 0) {
      copied = asio::buffer_copy(buffers, asio::buffer(buffer_.data().data(), n));
      buffer_.delivered(copied);
    } else {
      ec = error_;
    }
    // Never from within the call (an asynchronous operation's rule); the
    // handler still runs on its own executor.
    asio::post(socket_.get_executor(), asio::append(std::move(handler), ec, copied));
  }

  template <class H, class ConstBufferSequence>
  void tls_write(H handler, const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t plain = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && !ec; ++it) {
      const asio::const_buffer b(*it);
      if (tls_->encrypt({static_cast<const uint8_t*>(b.data()), b.size()}, ec)) plain += b.size();
    }
    auto out = std::make_shared<std::string>();
    tls_->take_output(*out);
    if (ec || out->empty()) {
      asio::post(socket_.get_executor(), asio::append(std::move(handler), ec, plain));
      return;
    }
    asio::async_write(socket_, asio::buffer(*out),
                      [out, plain, handler = std::move(handler)](error_code ec, std::size_t) mutable {
                        std::move(handler)(ec, ec ? 0 : plain);
                      });
  }

  asio::ip::tcp::socket socket_;
  asio::steady_timer pause_;
  ReadBuffer buffer_;
  std::unique_ptr<TlsSession> tls_;
  std::vector<uint8_t> cipher_;  // TLS: one socket read's ciphertext
  bool tls_closed_ = false;      // TLS: the peer's close_notify came
  bool last_read_short_ = false;
  int low_water_ = 1;
  error_code error_;
  bool reading_ = false;
  std::optional<Waiting> waiting_;
};

template <class TeardownHandler>
void SliceSocket::async_teardown(boost::beast::role_type role, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  if (!tls_ || error_) {
    async_teardown(role, socket_, std::forward<TeardownHandler>(handler));
    return;
  }
  tls_->shutdown();
  auto out = std::make_shared<std::string>();
  tls_->take_output(*out);
  asio::async_write(socket_, asio::buffer(*out),
                    [this, role, out, handler = std::forward<TeardownHandler>(handler)](error_code, std::size_t) mutable {
                      async_teardown(role, socket_, std::move(handler));
                    });
}

// The WebSocket stream's closing handshake ends with a teardown of its next
// layer, found by argument-dependent lookup. Whatever the buffer still holds
// is discarded with the rest.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, SliceSocket& stream, TeardownHandler&& handler) {
  stream.async_teardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace kestrix::ws
