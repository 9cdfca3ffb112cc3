// One HTTP GET over TCP or TLS, with the same proxy and certificate rules as WebSocketClient.
//
// Threads: call from the io_context's thread (or before it runs); the handler runs there, exactly
// once, unless the io_context is stopped or destroyed first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "net/client_options.h"
#include "util/error.h"

namespace net {

struct HttpResponse {
  int status = 0;
  std::string body;  // at most maxBody bytes; the rest was not read
  std::string cacheControl;  // the Cache-Control header's value, "" when absent
};

using HttpGetHandler = std::function<void(util::Result<HttpResponse>)>;

// GETs `url` (http or https) with the extra headers, within `timeout` for everything from the
// name lookup to the last body byte read. Any HTTP status is a success value. Failures read like Go's
// net/http client: `Get "<url>": dial tcp 127.0.0.1:1: connect: connection refused`,
// `Get "<url>": dial tcp: lookup h.invalid: no such host`, `Get "<url>": context deadline exceeded`,
// `Get "<url>": tls: failed to verify certificate: x509: certificate signed by unknown authority`,
// `Get "<url>": EOF`. Secrets belong in the headers: the URL appears in error texts.
void httpGet(boost::asio::io_context& io, const std::string& url, HttpHeaders headers,
             std::chrono::milliseconds timeout, size_t maxBody, HttpGetHandler handler,
             ClientOptions options = {});

}  // namespace net
