/*
 * Makes a self-signed P-256 certificate in memory and hands it out, with its key and SHA-256
 * fingerprint, as one shared read-only object. generate() fills in the fields first and signs
 * after them, because the signature covers them; the fingerprint comes last, since it digests the
 * signed encoding. Until the constructor takes them over, unique_ptrs own the key and the
 * certificate, so an early error return frees whatever exists by then.
 */
#include "rtc/dtls/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>

#include "rtc/dtls/openssl_errors.h"

namespace rtc {
namespace {

// Long enough for any session this program runs; the certificate is made anew at every start.
constexpr std::chrono::seconds kCertificateLifetime = std::chrono::days(30);
// Starts the validity a day early so a peer whose clock runs behind ours does not reject it.
constexpr std::chrono::seconds kClockSkewAllowance = std::chrono::days(1);
// Random serial (RFC 5280 4.1.2.2: positive, at most 20 octets); top bit set so it is never zero.
constexpr int kSerialBits = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumDeleter {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// With 64 bits and the top bit set, the serial lies between 2^63 and 2^64-1; DER puts a zero octet
// in front to keep it positive, so it takes 9 octets.
util::Error setRandomSerial(X509* certificate) {
  std::unique_ptr<BIGNUM, BignumDeleter> serial(BN_new());
  if (!serial || BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) {
    return opensslFailure("certificate serial");
  }
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
    return opensslFailure("certificate serial");
  }
  return {};
}

util::Error setName(X509* certificate, std::string_view commonName) {
  X509_NAME* name = X509_get_subject_name(certificate);
  // The length of -1 below makes OpenSSL look for a terminating zero, which a string_view need not
  // have, hence the copy.
  const std::string text(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate, name) != 1) {
    return opensslFailure("certificate name");
  }
  return {};
}

}  // namespace

util::Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate(std::string_view commonName) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return opensslFailure("EC key generation");

  std::unique_ptr<X509, X509Deleter> certificate(X509_new());
  if (!certificate) return opensslFailure("X509_new");
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1) return opensslFailure("certificate version");
  if (util::Error error = setRandomSerial(certificate.get())) return error;
  // Both offsets count in seconds from the current time: -86400 and +2592000, a window of 31 days.
  if (X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kClockSkewAllowance.count()) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kCertificateLifetime.count()) == nullptr) {
    return opensslFailure("certificate validity");
  }
  if (util::Error error = setName(certificate.get(), commonName)) return error;
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) return opensslFailure("certificate key");
  // X509_sign returns the signature's length, so success is a positive value, not 1.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) return opensslFailure("certificate signature");

  auto fingerprint = DtlsFingerprint::ofCertificate(certificate.get(), FingerprintAlgorithm::kSha256);
  if (!fingerprint) return fingerprint.error();

  // make_shared cannot reach the private constructor. release() gives up both pointers, so from
  // here the destructor frees them.
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(key.release(), certificate.release(), std::move(fingerprint).value()));
}

DtlsCertificate::DtlsCertificate(EVP_PKEY* key, X509* certificate, DtlsFingerprint fingerprint)
    : mKey(key), mCertificate(certificate), mFingerprint(std::move(fingerprint)) {}

DtlsCertificate::~DtlsCertificate() {
  X509_free(mCertificate);
  EVP_PKEY_free(mKey);
}

}  // namespace rtc
