/*
 * Converts certificate fingerprints between SDP text and raw digest bytes, and computes them from
 * a certificate. One table ties each algorithm to its SDP name, digest length and OpenSSL
 * function; parse() searches it by name, the rest by enum value through infoFor(). Digests are
 * kept as bytes, so upper-case and lower-case text parse to equal fingerprints.
 */
#include "rtc/dtls/dtls_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>

#include "rtc/dtls/openssl_errors.h"
#include "util/text.h"

namespace rtc {
namespace {

struct AlgorithmInfo {
  FingerprintAlgorithm algorithm;
  std::string_view name;  // RFC 8122 5 hash function textual name
  size_t digestLength;
  // A function rather than its result, because EVP_sha256() and the like cannot be called in a
  // constant expression.
  const EVP_MD* (*digest)();
};

constexpr std::array<AlgorithmInfo, 4> kAlgorithms = {{
    {FingerprintAlgorithm::kSha1, "sha-1", 20, EVP_sha1},
    {FingerprintAlgorithm::kSha256, "sha-256", 32, EVP_sha256},
    {FingerprintAlgorithm::kSha384, "sha-384", 48, EVP_sha384},
    {FingerprintAlgorithm::kSha512, "sha-512", 64, EVP_sha512},
}};

// A value outside the table gets the SHA-256 row, so index 1 must stay that row if the table is
// reordered.
const AlgorithmInfo& infoFor(FingerprintAlgorithm algorithm) {
  for (const AlgorithmInfo& info : kAlgorithms) {
    if (info.algorithm == algorithm) return info;
  }
  return kAlgorithms[1];
}

}  // namespace

util::Result<DtlsFingerprint> DtlsFingerprint::parse(std::string_view algorithm, std::string_view value) {
  const AlgorithmInfo* info = nullptr;
  for (const AlgorithmInfo& candidate : kAlgorithms) {
    if (util::equalsIgnoreCase(candidate.name, algorithm)) info = &candidate;
  }
  if (info == nullptr) return util::fail("unsupported fingerprint algorithm \"" + std::string(algorithm) + "\"");

  // RFC 8122 5: fingerprint = 2UHEX *(":" 2UHEX); lower case is accepted, as browsers send it.
  DtlsFingerprint fingerprint;
  fingerprint.algorithm = info->algorithm;
  // Each step takes one pair and its colon: for "AB:CD", i=0 needs the colon at index 2, and i=3
  // finds 2 characters left, the last pair. "AB:C" leaves 1 and fails.
  for (size_t i = 0; i < value.size(); i += 3) {
    if (value.size() - i < 2 || (value.size() - i > 2 && value[i + 2] != ':')) {
      return util::fail("malformed fingerprint \"" + std::string(value) + "\"");
    }
    const int high = util::hexValue(value[i]);
    const int low = util::hexValue(value[i + 1]);
    if (high < 0 || low < 0) return util::fail("malformed fingerprint \"" + std::string(value) + "\"");
    fingerprint.digest.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  // The loop lets "AB:" through, as i=3 already ends it, and does not run for an empty value; both
  // are caught here.
  if (value.empty() || value.back() == ':' || fingerprint.digest.size() != info->digestLength) {
    return util::fail("fingerprint \"" + std::string(value) + "\" is not a " + std::string(info->name) +
                      " digest");
  }
  return fingerprint;
}

util::Result<DtlsFingerprint> DtlsFingerprint::ofCertificate(X509* certificate,
                                                             FingerprintAlgorithm algorithm) {
  const AlgorithmInfo& info = infoFor(algorithm);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (X509_digest(certificate, info.digest(), digest.data(), &length) != 1) {
    return opensslFailure("X509_digest");
  }
  DtlsFingerprint fingerprint;
  fingerprint.algorithm = algorithm;
  fingerprint.digest.assign(digest.begin(), digest.begin() + length);
  return fingerprint;
}

std::string_view DtlsFingerprint::algorithmName() const { return infoFor(algorithm).name; }

std::string DtlsFingerprint::value() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Room for one character more than needed: 32 bytes give 64 digits and 31 colons, 95 against 96
  // reserved.
  text.reserve(digest.size() * 3);
  for (uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0f];
  }
  return text;
}

}  // namespace rtc
