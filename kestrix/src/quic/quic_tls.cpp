// GnuTLS set-up of the QUIC client's TLS session and the texts of its failures.
#include "quic_tls.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "log.hpp"

namespace kestrix::quic_client {

namespace {

constexpr std::string_view kTarget = log::kQuicClient;

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

struct TlsSession::Impl {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t session = nullptr;
  std::string server_name;
  gnutls_typed_vdata_st verify_data[2]{};  // what the peer's chain is checked for

  ~Impl() {
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

TlsSession::TlsSession() : impl_(std::make_unique<Impl>()) {}
TlsSession::~TlsSession() = default;

void* TlsSession::native_handle() const { return impl_->session; }

Result<void> TlsSession::init(const std::string& server_name, ngtcp2_crypto_conn_ref* ref) {
  Impl& t = *impl_;
  int rv = gnutls_certificate_allocate_credentials(&t.cred);
  if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
  int roots = gnutls_certificate_set_x509_system_trust(t.cred);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    const int n = gnutls_certificate_set_x509_trust_file(t.cred, file, GNUTLS_X509_FMT_PEM);
    if (n > 0) roots = std::max(roots, 0) + n;
    else log::debug(kTarget, "No trusted certificates read from SSL_CERT_FILE {}", file);
  }
  if (roots <= 0) log::debug(kTarget, "No trusted root certificates found");

  rv = gnutls_init(&t.session, GNUTLS_CLIENT);
  if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
  rv = gnutls_priority_set_direct(t.session, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(t.session) != 0) return failure<void>("TLS set-up failed");
  gnutls_session_set_ptr(t.session, ref);
  rv = gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.cred);
  if (rv < 0) return fmt::format("TLS set-up failed: {}", gnutls_strerror(rv));
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  gnutls_alpn_set_protocols(t.session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // An IP address never goes into SNI; the certificate check still covers it.
  if (!is_ip_literal(server_name)) {
    gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  }
  t.server_name = server_name;
  // The chain must be valid for the server name and issued for TLS servers:
  // a certificate whose key purposes leave out serverAuth (a client
  // certificate of the same CA, say) is refused, as the WebSocket side's
  // OpenSSL check refuses it. GnuTLS keeps the pointers: both texts live as
  // long as the session.
  t.verify_data[0] = gnutls_typed_vdata_st{GNUTLS_DT_DNS_HOSTNAME,
                                           reinterpret_cast<unsigned char*>(t.server_name.data()), 0};
  t.verify_data[1] = gnutls_typed_vdata_st{GNUTLS_DT_KEY_PURPOSE_OID,
                                           reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)),
                                           0};
  gnutls_session_set_verify_cert2(t.session, t.verify_data, 2, 0);
  return {};
}

std::string TlsSession::handshake_failure(uint8_t alert) const {
  const unsigned status = impl_->session ? gnutls_session_get_verify_cert_status(impl_->session) : 0;
  if (status == 0) return "alert " + tls_alert_name(alert);
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
    return fmt::format("certificate verification failed: status 0x{:x}", status);
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // An empty verdict reads as none, as the alert then tells more.
  if (text.empty()) return "alert " + tls_alert_name(alert);
  return "certificate verification failed: " + text;
}

std::string tls_alert_name(uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return name ? std::string(name) : std::to_string(alert);
}

bool random_bytes(uint8_t* dest, std::size_t len) { return gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) == 0; }

}  // namespace kestrix::quic_client
