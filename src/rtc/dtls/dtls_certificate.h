// Our DTLS identity: an ECDSA P-256 key and a self-signed X.509 certificate, made once at start and
// shared by every DtlsTransport. Peers authenticate it by the fingerprint we put in our SDP
// (RFC 8122, RFC 8827 6.5), not by a chain, so the subject and issuer carry no meaning.
//
// Threads: immutable after generate(); any thread may read it. The transports keep it alive
// through the shared_ptr.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "rtc/dtls/dtls_fingerprint.h"
#include "util/error.h"

namespace rtc {

class DtlsCertificate {
 public:
  // A fresh key and certificate. Fails with OpenSSL's error text when key generation or signing
  // fails.
  static util::Result<std::shared_ptr<const DtlsCertificate>> generate(std::string_view commonName = "vornix");

  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // SHA-256 of the DER certificate, for a=fingerprint:sha-256 <value()>.
  const DtlsFingerprint& fingerprint() const { return mFingerprint; }

  // Borrowed; valid as long as this object lives.
  EVP_PKEY* privateKey() const { return mKey; }
  X509* certificate() const { return mCertificate; }

 private:
  DtlsCertificate(EVP_PKEY* key, X509* certificate, DtlsFingerprint fingerprint);

  EVP_PKEY* mKey;
  X509* mCertificate;
  DtlsFingerprint mFingerprint;
};

}  // namespace rtc
