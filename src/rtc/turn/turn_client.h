// Our TURN client (RFC 8656), without I/O: one allocation on one TURN server, driven by its owner
// the way the ICE agent is.
//
// The owner keeps the connection to the server (a UDP socket, or a TCP or TLS stream), the clock
// and one timer. It calls start(), hands every message from the server to handleMessage() (one
// datagram, or one message that TurnStreamFramer cut from the stream), re-arms its timer at
// nextDeadline() after every call and calls handleTimeout() when it expires. The client answers
// through TurnClientListener.
//
// What it does: Allocate with the long-term credentials (RFC 8489 9.2: the first request goes
// without them, the 401 brings REALM and NONCE, the retry carries USERNAME, REALM, NONCE and
// MESSAGE-INTEGRITY; a 438 brings a fresh NONCE and the request is sent again). Refresh a minute
// before the lifetime runs out. sendTo() a peer installs a permission for its address first
// (CreatePermission; what is sent meanwhile waits, a few packets per peer) and keeps it fresh while
// it is used; packets go out as Send indications, or as ChannelData once bindChannel() for that
// peer succeeded (the channel is refreshed as well). close() deallocates (Refresh with LIFETIME 0).
// Over UDP requests are retransmitted (RFC 8489 6.2.1); over TCP and TLS they are sent once and
// time out after Ti (6.2.2), and ChannelData is padded (RFC 8656 12.5).
//
// Threads: one thread, the owner's; nothing is thread-safe. sendToServer runs inside the client's
// calls and must not call back into it; onAllocated, onFailed and onPeerData follow the
// queue-then-flush rule (rtc/pc/transport.h). The listener must outlive the client.
//
// Malformed, unmatched or unauthenticated messages from the server are dropped and counted; they
// never change state.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/ice/endpoint.h"
#include "rtc/ice/stun_message.h"
#include "rtc/turn/channel_data.h"
#include "rtc/turn/turn_server.h"
#include "util/clock.h"
#include "util/deferred_events.h"
#include "util/error.h"

namespace rtc::turn {

using ice::Endpoint;

enum class TurnState { New, Allocating, Allocated, Failed, Closed };
const char* toString(TurnState state);

// RFC 8489 6.2.1: the first RTO over UDP, doubled on each of Rc = 7 transmissions; after the last
// one the client waits Rm = 16 RTOs, 39.5 s in all.
inline constexpr std::chrono::milliseconds kTurnInitialRto{500};
inline constexpr int kTurnMaxTransmissions = 7;
inline constexpr int kTurnLastWaitRtos = 16;
// RFC 8489 6.2.2: over TCP and TLS a request is sent once and given Ti = 39.5 s.
inline constexpr std::chrono::milliseconds kTurnStreamTimeout{39500};
// RFC 8656 7.2: we ask for the default lifetime of 10 minutes; the server may grant less.
inline constexpr std::chrono::seconds kRequestedLifetime{600};
// Refresh this long before the allocation expires (RFC 8656 8 suggests a minute); for a short
// lifetime we refresh at half of it instead.
inline constexpr std::chrono::seconds kRefreshMargin{60};
// RFC 8656 9: a permission lasts 5 minutes; we renew it a minute early while it is in use.
inline constexpr std::chrono::seconds kPermissionLifetime{300};
inline constexpr std::chrono::seconds kPermissionRefresh{240};
// RFC 8656 12: a channel binding lasts 10 minutes; renewed a minute early.
inline constexpr std::chrono::seconds kChannelLifetime{600};
inline constexpr std::chrono::seconds kChannelRefresh{540};
// 401 and 438 answers one request may get before we give up on it: the first 401 is the
// challenge, a 438 follows a nonce change; more means the credentials do not work.
inline constexpr int kMaxAuthAttempts = 3;
// Packets for one peer waiting for its permission: ICE checks and the first DTLS flight.
inline constexpr size_t kMaxQueuedPerPeer = 16;
// Peers we keep permissions for; a server offers a handful of candidates.
inline constexpr size_t kMaxPeers = 64;
// RFC 8656 14: REQUESTED-TRANSPORT carries the protocol number of UDP in its first byte.
inline constexpr uint8_t kProtocolUdp = 17;

struct TurnClientConfig {
  TurnTransport transport = TurnTransport::Udp;
  std::string username;
  std::string password;
};

class TurnClientListener {
 public:
  // One message for the server: a datagram over UDP, bytes for the stream over TCP or TLS.
  virtual void sendToServer(std::span<const uint8_t> bytes) = 0;
  // The allocation exists: our relayed address and the address the server saw us at.
  virtual void onAllocated(const Endpoint& relayed, const Endpoint& mapped) = 0;
  // The allocation failed or was lost (refused, unanswered, expired). The client is Failed.
  virtual void onFailed(const util::Error& reason) = 0;
  // Data a peer sent to our relayed address (Data indication or ChannelData).
  virtual void onPeerData(const Endpoint& peer, std::span<const uint8_t> data) = 0;

 protected:
  ~TurnClientListener() = default;
};

struct TurnClientCounters {
  uint64_t malformed = 0;           // not STUN nor ChannelData, or did not parse
  uint64_t unmatched = 0;           // a response without a transaction, an unknown channel
  uint64_t unauthenticated = 0;     // a success response whose MESSAGE-INTEGRITY did not check
  uint64_t ignored = 0;             // other methods or classes, anything before start or after close
  uint64_t retransmissions = 0;
  uint64_t queueDrops = 0;          // packets dropped waiting for a permission
  uint64_t permissionFailures = 0;  // CreatePermission refused or unanswered
  uint64_t sentIndications = 0;     // Send indications
  uint64_t sentChannelData = 0;
};

class TurnClient {
 public:
  TurnClient(TurnClientConfig config, TurnClientListener& listener);
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Sends the first Allocate request. Only from New; later calls are ignored.
  void start(util::TimePoint now);

  // One message from the server.
  void handleMessage(std::span<const uint8_t> bytes, util::TimePoint now);

  // Relays data to a peer. Fails unless Allocated, for a peer of the other address family, when
  // its permission was refused, or when its queue is full.
  util::Error sendTo(const Endpoint& peer, std::span<const uint8_t> data, util::TimePoint now);

  // Binds a channel to the peer (ChannelBind); data to it goes as ChannelData once bound. A
  // second call for the same peer is a no-op. Fails unless Allocated or when all channels are used.
  util::Error bindChannel(const Endpoint& peer, util::TimePoint now);

  void handleTimeout(util::TimePoint now);
  // Nothing to wait for: nullopt (New, Failed, Closed).
  std::optional<util::TimePoint> nextDeadline() const;

  // Deallocates (Refresh with LIFETIME 0, sent once, no answer awaited) when an allocation exists
  // and ends in Closed. No callback follows. Idempotent.
  void close();

  TurnState state() const { return mState; }
  // The lifetime the server granted, once Allocated.
  std::chrono::seconds lifetime() const { return mLifetime; }
  const TurnClientCounters& counters() const { return mCounters; }

 private:
  enum class Kind { Allocate, Refresh, Permission, ChannelBind };
  struct Transaction {
    ice::StunTransactionId id{};
    Kind kind = Kind::Allocate;
    Endpoint peer;          // Permission, ChannelBind
    uint16_t channel = 0;   // ChannelBind
    uint32_t lifetime = 0;  // Refresh
    std::vector<uint8_t> bytes;
    int transmissions = 1;
    int authAttempts = 0;
    bool authenticated = false;  // sent with MESSAGE-INTEGRITY
    util::Duration rto{};
    util::TimePoint nextAt;  // next retransmission, or when it times out
  };
  enum class PermissionState { Pending, Installed, Refused };
  struct Permission {
    Endpoint address;  // port ignored (RFC 8656 9)
    PermissionState state = PermissionState::Pending;
    util::TimePoint refreshAt;
    bool usedSinceRefresh = false;
    std::deque<std::pair<Endpoint, std::vector<uint8_t>>> queue;
  };
  struct Channel {
    Endpoint peer;
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    util::TimePoint refreshAt;
  };
  struct Event {
    enum class Type { Allocated, Failed, PeerData } type = Type::PeerData;
    Endpoint a;
    Endpoint b;
    util::Error error;
    std::vector<uint8_t> data;
  };

  std::vector<uint8_t> buildRequest(Transaction& transaction);
  void sendRequest(Transaction transaction, util::TimePoint now);
  void resend(Transaction transaction, util::TimePoint now);
  void onResponse(const ice::StunMessage& response, util::TimePoint now);
  void onSuccess(const Transaction& transaction, const ice::StunMessage& response, util::TimePoint now);
  void onError(Transaction transaction, const ice::StunMessage& response, util::TimePoint now);
  void onTransactionTimeout(const Transaction& transaction);
  void onDataIndication(const ice::StunMessage& indication);
  void onChannelData(std::span<const uint8_t> bytes);

  Permission* findPermission(const Endpoint& peer);
  Channel* findChannel(const Endpoint& peer);
  void requestPermission(Permission& permission, util::TimePoint now);
  void requestChannel(Channel& channel, util::TimePoint now);
  void sendNow(const Endpoint& peer, std::span<const uint8_t> data);
  void fail(util::Error reason);
  void flushEvents();

  TurnClientConfig mConfig;
  TurnClientListener& mListener;
  TurnState mState = TurnState::New;
  std::string mRealm;
  std::string mNonce;
  std::string mKey;  // MD5(username ":" realm ":" password), RFC 8489 9.2.2
  std::optional<Endpoint> mRelayed;
  std::optional<Endpoint> mMapped;
  std::chrono::seconds mLifetime{0};
  util::TimePoint mRefreshAt{};
  bool mRefreshing = false;
  std::vector<Transaction> mTransactions;
  std::vector<Permission> mPermissions;
  std::vector<Channel> mChannels;
  uint16_t mNextChannel = kFirstChannel;
  TurnClientCounters mCounters;
  util::DeferredEvents<Event> mEvents;

};

// The long-term key of RFC 8489 9.2.2 (MD5, as a 16-byte string). Exposed for tests.
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password);

}  // namespace rtc::turn
