// Stand-ins for what the room session talks to (see SessionEnvironment): a clock the test moves,
// a timer that only records its deadline, a signalling connection and a transport driven by hand.
// Each raises what the real one would report, on the caller's thread. For unit tests and fuzzers.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk/rtc_session.h"
#include "rtc/pc/audio_sender.h"

namespace fakes {

using lk::ServerMessage;
using lk::SessionTimer;
using lk::SignalConnection;
using lk::SignalParams;

// Starts an hour past the epoch, so a time read from it differs from a default TimePoint such as
// FakeSignal's initial mStartedAt.
struct Clock {
  util::TimePoint now{std::chrono::hours(1)};
};

class FakeTimer final : public SessionTimer {
 public:
  // Replaces both the deadline and the callback. Passing nullopt disarms the timer, because
  // advance looks at mAt before it fires anything.
  void arm(std::optional<util::TimePoint> at, std::function<void()> fire) override {
    mAt = at;
    mFire = std::move(fire);
  }
  std::optional<util::TimePoint> mAt;
  std::function<void()> mFire;
};

class FakeSignal final : public SignalConnection {
 public:
  explicit FakeSignal(const Clock& clock) : mClock(clock) {}
  // Does not complete by itself: the callback waits in mConnectDone until the test calls
  // finishConnect. The time limit is ignored, so a connect that times out has to be played by
  // finishing it with an error.
  void connect(const SignalParams& params, util::Duration, std::function<void(util::Error)> done) override {
    mParams = params;
    mStartedAt = mClock.now;
    mConnectDone = std::move(done);
  }
  void setHandlers(MessageHandler onMessage, ClosedHandler onClosed) override {
    mOnMessage = std::move(onMessage);
    mOnClosed = std::move(onClosed);
  }
  void startKeepAlive(std::chrono::seconds, std::chrono::seconds) override {}
  bool isConnected() const override { return mConnected; }
  int validationStatus() const override { return mValidationStatus; }
  // A frame is recorded after the connected check, so mSent holds accepted frames in the order
  // they were sent and a refused frame leaves no trace.
  util::Error send(std::vector<uint8_t> frame) override {
    if (!mConnected) return util::fail("not connected");
    mSent.push_back(std::move(frame));
    return {};
  }
  // Runs done before returning, so the caller must be ready for its callback inside its own call.
  // Setting mClosed first silences deliver and closeByPeer from then on.
  void close(std::function<void()> done) override {
    mConnected = false;
    mClosed = true;
    if (done) done();
  }

  // The test's side.
  void finishConnect(util::Error error = {}) {
    // Set before the callback runs, so a callback that sends at once on success is not refused.
    mConnected = !error;
    // Taken out of the member first, so a callback that calls connect again can store a new one
    // without replacing the one that is running.
    auto done = std::move(mConnectDone);
    if (done) done(std::move(error));
  }
  void deliver(ServerMessage message) {
    if (mOnMessage && !mClosed) mOnMessage(std::move(message));
  }
  // The connection is marked down before the handler hears of it, so isConnected already answers
  // false inside the handler.
  void closeByPeer() {
    mConnected = false;
    if (mOnClosed && !mClosed) mOnClosed(util::fail("websocket: end of stream"));
  }

  // Held by reference: the clock must outlive this fake, and connect sees whatever time the test
  // has moved it to.
  const Clock& mClock;
  util::TimePoint mStartedAt{};
  SignalParams mParams;
  std::function<void(util::Error)> mConnectDone;
  MessageHandler mOnMessage;
  ClosedHandler mOnClosed;
  bool mConnected = false;
  int mValidationStatus = 0;  // what the validation request answered after a refused handshake
  bool mClosed = false;
  std::vector<std::vector<uint8_t>> mSent;
};

class FakeTransport final : public rtc::Transport {
 public:
  FakeTransport(std::string name, rtc::PeerConnectionListener& listener) : mName(std::move(name)), mListener(listener) {}
  ~FakeTransport() override {
    *mAlive = false;
    // The sender is shared and may outlive this transport, so the binding made with this pointer
    // has to be withdrawn before the pointer dangles.
    if (mSender) mSender->unbind(this);
  }

  util::Error addDataChannel(const std::string&, bool, std::optional<uint32_t>) override { return {}; }
  // Stores the sender without binding it. Binding happens in bindIfReady, which setRemoteAnswer
  // calls, so the sender is bound when an answer arrives while the transport is connected.
  util::Error addAudioTrack(const rtc::AudioTrackParams& params, std::shared_ptr<rtc::AudioSender> sender) override {
    mAudioParams = params;
    mSender = std::move(sender);
    return {};
  }
  util::Result<std::string> createOffer(bool iceRestart) override {
    if (iceRestart) {
      // ICE starts over: not connected again until its checks succeed (connect() below).
      ++mIceRestarts;
      // A transport that was not connected keeps its state. The listener is not told of this
      // change; state() shows it when asked.
      if (mState == rtc::PcState::Connected) mState = rtc::PcState::Connecting;
    }
    return std::string("v=0 offer");
  }
  util::Error setRemoteAnswer(const std::string&) override {
    bindIfReady();
    return {};
  }
  util::Result<std::string> acceptOffer(const std::string&) override { return std::string("v=0 answer"); }
  void addRemoteCandidate(const std::string&) override {}
  util::Error sendData(const std::string& label, std::span<const uint8_t> data, bool) override {
    if (mClosed || !mReliableOpen) return util::fail("data channel " + label + " is not open");
    mData.emplace_back(data.begin(), data.end());
    ++mMessagesSent;
    return {};
  }
  uint64_t maxMessageSize() const override { return 65535; }
  uint64_t dataMessagesSent() const override { return mMessagesSent; }
  std::optional<rtc::ReceiverReportSummary> lastReceiverReport() const override { return mReport; }
  size_t dataBufferedAmount() const override { return mBacklog; }
  rtc::PcState state() const override { return mState; }
  bool iceFailed() const override { return mIceFailed; }
  // Changes the state without calling onStateChange, since the owner asked for the close itself.
  void close() override {
    mClosed = true;
    mState = rtc::PcState::Closed;
    if (mSender) mSender->unbind(this);
  }

  // The test's side. Each raises what a PeerConnection would report.
  void connect() {
    // The state change is reported before the channel opens. Other names than "publisher" get no
    // channel, so sendData keeps failing on them until openReliable is called.
    connectWithoutChannels();
    if (mName == "publisher") openReliable();
  }
  void connectWithoutChannels() {
    mState = rtc::PcState::Connected;
    mListener.onStateChange(mState);
  }
  void openReliable() {
    mReliableOpen = true;
    mListener.onDataChannelOpen("_reliable");
  }
  void bindIfReady() {
    if (mSender && mState == rtc::PcState::Connected) {
      rtc::AudioSender::Binding binding;
      binding.ssrc = 1;
      binding.payloadType = 111;
      mSender->bind(this, std::move(binding));
    }
  }
  // The flag, the state and the unbinding come before the listener call, so a listener that asks
  // iceFailed() from inside it can tell this failure from failDtls, which reports the same Failed
  // state.
  void failIce() {
    mIceFailed = true;
    mState = rtc::PcState::Failed;
    if (mSender) mSender->unbind(this);
    mListener.onStateChange(mState);
  }
  void failDtls() {
    mState = rtc::PcState::Failed;
    if (mSender) mSender->unbind(this);
    mListener.onStateChange(mState);
  }
  void closeReliable() {
    mReliableOpen = false;
    mListener.onDataChannelClosed("_reliable");
  }
  // Reports the running total, not a difference: after three successful sendData calls it
  // acknowledges 3.
  void acknowledge() { mListener.onDataAcknowledged(mMessagesSent); }

  std::string mName;
  rtc::PeerConnectionListener& mListener;
  rtc::PcState mState = rtc::PcState::New;
  bool mIceFailed = false;
  bool mReliableOpen = false;
  bool mClosed = false;
  int mIceRestarts = 0;
  uint64_t mMessagesSent = 0;
  size_t mBacklog = 0;
  std::optional<rtc::ReceiverReportSummary> mReport;
  std::vector<std::vector<uint8_t>> mData;
  // Shared so that a test can keep a copy and read it after the transport itself is gone.
  std::shared_ptr<bool> mAlive = std::make_shared<bool>(true);  // false once the owner destroyed it
  std::shared_ptr<rtc::AudioSender> mSender;
  std::optional<rtc::AudioTrackParams> mAudioParams;  // of the last addAudioTrack
};

// Moves the clock on by `by`, firing the timer at each deadline on the way (and calling
// afterEach after each firing).
inline void advance(Clock& clock, FakeTimer& timer, std::chrono::milliseconds by,
                    const std::function<void()>& afterEach = {}) {
  // Example: with 500 ms to go and a deadline at 300 ms, the callback runs with the clock at 300.
  // If it arms the timer for 450, that fires in the same call, and the clock ends at 500.
  const util::TimePoint until = clock.now + by;
  while (timer.mAt && *timer.mAt <= until) {
    // A deadline already in the past fires at the present time; the clock must not run backwards.
    clock.now = std::max(clock.now, *timer.mAt);
    // Copied and disarmed before the call because the callback may arm the timer again: that would
    // replace mFire while it runs, and a reset afterwards would wipe out the new deadline.
    auto fire = timer.mFire;
    timer.mAt.reset();
    fire();
    if (afterEach) afterEach();
  }
  clock.now = until;
}

}  // namespace fakes
