// The room session's handling of what the server sends and of what its transports report, run
// without sockets: the session with fake signalling, fake transports and a fake clock. Each record
// of the input is one step: a server message (decoded from the record's bytes, as the signalling
// connection would), a transport event, the clock moving on, or a call the program makes.
//
// Besides memory errors, the session's own promises are checked: every completion (join, publish,
// leave) runs exactly once, at the latest when a minute of fake time has passed, and no room event
// follows "disconnected".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/session_fakes.h"
#include "fuzz_input.h"
#include "lk/local_track.h"
#include "lk/rtc_session.h"
#include "util/log.h"

namespace {

using std::chrono::milliseconds;

struct Run {
  fakes::Clock clock;
  fakes::FakeTimer* timer = nullptr;
  std::vector<std::shared_ptr<fakes::FakeSignal>> signals;
  struct Made {
    fakes::FakeTransport* transport;
    std::shared_ptr<bool> alive;
  };
  std::vector<Made> publishers;
  std::vector<Made> subscribers;
  std::unique_ptr<lk::RtcSession> session;
  std::shared_ptr<lk::LocalTrackImpl> track = std::make_shared<lk::LocalTrackImpl>(lk::TrackCodec{"audio/opus", 48000, 2});
  int joinDone = 0;
  int publishCalls = 0;
  int publishDone = 0;
  size_t dataCalls = 0;
  size_t dataDone = 0;
  size_t dataAdmitted = 0;
  int leaveCalls = 0;
  int leaveDone = 0;
  bool disconnected = false;

  Run() {
    lk::SessionEnvironment env;
    env.now = [this] { return clock.now; };
    auto fakeTimer = std::make_unique<fakes::FakeTimer>();
    timer = fakeTimer.get();
    env.timer = std::move(fakeTimer);
    env.makeSignal = [this] {
      signals.push_back(std::make_shared<fakes::FakeSignal>(clock));
      return signals.back();
    };
    env.makeTransport = [this](const std::string& name, const lk::TransportRelays&,
                               rtc::PeerConnectionListener& listener) {
      auto transport = std::make_unique<fakes::FakeTransport>(name, listener);
      (name == "publisher" ? publishers : subscribers).push_back({transport.get(), transport->mAlive});
      return std::unique_ptr<rtc::Transport>(std::move(transport));
    };
    lk::RoomCallbacks callbacks;
    auto event = [this] { FUZZ_CHECK(!disconnected); };
    callbacks.onReconnecting = event;
    callbacks.onReconnected = event;
    callbacks.onDisconnected = [this] {
      FUZZ_CHECK(!disconnected);
      disconnected = true;
    };
    session = std::make_unique<lk::RtcSession>(std::move(env), std::move(callbacks), std::chrono::seconds(1));
  }

  // Transports are owned by the session, which may have released them.
  static fakes::FakeTransport* newest(const std::vector<Made>& made) {
    if (made.empty() || !*made.back().alive || made.back().transport->mClosed) return nullptr;
    return made.back().transport;
  }
  fakes::FakeTransport* publisher() const { return newest(publishers); }
  fakes::FakeTransport* subscriber() const { return newest(subscribers); }

  void advance(milliseconds by) { fakes::advance(clock, *timer, by); }

  void step(uint8_t op, std::span<const uint8_t> bytes) {
    fakes::FakeSignal* signal = signals.empty() ? nullptr : signals.back().get();
    switch (op % 14) {
      case 0:
      case 1:  // a server message (the most common step)
        if (signal) {
          if (auto message = lk::decodeServerMessage(bytes.data(), bytes.size())) signal->deliver(std::move(*message));
        }
        return;
      case 2:
        if (signal && signal->mConnectDone) {
          signal->finishConnect(bytes.empty() || bytes[0] % 2 == 0 ? util::Error{} : util::fail("dial: refused"));
        }
        return;
      case 3:
        if (signal) signal->closeByPeer();
        return;
      case 4:
        if (auto* pc = publisher()) pc->connect();
        return;
      case 5:
        if (auto* pc = publisher()) pc->failIce();
        return;
      case 6:
        if (auto* pc = publisher()) pc->failDtls();
        return;
      case 7:
        if (auto* pc = publisher(); pc && pc->mReliableOpen) pc->closeReliable();
        return;
      case 8:
        if (auto* pc = publisher()) pc->acknowledge();
        return;
      case 9:
        if (auto* pc = subscriber()) {
          if (!bytes.empty() && bytes[0] % 2) {
            pc->failIce();
          } else {
            pc->connect();
          }
        }
        return;
      case 10: {
        const unsigned ms = bytes.size() >= 2 ? (bytes[0] << 8 | bytes[1]) : 100;
        advance(milliseconds(ms));
        return;
      }
      case 11:
        ++dataCalls;
        session->publishData(
            std::vector<uint8_t>(bytes.begin(), bytes.end()), true, [this] { ++dataAdmitted; },
            [this](util::Error) {
              FUZZ_CHECK(dataDone < dataCalls);
              ++dataDone;
            });
        return;
      case 12:
        if (publishCalls == 0) {
          ++publishCalls;
          session->publishTrack(track, "fuzz", true, [this](util::Error) { ++publishDone; });
        }
        return;
      case 13:
        if (leaveCalls == 0) {
          ++leaveCalls;
          session->leave(1, [this] { ++leaveDone; });
        }
        return;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::setLogLevel(util::LogLevel::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run run;
  lk::SignalParams params;
  params.url = "ws://server";
  params.token = "token";
  run.session->join(params, [&run](util::Error) { ++run.joinDone; });
  for (std::span<const uint8_t> record : fuzz::splitRecords(data, size)) {
    if (record.empty()) continue;
    run.step(record[0], record.subspan(1));
    FUZZ_CHECK(run.joinDone <= 1 && run.publishDone <= run.publishCalls && run.leaveDone <= run.leaveCalls);
    FUZZ_CHECK(run.dataDone + run.session->dataWaitingToBeTaken() == run.dataCalls);
    // Only a message held back for room on a connected transport keeps its caller waiting.
    FUZZ_CHECK(run.dataAdmitted <= run.dataCalls && run.dataAdmitted >= run.dataDone);
  }
  // Every completion is bounded in time: after a minute nothing may still be waiting.
  run.advance(milliseconds(60000));
  FUZZ_CHECK(run.joinDone == 1);
  FUZZ_CHECK(run.publishDone == run.publishCalls);
  FUZZ_CHECK(run.leaveDone == run.leaveCalls);
  // Data may still wait for room on a connected transport; the session's end settles it.
  FUZZ_CHECK(run.dataDone + run.session->dataWaitingToBeTaken() == run.dataCalls);
  run.session.reset();
  FUZZ_CHECK(run.dataDone == run.dataCalls && run.dataAdmitted == run.dataCalls);
  return 0;
}
