// When and how a lost room connection is recovered: the attempts of one recovery episode and the
// pauses between them. Pure logic on the caller's clock, so the timing rules are tested directly.
//
// An episode makes at most kMaxAttempts attempts, numbered 0 to 9. One that begins as a resume makes
// attempt 0 a resume (keep the transports, reconnect the signalling, restart ICE) and all later ones
// full rejoins; one that begins as a reconnect makes every attempt a full rejoin. After a failed full
// rejoin n the next attempt waits n * n * 300 ms; after a failed resume it follows at once, and
// there is nothing after the last attempt.
#pragma once

#include <chrono>
#include <optional>

#include "util/clock.h"

namespace lk {

enum class AttemptKind { Resume, Rejoin };

class RecoveryPolicy {
 public:
  static constexpr int kMaxAttempts = 10;
  static constexpr std::chrono::milliseconds kPauseUnit{300};  // n * n * 300 ms after rejoin n

  // Starts an episode; the first attempt is due at once.
  void begin(AttemptKind firstKind, util::TimePoint now);
  bool running() const { return mRunning; }

  // The attempt to make now: its number and kind.
  int attempt() const { return mAttempt; }
  AttemptKind kind() const { return mAttempt == 0 ? mFirstKind : AttemptKind::Rejoin; }

  // The current attempt failed: when the next one is due, or nothing when the episode has used
  // up its attempts (it has ended then).
  std::optional<util::TimePoint> fail(util::TimePoint now);

  // What fail() would say now: whether another attempt follows, and the pause before it.
  bool hasNext() const { return mRunning && mAttempt + 1 < kMaxAttempts; }
  std::chrono::milliseconds nextPause() const { return pauseAfter(mAttempt, kind()); }

  // The current attempt succeeded: the episode has ended.
  void succeed() { mRunning = false; }
  void stop() { mRunning = false; }

  static std::chrono::milliseconds pauseAfter(int attempt, AttemptKind kind);

 private:
  bool mRunning = false;
  int mAttempt = 0;
  AttemptKind mFirstKind = AttemptKind::Resume;
};

}  // namespace lk
