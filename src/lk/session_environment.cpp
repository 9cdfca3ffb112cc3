// The session's real environment: the steady clock, one Asio timer, WebSocket signalling and
// PeerConnections. The only part of the session that knows Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lk/rtc_session.h"
#include "rtc/pc/peer_connection.h"

namespace lk {
namespace {

class AsioSessionTimer final : public SessionTimer {
 public:
  explicit AsioSessionTimer(boost::asio::io_context& loop) : mTimer(loop) {}
  void arm(std::optional<util::TimePoint> at, std::function<void()> fire) override {
    if (at == mArmedAt) return;
    mArmedAt = at;
    mTimer.cancel();
    if (!at) return;
    mTimer.expires_at(*at);
    mTimer.async_wait([this, fire = std::move(fire)](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled or destroyed: this timer may be gone, touch nothing
      mArmedAt.reset();
      fire();
    });
  }

 private:
  boost::asio::steady_timer mTimer;
  std::optional<util::TimePoint> mArmedAt;
};

}  // namespace

SessionEnvironment makeSessionEnvironment(boost::asio::io_context& loop,
                                          std::shared_ptr<const rtc::DtlsCertificate> certificate) {
  SessionEnvironment env;
  env.now = [] { return util::Clock::now(); };
  env.timer = std::make_unique<AsioSessionTimer>(loop);
  env.makeSignal = [&loop] { return SignalConnection::create(loop); };
  env.makeTransport = [&loop, certificate](const std::string& name, const TransportRelays& relays,
                                           rtc::PeerConnectionListener& listener) {
    rtc::PcConfig config;
    config.certificate = certificate;
    config.name = name;
    config.turnServers = relays.servers;
    config.forceRelay = relays.forceRelay;
    return std::unique_ptr<rtc::Transport>(std::make_unique<rtc::PeerConnection>(loop, config, listener));
  };
  return env;
}

}  // namespace lk
