/*
 * Checks the state machine that decides how a room session joins, recovers and leaves, by feeding
 * it events and comparing the action it returns and the phase it ends in. Time is passed in as an
 * argument, so the tests pick exact instants and do not sleep. A matrix first tries its events in
 * each phase, from machines built by machineIn; later tables vary what the matrix holds fixed,
 * such as regions, the resume switch, connection health and delivery. Those inputs go in through
 * setters before the event that reads them. Most outcomes are compared as short strings such as
 * "resume>A".
 */
#include "lk/recovery_machine.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace lk {
namespace {

using std::chrono::milliseconds;
using E = SessionEvent;
using A = SessionAction;
using P = SessionPhase;

// --- Every (phase, event) pair ---------------------------------------------------------------

// The machine brought into each phase the same way every time: a first join on the hosted service
// waiting for its regions list, a resume episode in its first attempt, a rejoin episode pausing
// after its second, our leave waiting for a recent acknowledgement to settle.
RecoveryMachine machineIn(P phase, util::TimePoint now) {
  RecoveryMachine machine;
  // Drops the returned actions. A setup that goes astray is noticed by the caller comparing the
  // phase, as EveryPhaseAndEvent does. The events share one instant, so no time limit can pass
  // during the setup.
  const auto run = [&machine, now](std::vector<E> events) {
    for (E event : events) machine.handle(event, now);
  };
  switch (phase) {
    case P::Idle: break;
    case P::Joining: run({E::Join}); break;
    case P::AwaitingRegions:
      run({E::Join});
      // No region left, but a list on its way. This has to be set before the failure that reads
      // it; with neither, the same AttemptFailed would end in Closed.
      machine.setJoinFailover(false, true);
      run({E::AttemptFailed});
      break;
    case P::Connected: run({E::Join, E::AttemptSucceeded}); break;
    // Losing the signal with resume allowed starts a resume. The matrix depends on that: its
    // ReconnectResponse row expects this phase to accept the response, which a rejoin would
    // ignore.
    case P::Attempting: run({E::Join, E::AttemptSucceeded, E::SignalLost}); break;
    case P::Pausing:
      // Two failures are needed: the first moves straight on to the next attempt, and the second
      // is the first to cause a pause.
      run({E::Join, E::AttemptSucceeded, E::LeaveReconnect, E::AttemptFailed, E::AttemptFailed});
      break;
    case P::Draining:
      run({E::Join, E::AttemptSucceeded});
      // The acknowledgement is zero milliseconds old when the leave starts and nothing is left to
      // deliver, so DeliveryChanged in this phase answers Settle. Without the acknowledgement it
      // would finish the leave at once.
      machine.acknowledged(now);
      machine.setDelivery(false, true);
      run({E::Leave});
      break;
    case P::Left:
      // The drain timeout ends the wait whatever the state of the delivery, which makes it the
      // shortest way from Draining to Left.
      run({E::Join, E::AttemptSucceeded, E::Leave, E::DrainTimedOut});
      break;
    // Closed is reached here through the server's disconnect, while Left above is the end of our
    // own leave.
    case P::Closed: run({E::Join, E::AttemptSucceeded, E::LeaveDisconnect}); break;
  }
  return machine;
}

// Matrix cells are matched to phases by position, so this order and the matrix columns must change
// together.
constexpr std::array kPhases{P::Idle,    P::Joining,  P::AwaitingRegions, P::Connected, P::Attempting,
                             P::Pausing, P::Draining, P::Left,            P::Closed};

// Cells: "." ignored, the phase kept; otherwise "action>next phase", in these words.
const std::map<A, std::string> kActionWords{
    {A::None, "none"},          {A::StartJoin, "join"},     {A::CompleteJoin, "complete"}, {A::FailJoin, "fail"},
    {A::NextRegion, "region"},  {A::AwaitRegions, "await"},
    {A::DisconnectFailJoin, "dfail"}, {A::BeginResume, "resume"}, {A::BeginRejoin, "rejoin"},
    {A::NextAttempt, "next"},   {A::Pause, "pause"},           {A::StartAttempt, "attempt"},
    {A::Recovered, "recovered"}, {A::EndRoom, "end"},          {A::ArmGrace, "grace"},
    {A::ArmRejoinGrace, "rgrace"}, {A::Close, "close"},        {A::Drain, "drain"},
    {A::Settle, "settle"},      {A::FinishLeave, "finish"},
    {A::AcceptJoin, "accept"},  {A::AcceptRejoin, "reaccept"}, {A::AcceptResume, "resumed"},
};
// W stands for AwaitingRegions and X for Closed; the other letters are the initials of their
// phases.
const std::map<P, std::string> kPhaseLetters{
    {P::Idle, "I"},    {P::Joining, "J"},  {P::AwaitingRegions, "W"}, {P::Connected, "C"}, {P::Attempting, "A"},
    {P::Pausing, "P"}, {P::Draining, "D"}, {P::Left, "L"},      {P::Closed, "X"},
};

// The event is handed to a fresh machine in each phase, and the cell says what must come of it.
struct MatrixRow {
  E event;
  std::array<const char*, kPhases.size()> cells;  // in the order of kPhases
};

// clang-format off
// The hosted service's region failover (the Joining rows' conditions) has its own table below;
// here no region is left, and the AwaitingRegions column's list is on its way. The connections are
// all well (Settled finds nothing; the losses it finds have their own table), and the Attempting
// column's attempt is a resume without its response yet (the responses have their own table).
const MatrixRow kMatrix[] = {
    //                         Idle       Joining    Awaiting  Connected   Attempting  Pausing      Draining    Left  Closed
    {E::Join,                {"join>J",  ".",       ".",      ".",        ".",        ".",         ".",        ".",  "."}},
    {E::AttemptSucceeded,    {".",       "complete>C", ".",   ".",        "recovered>C", ".",      ".",        ".",  "."}},
    {E::AttemptFailed,       {".",       "fail>X",  ".",      ".",        "next>A",   ".",         ".",        ".",  "."}},
    {E::SignalLost,          {".",       "fail>X",  ".",      "resume>A", "next>A",   ".",         ".",        ".",  "."}},
    {E::LeaveResume,         {".",       ".",       ".",      "resume>A", "next>A",   ".",         ".",        ".",  "."}},
    {E::LeaveReconnect,      {".",       ".",       ".",      "rejoin>A", "next>A",   ".",         ".",        ".",  "."}},
    {E::LeaveDisconnect,     {".",       "dfail>X", ".",      "end>X",    "end>X",    "end>X",     ".",        ".",  "."}},
    {E::PublisherIceFailed,  {".",       ".",       ".",      "resume>A", ".",        ".",         "finish>L", ".",  "."}},
    {E::SubscriberIceFailed, {".",       ".",       ".",      "resume>A", ".",        ".",         ".",        ".",  "."}},
    {E::PublisherLost,       {".",       "fail>X",  ".",      "rgrace>C", "next>A",   ".",         "finish>L", ".",  "."}},
    {E::SubscriberLost,      {".",       ".",       ".",      "grace>C",  ".",        ".",         ".",        ".",  "."}},
    {E::GraceElapsed,        {".",       ".",       ".",      "resume>A", ".",        ".",         ".",        ".",  "."}},
    {E::PauseElapsed,        {".",       ".",       ".",      ".",        ".",        "attempt>A", ".",        ".",  "."}},
    {E::Leave,               {"drain>D", "drain>D", "drain>D", "drain>D", "drain>D",  "drain>D",   ".",        ".",  "."}},
    {E::Abandon,             {"close>X", "close>X", "close>X", "close>X", "close>X",  "close>X",   "close>L",  ".",  "."}},
    {E::DeliveryChanged,     {".",       ".",       ".",      ".",        ".",        ".",         "settle>D", ".",  "."}},
    {E::DrainTimedOut,       {".",       ".",       ".",      ".",        ".",        ".",         "finish>L", ".",  "."}},
    {E::RegionsAnswered,     {".",       ".",       "fail>X", ".",        ".",        ".",         ".",        ".",  "."}},
    {E::JoinResponse,        {".",       "accept>J", ".",     ".",        ".",        ".",         ".",        ".",  "."}},
    {E::ReconnectResponse,   {".",       ".",       ".",      ".",        "resumed>A", ".",        ".",        ".",  "."}},
    {E::Settled,             {".",       ".",       ".",      ".",        ".",        ".",         ".",        ".",  "."}},
};
// clang-format on

TEST(RecoveryMachineTable, EveryPhaseAndEvent) {
  const util::TimePoint now{};
  size_t events = 0;
  for (const MatrixRow& row : kMatrix) {
    ++events;
    for (size_t column = 0; column < kPhases.size(); ++column) {
      const P phase = kPhases[column];
      // Built anew for each cell, because handling an event may change the phase and the inputs
      // the next cell relies on.
      RecoveryMachine machine = machineIn(phase, now);
      // Stops the test here if the setup did not reach the phase; the comparison below would
      // otherwise blame the event for it.
      ASSERT_EQ(machine.phase(), phase) << toString(phase);
      const A action = machine.handle(row.event, now);
      // The dot needs both no action and an unchanged phase. A phase that changed without an
      // action comes out as, say, "none>C" and fails against the dot. An action missing from
      // kActionWords makes at() throw instead of passing unnoticed.
      const std::string outcome = action == A::None && machine.phase() == phase
                                      ? "."
                                      : kActionWords.at(action) + ">" + kPhaseLetters.at(machine.phase());
      EXPECT_EQ(outcome, row.cells[column]) << toString(phase) << " + " << toString(row.event);
    }
  }
  // Counts on Settled being the last enumerator, with values running from zero: the 21 rows match
  // Settled + 1. An event added before it raises the expected number, and the test fails until the
  // matrix has a row for it.
  EXPECT_EQ(events, static_cast<size_t>(E::Settled) + 1) << "an event is missing from the matrix";
}

// --- The hosted service's regions ------------------------------------------------------------

// A failed first-join attempt moves on to the next region while the plan has one and the budget
// lasts, or waits for the list on its way; the moved attempt has its own time.
TEST(RecoveryMachineRegions, FailoverByPlanAndBudget) {
  // One decision about the first join. The times count from the start of the join, not from the
  // start of the current attempt.
  struct Row {
    const char* name;
    P from;                // Joining, or AwaitingRegions (its list was pending when it failed)
    bool regionLeft;       // what the plan offers when the event arrives
    bool listPending;
    milliseconds at;       // since the join began
    E event;
    const char* outcome;   // as in the matrix
    std::optional<milliseconds> attemptUntil;  // the attempt's time limit afterwards, from the join
  };
  // The budget's end is exclusive: a failure one millisecond before it still moves to the next
  // region, one exactly at it fails the join. The budget limits when an attempt may start, not how
  // long it runs, so the one started at the last moment still gets its full kJoinTimeout.
  const milliseconds spent = kJoinFailoverBudget;
  const milliseconds late = spent - milliseconds(1);
  const Row rows[] = {
      {"FailedAttemptMovesOn", P::Joining, true, false, milliseconds(800), E::AttemptFailed, "region>J",
       milliseconds(800) + kJoinTimeout},
      {"LostSignalMovesOn", P::Joining, true, false, milliseconds(0), E::SignalLost, "region>J", kJoinTimeout},
      {"LostPublisherMovesOn", P::Joining, true, false, milliseconds(0), E::PublisherLost, "region>J", kJoinTimeout},
      {"TheLastMomentOfTheBudgetStillMovesOn", P::Joining, true, false, late, E::AttemptFailed, "region>J",
       late + kJoinTimeout},
      {"ARegionLeftComesBeforeAPendingList", P::Joining, true, true, milliseconds(0), E::AttemptFailed, "region>J",
       kJoinTimeout},
      {"APendingListIsWaitedFor", P::Joining, false, true, milliseconds(0), E::AttemptFailed, "await>W",
       std::nullopt},
      {"NothingLeftFails", P::Joining, false, false, milliseconds(0), E::AttemptFailed, "fail>X", std::nullopt},
      {"ASpentBudgetFails", P::Joining, true, false, spent, E::AttemptFailed, "fail>X", std::nullopt},
      {"ASpentBudgetDoesNotWait", P::Joining, false, true, spent, E::SignalLost, "fail>X", std::nullopt},
      {"TheServersDisconnectIsNoFailover", P::Joining, true, false, milliseconds(0), E::LeaveDisconnect, "dfail>X",
       std::nullopt},
      {"TheListNamesARegion", P::AwaitingRegions, true, false, milliseconds(1500), E::RegionsAnswered, "region>J",
       milliseconds(1500) + kJoinTimeout},
      {"TheListNamesNone", P::AwaitingRegions, false, false, milliseconds(1500), E::RegionsAnswered, "fail>X",
       std::nullopt},
      {"TheListComesTooLate", P::AwaitingRegions, true, false, spent, E::RegionsAnswered, "fail>X", std::nullopt},
      {"NoAttemptTimesOutWhileWaiting", P::AwaitingRegions, true, false, milliseconds(9000), E::AttemptFailed, ".",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const util::TimePoint start{};
    RecoveryMachine machine;
    machine.handle(E::Join, start);
    // Brings the machine to the waiting phase with a failure at the very start, so the row's time
    // is also the time spent waiting for the list.
    if (row.from == P::AwaitingRegions) {
      machine.setJoinFailover(false, true);
      ASSERT_EQ(machine.handle(E::AttemptFailed, start), A::AwaitRegions);
      // Waiting has no deadline in the machine. By the matrix, it ends with the list's answer, our
      // leave or an abandon, so whoever drives the machine has to report one of them.
      EXPECT_EQ(machine.nextDeadline(), std::nullopt);
    }
    // Set again after the wait began, because the answer may have brought a region. The machine
    // must decide by the values in force when the event arrives, not by those it started waiting
    // with.
    machine.setJoinFailover(row.regionLeft, row.listPending);
    const A action = machine.handle(row.event, start + row.at);
    const std::string outcome = action == A::None && machine.phase() == row.from
                                    ? "."
                                    : kActionWords.at(action) + ">" + kPhaseLetters.at(machine.phase());
    EXPECT_EQ(outcome, row.outcome);
    // Checked for every row: a moved attempt runs from the moment of the failure, so one that
    // failed at 800 ms now ends at 800 ms + kJoinTimeout, while a failed or waiting join must
    // leave no old deadline behind.
    EXPECT_EQ(machine.nextDeadline(), row.attemptUntil ? std::optional(start + *row.attemptUntil) : std::nullopt);
  }
}

// Once joined, the plan's answer changes nothing: a loss starts an episode, wherever it comes from.
TEST(RecoveryMachineRegions, AfterTheJoinRegionsDoNotDecide) {
  RecoveryMachine machine;
  const util::TimePoint now{};
  machine.handle(E::Join, now);
  machine.handle(E::AttemptSucceeded, now);
  // Offers both a region and a pending list, so either would show up as NextRegion or AwaitRegions
  // if the plan were still consulted after the join.
  machine.setJoinFailover(true, true);
  EXPECT_EQ(machine.handle(E::SignalLost, now), A::BeginResume);
  EXPECT_EQ(machine.handle(E::AttemptFailed, now), A::NextAttempt);
  // A late answer must leave the running episode alone; the phase check below confirms it.
  EXPECT_EQ(machine.handle(E::RegionsAnswered, now), A::None);
  EXPECT_EQ(machine.phase(), P::Attempting);
}

// --- What the machine's state decides ----------------------------------------------------------

struct DecisionCase {
  // Also becomes the test's name through the generator below, so it must be unique and made of
  // letters, digits and underscores.
  const char* name;
  bool resumeDisabled;
  std::vector<E> events;         // after the first join has completed
  A lastAction;                  // what the last event does
  AttemptKind kind;              // the episode's attempt kind afterwards
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside DecisionCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const DecisionCase& c, std::ostream* out) { *out << c.name; }

class MachineCase : public testing::TestWithParam<DecisionCase> {};

TEST_P(MachineCase, ChoosesTheEpisodeKind) {
  const DecisionCase& c = GetParam();
  RecoveryMachine machine;
  const util::TimePoint now{};
  machine.handle(E::Join, now);
  machine.handle(E::AttemptSucceeded, now);
  // Set after the join and before the events, since the choice between resume and rejoin is made
  // when a loss starts an episode.
  machine.setResumeDisabled(c.resumeDisabled);
  A last = A::None;
  // Keeps the last event's action; the earlier events just lead up to it.
  for (E event : c.events) last = machine.handle(event, now);
  EXPECT_EQ(last, c.lastAction);
  EXPECT_EQ(machine.kind(), c.kind);
}

// In OnlyOneEpisodeAtATime the lost signal starts a resume, LeaveResume counts as that attempt's
// failure and turns it into a rejoin, and the ICE failure is then ignored: hence None with kind
// Rejoin. In NothingAfterTheEnd no episode ever starts, and kind still reads Resume. When both
// transports are lost, the publisher's loss decides for a rejoin.
const DecisionCase kCases[] = {
    {"SignalLostResumes", false, {E::SignalLost}, A::BeginResume, AttemptKind::Resume},
    {"ResumeDisabledRejoins", true, {E::SignalLost}, A::BeginRejoin, AttemptKind::Rejoin},
    {"ResumeDisabledRejoinsAfterAnIceFailure", true, {E::SubscriberIceFailed}, A::BeginRejoin,
     AttemptKind::Rejoin},
    {"LeaveReconnectRejoins", false, {E::LeaveReconnect}, A::BeginRejoin, AttemptKind::Rejoin},
    {"PublisherLossRejoinsAfterTheGrace", false, {E::PublisherLost, E::GraceElapsed}, A::BeginRejoin,
     AttemptKind::Rejoin},
    {"SubscriberLossResumesAfterTheGrace", false, {E::SubscriberLost, E::GraceElapsed}, A::BeginResume,
     AttemptKind::Resume},
    {"SubscriberLossRejoinsAfterTheGraceWhenResumeIsDisabled", true, {E::SubscriberLost, E::GraceElapsed},
     A::BeginRejoin, AttemptKind::Rejoin},
    {"BothLossesRejoin", false, {E::SubscriberLost, E::PublisherLost, E::GraceElapsed}, A::BeginRejoin,
     AttemptKind::Rejoin},
    {"ASignalLossDuringThePublishersGraceResumes", false, {E::PublisherLost, E::SignalLost}, A::BeginResume,
     AttemptKind::Resume},
    {"AFailedResumeIsFollowedAtOnceByARejoin", false, {E::SignalLost, E::AttemptFailed}, A::NextAttempt,
     AttemptKind::Rejoin},
    {"AFailedRejoinPauses", false, {E::SignalLost, E::AttemptFailed, E::AttemptFailed}, A::Pause,
     AttemptKind::Rejoin},
    {"OnlyOneEpisodeAtATime", false, {E::SignalLost, E::LeaveResume, E::PublisherIceFailed}, A::None,
     AttemptKind::Rejoin},
    {"NothingAfterTheEnd", false, {E::LeaveDisconnect, E::SignalLost}, A::None, AttemptKind::Resume},
};

INSTANTIATE_TEST_SUITE_P(Cases, MachineCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecisionCase>& param) { return param.param.name; });

// The tenth failed attempt of an episode ends the room; each pause is n * n * 300 ms.
TEST(RecoveryMachineEpisode, TheLastAttemptsFailureEndsTheRoom) {
  // Walks a whole episode, moving the time by hand to the end of each pause.
  RecoveryMachine machine;
  util::TimePoint now{};
  machine.handle(E::Join, now);
  machine.handle(E::AttemptSucceeded, now);
  ASSERT_EQ(machine.handle(E::LeaveReconnect, now), A::BeginRejoin);
  // With ten attempts this loop covers the first nine failures, 0 to 8. Failure 0 has no pause;
  // failures 1 to 8 pause for 300, 1200, 2700 and so on up to 19200 ms, together 61.2 seconds. The
  // tenth failure comes after the loop.
  for (int attempt = 0; attempt < RecoveryPolicy::kMaxAttempts - 1; ++attempt) {
    const A action = machine.handle(E::AttemptFailed, now);
    // For n = 0 the formula gives no pause, and the machine goes straight to the next attempt
    // instead of entering Pausing for zero time.
    if (attempt == 0) {
      EXPECT_EQ(action, A::NextAttempt);
      continue;
    }
    ASSERT_EQ(action, A::Pause) << attempt;
    ASSERT_EQ(machine.pauseUntil(), now + milliseconds(attempt * attempt * 300)) << attempt;
    EXPECT_EQ(machine.nextDeadline(), machine.pauseUntil());
    // Moves to the exact end of the pause, which already counts as elapsed.
    now = *machine.pauseUntil();
    // Noticing the deadline and acting on it are two steps: expired names the event, and the
    // attempt starts when that event is handed to handle.
    ASSERT_EQ(machine.expired(now, false), E::PauseElapsed) << attempt;
    ASSERT_EQ(machine.handle(E::PauseElapsed, now), A::StartAttempt) << attempt;
  }
  // Attempts are numbered from zero, so the last of ten is number 9.
  EXPECT_EQ(machine.attempt(), RecoveryPolicy::kMaxAttempts - 1);
  EXPECT_EQ(machine.handle(E::AttemptFailed, now), A::EndRoom);
  EXPECT_EQ(machine.phase(), P::Closed);
  // A closed room must leave no timer armed.
  EXPECT_EQ(machine.nextDeadline(), std::nullopt);
}

// --- Time limits -----------------------------------------------------------------------------

// An attempt's time is extended once while the failed handshake's validation request is out.
TEST(RecoveryMachineTime, TheAttemptsTimeAndTheValidationAllowance) {
  // Runs the same join with and without a handshake request outstanding; the flag passed to
  // expired is the one difference between the two runs.
  for (const bool handshakePending : {false, true}) {
    SCOPED_TRACE(handshakePending ? "handshake pending" : "no handshake pending");
    RecoveryMachine machine;
    const util::TimePoint start{};
    machine.handle(E::Join, start);
    EXPECT_TRUE(machine.attemptRunning());
    EXPECT_EQ(machine.nextDeadline(), start + kJoinTimeout);
    // One millisecond early nothing expires, with or without a handshake; the limit itself, tested
    // below, counts as reached.
    EXPECT_EQ(machine.expired(start + kJoinTimeout - milliseconds(1), handshakePending), std::nullopt);
    if (handshakePending) {
      // This call returns no event but changes the machine: it pushes the deadline back by
      // kValidationAllowance. Callers therefore have to read nextDeadline again after expired, or
      // their timer stays on the old time.
      EXPECT_EQ(machine.expired(start + kJoinTimeout, true), std::nullopt);
      EXPECT_EQ(machine.nextDeadline(), start + kJoinTimeout + kValidationAllowance);
      // The handshake is still pending here, yet the attempt fails: the allowance is given once.
      EXPECT_EQ(machine.expired(start + kJoinTimeout + kValidationAllowance, true), E::AttemptFailed);
    } else {
      EXPECT_EQ(machine.expired(start + kJoinTimeout, false), E::AttemptFailed);
    }
    // False already, although AttemptFailed has not been handed to handle: expired ends the
    // attempt's time itself, so the same limit is not reported twice.
    EXPECT_FALSE(machine.attemptRunning());
  }
}

// The grace starts with the first transport loss; a second does not move it.
TEST(RecoveryMachineTime, TheGraceRunsFromTheFirstLoss) {
  RecoveryMachine machine;
  const util::TimePoint start{};
  machine.handle(E::Join, start);
  machine.handle(E::AttemptSucceeded, start);
  EXPECT_EQ(machine.nextDeadline(), std::nullopt);
  // The subscriber's loss alone would end the grace in a resume. The publisher's loss, 1500 ms
  // later, keeps the deadline where it was but changes what follows it to a rejoin, as the
  // BeginRejoin below shows.
  machine.handle(E::SubscriberLost, start);
  machine.handle(E::PublisherLost, start + milliseconds(1500));
  EXPECT_EQ(machine.nextDeadline(), start + kDtlsLossGrace);
  EXPECT_EQ(machine.expired(start + kDtlsLossGrace, false), E::GraceElapsed);
  EXPECT_EQ(machine.handle(E::GraceElapsed, start + kDtlsLossGrace), A::BeginRejoin);
  // The rejoin gets a full kJoinTimeout counted from the end of the grace, not from the first
  // loss.
  EXPECT_EQ(machine.nextDeadline(), start + kDtlsLossGrace + kJoinTimeout);
}

// Our leave waits at most kDrainTimeout for acknowledgements, and once all are in, until the
// latest is kDeliverySettle old.
TEST(RecoveryMachineTime, TheLeaveWaitsForDeliveryToSettle) {
  // How old the latest acknowledgement is when the leave starts, and what the machine then does on
  // hearing that everything is delivered.
  struct Story {
    const char* name;
    std::optional<milliseconds> acknowledgedBefore;  // the latest acknowledgement, before the leave
    A delivered;                                      // what DeliveryChanged, all delivered, does
    std::optional<milliseconds> deadline;             // the wait afterwards, from the leave
  };
  // The settling time is measured from the acknowledgement, not from the leave: one that is 50 ms
  // old leaves kDeliverySettle - 50 ms to wait. One exactly kDeliverySettle old has settled, and
  // the leave finishes at once.
  const Story stories[] = {
      {"NothingAcknowledged", std::nullopt, A::FinishLeave, std::nullopt},
      {"AcknowledgedLongAgo", kDeliverySettle, A::FinishLeave, std::nullopt},
      {"AcknowledgedJustNow", milliseconds(50), A::Settle, kDeliverySettle - milliseconds(50)},
  };
  for (const Story& story : stories) {
    SCOPED_TRACE(story.name);
    RecoveryMachine machine;
    // Ten seconds after the join, so that an acknowledgement dated shortly before the leave still
    // falls after the join.
    const util::TimePoint leave = util::TimePoint{} + std::chrono::seconds(10);
    machine.handle(E::Join, util::TimePoint{});
    machine.handle(E::AttemptSucceeded, util::TimePoint{});
    if (story.acknowledgedBefore) machine.acknowledged(leave - *story.acknowledgedBefore);
    ASSERT_EQ(machine.handle(E::Leave, leave), A::Drain);
    EXPECT_TRUE(machine.leaving());
    // The longest wait is set as soon as the leave starts, before anything is known about the
    // delivery.
    EXPECT_EQ(machine.nextDeadline(), leave + kDrainTimeout);
    // The setter supplies the facts and DeliveryChanged makes the machine act on them, so the
    // setter has to come first.
    machine.setDelivery(false, true);
    EXPECT_EQ(machine.handle(E::DeliveryChanged, leave), story.delivered);
    if (story.deadline) {
      EXPECT_EQ(machine.nextDeadline(), leave + *story.deadline);
      // The end of the settling time is reported with the same event as the full drain timeout, so
      // the session handles both in one way.
      EXPECT_EQ(machine.expired(leave + *story.deadline, false), E::DrainTimedOut);
      EXPECT_EQ(machine.handle(E::DrainTimedOut, leave + *story.deadline), A::FinishLeave);
    }
    // The three stories meet here: the first two left on DeliveryChanged, the third when its
    // settling time ran out.
    EXPECT_EQ(machine.phase(), P::Left);
    EXPECT_EQ(machine.nextDeadline(), std::nullopt);
  }
}

// What a change of the delivery does during our leave, by where it stands.
TEST(RecoveryMachineTime, TheLeaveGoesWhenNothingIsLeftToWaitFor) {
  // Starts from a leave that is already draining; the flags and the acknowledgement's age are what
  // the machine decides by.
  struct Row {
    const char* name;
    bool publisherGone;
    bool nothingLeft;
    std::optional<milliseconds> acknowledgedAgo;  // the latest acknowledgement
    A action;
    P next;
  };
  // A publisher that is gone ends the wait even with an acknowledgement 10 ms old, because nothing
  // more can arrive through it. With the publisher there, messages still under way keep the
  // machine in Draining without a new action, whether or not earlier ones were acknowledged.
  const Row rows[] = {
      {"ThePublisherIsGone", true, false, std::nullopt, A::FinishLeave, P::Left},
      {"ThePublisherIsGoneWithNothingLeft", true, true, milliseconds(10), A::FinishLeave, P::Left},
      {"NothingWasSent", false, true, std::nullopt, A::FinishLeave, P::Left},
      {"AllAcknowledgedAndSettled", false, true, kDeliverySettle, A::FinishLeave, P::Left},
      {"AllAcknowledgedJustNow", false, true, milliseconds(10), A::Settle, P::Draining},
      {"SomeStillInFlight", false, false, milliseconds(10), A::None, P::Draining},
      {"SomeNotTakenYet", false, false, std::nullopt, A::None, P::Draining},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecoveryMachine machine;
    const util::TimePoint leave = util::TimePoint{} + std::chrono::seconds(10);
    machine.handle(E::Join, util::TimePoint{});
    machine.handle(E::AttemptSucceeded, util::TimePoint{});
    if (row.acknowledgedAgo) machine.acknowledged(leave - *row.acknowledgedAgo);
    ASSERT_EQ(machine.handle(E::Leave, leave), A::Drain);
    // The leave has already begun, so this changes the delivery during Draining, as it would
    // happen in a session.
    machine.setDelivery(row.publisherGone, row.nothingLeft);
    EXPECT_EQ(machine.handle(E::DeliveryChanged, leave), row.action);
    EXPECT_EQ(machine.phase(), row.next);
  }
}

// --- The session's inputs --------------------------------------------------------------------

TEST(RecoveryMachineInputs, WhatAnAttemptMustReach) {
  // Whether the goal is met depends on the phase as well as on the progress made.
  struct Row {
    P phase;
    AttemptProgress progress;
    bool met;
  };
  // The fields are, in order: response handled, primary transport connected, publisher ready,
  // tracks published again. The first two are enough for a first join; a recovery attempt needs
  // all four, since it has to restore what was there before the loss.
  const AttemptProgress joined{true, true, false, false};
  const AttemptProgress everything{true, true, true, true};
  // Connected and Pausing have no attempt running, so even full progress meets no goal there and
  // cannot complete an attempt twice.
  const Row rows[] = {
      {P::Joining, joined, true},
      {P::Joining, {false, true, true, true}, false},  // no response handled yet
      {P::Joining, {true, false, true, true}, false},  // the primary transport not connected
      {P::Attempting, everything, true},
      {P::Attempting, joined, false},
      {P::Attempting, {true, true, true, false}, false},  // a track not published again
      {P::Attempting, {true, true, false, true}, false},  // the publisher's channel not open
      {P::Connected, everything, false},
      {P::Pausing, everything, false},
  };
  for (const Row& row : rows) {
    const AttemptProgress& p = row.progress;
    EXPECT_EQ(attemptGoalMet(row.phase, p), row.met)
        << toString(row.phase) << " " << p.responded << p.primaryConnected << p.publisherReady
        << p.tracksRepublished;
  }
}

TEST(RecoveryMachineInputs, WhichLossIsWhich) {
  // The same kind of loss leads to different events depending on which transport had it; no event
  // means the loss is ignored.
  struct Row {
    bool publisher;
    TransportLoss loss;
    std::optional<E> event;
  };
  // On the publisher, a closed reliable channel gives the same event as a DTLS loss, so it too
  // waits out the grace and ends in a rejoin. ICE losses have events of their own, because they
  // can be repaired by a resume without waiting.
  const Row rows[] = {
      {true, TransportLoss::Ice, E::PublisherIceFailed},
      {false, TransportLoss::Ice, E::SubscriberIceFailed},
      {true, TransportLoss::Dtls, E::PublisherLost},
      {false, TransportLoss::Dtls, E::SubscriberLost},
      {true, TransportLoss::ReliableChannel, E::PublisherLost},  // a resume would keep the loss
      {false, TransportLoss::ReliableChannel, std::nullopt},     // nothing of ours goes there
  };
  for (const Row& row : rows) {
    EXPECT_EQ(transportLost(row.publisher, row.loss), row.event)
        << row.publisher << " " << static_cast<int>(row.loss);
  }
}

// Writes an outcome in the matrix's notation. The phase must be saved before the event is handled,
// because afterwards the machine knows just the new one.
std::string outcomeOf(A action, P before, const RecoveryMachine& machine) {
  return action == A::None && machine.phase() == before
             ? "."
             : kActionWords.at(action) + ">" + kPhaseLetters.at(machine.phase());
}

// An attempt accepts one response, the one its kind waits for: the join response for the first
// join and a full rejoin, the reconnect response for a resume. A new attempt waits anew.
TEST(RecoveryMachineInputs, WhichResponseIsAccepted) {
  // The events in before bring the machine to the point where the response arrives.
  struct Row {
    const char* name;
    std::vector<E> before;
    E response;
    const char* outcome;  // as in the matrix
  };
  // Includes the join response, as a real join would, so the rows after it also show that a
  // response taken during the join does not count for a later episode.
  const std::vector<E> joined{E::Join, E::JoinResponse, E::AttemptSucceeded};
  // Appends to a copy, so the rows do not affect each other.
  const auto after = [&joined](std::vector<E> more) {
    std::vector<E> events = joined;
    events.insert(events.end(), more.begin(), more.end());
    return events;
  };
  // The rejoin after an answered resume is the row to watch: the resume has taken its response,
  // then fails, and the next attempt must forget that answer or it would ignore its own join
  // response. The rows that repeat a response check the opposite, that within one attempt the
  // second is dropped.
  const Row rows[] = {
      {"IdleWaitsForNone", {}, E::JoinResponse, "."},
      {"TheFirstJoinTakesTheJoinResponse", {E::Join}, E::JoinResponse, "accept>J"},
      {"TheFirstJoinTakesOneJoinResponse", {E::Join, E::JoinResponse}, E::JoinResponse, "."},
      {"TheFirstJoinTakesNoReconnectResponse", {E::Join}, E::ReconnectResponse, "."},
      {"ConnectedWaitsForNone", joined, E::JoinResponse, "."},
      {"AResumeTakesTheReconnectResponse", after({E::SignalLost}), E::ReconnectResponse, "resumed>A"},
      {"AResumeTakesOneReconnectResponse", after({E::SignalLost, E::ReconnectResponse}), E::ReconnectResponse,
       "."},
      {"AResumeTakesNoJoinResponse", after({E::SignalLost}), E::JoinResponse, "."},
      {"TheRejoinAfterAnAnsweredResumeTakesTheJoinResponse",
       after({E::SignalLost, E::ReconnectResponse, E::AttemptFailed}), E::JoinResponse, "reaccept>A"},
      {"ARejoinTakesOneJoinResponse", after({E::LeaveReconnect, E::JoinResponse}), E::JoinResponse, "."},
      {"ARejoinTakesNoReconnectResponse", after({E::LeaveReconnect}), E::ReconnectResponse, "."},
      {"APauseWaitsForNone", after({E::LeaveReconnect, E::AttemptFailed, E::AttemptFailed}), E::JoinResponse, "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const util::TimePoint now{};
    RecoveryMachine machine;
    for (E event : row.before) machine.handle(event, now);
    const P before = machine.phase();
    const bool accepted = std::string(row.outcome) != ".";
    // Checked for accepted rows alone: where the response is ignored, an earlier one may already
    // have been taken, as in TheFirstJoinTakesOneJoinResponse.
    if (accepted) {
      EXPECT_FALSE(machine.responded());
    }
    // The machine goes in by reference, so outcomeOf reads the phase after handle has run, while
    // before still holds the earlier one.
    EXPECT_EQ(outcomeOf(machine.handle(row.response, now), before, machine), row.outcome);
    if (accepted) {
      EXPECT_TRUE(machine.responded());
    }
  }
}

// Once the phase has settled in Connected, a loss still there on the current connections starts
// the episode its own event would have; in any other phase Settled does nothing.
TEST(RecoveryMachineInputs, WhatSettledFindsOnTheConnections) {
  using L = TransportLoss;
  // The health lists the publisher's loss, the subscriber's loss and whether the signal is down,
  // in that order.
  struct Row {
    const char* name;
    P phase;
    ConnectionHealth health;
    bool resumeDisabled;
    const char* outcome;  // as in the matrix
  };
  // Losses that can be resumed start an episode at once, or a rejoin when resume is disabled. DTLS
  // losses open the grace and leave the phase at Connected; with both transports lost, the
  // publisher's loss decides on the rejoin grace. The last three rows report plenty of trouble in
  // other phases, where an episode, a join or a leave is already dealing with the connections.
  const Row rows[] = {
      {"AllWell", P::Connected, {}, false, "."},
      {"PublisherIceResumes", P::Connected, {L::Ice, std::nullopt, false}, false, "resume>A"},
      {"PublisherIceRejoinsWithoutResume", P::Connected, {L::Ice, std::nullopt, false}, true, "rejoin>A"},
      {"SubscriberIceResumes", P::Connected, {std::nullopt, L::Ice, false}, false, "resume>A"},
      {"SubscriberIceRejoinsWithoutResume", P::Connected, {std::nullopt, L::Ice, false}, true, "rejoin>A"},
      {"SignalDownResumes", P::Connected, {std::nullopt, std::nullopt, true}, false, "resume>A"},
      {"SignalDownRejoinsWithoutResume", P::Connected, {std::nullopt, std::nullopt, true}, true, "rejoin>A"},
      {"PublisherDtlsWaitsInTheGraceToRejoin", P::Connected, {L::Dtls, std::nullopt, false}, false, "rgrace>C"},
      {"SubscriberDtlsWaitsInTheGrace", P::Connected, {std::nullopt, L::Dtls, false}, false, "grace>C"},
      {"BothDtlsWaitToRejoin", P::Connected, {L::Dtls, L::Dtls, false}, false, "rgrace>C"},
      // As SubscriberIceFailed during the publisher's grace: the resumable loss starts the episode.
      {"AnIceLossComesBeforeTheGrace", P::Connected, {L::Dtls, L::Ice, false}, false, "resume>A"},
      {"NothingWhileAttempting", P::Attempting, {L::Ice, L::Dtls, true}, false, "."},
      {"NothingWhileJoining", P::Joining, {L::Ice, L::Dtls, true}, false, "."},
      {"NothingWhileDraining", P::Draining, {L::Ice, L::Dtls, true}, false, "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const util::TimePoint now{};
    RecoveryMachine machine = machineIn(row.phase, now);
    // Set on the finished machine, so it affects what Settled decides and not how the phase was
    // reached.
    machine.setResumeDisabled(row.resumeDisabled);
    machine.setHealth(row.health);
    EXPECT_EQ(outcomeOf(machine.handle(E::Settled, now), row.phase, machine), row.outcome);
    if (std::string(row.outcome) == "rgrace>C") {
      // The grace ends in a rejoin, as after the publisher's own loss.
      machine.setHealth({});
      // The grace runs from the moment Settled found the loss.
      EXPECT_EQ(machine.nextDeadline(), now + kDtlsLossGrace);
      // The health was cleared just above, so the rejoin can come only from what the machine
      // remembered when the grace began, not from a second look at the connections.
      EXPECT_EQ(machine.handle(E::GraceElapsed, now + kDtlsLossGrace), A::BeginRejoin);
    }
  }
}

}  // namespace
}  // namespace lk
