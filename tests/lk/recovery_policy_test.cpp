#include "lk/recovery_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace lk {
namespace {

using std::chrono::milliseconds;

// Runs an episode in which every attempt fails, on a fake clock, and records each attempt's kind and
// start time relative to the episode's start.
struct Attempt {
  AttemptKind kind;
  milliseconds at;
};

std::vector<Attempt> failEveryAttempt(AttemptKind first) {
  RecoveryPolicy policy;
  const util::TimePoint start{};
  util::TimePoint now = start;
  policy.begin(first, now);
  std::vector<Attempt> attempts;
  while (policy.running()) {
    attempts.push_back({policy.kind(), std::chrono::duration_cast<milliseconds>(now - start)});
    auto next = policy.fail(now);
    if (!next) break;
    now = *next;
  }
  return attempts;
}

TEST(RecoveryPolicy, AResumeEpisodeFallsBackToRejoinsWithGrowingPauses) {
  const auto attempts = failEveryAttempt(AttemptKind::Resume);
  ASSERT_EQ(attempts.size(), 10u);
  EXPECT_EQ(attempts[0].kind, AttemptKind::Resume);
  for (size_t n = 1; n < attempts.size(); ++n) EXPECT_EQ(attempts[n].kind, AttemptKind::Rejoin) << n;
  // Attempts take no time here, so each start is the sum of the pauses before it:
  // nothing after attempt 0, then n * n * 0.3 s after attempt n: 0.3, 1.2, 2.7, ... 19.2 s.
  const milliseconds expected[] = {milliseconds(0),    milliseconds(0),     milliseconds(300),
                                   milliseconds(1500), milliseconds(4200),  milliseconds(9000),
                                   milliseconds(16500), milliseconds(27300), milliseconds(42000),
                                   milliseconds(61200)};
  for (size_t n = 0; n < attempts.size(); ++n) EXPECT_EQ(attempts[n].at, expected[n]) << "attempt " << n;
}

TEST(RecoveryPolicy, AReconnectEpisodeMakesTenRejoins) {
  const auto attempts = failEveryAttempt(AttemptKind::Rejoin);
  ASSERT_EQ(attempts.size(), 10u);
  for (const auto& a : attempts) EXPECT_EQ(a.kind, AttemptKind::Rejoin);
  EXPECT_EQ(attempts.back().at, milliseconds(61200));  // 0.3 * (1 + 4 + ... + 64) s
}

TEST(RecoveryPolicy, SuccessEndsTheEpisodeAndANewOneStartsOver) {
  RecoveryPolicy policy;
  util::TimePoint now{};
  policy.begin(AttemptKind::Resume, now);
  ASSERT_TRUE(policy.fail(now).has_value());
  EXPECT_EQ(policy.attempt(), 1);
  policy.succeed();
  EXPECT_FALSE(policy.running());
  EXPECT_FALSE(policy.fail(now).has_value());
  policy.begin(AttemptKind::Resume, now);
  EXPECT_EQ(policy.attempt(), 0);
  EXPECT_EQ(policy.kind(), AttemptKind::Resume);
}

}  // namespace
}  // namespace lk
