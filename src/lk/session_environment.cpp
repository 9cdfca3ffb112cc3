// The session's real environment: the steady clock, one Asio timer, WebSocket signalling and
// PeerConnections, and the regions lookup over HTTP. The only part of the session that knows Asio.
#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>

#include "lk/rtc_session.h"
#include "net/deadline_timer.h"
#include "net/http_client.h"
#include "rtc/pc/peer_connection.h"

namespace lk {
namespace {

class AsioSessionTimer final : public SessionTimer {
 public:
  explicit AsioSessionTimer(boost::asio::io_context& loop) : mTimer(loop) {}
  void arm(std::optional<util::TimePoint> at, std::function<void()> fire) override {
    mTimer.arm(at, std::move(fire));
  }

 private:
  net::DeadlineTimer mTimer;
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
  env.fetchRegions = [&loop](const std::string& url, const std::string& token,
                             std::function<void(util::Result<RegionsAnswer>)> done) {
    // The token travels in the header only: error texts name the URL.
    net::httpGet(loop, url, {{"Authorization", "Bearer " + token}},
                 std::chrono::duration_cast<std::chrono::milliseconds>(kRegionsFetchTimeout), kRegionsBodyLimit,
                 [done = std::move(done)](util::Result<net::HttpResponse> response) {
                   if (!response) {
                     done(response.error());
                     return;
                   }
                   done(RegionsAnswer{response->status, std::move(response->body), std::move(response->cacheControl)});
                 });
  };
  return env;
}

}  // namespace lk
