// The system's trusted root certificates for a TLS client context. On Linux OpenSSL's default
// paths are the system's store already (set_default_verify_paths); on Windows the roots live in
// the system's certificate store, which OpenSSL does not read: this copies them into the context.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace util {

// Adds the system's roots to ctx's store where OpenSSL's default paths do not hold them (Windows);
// does nothing elsewhere. Roots that cannot be read are skipped.
void addSystemRootCertificates(SSL_CTX* ctx);

}  // namespace util
