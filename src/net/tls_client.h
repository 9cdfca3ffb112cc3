// The one TLS client set-up for every TLS connection to a server: the signalling WebSocket, the
// validation request and TURN over TLS. TLS 1.2 at least; the server's certificate verified against
// the system's store (OpenSSL also reads SSL_CERT_FILE) and any extra CA; SNI for a name, and the
// name or IP address the certificate must be valid for; failures in Go's words.
// Pure set-up and texts: no I/O, callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "util/error.h"

namespace net {

// A client context; extraCaPem: PEM certificates trusted besides the system's (tests use their own).
util::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const std::string& extraCaPem = {});

// Readies one connection to `host` (a name or an IP literal) before its handshake.
util::Error prepareTls(SSL* ssl, const std::string& host);

// A failed handshake in Go's words when TLS itself failed ("tls: failed to verify certificate:
// x509: certificate signed by unknown authority"); nullopt when the connection failed under it,
// which the caller words as an I/O error.
std::optional<std::string> tlsFailureText(const boost::system::error_code& ec, SSL* ssl, const std::string& host);

}  // namespace net
