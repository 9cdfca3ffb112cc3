// Our ICE agent (RFC 8445 full agent, RFC 8838 trickle, RFC 7675 consent freshness), without I/O.
//
// The owner keeps the sockets, the clock and one timer. It feeds the agent local candidates (each
// with the integer id of the socket it was gathered on), the remote credentials and trickled remote
// candidates, every STUN packet received (handlePacket; it demultiplexes with isStun()), and a
// noteTraffic() call for every other packet received on the selected pair (DTLS and SRTP prove
// the peer is alive as well as STUN does). The agent answers through IceAgentListener. After any
// call the owner re-arms its timer at nextDeadline() (it may lie in the past: fire at once) and
// calls handleTimeout() when it expires.
//
// Against LiveKit (an ICE-lite server, RFC 8445 6.1.1) the owner configures IceRole::Controlling on
// both transports, also where it answers the server's offer. We nominate aggressively: every check
// the controlling agent sends carries USE-CANDIDATE, and the highest-priority pair whose nominating
// check succeeded is selected. Ordinary checks stop once a pair is selected; triggered checks and
// the consent checks on the selected pair continue.
//
// ICE-TCP (RFC 6544), kept minimal: the owner may add a local TCP candidate with tcptype active
// (port 9, RFC 6544 4.5) and a socket id of its own choosing. It pairs only with remote passive TCP
// candidates. When the agent first calls sendPacket with that socket id and a TCP remote endpoint,
// the owner opens a TCP connection to that endpoint and frames packets with Rfc4571Framer; packets
// read from that connection come back as handlePacket(socketId, remote endpoint, ...).
//
// Threads: one thread, the owner's; no call is thread-safe. sendPacket runs inside the agent's
// calls and must not call back into it; onStateChange and onSelectedPairChanged follow the
// queue-then-flush rule (rtc/pc/transport.h). The listener must outlive the agent.
//
// Malformed, unauthenticated or unexpected packets are dropped and counted in counters(); they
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
#include "rtc/ice/ice_candidate.h"
#include "rtc/ice/stun_message.h"
#include "util/clock.h"
#include "util/deferred_events.h"
#include "util/error.h"

namespace rtc::ice {

enum class IceRole { Controlling, Controlled };
enum class IceState { New, Checking, Connected, Disconnected, Failed, Closed };
const char* toString(IceState state);

// RFC 8445 14.2: Ta, the pacing between two new checks. 50 ms is the RFC's default.
inline constexpr std::chrono::milliseconds kPacingInterval{50};
// RFC 8445 14.3: the first check RTO is max(500 ms, Ta * pairs waiting or in progress).
inline constexpr std::chrono::milliseconds kCheckMinRto{500};
// Cap on the doubling RTO so that a silent pair fails after ~9.5 s, inside kCheckingTimeout.
inline constexpr std::chrono::milliseconds kCheckMaxRto{1600};
// RFC 5389 7.2.1: Rc, the number of transmissions of one request.
inline constexpr int kMaxCheckTransmissions = 7;
// Checks that never produce a selected pair fail after this; matches the 10 + 5 s the server gives
// a silent session, and the 15 s the official SDKs wait for ICE.
inline constexpr std::chrono::seconds kCheckingTimeout{15};
// Consent / keepalive Binding requests on the selected pair. RFC 7675 5.1 asks for 5 s on average;
// we go faster so the server (10 s without traffic → disconnected) always hears us in time.
inline constexpr std::chrono::seconds kConsentInterval{2};
inline constexpr std::chrono::seconds kConsentGrid = util::kQuietGrid;
// How long a consent request waits for its response. Consent requests are not retransmitted (the
// next one follows kConsentInterval later); a later response is dropped as unmatched.
inline constexpr std::chrono::seconds kConsentResponseWindow{5};
// Nothing heard from the peer for this long: Disconnected (the server uses the same value).
inline constexpr std::chrono::seconds kDisconnectedTimeout{10};
// Still nothing heard this long after Disconnected: Failed (RFC 7675 5.1 consent lost at 30 s;
// we follow the server's 10 + 5 s so both ends give up together).
inline constexpr std::chrono::seconds kFailedTimeout{5};
// RFC 8445 6.1.2.5: a limit on the checklist; 100 is the RFC's default.
inline constexpr size_t kMaxCandidatePairs = 100;
// Bounds on what a peer can make us store (trickled and peer-reflexive candidates).
inline constexpr size_t kMaxRemoteCandidates = 64;
inline constexpr size_t kMaxLocalCandidates = 32;

struct IceAgentConfig {
  IceRole role = IceRole::Controlling;
  std::string localUfrag;
  std::string localPwd;
  uint64_t tieBreaker = 0;  // generateTieBreaker()
};

class IceAgentListener {
 public:
  // Send bytes from the socket with this id to the remote endpoint.
  virtual void sendPacket(int socketId, const Endpoint& remote, std::span<const uint8_t> bytes) = 0;
  virtual void onStateChange(IceState state) = 0;
  // Media goes from this socket to this endpoint from now on.
  virtual void onSelectedPairChanged(int socketId, const Endpoint& remote) = 0;

 protected:
  ~IceAgentListener() = default;
};

struct IceSelectedPair {
  int socketId = 0;
  Endpoint remote;
  IceCandidate localCandidate;
  IceCandidate remoteCandidate;
};

// Dropped input and sent traffic, for diagnostics and tests.
struct IceAgentCounters {
  uint64_t malformed = 0;           // not STUN, or STUN that did not parse
  uint64_t unknownSocket = 0;       // a socket id without a local candidate
  uint64_t unauthenticated = 0;     // missing or wrong USERNAME / MESSAGE-INTEGRITY
  uint64_t unmatchedResponses = 0;  // no such transaction, or from another address (RFC 8445 7.2.5.2.1)
  uint64_t ignored = 0;             // indications, other methods, anything after close or failure
  uint64_t roleConflicts = 0;       // 487 sent or received
  uint64_t checksSent = 0;          // first transmissions of connectivity checks
  uint64_t retransmissions = 0;
  uint64_t consentRequestsSent = 0;
};

class IceAgent {
 public:
  IceAgent(IceAgentConfig config, IceAgentListener& listener);
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // A candidate we gathered, with the socket it belongs to. Host (and relay) candidates are paired;
  // server-reflexive ones share their host's socket, so they are kept only for signalling (RFC 8445
  // 6.1.2.4). Fails on a name instead of an IP literal, a component other than 1, a TCP candidate
  // that is not active, a duplicate, or too many candidates.
  util::Error addLocalCandidate(const IceCandidate& candidate, int socketId);

  // The peer's ufrag and password (from its SDP). Checks start now. Setting the same credentials
  // again is a no-op; different ones without restart() fail.
  util::Error setRemoteCredentials(const std::string& ufrag, const std::string& pwd, util::TimePoint now);

  // A trickled remote candidate, possibly before the credentials are known; candidate.ufrag (from
  // the candidate line or the trickle's usernameFragment) ties it to a generation when present.
  // Fails for mDNS or other names, components other than 1, candidates we cannot pair (TCP active
  // or so), candidates of an earlier generation, and beyond kMaxRemoteCandidates.
  util::Error addRemoteCandidate(const IceCandidate& candidate);

  // One STUN packet from remote to our socket.
  void handlePacket(int socketId, const Endpoint& remote, std::span<const uint8_t> bytes, util::TimePoint now);
  // Any authenticated non-STUN packet from the peer on the selected pair (a DTLS record OpenSSL
  // accepted, SRTP or SRTCP that unprotected): it keeps the pair alive as a consent response does.
  void noteTraffic(util::TimePoint now);
  // Whether a non-STUN packet from this remote endpoint to this socket may be looked at: it is the
  // selected pair's remote, or it answered one of our checks on this socket with the right
  // integrity. Anyone else could be anyone who can reach the port.
  bool isTrusted(int socketId, const Endpoint& from) const;

  void handleTimeout(util::TimePoint now);
  // Nothing to wait for: nullopt (New without credentials, Failed, Closed).
  std::optional<util::TimePoint> nextDeadline() const;

  // ICE restart (RFC 8445 9): new local credentials; remote candidates and pairs of the old
  // generation are dropped. The selected pair keeps carrying media (and consent checks, with the old
  // credentials) until a new pair is selected; checks start once setRemoteCredentials() brings the
  // peer's new credentials. Local candidates stay. Fails after close().
  util::Error restart(const std::string& localUfrag, const std::string& localPwd);

  // Stops everything and reports Closed. Idempotent.
  void close();

  IceState state() const { return mState; }
  IceRole role() const { return mRole; }
  const std::string& localUfrag() const { return mLocalUfrag; }
  const std::string& localPwd() const { return mLocalPwd; }
  std::optional<IceSelectedPair> selectedPair() const;
  const IceAgentCounters& counters() const { return mCounters; }

 private:
  struct Local {
    IceCandidate candidate;
    Endpoint endpoint;
    int socketId = 0;
  };
  struct Remote {
    IceCandidate candidate;
    Endpoint endpoint;
  };
  enum class PairState { Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    size_t local = 0;
    size_t remote = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled: the peer nominated before our check succeeded
    bool triggered = false;          // queued in mTriggered
  };
  struct Transaction {
    StunTransactionId id{};
    std::optional<size_t> pair;  // nullopt: a consent check on the selected pair
    int socketId = 0;
    Endpoint remote;
    std::string remotePwd;
    bool controlling = false;
    bool useCandidate = false;
    std::vector<uint8_t> bytes;
    int transmissions = 1;
    util::Duration rto{};
    util::TimePoint nextAt;  // next retransmission, or when the transaction times out
  };
  struct Selected {
    IceSelectedPair pair;
    uint64_t priority = 0;
    uint32_t generation = 0;
    uint32_t requestPriority = 0;  // PRIORITY of our checks on it
    std::string localUfrag;
    std::string remoteUfrag;
    std::string remotePwd;
  };
  struct Event {
    bool isState = true;
    IceState state = IceState::New;
    int socketId = 0;
    Endpoint remote;
  };

  // Incoming.
  void onRequest(const StunMessage& request, int socketId, const Endpoint& from, util::TimePoint now);
  void onResponse(const StunMessage& response, int socketId, const Endpoint& from, util::TimePoint now);
  void sendError(const StunMessage& request, int socketId, const Endpoint& to, uint16_t code,
                 const std::string* integrityKey);
  void heard(util::TimePoint now);

  // Checklist.
  std::optional<size_t> findLocalForSocket(int socketId, const Endpoint& from) const;
  std::optional<size_t> findRemote(const Endpoint& endpoint, IceTransport transport) const;
  size_t addRemote(const IceCandidate& candidate, const Endpoint& endpoint);
  void pairRemote(size_t remote);
  void pairLocal(size_t local);
  std::optional<size_t> findPair(size_t local, size_t remote) const;
  std::optional<size_t> addPair(size_t local, size_t remote);
  uint64_t pairPriority(const Pair& pair) const;
  uint32_t requestPriority(const Local& local) const;
  void enqueueTriggered(size_t pair);
  std::optional<size_t> nextCheck();
  void sendCheck(size_t pair, util::TimePoint now);
  void sendConsent(util::TimePoint now);
  void considerSelection(size_t pair, util::TimePoint now);
  void switchRole(IceRole role);
  bool hasRemoteCredentials() const { return !mRemoteUfrag.empty(); }
  bool selectedThisGeneration() const { return mSelected && mSelected->generation == mGeneration; }
  std::optional<util::TimePoint> pacingDeadline() const;

  // State and events.
  void setState(IceState state);
  void fail();
  static util::TimePoint nextConsentAfter(util::TimePoint now);
  void flushEvents();

  IceAgentListener& mListener;
  IceRole mRole;
  uint64_t mTieBreaker;
  std::string mLocalUfrag;
  std::string mLocalPwd;
  // The credentials before the last restart, still answered until a new pair is selected.
  std::optional<IceCredentials> mPreviousLocal;
  std::string mRemoteUfrag;
  std::string mRemotePwd;
  std::vector<std::string> mStaleRemoteUfrags;
  uint32_t mGeneration = 0;

  std::vector<Local> mLocals;
  std::vector<Remote> mRemotes;
  std::vector<IceCandidate> mPendingRemotes;  // named a ufrag we do not know yet
  std::vector<Pair> mPairs;
  std::deque<size_t> mTriggered;
  std::vector<Transaction> mTransactions;
  std::optional<Selected> mSelected;
  uint32_t mPrflxCount = 0;

  IceState mState = IceState::New;
  util::TimePoint mCheckingStartedAt{};
  std::optional<util::TimePoint> mLastCheckAt;
  util::TimePoint mLastHeard{};
  util::TimePoint mNextConsentAt{};

  IceAgentCounters mCounters;
  util::DeferredEvents<Event> mEvents;
};

}  // namespace rtc::ice
