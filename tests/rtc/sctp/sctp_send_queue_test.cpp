// The send queue's acknowledgement accounting and the tick policy, as tables of what usrsctp says.
#include "rtc/sctp/sctp_send_queue.h"
#include "rtc/sctp/sctp_tick_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;

// Send buffer size the tests give the queue. Space steps turn bytes held into free space by
// subtracting from it, so 300 bytes held is reported as 261844 free.
constexpr uint32_t kBuffer = 262144;

// The payload is a fixed filler byte, because the tests look at sizes, streams and protocol
// identifiers and not at content.
SctpSendQueue::Message message(size_t size, uint16_t streamId = 0, Ppid ppid = Ppid::kBinary) {
  SctpSendQueue::Message m;
  m.streamId = streamId;
  m.ppid = ppid;
  m.data.assign(size, 0x5A);
  return m;
}

// One thing that happens to the queue, and how many messages are acknowledged after it.
struct Step {
  enum class Kind { Hand, HandDcep, HandPieces, Refuse, Space, Abandon, Dry, DryAt } kind;
  uint64_t value = 0;  // Hand*: message size; Space: bytes usrsctp holds; Abandon: bytes; DryAt: handed then
  uint64_t acknowledged = 0;
};

// Plays one table row against the queue. A hand step pushes a message and takes it whole in the
// same step, so the handed total grows by the step's value and nothing stays queued for the next
// row.
void apply(SctpSendQueue& q, const Step& step) {
  switch (step.kind) {
    case Step::Kind::Hand:
      q.push(message(step.value));
      q.taken(step.value);
      break;
    case Step::Kind::HandDcep:
      q.push(message(step.value, 1, Ppid::kDcep));
      q.taken(step.value);
      break;
    case Step::Kind::HandPieces:  // two pieces, the acknowledgement count looked at in between
      q.push(message(step.value));
      q.taken(step.value / 2);
      // The row's expected count doubles as the number of whole messages handed before this one.
      // That fits only where the earlier messages are the ones acknowledged after the step: with a
      // 10-byte message before it, both numbers are 1.
      EXPECT_EQ(q.messagesHanded(), step.acknowledged) << "half a message is not handed over";
      // A fully free buffer puts the acknowledgement point at the last byte handed. With 10 and
      // then 20000 of 40000 bytes handed it lies at 20010, in the middle of the second message,
      // which must not count yet.
      q.onSendSpace(kBuffer, q.handedBytes());
      EXPECT_LE(q.messagesAcknowledged(), step.acknowledged) << "half a message acknowledged";
      // Taking the remainder and not a second half keeps the sum exact when the size is odd.
      q.taken(step.value - step.value / 2);
      break;
    case Step::Kind::Refuse:
      q.push(message(step.value));
      // Nothing is taken for a refused message, so its bytes never enter the handed total and
      // later byte positions do not shift.
      q.refused();
      break;
    case Step::Kind::Space:
      // The value must not exceed kBuffer, or the unsigned subtraction wraps. The second argument
      // is the handed total at the time of the report, from which the held bytes are counted back.
      q.onSendSpace(kBuffer - static_cast<uint32_t>(step.value), q.handedBytes());
      break;
    case Step::Kind::Abandon:
      q.onAbandoned(step.value);
      break;
    case Step::Kind::Dry:
      q.onSenderDry(q.handedBytes());
      break;
    case Step::Kind::DryAt:
      q.onSenderDry(step.value);
      break;
  }
}

// Each row gives the total expected right after that step, so a count that rises too early fails
// as surely as one that never arrives. In the first case 600 bytes are handed and 300 held, which
// puts the acknowledgement point at 300 and completes the messages of 100 and 200 bytes.
TEST(SctpSendQueueTest, AcknowledgementsNeverRunAheadOfThePeer) {
  using K = Step::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Abandoned bytes are held against the acknowledgement point. Of 1600 bytes handed, with 500
  // abandoned and 200 held, 900 are sure, which is short of the first message's 1000; with 100
  // held the point reaches 1000 and one message counts. Sender-dry settles the abandoned bytes as
  // well: in the case after that, the 100 bytes handed later are acknowledged by an empty buffer
  // with no 500 taken off.
  const std::vector<Case> cases = {
      {"the held bytes are the newest: the older messages are acknowledged",
       {{K::Hand, 100, 0}, {K::Hand, 200, 0}, {K::Hand, 300, 0}, {K::Space, 600, 0}, {K::Space, 300, 2},
        {K::Space, 0, 3}}},
      {"one byte of a message held keeps it unacknowledged", {{K::Hand, 100, 0}, {K::Space, 1, 0}, {K::Space, 0, 1}}},
      {"a message handed in pieces counts once whole", {{K::Hand, 10, 0}, {K::HandPieces, 40000, 1}, {K::Space, 0, 2}}},
      {"DCEP bytes are numbered but not counted",
       {{K::HandDcep, 12, 0}, {K::Hand, 100, 0}, {K::Space, 100, 0}, {K::Space, 0, 1}}},
      {"usrsctp holding more than was handed teaches nothing",
       {{K::Hand, 100, 0}, {K::Space, 5000, 0}, {K::Space, 0, 1}}},
      {"a free-space figure older than the newest is not taken back",
       {{K::Hand, 100, 0}, {K::Hand, 100, 0}, {K::Space, 0, 2}, {K::Space, 150, 2}}},
      // The first message is short of its last 100 bytes when the lossy one behind it is abandoned:
      // its bytes leave usrsctp's buffer out of turn.
      {"bytes abandoned beyond the ack point do not acknowledge what is before them",
       {{K::Hand, 1000, 0}, {K::Hand, 500, 0}, {K::Hand, 100, 0}, {K::Abandon, 500, 0}, {K::Space, 200, 0},
        {K::Space, 100, 1}, {K::Dry, 0, 3}}},
      {"abandoned bytes before the ack point only delay, until the sender runs dry",
       {{K::Hand, 500, 0}, {K::Hand, 1000, 0}, {K::Abandon, 500, 0}, {K::Space, 0, 1}, {K::Dry, 0, 2},
        {K::Hand, 100, 2}, {K::Space, 0, 3}}},
      {"sender-dry counts what was handed when usrsctp said so, not what came after",
       {{K::Hand, 100, 0}, {K::Hand, 100, 0}, {K::DryAt, 100, 1}, {K::Space, 0, 2}}},
      {"a refused message is done with the messages before it",
       {{K::Hand, 100, 0}, {K::Refuse, 50, 0}, {K::Hand, 100, 0}, {K::Space, 100, 2}, {K::Space, 0, 3}}},
      {"a refused message with nothing before it is done at once", {{K::Refuse, 50, 1}, {K::Hand, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Steps build on each other within a case, so each case starts with a new queue.
    SctpSendQueue q(kBuffer);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      apply(q, c.steps[i]);
      EXPECT_EQ(q.messagesAcknowledged(), c.steps[i].acknowledged);
    }
  }
}

// Free space says how much is held only when the buffer size is known. A queue built without it
// must ignore the figure, even one that would mean an empty buffer, and wait for sender-dry.
TEST(SctpSendQueueTest, WithoutTheBufferSizeOnlySenderDryAcknowledges) {
  SctpSendQueue q;
  q.push(message(100));
  q.taken(100);
  q.onSendSpace(kBuffer, q.handedBytes());
  EXPECT_EQ(q.messagesAcknowledged(), 0u);
  q.onSenderDry(q.handedBytes());
  EXPECT_EQ(q.messagesAcknowledged(), 1u);
}

// Whether the association must keep ticking fast: from the first byte handed until usrsctp runs
// dry, also when it ran dry on an older figure while more was handed.
TEST(SctpSendQueueTest, AwaitsAcknowledgementFromTheFirstByteUntilDry) {
  SctpSendQueue q(kBuffer);
  EXPECT_FALSE(q.awaitingAcknowledgement());
  q.push(message(100));
  EXPECT_FALSE(q.awaitingAcknowledgement()) << "queued, not handed: the send queue's own tick covers it";
  q.taken(40);
  EXPECT_TRUE(q.awaitingAcknowledgement());
  q.taken(60);
  q.onSendSpace(kBuffer, q.handedBytes());
  EXPECT_TRUE(q.awaitingAcknowledgement()) << "only sender-dry says nothing is left in flight";
  // This report covers 50 of the 100 bytes handed, so the other 50 may still be in flight and the
  // wait goes on.
  q.onSenderDry(50);
  EXPECT_TRUE(q.awaitingAcknowledgement());
  q.onSenderDry(100);
  EXPECT_FALSE(q.awaitingAcknowledgement());
}

TEST(SctpSendQueueTest, QueueKeepsOrderAndBufferedBytes) {
  SctpSendQueue q(kBuffer);
  q.push(message(30000, 2));
  q.push(message(10, 4));
  EXPECT_EQ(q.bufferedAmount(), 30010u);
  EXPECT_TRUE(q.hasQueued(2));
  EXPECT_TRUE(q.hasQueued(4));
  EXPECT_FALSE(q.hasQueued(6));
  // Taking part of a message leaves it at the front with its offset moved: 16384 of 30000 bytes
  // are gone, 13616 remain, and the 10-byte message on stream 4 waits behind them.
  q.taken(16384);
  EXPECT_EQ(q.front().streamId, 2);
  EXPECT_EQ(q.front().offset, 16384u);
  EXPECT_EQ(q.bufferedAmount(), 30010u - 16384u);
  q.taken(30000 - 16384);
  EXPECT_FALSE(q.hasQueued(2));
  EXPECT_EQ(q.size(), 1u);
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bufferedAmount(), 0u);
  // Acknowledgements are worked out from byte positions in the handed total, so clearing the queue
  // must not reset it. The 10 bytes dropped by the clear were never taken and are not in it.
  EXPECT_EQ(q.handedBytes(), 30000u) << "what was handed stays counted";
}

TEST(SctpTickPolicyTest, RunsEveryTickWhileATimerMayBePendingElseOnTheQuietGrid) {
  // A whole number of grid steps from the clock's epoch, so this time lies exactly on the quiet
  // grid.
  const util::TimePoint onGrid{std::chrono::duration_cast<util::Duration>(1000 * kSctpIdleGrid)};
  struct Case {
    const char* name;
    SctpActivity activity;
    util::TimePoint lastTick;
    util::TimePoint next;
  };
  // A time off the grid. The idle case expects the next tick one grid step after onGrid, which
  // lies ahead of this time only while the step is longer than 700 ms.
  const util::TimePoint between = onGrid + 700ms;
  // Without activity the next tick is the first grid point strictly after the last one, so a tick
  // that fell on the grid moves on a full step and does not repeat itself. Any one of the four
  // flags is enough for the running tick, which is counted from the last tick and not aligned to
  // the grid.
  const std::vector<Case> cases = {
      {"idle", {}, between, onGrid + kSctpIdleGrid},
      {"idle, last tick on the grid", {}, onGrid, onGrid + kSctpIdleGrid},
      {"connecting", {true, false, false, false}, between, between + kSctpRunningTick},
      {"data unacknowledged", {false, true, false, false}, between, between + kSctpRunningTick},
      {"send queue waiting for room", {false, false, true, false}, between, between + kSctpRunningTick},
      {"stream reset outstanding", {false, false, false, true}, between, between + kSctpRunningTick},
      {"everything at once", {true, true, true, true}, onGrid, onGrid + kSctpRunningTick},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextSctpTick(c.lastTick, c.activity), c.next);
  }
}

}  // namespace
}  // namespace rtc
