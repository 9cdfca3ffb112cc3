// The local ends of every ICE path of one peer connection: the UDP sockets (one per local address,
// each a host candidate), the outgoing ICE-TCP connections (one active candidate per local address,
// RFC 6544) and the TURN relays (one per server, each a relay candidate once allocated).
//
// A path is known by the id the ICE agent knows it by; the set looks the id up and does what that
// kind of path does, so its owner never asks which kind it is:
//   - send(): a packet on a path that exists (never dials);
//   - sendCheck(): an ICE check, which dials an ICE-TCP connection on its first packet and keeps
//     loopback and routable addresses apart;
//   - select() and restart(): what the agent's choice and an ICE restart mean for the
//     connections and relays (channel binding, connections closed, failed relays allocated anew).
//
// The selected pair lives here: select() keeps it and makes its audio route (audio_route.h: the
// socket for UDP, framing and a post to the loop for ICE-TCP, a post without framing for a relay),
// which the audio sender holds; sendSelected() sends DTLS and SCTP on it. Before the first
// selection, DTLS is answered where the peer's handshake came from (noteEarlyDtls()).
//
// Candidates: gather() opens the sockets, starts the relays and gives the agent the host
// candidates; addTcpCandidates() adds the active TCP ones once the peer offers a passive one; a
// relay's candidate joins the agent once allocated. Every candidate the agent took is in
// localCandidates() (announced by the owner after each new ufrag); those added after gather() are
// reported with onLocalCandidateAdded.
//
// Threads: the io_context's thread only. Listener calls come from the sockets' and relays' own
// handlers, never from inside a call of ours.
#pragma once

#include <utility>  // before Asio: Boost 1.74 under C++20 needs std::exchange declared first

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/ice/endpoint.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/ice_candidate.h"
#include "rtc/pc/audio_route.h"
#include "rtc/pc/tcp_connection_set.h"
#include "rtc/pc/turn_relay.h"
#include "rtc/pc/udp_socket_set.h"
#include "rtc/turn/turn_server.h"
#include "util/error.h"
#include "util/loop_token.h"

namespace rtc {

// What the paths dropped, refused or set up; all only grow.
struct PathStats {
  uint64_t sendFailures = 0;        // packets a socket, connection or relay refused
  uint64_t pairRuleDrops = 0;       // checks between loopback and non-loopback addresses
  uint64_t tcpConnectsStarted = 0;  // ICE-TCP connections dialled
  uint64_t tcpConnectionsLost = 0;  // of those: refused, timed out, reset or closed by the peer
  uint64_t relaysAllocated = 0;     // TURN allocations that succeeded
  uint64_t relayFailures = 0;       // TURN relays that failed (connect, allocate, or lost later)
};

struct PathConfig {
  std::string name;  // put before log lines
  std::vector<turn::TurnServer> turnServers;  // at most kMaxTurnServers are used
  bool forceRelay = false;                    // relay candidates only
};

class PathSet {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A packet from the peer on this path; valid during the call only.
    virtual void onPathPacket(int pathId, const ice::Endpoint& from, std::span<const uint8_t> bytes) = 0;
    // A candidate the agent took after gather() (a relay's, once allocated).
    virtual void onLocalCandidateAdded(const ice::IceCandidate& candidate) = 0;
  };

  struct Pair {
    int pathId = 0;
    ice::Endpoint remote;
  };

  // TURN servers used; LiveKit hands out two or three URLs (UDP, TLS, and those of rtc.turn_servers).
  static constexpr size_t kMaxTurnServers = 8;
  // Audio packets posted to the loop by a stream or relay route and not yet taken by it: one
  // second of 20 ms frames. Late audio is worthless, so more is refused (and counted by the sender).
  static constexpr size_t kMaxQueuedAudioPackets = 50;

  // stats is the owner's; it must outlive the set.
  PathSet(boost::asio::io_context& io, PathConfig config, Listener& listener, PathStats& stats);
  ~PathSet();
  PathSet(const PathSet&) = delete;
  PathSet& operator=(const PathSet&) = delete;

  // Opens a socket on each address, starts the relays and gives the agent a host candidate per
  // socket (none with forceRelay). Fails when no socket could be opened. Call once; the agent must
  // outlive the set's use of it (until close()).
  util::Error gather(const std::vector<boost::asio::ip::address>& addresses, ice::IceAgent& agent);
  // One active TCP host candidate per local address, the first time; returns those the agent took.
  std::vector<ice::IceCandidate> addTcpCandidates();
  const std::vector<ice::IceCandidate>& localCandidates() const { return mLocalCandidates; }

  util::Error send(int pathId, const ice::Endpoint& remote, std::span<const uint8_t> bytes);
  // Counts what fails (sendFailures, pairRuleDrops) and logs it at debug level.
  void sendCheck(int pathId, const ice::Endpoint& remote, std::span<const uint8_t> bytes);
  // The agent selected this pair: it is kept with a new audio route, a relay binds a channel to
  // the peer, and the TCP connection an ICE restart kept goes once the restarted agent moved off it.
  void select(int pathId, const ice::Endpoint& remote);
  const std::optional<Pair>& selected() const { return mSelected; }
  bool isSelected(int pathId, const ice::Endpoint& remote) const;
  // The selected pair's audio route; null before the first selection, for an unknown path, and
  // after close().
  std::shared_ptr<AudioRoute> selectedRoute() const { return mSelectedRoute; }
  // DTLS arrived from the peer on this path: until a pair is selected, sendSelected() answers there
  // (the peer may see the ICE path up before we do and open the handshake).
  void noteEarlyDtls(int pathId, const ice::Endpoint& from);
  // A packet on the selected pair, or where the early DTLS came from. Fails when there is neither
  // (DTLS retransmits) or the path refuses it.
  util::Error sendSelected(std::span<const uint8_t> bytes);
  // Our ICE restarted: every TCP connection but the selected pair's goes (so the new generation
  // may dial them again), and failed relays are allocated anew on their old ids.
  void restart();

  bool isRelay(int pathId) const;
  // "udp 192.0.2.1", "tcp 192.0.2.1", "relay turns:turn.example.com:443": for log lines.
  std::string describe(int pathId) const;
  // ICE-TCP connections connecting or open.
  size_t openTcpConnections() const { return mTcp.usableCount(); }

  // Sockets, connections and relays closed (relays deallocate); nothing is reported after it, and
  // what a route posted is dropped. The audio sender must have let go of the route first.
  // Idempotent.
  void close();

 private:
  class Events;
  struct Path {
    enum class Kind { Udp, Tcp, Relay } kind = Kind::Udp;
    size_t index = 0;  // into mLocalSockets (Udp, Tcp) or mRelays (Relay)
  };
  const Path* find(int pathId) const;
  std::optional<TcpConnectionSet::Key> tcpKey(std::optional<int> pathId, const std::optional<ice::Endpoint>& remote) const;
  void onRelayAllocated(int pathId, const ice::Endpoint& relayed, const ice::Endpoint& mapped);
  std::unique_ptr<TurnRelay> makeRelay(int pathId, const turn::TurnServer& server);
  std::shared_ptr<AudioRoute> makeRoute(int pathId, const ice::Endpoint& remote);
  void deliverRouted(int pathId, const ice::Endpoint& remote, std::vector<uint8_t> bytes);

  boost::asio::io_context& mIo;
  PathConfig mConfig;
  Listener& mListener;
  PathStats& mStats;
  std::unique_ptr<Events> mEvents;
  UdpSocketSet mSockets;
  TcpConnectionSet mTcp;
  ice::IceAgent* mAgent = nullptr;
  bool mClosed = false;

  std::map<int, Path> mPaths;  // every path id the agent may name
  std::vector<UdpSocketSet::LocalSocket> mLocalSockets;
  std::vector<std::unique_ptr<TurnRelay>> mRelays;
  std::vector<ice::IceCandidate> mLocalCandidates;
  bool mTcpCandidatesAdded = false;
  // The selected pair's connection when ICE restarted, closed once another pair is selected.
  std::optional<TcpConnectionSet::Key> mTcpKeptAcrossRestart;

  std::optional<Pair> mSelected;
  std::shared_ptr<AudioRoute> mSelectedRoute;
  std::optional<Pair> mEarlyDtls;  // until the first selection
  util::LoopToken mRoutesToken;    // what routes posted is delivered only while it holds
};

}  // namespace rtc
