// Certificate fingerprints as SDP carries them (a=fingerprint, RFC 8122 5): a hash name and the
// digest of the DER certificate in upper-case hex pairs joined by colons.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace rtc {

enum class FingerprintAlgorithm { kSha1, kSha256, kSha384, kSha512 };

struct DtlsFingerprint {
  FingerprintAlgorithm algorithm = FingerprintAlgorithm::kSha256;
  std::vector<uint8_t> digest;

  // Parses an SDP fingerprint: algorithm "sha-256" (also sha-1, sha-384, sha-512) and value
  // "AB:CD:...", both in either case. Fails on an unknown algorithm, a malformed value or a digest
  // of the wrong length for the algorithm.
  static util::Result<DtlsFingerprint> parse(std::string_view algorithm, std::string_view value);

  // The digest of certificate's DER encoding. Fails only when OpenSSL does.
  static util::Result<DtlsFingerprint> ofCertificate(X509* certificate, FingerprintAlgorithm algorithm);

  std::string_view algorithmName() const;  // "sha-256"
  std::string value() const;               // "AB:CD:..."

  bool operator==(const DtlsFingerprint&) const = default;
};

}  // namespace rtc
