#include "rtc/pc/path_set.h"

#include <algorithm>

#include "rtc/ice/rfc4571_framer.h"
#include "rtc/pc/asio_endpoint.h"
#include "util/log.h"

namespace rtc {

namespace ip = boost::asio::ip;

namespace {

// Path ids are handed out in three blocks so that each kind keeps the ids it always had (the log
// lines and the candidates' foundations show them): UDP sockets count from 0, as the socket set
// numbers them.
constexpr int kFirstTcpPathId = 1000;
constexpr int kFirstRelayPathId = 2000;

// RFC 6544 4.5: an active candidate's port is meaningless; it is signalled as 9 (discard).
constexpr uint16_t kActiveTcpCandidatePort = 9;

// A host candidate's local preference (RFC 8445 5.1.2.1): distinct per address, in gathering order.
uint16_t hostLocalPreference(int socketId) {
  constexpr int kTop = 65535;
  return static_cast<uint16_t>(std::max(0, kTop - socketId));
}

// An active TCP host candidate's local preference (RFC 6544 4.2): direction preference 6 for
// active, other preference distinct per address. At most 6 * 8192 + 8191 = 57343, below every UDP
// host candidate's (65535 minus a handful of addresses), so UDP pairs rank first.
uint16_t tcpHostLocalPreference(size_t addressIndex) {
  constexpr int kMaxOther = 8191;
  const int other = std::max(0, kMaxOther - static_cast<int>(addressIndex));
  return ice::tcpLocalPreference(ice::IceTcpType::Active, static_cast<uint16_t>(other));
}

// A relay candidate's local preference: UDP relays first, then TCP, then TLS (each adds its
// overhead and head-of-line blocking), then in the order the servers were listed.
uint16_t relayLocalPreference(turn::TurnTransport transport, size_t index) {
  const int rank = transport == turn::TurnTransport::Udp ? 3 : transport == turn::TurnTransport::Tcp ? 2 : 1;
  return static_cast<uint16_t>(rank * 8192 + std::max(0, 8191 - static_cast<int>(index)));
}

}  // namespace

class PathSet::Events final : public UdpSocketSet::Listener,
                              public TcpConnectionSet::Listener,
                              public TurnRelay::Listener {
 public:
  explicit Events(PathSet& set) : mSet(set) {}

  void onDatagram(int socketId, const ip::udp::endpoint& from, std::span<const uint8_t> bytes) override {
    mSet.mListener.onPathPacket(socketId, toIceEndpoint(from), bytes);
  }
  void onTcpPacket(int pathId, const ice::Endpoint& remote, std::span<const uint8_t> packet) override {
    mSet.mListener.onPathPacket(pathId, remote, packet);
  }
  void onTcpLost(int pathId, const ice::Endpoint& remote, const util::Error& reason) override {
    ++mSet.mStats.tcpConnectionsLost;
    // ICE notices a lost selected pair by its consent checks; a pair still being checked fails.
    util::logDebug(mSet.mConfig.name + ": " + reason.message() + " (socket " + std::to_string(pathId) + ", " +
                   remote.toString() + ")");
  }
  void onRelayAllocated(int pathId, const ice::Endpoint& relayed, const ice::Endpoint& mapped) override {
    mSet.onRelayAllocated(pathId, relayed, mapped);
  }
  void onRelayFailed(int pathId, const util::Error& reason) override {
    ++mSet.mStats.relayFailures;
    // A relay that never allocated leaves no candidate; a lost one takes its pairs along, and ICE
    // notices a lost selected pair by its consent checks.
    util::logDebug(mSet.mConfig.name + ": relay " + std::to_string(pathId) + ": " + reason.message());
  }
  void onRelayPacket(int pathId, const ice::Endpoint& peer, std::span<const uint8_t> bytes) override {
    mSet.mListener.onPathPacket(pathId, peer, bytes);
  }

 private:
  PathSet& mSet;
};

PathSet::PathSet(boost::asio::io_context& io, PathConfig config, Listener& listener, PathStats& stats)
    : mIo(io),
      mConfig(std::move(config)),
      mListener(listener),
      mStats(stats),
      mEvents(std::make_unique<Events>(*this)),
      mSockets(io, *mEvents),
      mTcp(io, *mEvents) {}

PathSet::~PathSet() { close(); }

void PathSet::close() {
  if (mClosed) return;
  mClosed = true;
  mRoutesToken.revoke();
  mSelectedRoute.reset();
  mSockets.close();
  mTcp.close();
  for (const auto& relay : mRelays) relay->close();  // deallocates
  mAgent = nullptr;
}

const PathSet::Path* PathSet::find(int pathId) const {
  auto it = mPaths.find(pathId);
  return it == mPaths.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Candidates

util::Error PathSet::gather(const std::vector<ip::address>& addresses, ice::IceAgent& agent) {
  auto opened = mSockets.open(addresses);
  if (!opened) return opened.error();
  mLocalSockets = std::move(opened.value());
  mAgent = &agent;
  for (size_t index = 0; index < mLocalSockets.size(); ++index) mPaths[mLocalSockets[index].id] = {Path::Kind::Udp, index};

  // Relays report from tasks of their own, never from inside start(), so the list is complete by
  // the time one reports.
  for (const turn::TurnServer& server : mConfig.turnServers) {
    if (mRelays.size() >= kMaxTurnServers) break;
    const int id = kFirstRelayPathId + static_cast<int>(mRelays.size());
    mPaths[id] = {Path::Kind::Relay, mRelays.size()};
    mRelays.push_back(makeRelay(id, server));
  }
  for (const auto& relay : mRelays) relay->start();

  for (const UdpSocketSet::LocalSocket& socket : mLocalSockets) {
    if (mConfig.forceRelay) break;
    ice::IceCandidate candidate;
    candidate.foundation = std::to_string(socket.id + 1);
    candidate.priority = ice::computeCandidatePriority(ice::IceCandidateType::Host, hostLocalPreference(socket.id));
    candidate.address = socket.local.address().to_string();
    candidate.port = socket.local.port();
    candidate.type = ice::IceCandidateType::Host;
    if (auto error = agent.addLocalCandidate(candidate, socket.id)) {
      // Never announced, so nobody should reach it: an open port would only be a way in.
      util::logDebug(mConfig.name + ": local candidate " + candidate.address + ": " + error.message());
      mSockets.closeOne(socket.id);
      continue;
    }
    mLocalCandidates.push_back(candidate);
  }
  return {};
}

std::vector<ice::IceCandidate> PathSet::addTcpCandidates() {
  std::vector<ice::IceCandidate> added;
  if (mTcpCandidatesAdded || mConfig.forceRelay || mAgent == nullptr) return added;
  mTcpCandidatesAdded = true;
  for (size_t index = 0; index < mLocalSockets.size(); ++index) {
    const int pathId = kFirstTcpPathId + static_cast<int>(index);
    ice::IceCandidate candidate;
    candidate.foundation = "t" + std::to_string(index + 1);  // not a UDP one's (RFC 8445 5.1.1.3)
    candidate.transport = ice::IceTransport::Tcp;
    candidate.tcpType = ice::IceTcpType::Active;
    candidate.priority = ice::computeCandidatePriority(ice::IceCandidateType::Host, tcpHostLocalPreference(index));
    candidate.address = mLocalSockets[index].local.address().to_string();
    candidate.port = kActiveTcpCandidatePort;
    candidate.type = ice::IceCandidateType::Host;
    mPaths[pathId] = {Path::Kind::Tcp, index};
    if (auto error = mAgent->addLocalCandidate(candidate, pathId)) {
      util::logDebug(mConfig.name + ": local candidate " + candidate.address + " tcp: " + error.message());
      continue;
    }
    mLocalCandidates.push_back(candidate);
    added.push_back(candidate);
  }
  return added;
}

std::unique_ptr<TurnRelay> PathSet::makeRelay(int pathId, const turn::TurnServer& server) {
  return std::make_unique<TurnRelay>(mIo, pathId, server, *mEvents);
}

void PathSet::onRelayAllocated(int pathId, const ice::Endpoint& relayed, const ice::Endpoint& mapped) {
  if (mClosed || mAgent == nullptr) return;
  ++mStats.relaysAllocated;
  const Path* path = find(pathId);
  if (path == nullptr || path->kind != Path::Kind::Relay) return;
  TurnRelay& relay = *mRelays[path->index];
  ice::IceCandidate candidate;
  candidate.foundation = "r" + std::to_string(path->index + 1);  // one per server (RFC 8445 5.1.1.3)
  candidate.priority = ice::computeCandidatePriority(ice::IceCandidateType::Relay,
                                                     relayLocalPreference(relay.server().transport, path->index));
  candidate.address = relayed.ipText();
  candidate.port = relayed.port;
  candidate.type = ice::IceCandidateType::Relay;
  candidate.relatedAddress = mapped.ipText();
  candidate.relatedPort = mapped.port;
  if (auto error = mAgent->addLocalCandidate(candidate, pathId)) {
    util::logDebug(mConfig.name + ": relay candidate " + relayed.toString() + ": " + error.message());
    // A relay allocated anew may get its old address back: the candidate ICE has serves it. Any
    // other refusal leaves the allocation unused, so it goes.
    const bool known = std::any_of(mLocalCandidates.begin(), mLocalCandidates.end(), [&](const ice::IceCandidate& c) {
      return c.type == ice::IceCandidateType::Relay && c.address == candidate.address && c.port == candidate.port;
    });
    if (!known) relay.close();
    return;
  }
  mLocalCandidates.push_back(candidate);
  mListener.onLocalCandidateAdded(candidate);
}

// ---------------------------------------------------------------------------------------------
// Sending

util::Error PathSet::send(int pathId, const ice::Endpoint& remote, std::span<const uint8_t> bytes) {
  const Path* path = find(pathId);
  if (path == nullptr) return util::fail("no path " + std::to_string(pathId));
  switch (path->kind) {
    case Path::Kind::Udp:
      return mSockets.sendTo(pathId, toUdpEndpoint(remote), bytes);
    case Path::Kind::Tcp: {
      auto framed = ice::Rfc4571Framer::frame(bytes);
      if (!framed) return framed.error();
      return mTcp.sendFramed({pathId, remote}, std::move(framed.value()));
    }
    case Path::Kind::Relay:
      return mRelays[path->index]->sendTo(remote, bytes);
  }
  return util::fail("no path " + std::to_string(pathId));
}

void PathSet::sendCheck(int pathId, const ice::Endpoint& remote, std::span<const uint8_t> bytes) {
  const Path* path = find(pathId);
  if (path == nullptr) {
    ++mStats.sendFailures;
    return;
  }
  util::Error error;
  if (path->kind == Path::Kind::Relay) {
    // The relay talks to the peer from the TURN server's address; the loopback rule is its business.
    error = mRelays[path->index]->sendTo(remote, bytes);
  } else {
    const ip::address local = mLocalSockets[path->index].local.address();
    const ip::udp::endpoint to = toUdpEndpoint(remote);
    // Loopback talks only to loopback: a loopback socket cannot reach another host, and a check
    // from a routable address to a loopback one would pair two different machines' loopbacks.
    if (local.is_loopback() != to.address().is_loopback()) {
      ++mStats.pairRuleDrops;
      return;
    }
    if (path->kind == Path::Kind::Udp) {
      if (mSockets.sendTo(pathId, to, bytes)) ++mStats.sendFailures;
      return;
    }
    // The agent's first packet to a TCP pair dials it (RFC 6544 7.1).
    error = mTcp.send({pathId, remote}, local, bytes);
    mStats.tcpConnectsStarted = mTcp.connectsStarted();
  }
  if (error) {
    ++mStats.sendFailures;
    util::logDebug(mConfig.name + ": " + error.message());
  }
}

util::Error PathSet::sendSelected(std::span<const uint8_t> bytes) {
  if (mSelected) return send(mSelected->pathId, mSelected->remote, bytes);
  if (mEarlyDtls) return send(mEarlyDtls->pathId, mEarlyDtls->remote, bytes);
  return util::fail("no path yet");
}

void PathSet::noteEarlyDtls(int pathId, const ice::Endpoint& from) {
  if (!mSelected) mEarlyDtls = Pair{pathId, from};
}

bool PathSet::isSelected(int pathId, const ice::Endpoint& remote) const {
  return mSelected && mSelected->pathId == pathId && mSelected->remote == remote;
}

// Made on the loop; its send() runs on the audio sender's thread (see audio_route.h).
std::shared_ptr<AudioRoute> PathSet::makeRoute(int pathId, const ice::Endpoint& remote) {
  const Path* path = find(pathId);
  if (path == nullptr || mClosed) return nullptr;
  if (path->kind == Path::Kind::Udp) {
    const ip::udp::endpoint to = toUdpEndpoint(remote);
    return std::make_shared<DatagramRoute>(mSockets.nativeHandle(pathId), to.data(), static_cast<socklen_t>(to.size()));
  }
  // The packet goes to the pair the route was made for, the selected one when it was written.
  auto deliver = [this, token = mRoutesToken.watch(), pathId, remote](std::vector<uint8_t> bytes) {
    if (token.valid()) deliverRouted(pathId, remote, std::move(bytes));
  };
  const bool frame = path->kind == Path::Kind::Tcp;  // RFC 4571 on the stream; a relay adds its own header
  return std::make_shared<PostedRoute>(mIo, frame, kMaxQueuedAudioPackets, std::move(deliver));
}

// An audio packet a posting route made on the writing thread, now on the loop.
void PathSet::deliverRouted(int pathId, const ice::Endpoint& remote, std::vector<uint8_t> bytes) {
  const Path* path = find(pathId);
  util::Error error;
  if (path == nullptr) {
    error = util::fail("no path " + std::to_string(pathId));
  } else if (path->kind == Path::Kind::Tcp) {
    error = mTcp.sendFramed({pathId, remote}, std::move(bytes));
  } else {
    error = send(pathId, remote, bytes);
  }
  if (error) ++mStats.sendFailures;
}

// ---------------------------------------------------------------------------------------------
// Selection and restarts

std::optional<TcpConnectionSet::Key> PathSet::tcpKey(std::optional<int> pathId,
                                                     const std::optional<ice::Endpoint>& remote) const {
  if (!pathId || !remote) return std::nullopt;
  const Path* path = find(*pathId);
  if (path == nullptr || path->kind != Path::Kind::Tcp) return std::nullopt;
  return TcpConnectionSet::Key{*pathId, *remote};
}

void PathSet::select(int pathId, const ice::Endpoint& remote) {
  mSelected = Pair{pathId, remote};
  mEarlyDtls.reset();
  mSelectedRoute = makeRoute(pathId, remote);
  const Path* path = find(pathId);
  if (path != nullptr && path->kind == Path::Kind::Relay) mRelays[path->index]->bindChannel(remote);
  if (mTcpKeptAcrossRestart && !(tcpKey(pathId, remote) == mTcpKeptAcrossRestart)) {
    mTcp.closeOne(*mTcpKeptAcrossRestart);  // the restarted ICE moved off it
  }
  mTcpKeptAcrossRestart.reset();
}

// After an ICE restart only the selected pair still carries traffic (RFC 8445 9: it keeps media
// until the restarted checks select a pair); every other connection goes, dead ones included, so
// the new generation may dial them again. A relay that failed (its connection to the TURN server
// lost, its allocation refused or expired) is replaced: the new one keeps the path id, so the
// agent's relay candidate and its pairs go through it if the server gives back the same address,
// and a new address joins as a new candidate.
void PathSet::restart() {
  const std::optional<TcpConnectionSet::Key> keep =
      mSelected ? tcpKey(mSelected->pathId, mSelected->remote) : std::nullopt;
  mTcp.closeAllExcept(keep);
  mTcpKeptAcrossRestart = keep;
  for (auto& relay : mRelays) {
    if (!relay->failed()) continue;
    const int id = relay->id();
    const turn::TurnServer server = relay->server();
    relay->close();
    relay = makeRelay(id, server);
    relay->start();
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

bool PathSet::isRelay(int pathId) const {
  const Path* path = find(pathId);
  return path != nullptr && path->kind == Path::Kind::Relay;
}

std::string PathSet::describe(int pathId) const {
  const Path* path = find(pathId);
  if (path == nullptr) return "? ?";
  switch (path->kind) {
    case Path::Kind::Udp:
      return "udp " + mLocalSockets[path->index].local.address().to_string();
    case Path::Kind::Tcp:
      return "tcp " + mLocalSockets[path->index].local.address().to_string();
    case Path::Kind::Relay:
      return "relay " + mRelays[path->index]->server().toString();
  }
  return "? ?";
}

}  // namespace rtc
