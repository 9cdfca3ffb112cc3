/*
 * Builds the OpenSSL client context, binds one connection to the host its certificate must match,
 * and words handshake failures. The order matters: the context comes first, prepareTls runs on the
 * SSL object before the handshake, and tlsFailureText needs that same SSL object afterwards, since
 * the verification result is stored in it.
 */
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared

#include "net/tls_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/error_text.h"
#include "net/host_port.h"
#include "util/system_certificates.h"

namespace net {
namespace {

namespace ssl = boost::asio::ssl;

// Groups OpenSSL's verification codes under shared wordings: a self-signed certificate and a
// missing issuer both read as an unknown authority. Codes outside the groups fall back to
// OpenSSL's own text.
std::string x509Text(long verifyResult, const std::string& host) {
  switch (verifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for " + host;
    default:
      return "x509: " + lowerFirst(X509_verify_cert_error_string(verifyResult));
  }
}

}  // namespace

util::Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& extraCaPem) {
  std::shared_ptr<ssl::context> context;
  try {  // the constructor throws when OpenSSL cannot allocate
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return util::fail(std::string("tls: ") + e.what());
  }
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return util::fail("tls: load system CA store: " + errorText(ec));
  util::addSystemRootCertificates(context->native_handle());
  if (!extraCaPem.empty()) {
    // Adds to the store already loaded, so the system's roots stay trusted alongside.
    context->add_certificate_authority(boost::asio::buffer(extraCaPem), ec);
    if (ec) return util::fail("tls: load extra CA: " + errorText(ec));
  }
  // Without verify_peer an OpenSSL client completes the handshake even when the certificate fails
  // verification.
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return util::fail("tls: " + errorText(ec));
  return context;
}

// SNI for names, and the name or address the certificate has to match (RFC 6125 via OpenSSL).
util::Error prepareTls(SSL* ssl, const std::string& host) {
  // An address is matched against the certificate's IP entries and gets no SNI, which carries DNS
  // names only.
  if (isIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return util::fail("tls: cannot check the certificate against " + host);
    }
    return {};
  }
  // Two separate settings: the first is sent to the server, the second is what the certificate is
  // checked against.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return util::fail("tls: cannot set the server name " + host);
  }
  return {};
}

std::optional<std::string> tlsFailureText(const boost::system::error_code& ec, SSL* ssl, const std::string& host) {
  if (ec.category() != boost::asio::error::get_ssl_category()) return std::nullopt;
  if (ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    return "tls: failed to verify certificate: " + x509Text(SSL_get_verify_result(ssl), host);
  }
  // OpenSSL returns null for a code it has no reason text for; the error code's own message then
  // stands in.
  const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return "tls: " + lowerFirst(reason != nullptr ? reason : ec.message());
}

}  // namespace net
