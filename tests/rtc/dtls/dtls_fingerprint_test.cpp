/*
 * Checks the text form of certificate fingerprints in both directions: SDP text is parsed into an
 * algorithm and a digest, and a digest is written back as text. Values built by repeatPairs cover
 * good and malformed input. The last test generates two certificates and follows one fingerprint
 * through formatting, parsing and recomputation, so the three paths have to agree.
 */
#include "rtc/dtls/dtls_fingerprint.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/dtls/dtls_certificate.h"

namespace rtc {
namespace {

// Joins count copies with count - 1 colons, so 32 pairs give 64 digits and 31 colons, 95
// characters. A count of zero gives an empty string.
std::string repeatPairs(const char* pair, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ':';
    text += pair;
  }
  return text;
}

TEST(DtlsFingerprintTest, ParsesSdpValuesInEitherCase) {
  struct Case {
    const char* algorithm;
    std::string value;
    FingerprintAlgorithm expected;
    size_t length;
  };
  for (const Case& c : {Case{"sha-256", repeatPairs("AB", 32), FingerprintAlgorithm::kSha256, 32},
                        Case{"SHA-256", repeatPairs("ab", 32), FingerprintAlgorithm::kSha256, 32},
                        Case{"sha-1", repeatPairs("0f", 20), FingerprintAlgorithm::kSha1, 20},
                        Case{"sha-384", repeatPairs("9A", 48), FingerprintAlgorithm::kSha384, 48},
                        Case{"sha-512", repeatPairs("c3", 64), FingerprintAlgorithm::kSha512, 64}}) {
    auto parsed = DtlsFingerprint::parse(c.algorithm, c.value);
    // Stops here on a failed parse, because the checks below dereference the result.
    ASSERT_TRUE(parsed.ok()) << c.algorithm << " " << parsed.error().message();
    EXPECT_EQ(parsed->algorithm, c.expected);
    EXPECT_EQ(parsed->digest.size(), c.length);
  }
  auto lower = DtlsFingerprint::parse("sha-256", repeatPairs("ab", 32));
  auto upper = DtlsFingerprint::parse("sha-256", repeatPairs("AB", 32));
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower.value(), upper.value());
  // The input was lower case, so this shows that value() writes upper case whatever was parsed.
  EXPECT_EQ(lower->value(), repeatPairs("AB", 32));
}

TEST(DtlsFingerprintTest, RejectsMalformedValues) {
  const std::string good = repeatPairs("AB", 32);
  struct Case {
    const char* name;
    const char* algorithm;
    std::string value;
  };
  // The md5 row has the 16 pairs a real MD5 digest would have, so only the algorithm name can
  // cause its refusal. The single digit row cuts 95 characters to 94, leaving a lone "A" after the
  // last colon.
  for (const Case& c : {Case{"unknown algorithm", "md5", repeatPairs("AB", 16)},
                        Case{"empty", "sha-256", ""},
                        Case{"one pair short", "sha-256", repeatPairs("AB", 31)},
                        Case{"one pair long", "sha-256", repeatPairs("AB", 33)},
                        Case{"sha-1 length under sha-256", "sha-256", repeatPairs("AB", 20)},
                        Case{"trailing colon", "sha-256", good + ":"},
                        Case{"no separators", "sha-256", std::string(64, 'A')},
                        Case{"single digit", "sha-256", good.substr(0, good.size() - 1)},
                        Case{"not hex", "sha-256", "GG" + good.substr(2)},
                        Case{"space", "sha-256", " " + good.substr(1)},
                        Case{"dash separator", "sha-256", good.substr(0, 2) + "-" + good.substr(3)}}) {
    EXPECT_FALSE(DtlsFingerprint::parse(c.algorithm, c.value).ok()) << c.name;
  }
}

TEST(DtlsCertificateTest, FingerprintIsUpperCaseSha256OfTheCertificate) {
  auto first = DtlsCertificate::generate();
  auto second = DtlsCertificate::generate();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();

  const DtlsFingerprint& fingerprint = first.value()->fingerprint();
  EXPECT_EQ(fingerprint.algorithmName(), "sha-256");
  const std::string text = fingerprint.value();
  ASSERT_EQ(text.size(), 32u * 3 - 1);
  for (size_t i = 0; i < text.size(); ++i) {
    // Each pair and its colon take three characters, so colons sit at 2, 5 and so on up to 92, and
    // the last pair fills 93 and 94.
    if (i % 3 == 2) {
      EXPECT_EQ(text[i], ':') << text;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
  }
  auto reparsed = DtlsFingerprint::parse("sha-256", text);
  ASSERT_TRUE(reparsed.ok());
  EXPECT_EQ(reparsed.value(), fingerprint);

  // Hashes the X.509 certificate again, so a stored fingerprint that belonged to another
  // certificate would show up here.
  auto recomputed = DtlsFingerprint::ofCertificate(first.value()->certificate(), FingerprintAlgorithm::kSha256);
  ASSERT_TRUE(recomputed.ok());
  EXPECT_EQ(recomputed.value(), fingerprint);
  EXPECT_NE(second.value()->fingerprint(), fingerprint) << "each start makes a new identity";
}

}  // namespace
}  // namespace rtc
