/*
 * Counts the attempts of one recovery episode: begin() starts again at attempt 0, and each fail()
 * either moves to the next number or ends the episode.
 */
#include "lk/recovery_policy.h"

namespace lk {

void RecoveryPolicy::begin(AttemptKind firstKind, util::TimePoint) {
  mRunning = true;
  mAttempt = 0;
  mFirstKind = firstKind;
}

std::chrono::milliseconds RecoveryPolicy::pauseAfter(int attempt, AttemptKind kind) {
  if (kind == AttemptKind::Resume) return std::chrono::milliseconds(0);
  return kPauseUnit * (attempt * attempt);
}

std::optional<util::TimePoint> RecoveryPolicy::fail(util::TimePoint now) {
  if (!mRunning) return std::nullopt;
  // Taken before the increment, because the pause belongs to the failed attempt: rejoin 3 gives 3
  // * 3 * 300 = 2700 ms.
  const auto pause = pauseAfter(mAttempt, kind());
  if (mAttempt + 1 >= kMaxAttempts) {
    mRunning = false;
    return std::nullopt;
  }
  ++mAttempt;
  return now + pause;
}

}  // namespace lk
