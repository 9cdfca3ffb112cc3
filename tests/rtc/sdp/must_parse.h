// The parse a test relies on: a failure fails the test with the parser's message and gives an empty
// description.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "rtc/sdp/sdp_text.h"

namespace rtc::sdp::test {

inline SessionDescription mustParse(const std::string& text) {
  auto result = parseSdp(text);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message());
  return result.ok() ? result.value() : SessionDescription{};
}

}  // namespace rtc::sdp::test
