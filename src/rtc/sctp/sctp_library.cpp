#include "rtc/sctp/sctp_library.h"

#include <usrsctp.h>

#include <algorithm>
#include <cassert>
#include <chrono>

namespace rtc {
namespace {

using namespace std::chrono_literals;

SctpLibrary* gLive = nullptr;  // for the C callback, which has no user pointer of its own

// Retransmission timing (RFC 4960 6.3.1 allows other values). The peer sits behind ICE and DTLS on a
// real-time path: start at 1 s like TCP (RFC 6298 2.1), never below 200 ms so delayed SACKs do not
// cause spurious retransmissions, and cap at 10 s so a transfer resumes soon after a network blip
// instead of after the default 60 s.
constexpr std::chrono::milliseconds kRtoInitial = 1s;
constexpr std::chrono::milliseconds kRtoMin = 200ms;
constexpr std::chrono::milliseconds kRtoMax = 10s;
constexpr std::chrono::milliseconds kInitRtoMax = 10s;
// Path liveness is ICE consent's job; SCTP heartbeats only need to catch a peer whose stack died.
constexpr std::chrono::milliseconds kHeartbeatInterval = 10s;

void setSysctls() {
  // No ECN: the DTLS/UDP path below cannot carry ECN marks to SCTP (RFC 8261 5).
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Stream reset (RFC 6525) closes data channels (RFC 8831 6.7); partial reliability (RFC 3758)
  // serves maxRetransmits and maxLifetime channels.
  usrsctp_sysctl_set_sctp_reconfig_enable(1);
  usrsctp_sysctl_set_sctp_pr_enable(1);
  // One address per association over AF_CONN: address reconfiguration has nothing to do.
  usrsctp_sysctl_set_sctp_asconf_enable(0);
  usrsctp_sysctl_set_sctp_auto_asconf(0);
  usrsctp_sysctl_set_sctp_rto_initial_default(static_cast<uint32_t>(kRtoInitial.count()));
  usrsctp_sysctl_set_sctp_rto_min_default(static_cast<uint32_t>(kRtoMin.count()));
  usrsctp_sysctl_set_sctp_rto_max_default(static_cast<uint32_t>(kRtoMax.count()));
  usrsctp_sysctl_set_sctp_init_rto_max_default(static_cast<uint32_t>(kInitRtoMax.count()));
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(static_cast<uint32_t>(kHeartbeatInterval.count()));
}

}  // namespace

// usrsctp is set up once per process and never torn down: initialising it again after
// usrsctp_finish is undefined behaviour in usrsctp. Between associations it costs nothing, since
// only the associations drive its timers.
std::shared_ptr<SctpLibrary> SctpLibrary::acquire() {
  static SctpLibrary* const instance = new SctpLibrary();
  return std::shared_ptr<SctpLibrary>(instance, [](SctpLibrary*) {});
}

SctpLibrary::SctpLibrary() {
  assert(gLive == nullptr);
  gLive = this;
  // Port 0: no UDP encapsulation; the packets go to DTLS through onConnOutput. No debug printer.
  usrsctp_init_nothreads(0, &SctpLibrary::onConnOutput, nullptr);
  setSysctls();
}

void SctpLibrary::registerEndpoint(Endpoint* endpoint) {
  assert(std::find(mEndpoints.begin(), mEndpoints.end(), endpoint) == mEndpoints.end());
  mEndpoints.push_back(endpoint);
  usrsctp_register_address(endpoint);
}

void SctpLibrary::deregisterEndpoint(Endpoint* endpoint) {
  auto it = std::find(mEndpoints.begin(), mEndpoints.end(), endpoint);
  if (it == mEndpoints.end()) return;
  usrsctp_deregister_address(endpoint);
  mEndpoints.erase(it);
}

void SctpLibrary::advanceTimers(util::TimePoint now) {
  if (!mTimerClock || now < *mTimerClock) {
    // The first call, or a clock that went back (a test's fresh fake clock): start counting again.
    mTimerClock = now;
    mTimerCarry = {};
    return;
  }
  mTimerCarry += now - *mTimerClock;
  mTimerClock = now;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mTimerCarry);
  if (elapsed.count() <= 0) return;
  mTimerCarry -= elapsed;
  usrsctp_handle_timers(static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), UINT32_MAX)));
}

int SctpLibrary::onConnOutput(void* address, void* buffer, size_t length, uint8_t /*tos*/,
                              uint8_t /*setDf*/) {
  if (gLive == nullptr) return 0;
  auto& endpoints = gLive->mEndpoints;
  auto it = std::find(endpoints.begin(), endpoints.end(), static_cast<Endpoint*>(address));
  if (it == endpoints.end()) return 0;  // a late timer of a gone association
  (*it)->onLowerOutput(static_cast<const uint8_t*>(buffer), length);
  return 0;
}

}  // namespace rtc
