// What the PeerConnection tests share: one DTLS certificate per suite (making one takes a while),
// an io_context run by hand on the test's thread, and the check that once every socket and timer
// is closed the loop runs out of work; the data channels' labels and a message's bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rtc/dtls/dtls_certificate.h"

namespace rtc::test {

// Only a bound on waiting, so that a fault fails a test instead of hanging it.
inline constexpr std::chrono::seconds kPatience{15};

inline const std::string kReliable = "_reliable";
inline const std::string kLossy = "_lossy";

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Base is ::testing::Test or a ::testing::TestWithParam<T>.
template <typename Base = ::testing::Test>
class PcLoopTest : public Base {
 protected:
  static void SetUpTestSuite() {
    auto generated = DtlsCertificate::generate();
    ASSERT_TRUE(generated.ok()) << generated.error().message();
    sCertificate = generated.value();
  }
  static void TearDownTestSuite() { sCertificate.reset(); }

  // Runs the loop until done() holds or kPatience has passed; returns done().
  bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (mIo.stopped()) mIo.restart();
      mIo.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Call once everything is closed: nothing may stay armed, so the loop runs out of work.
  void expectLoopRunsDry() {
    mIo.restart();
    mIo.run_for(kPatience);
    EXPECT_TRUE(mIo.stopped());
  }

  static inline std::shared_ptr<const DtlsCertificate> sCertificate;
  boost::asio::io_context mIo;
};

}  // namespace rtc::test
