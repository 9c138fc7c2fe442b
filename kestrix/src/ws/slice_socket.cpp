/*
 * Runs a TLS client over two in-memory BIOs and moves bytes from a TCP socket into the read
 * buffer, with or without TLS. Ciphertext lands in cipher_, feed() copies it into in_, decrypt()
 * writes the plaintext into the read buffer, and what OpenSSL wants sent gathers in out_ until
 * take_output() fetches it. With TLS, tls_handshake() must finish before other reads, since it
 * gives cipher_ its size. The first error stays in error_ and stops further decryption.
 */
#include "slice_socket.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrix::ws {

namespace ssl = asio::ssl;

// ---------------------------------------------------------------------------
// TlsSession

std::unique_ptr<TlsSession> TlsSession::create(SSL_CTX* ctx, const std::string& host, bool host_is_ip,
                                               error_code& ec) {
  std::unique_ptr<TlsSession> s(new TlsSession);
  const auto openssl_error = [] {
    return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  };
  s->ssl_ = ::SSL_new(ctx);
  if (!s->ssl_) {
    ec = openssl_error();
    return nullptr;
  }
  s->in_ = ::BIO_new(::BIO_s_mem());
  s->out_ = ::BIO_new(::BIO_s_mem());
  // Until SSL_set_bio hands them over, ssl_ does not own the BIOs, so this branch frees them by
  // hand; BIO_free accepts null.
  if (!s->in_ || !s->out_) {
    ::BIO_free(s->in_);
    ::BIO_free(s->out_);
    s->in_ = s->out_ = nullptr;
    ec = openssl_error();
    return nullptr;
  }
  // An empty input BIO means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(s->in_, -1);
  ::SSL_set_bio(s->ssl_, s->in_, s->out_);
  ::SSL_set_connect_state(s->ssl_);
  ::SSL_set_verify(s->ssl_, SSL_VERIFY_PEER, nullptr);
  // SNI carries host names only; an address there is against the TLS rules.
  X509_VERIFY_PARAM* param = ::SSL_get0_param(s->ssl_);
  const bool ok = host_is_ip ? ::X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                             : ::SSL_set_tlsext_host_name(s->ssl_, host.c_str()) == 1 &&
                                   ::SSL_set1_host(s->ssl_, host.c_str()) == 1;
  if (!ok) {
    ec = openssl_error();
    return nullptr;
  }
  return s;
}

TlsSession::~TlsSession() {
  if (ssl_) ::SSL_free(ssl_);
}

error_code TlsSession::failure(int ret) {
  const int e = ::SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_SSL) {
    // OpenSSL's error queue belongs to the thread: entries left behind could make SSL_get_error
    // misread a later call, even on another session.
    const unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  ::ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

TlsSession::Step TlsSession::handshake(error_code& ec) {
  const int r = ::SSL_do_handshake(ssl_);
  if (r == 1) return Step::Done;
  if (::SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return Step::WantRead;
  ec = failure(r);
  return Step::Failed;
}

void TlsSession::feed(std::span<const uint8_t> bytes) {
  // A memory BIO grows as needed; a write fails only for want of memory,
  // which the next decrypt reports as a broken stream.
  if (!bytes.empty()) (void)::BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

std::size_t TlsSession::decrypt(std::span<uint8_t> out, bool& closed, error_code& ec) {
  std::size_t got = 0;
  // One SSL_read_ex call returns data from at most one record. With 100 bytes of room and two
  // 40-byte records, got goes 0, 40, 80, then WANT_READ ends the loop.
  while (got < out.size()) {
    std::size_t n = 0;
    const int r = ::SSL_read_ex(ssl_, out.data() + got, out.size() - got, &n);
    if (r == 1) {
      got += n;
      continue;
    }
    const int e = ::SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) break;
    if (e == SSL_ERROR_ZERO_RETURN) {
      closed = true;
      ::ERR_clear_error();
      break;
    }
    ec = failure(r);
    break;
  }
  return got;
}

bool TlsSession::encrypt(std::span<const uint8_t> bytes, error_code& ec) {
  if (bytes.empty()) return true;
  std::size_t n = 0;
  const int r = ::SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  if (r == 1) return true;
  ec = failure(r);
  return false;
}

void TlsSession::shutdown() {
  (void)::SSL_shutdown(ssl_);
  ::ERR_clear_error();
}

void TlsSession::take_output(std::string& out) {
  const std::size_t pending = ::BIO_ctrl_pending(out_);
  if (pending == 0) return;
  const std::size_t at = out.size();
  // With 10 bytes in out and 300 pending, the string grows to 310 and the read starts at offset
  // 10; the second resize trims any shortfall.
  out.resize(at + pending);
  const int n = ::BIO_read(out_, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
}

// ---------------------------------------------------------------------------
// SliceSocket

SliceSocket::SliceSocket(const executor_type& ex, std::size_t slice)
    : socket_(ex), pause_(ex), buffer_(slice), cipher_() {}

asio::awaitable<error_code> SliceSocket::tls_handshake() {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  cipher_.resize(buffer_.capacity());
  std::string out;
  for (;;) {
    error_code ec;
    const auto step = tls_->handshake(ec);
    out.clear();
    tls_->take_output(out);
    // Sent before step is examined: a handshake that is Done may have just produced the client's
    // last message, and a failed one an alert.
    if (!out.empty()) {
      auto [write_error, n] = co_await asio::async_write(socket_, asio::buffer(out), token);
      (void)n;
      if (write_error) co_return write_error;
    }
    // Records that arrived behind the handshake stay in in_; fill() and library_read() decrypt
    // them before reading the socket.
    if (step == TlsSession::Step::Done) co_return error_code{};
    if (step == TlsSession::Step::Failed) co_return ec;
    auto [read_error, n] = co_await socket_.async_read_some(asio::buffer(cipher_), token);
    if (read_error) co_return read_error == asio::error::eof ? error_code(ssl::error::stream_truncated) : read_error;
    tls_->feed({cipher_.data(), n});
  }
}

void SliceSocket::set_low_water(int bytes) {
  // low_water_ holds the last value the kernel accepted, so a refused one is tried again next
  // time.
  if (bytes == low_water_) return;
  // Only a hint: when it cannot be set the pause still works, with wake-ups.
  if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) low_water_ = bytes;
}

asio::mutable_buffer SliceSocket::socket_room() {
  // feed() copies the ciphertext out, so the whole slice can be reused for the next read.
  if (tls_) return asio::buffer(cipher_);
  const auto space = buffer_.prepare();
  return {space.data(), space.size()};
}

void SliceSocket::absorb(error_code ec, std::size_t n) {
  if (!tls_) {
    buffer_.commit(n);
    if (ec && !error_) error_ = ec;
    return;
  }
  tls_->feed({cipher_.data(), n});
  // Must precede the error check: a close_notify in these last bytes sets error_ to eof, so the
  // TCP end is not taken for a cut stream.
  decrypt_buffered();
  if (ec && !error_) {
    // A TCP end without the peer's close_notify may hide a cut stream.
    error_ = ec == asio::error::eof && !tls_closed_ ? error_code(ssl::error::stream_truncated) : ec;
  }
}

std::size_t SliceSocket::decrypt_buffered() {
  if (!tls_ || error_) return 0;
  std::size_t added = 0;
  for (;;) {
    const auto room = buffer_.prepare();
    if (room.empty()) break;
    error_code ec;
    const std::size_t n = tls_->decrypt(room, tls_closed_, ec);
    // Committed before the error is recorded, so plaintext ahead of a failure still reaches the
    // reader; library_read() reports error_ once nothing is deliverable.
    buffer_.commit(n);
    added += n;
    if (ec) error_ = ec;
    if (!error_ && tls_closed_) error_ = asio::error::eof;
    // A full room may leave records waiting, so the loop asks for room again. With 65536 bytes of
    // room and 20000 decrypted, the input has run dry and one pass is enough.
    if (error_ || n < room.size()) break;
  }
  return added;
}

}  // namespace kestrix::ws
