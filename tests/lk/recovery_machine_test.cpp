#include "lk/recovery_machine.h"

#include <gtest/gtest.h>

#include <vector>

namespace lk {
namespace {

using E = SessionEvent;
using A = SessionAction;

struct Case {
  const char* name;
  bool resumeDisabled;
  std::vector<E> events;         // after the first join has completed
  A lastAction;                  // what the last event does
  AttemptKind kind;              // the episode's attempt kind afterwards
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MachineCase : public testing::TestWithParam<Case> {};

TEST_P(MachineCase, ChoosesTheEpisodeKind) {
  const Case& c = GetParam();
  RecoveryMachine machine;
  const util::TimePoint now{};
  machine.handle(E::Join, now);
  machine.handle(E::AttemptSucceeded, now);
  machine.setResumeDisabled(c.resumeDisabled);
  A last = A::None;
  for (E event : c.events) last = machine.handle(event, now);
  EXPECT_EQ(last, c.lastAction);
  EXPECT_EQ(machine.kind(), c.kind);
}

const Case kCases[] = {
    {"SignalLostResumes", false, {E::SignalLost}, A::BeginEpisode, AttemptKind::Resume},
    {"ResumeDisabledRejoins", true, {E::SignalLost}, A::BeginEpisode, AttemptKind::Rejoin},
    {"LeaveReconnectRejoins", false, {E::LeaveReconnect}, A::BeginEpisode, AttemptKind::Rejoin},
    {"PublisherLossRejoinsAfterTheGrace", false, {E::PublisherLost, E::GraceElapsed}, A::BeginEpisode,
     AttemptKind::Rejoin},
    {"SubscriberLossResumesAfterTheGrace", false, {E::SubscriberLost, E::GraceElapsed}, A::BeginEpisode,
     AttemptKind::Resume},
    {"BothLossesRejoin", false, {E::SubscriberLost, E::PublisherLost, E::GraceElapsed}, A::BeginEpisode,
     AttemptKind::Rejoin},
    {"AFailedResumeIsFollowedAtOnceByARejoin", false, {E::SignalLost, E::AttemptFailed}, A::StartAttempt,
     AttemptKind::Rejoin},
    {"AFailedRejoinPauses", false, {E::SignalLost, E::AttemptFailed, E::AttemptFailed}, A::Pause,
     AttemptKind::Rejoin},
    {"OnlyOneEpisodeAtATime", false, {E::SignalLost, E::LeaveResume, E::IceFailed}, A::None,
     AttemptKind::Rejoin},
    {"NothingAfterTheEnd", false, {E::LeaveDisconnect, E::SignalLost}, A::None, AttemptKind::Resume},
};

INSTANTIATE_TEST_SUITE_P(Cases, MachineCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

}  // namespace
}  // namespace lk
