#pragma once
// The TLS side of one QUIC connection to the relay, on GnuTLS: what the
// connection hands the QUIC library as its TLS session, kept apart from the
// connection the way ngtcp2's own examples keep their TLS context apart.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ngtcp2/ngtcp2_crypto.h>

#include "result.hpp"

namespace kestrix::quic_client {

// The relay's ALPN protocol.
inline constexpr std::string_view kAlpn = "ombrel-l2";

// A client session: TLS 1.3 only, ALPN "ombrel-l2", the system's trusted roots
// and those of SSL_CERT_FILE, SNI for a host name (never for an IP address),
// and a chain check for the server name and the TLS-server key purpose.
class TlsSession {
 public:
  TlsSession();
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Sets the session up for `server_name`. `ref` leads the library's crypto
  // callbacks to the QUIC connection and must live as long as this session.
  // The error text on failure.
  Result<void> init(const std::string& server_name, ngtcp2_crypto_conn_ref* ref);

  // The GnuTLS session, for ngtcp2_conn_set_tls_native_handle.
  void* native_handle() const;

  // Why the handshake failed with TLS alert `alert`: the certificate check's
  // verdict when the chain was refused, else the alert's name.
  std::string handshake_failure(uint8_t alert) const;

 private:
  struct Impl;  // the GnuTLS handles stay out of this header
  std::unique_ptr<Impl> impl_;
};

// A TLS alert's name, or its number when it has none.
std::string tls_alert_name(uint8_t alert);

// Fills `dest` from the TLS library's random generator; false when it fails.
bool random_bytes(uint8_t* dest, std::size_t len);

}  // namespace kestrix::quic_client
