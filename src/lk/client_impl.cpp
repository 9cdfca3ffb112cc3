// The facade: the program's thread calls in here; every call is carried out on the client's own
// event loop thread and the caller waits for its result.
#include <chrono>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lk/client.h"
#include "lk/local_track.h"
#include "lk/rtc_session.h"
#include "rtc/dtls/dtls_certificate.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace lk {
namespace {

// A backstop for every blocking call: longer than any time limit of the session (a join with its
// validation request, a publication, the drain at leave), so a completion that never comes shows
// up as an error instead of a hang. A data message may wait longer, for as long as a connected
// transport takes to make room for it: that wait goes on while the loop still answers.
constexpr std::chrono::seconds kCallDeadline{30};

enum class Patience { Deadline, WhileLoopAnswers };

class ClientImpl;

class RoomImpl final : public Room {
 public:
  RoomImpl(ClientImpl& client, std::shared_ptr<RtcSession> session, std::string identity)
      : mClient(client), mSession(std::move(session)), mIdentity(std::move(identity)) {}
  ~RoomImpl() override;

  std::string localIdentity() const override { return mIdentity; }
  util::Error publishTrack(std::shared_ptr<LocalSampleTrack> track, const TrackPublicationOptions& options) override;
  void publishData(std::vector<uint8_t> payload, const DataPublishOptions& options, DataDone done) override;
  void leave(DisconnectReason reason) override;

 private:
  ClientImpl& mClient;
  std::shared_ptr<RtcSession> mSession;
  std::string mIdentity;
  bool mLeft = false;
};

class ClientImpl final : public Client {
 public:
  ClientImpl() : mWork(boost::asio::make_work_guard(mLoop)) {}

  ~ClientImpl() override {
    mWork.reset();
    mLoop.stop();
    if (mThread.joinable()) mThread.join();
  }

  // Runs fn on the loop thread and waits for the value it hands to its completion, at most
  // kCallDeadline; then returns onDeadline. fn owns what it captures: after a deadline it may still
  // run, and its completion may still be called, once the caller has gone.
  template <typename T, typename Fn>
  T runOnLoop(Fn fn, T onDeadline, Patience patience = Patience::Deadline) {
    // The loop thread starts with the first call, so a run that never joins starts no thread.
    if (!mThread.joinable()) {
      mThread = std::thread([this] {
        util::nameThisThread("vornix-loop");
        mLoop.run();
      });
    }
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto settled = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(mLoop, [fn = std::move(fn), promise, settled]() mutable {
      fn([promise, settled](T value) {
        if (!settled->exchange(true)) promise->set_value(std::move(value));
      });
    });
    while (future.wait_for(kCallDeadline) != std::future_status::ready) {
      if (patience == Patience::WhileLoopAnswers && loopAnswers()) continue;
      util::logError("the client did not answer within " + std::to_string(kCallDeadline.count()) + " s");
      return onDeadline;
    }
    return future.get();
  }

  // Whether the loop thread runs a task posted now within kCallDeadline.
  bool loopAnswers() {
    auto answered = std::make_shared<std::promise<void>>();
    auto future = answered->get_future();
    boost::asio::post(mLoop, [answered] { answered->set_value(); });
    return future.wait_for(kCallDeadline) == std::future_status::ready;
  }

  util::Result<std::unique_ptr<Room>> join(const std::string& url, const std::string& token, RoomCallbacks callbacks,
                                           const JoinOptions& options) override {
    if (!mCertificate) {
      auto certificate = rtc::DtlsCertificate::generate();
      if (!certificate) return certificate.error();
      mCertificate = std::move(certificate.value());
    }
    auto session = std::make_shared<RtcSession>(makeSessionEnvironment(mLoop, mCertificate), std::move(callbacks),
                                                options.statsInterval);
    SignalParams params;
    params.url = url;
    params.token = token;
    params.autoSubscribe = options.autoSubscribe;
    auto error = runOnLoop<util::Error>(
        [session, params](auto done) { session->join(params, done); },
        util::fail("could not connect after timeout"));
    if (error) {
      runOnLoop<bool>(
          [session](auto done) {
            session->abandon();
            done(true);
          },
          false);
      releaseOnLoop(std::move(session));
      return error;
    }
    std::string identity =
        runOnLoop<std::string>([session](auto done) { done(session->identity()); }, std::string());
    return std::unique_ptr<Room>(std::make_unique<RoomImpl>(*this, std::move(session), std::move(identity)));
  }

  util::Result<std::shared_ptr<LocalSampleTrack>> createSampleTrack(const TrackCodec& codec) override {
    if (codec.mimeType != "audio/opus" || codec.clockRate != 48000 || codec.channels != 2) {
      return util::fail("unsupported codec " + codec.mimeType);
    }
    return std::shared_ptr<LocalSampleTrack>(std::make_shared<LocalTrackImpl>(codec));
  }

  // Drops the last reference to a session on the loop thread, where its timers and sockets live.
  void releaseOnLoop(std::shared_ptr<RtcSession> session) {
    boost::asio::post(mLoop, [session = std::move(session)]() mutable { session.reset(); });
    runOnLoop<bool>([](auto done) { done(true); }, false);
  }

 private:
  boost::asio::io_context mLoop{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
  std::thread mThread;
  std::shared_ptr<const rtc::DtlsCertificate> mCertificate;
};

RoomImpl::~RoomImpl() {
  if (!mLeft) {
    mClient.runOnLoop<bool>(
        [session = mSession](auto done) {
          session->abandon();
          done(true);
        },
        false);
  }
  mClient.releaseOnLoop(std::move(mSession));
}

util::Error RoomImpl::publishTrack(std::shared_ptr<LocalSampleTrack> track, const TrackPublicationOptions& options) {
  auto local = std::dynamic_pointer_cast<LocalTrackImpl>(track);
  if (!local) return util::fail("track was not made by this client");
  return mClient.runOnLoop<util::Error>(
      [session = mSession, local, name = options.name, redundancy = options.redundancy](auto done) {
        session->publishTrack(local, name, redundancy, done);
      },
      util::fail("timed out publishing track"));
}

void RoomImpl::publishData(std::vector<uint8_t> payload, const DataPublishOptions& options, DataDone done) {
  // The verdict runs once: from the session, or from here when the loop never answered.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto verdict = [done = std::move(done), settled](util::Error error) {
    if (!settled->exchange(true)) done(std::move(error));
  };
  const bool admitted = mClient.runOnLoop<bool>(
      [session = mSession, payload = std::move(payload), reliable = options.reliable, verdict](auto admit) mutable {
        session->publishData(std::move(payload), reliable, [admit] { admit(true); }, verdict);
      },
      false, Patience::WhileLoopAnswers);
  if (!admitted) verdict(util::fail("could not connect after timeout"));
}

void RoomImpl::leave(DisconnectReason reason) {
  if (mLeft) return;
  mLeft = true;
  mClient.runOnLoop<bool>(
      [session = mSession, reason](auto done) { session->leave(static_cast<int>(reason), [done] { done(true); }); },
      false);
}

}  // namespace

std::unique_ptr<Client> makeClient() { return std::make_unique<ClientImpl>(); }

}  // namespace lk
