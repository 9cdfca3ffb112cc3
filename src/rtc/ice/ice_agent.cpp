/*
 * Runs ICE connectivity checks over candidate pairs, selects a pair and keeps it alive with
 * consent requests, driven by packets and times passed in by the owner. Local and remote
 * candidates are combined into pairs; handleTimeout paces the checks, onResponse records their
 * outcome and considerSelection may adopt a pair. onRequest answers the peer's checks and queues
 * checks in return. Pairs, triggered entries and transactions refer to candidates and pairs by
 * vector index, so those vectors grow only at the end and are emptied as a whole. Packets leave at
 * once, while state and selection changes wait in mEvents for flushEvents.
 */
#include "rtc/ice/ice_agent.h"

#include <algorithm>

namespace rtc::ice {
namespace {

constexpr uint32_t kPeerReflexiveTypePreference = 110;  // RFC 8445 5.1.2.2

}  // namespace

const char* toString(IceState state) {
  switch (state) {
    case IceState::New:
      return "new";
    case IceState::Checking:
      return "checking";
    case IceState::Connected:
      return "connected";
    case IceState::Disconnected:
      return "disconnected";
    case IceState::Failed:
      return "failed";
    case IceState::Closed:
      return "closed";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer.
  return "unknown";
}

IceAgent::IceAgent(IceAgentConfig config, IceAgentListener& listener)
    : mListener(listener),
      mRole(config.role),
      mTieBreaker(config.tieBreaker),
      mLocalUfrag(std::move(config.localUfrag)),
      mLocalPwd(std::move(config.localPwd)) {}

// ---------------------------------------------------------------------------------------------
// Candidates and credentials

util::Error IceAgent::addLocalCandidate(const IceCandidate& candidate, int socketId) {
  // Stores the candidate under its socket, fills in a missing priority and pairs it with the
  // remotes already known, so local and remote candidates may arrive in either order.
  if (mState == IceState::Closed) return util::fail("ice: agent closed");
  if (candidate.component != kIceComponentRtp) return util::fail("ice: only component 1 is used (rtcp-mux)");
  auto endpoint = candidate.endpoint();
  if (!endpoint) return util::fail("ice: local candidate address is not an IP: " + candidate.address);
  if (candidate.transport == IceTransport::Tcp && candidate.tcpType != IceTcpType::Active)
    return util::fail("ice: only active TCP local candidates are supported");
  if (mLocals.size() >= kMaxLocalCandidates) return util::fail("ice: too many local candidates");
  // All four properties must match: a host and a server-reflexive candidate may share a socket,
  // and a differing priority alone does not make a candidate new.
  for (const Local& local : mLocals)
    if (local.socketId == socketId && local.endpoint == *endpoint &&
        local.candidate.transport == candidate.transport && local.candidate.type == candidate.type)
      return util::fail("ice: duplicate local candidate");

  Local local{candidate, *endpoint, socketId};
  // Zero stands for a priority the caller left open. TCP takes its local preference from the TCP
  // type; otherwise it is 0xFFFF, the top of the 16-bit range.
  if (local.candidate.priority == 0) {
    uint16_t preference = candidate.transport == IceTransport::Tcp ? tcpLocalPreference(candidate.tcpType, 0) : 0xFFFF;
    local.candidate.priority = computeCandidatePriority(candidate.type, preference);
  }
  mLocals.push_back(std::move(local));
  pairLocal(mLocals.size() - 1);
  return {};
}

// Fixes the peer's credentials for this generation and opens checking. Repeating the same values
// succeeds without restarting the checking clock; different ones are refused until restart() has
// cleared the current ones.
util::Error IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& pwd, util::TimePoint now) {
  if (mState == IceState::Closed) return util::fail("ice: agent closed");
  if (ufrag.empty() || pwd.empty()) return util::fail("ice: empty remote credentials");
  if (hasRemoteCredentials()) {
    if (ufrag == mRemoteUfrag && pwd == mRemotePwd) return {};
    return util::fail("ice: remote credentials changed without a restart");
  }
  // A ufrag retired by restart() stays refused, so a late copy of the old description cannot start
  // checks for the new generation.
  if (std::find(mStaleRemoteUfrags.begin(), mStaleRemoteUfrags.end(), ufrag) != mStaleRemoteUfrags.end())
    return util::fail("ice: remote credentials of an earlier generation");
  mRemoteUfrag = ufrag;
  mRemotePwd = pwd;

  // Candidates that named this ufrag before it was known join now; the rest belong to nobody.
  std::vector<IceCandidate> pending = std::move(mPendingRemotes);
  mPendingRemotes.clear();
  // mRemoteUfrag must be set by now, or addRemoteCandidate would put these candidates straight
  // back into mPendingRemotes. One that it refuses is skipped without failing this call.
  for (const IceCandidate& candidate : pending)
    if (candidate.ufrag == ufrag) addRemoteCandidate(candidate);

  mCheckingStartedAt = now;
  // With no last check, pacingDeadline returns mCheckingStartedAt, so the first check is due at
  // once rather than one pacing interval later.
  mLastCheckAt.reset();
  // Only New moves on. After a restart under a selected pair the state stays as it is while the
  // new generation is checked.
  if (mState == IceState::New) setState(IceState::Checking);
  flushEvents();
  return {};
}

// Takes one remote candidate, which may come before the credentials it belongs to: one naming an
// unknown ufrag waits in mPendingRemotes, and one without a ufrag counts for the current
// generation. An address that is already known is a success, not an error.
util::Error IceAgent::addRemoteCandidate(const IceCandidate& candidate) {
  if (mState == IceState::Closed) return util::fail("ice: agent closed");
  if (candidate.component != kIceComponentRtp) return util::fail("ice: only component 1 is used (rtcp-mux)");
  if (candidate.isMdns()) return util::fail("ice: mDNS candidates are not resolved: " + candidate.address);
  auto endpoint = candidate.endpoint();
  if (!endpoint) return util::fail("ice: remote candidate address is not an IP: " + candidate.address);
  if (candidate.transport == IceTransport::Tcp && candidate.tcpType != IceTcpType::Passive)
    return util::fail("ice: only passive TCP remote candidates can be reached (RFC 6544 6.2)");
  if (!candidate.ufrag.empty()) {
    if (std::find(mStaleRemoteUfrags.begin(), mStaleRemoteUfrags.end(), candidate.ufrag) != mStaleRemoteUfrags.end())
      return util::fail("ice: remote candidate of an earlier generation");
    if (candidate.ufrag != mRemoteUfrag) {
      if (mPendingRemotes.size() >= kMaxRemoteCandidates) return util::fail("ice: too many remote candidates");
      mPendingRemotes.push_back(candidate);
      return {};
    }
  }

  if (auto existing = findRemote(*endpoint, candidate.transport)) {
    // RFC 8838 11.4: a signalled candidate replaces a peer-reflexive one with the same address.
    Remote& remote = mRemotes[*existing];
    // Pairs refer to the remote by index, so replacing the candidate in place also updates the
    // priority of the pairs it already has.
    if (remote.candidate.type == IceCandidateType::PeerReflexive && candidate.type != IceCandidateType::PeerReflexive) {
      remote.candidate = candidate;
      // A peer-reflexive candidate was paired only with the local candidate its check arrived on;
      // signalled, it pairs with every local one (a relay candidate, say).
      pairRemote(*existing);
    }
    return {};
  }
  if (mRemotes.size() >= kMaxRemoteCandidates) return util::fail("ice: too many remote candidates");
  pairRemote(addRemote(candidate, *endpoint));
  return {};
}

// Begins a new generation with fresh local credentials, while a selected pair stays in use and
// keeps its consent requests. Local candidates survive; remotes and pairs are dropped, and checks
// resume after setRemoteCredentials.
util::Error IceAgent::restart(const std::string& localUfrag, const std::string& localPwd) {
  if (mState == IceState::Closed) return util::fail("ice: agent closed");
  if (localUfrag.empty() || localPwd.empty()) return util::fail("ice: empty local credentials");
  // The peer may go on using the old ufrag for a while, and onRequest accepts it through
  // mPreviousLocal. The copy has to be taken before the credentials are overwritten.
  if (mSelected) mPreviousLocal = IceCredentials{mLocalUfrag, mLocalPwd};
  mLocalUfrag = localUfrag;
  mLocalPwd = localPwd;
  if (hasRemoteCredentials()) mStaleRemoteUfrags.push_back(mRemoteUfrag);
  mRemoteUfrag.clear();
  mRemotePwd.clear();
  ++mGeneration;

  // mPendingRemotes is left alone, because it may already hold candidates for the peer's next
  // ufrag.
  mRemotes.clear();
  mPairs.clear();
  mTriggered.clear();
  // Checks carry a pair index, which would now point into an emptied list. Consent transactions
  // carry none and stay, so their answers still count as hearing the peer.
  std::erase_if(mTransactions, [](const Transaction& t) { return t.pair.has_value(); });
  mLastCheckAt.reset();
  // Connected and Disconnected are kept along with mSelected. Leaving Failed is what lets packets
  // and timeouts be handled again.
  if (mState == IceState::Checking || mState == IceState::Failed) setState(IceState::New);
  flushEvents();
  return {};
}

// Drops the events not yet delivered, then reports only Closed. Clearing mEvents after setState
// would lose that last notice as well. A second call does nothing.
void IceAgent::close() {
  if (mState == IceState::Closed) return;
  mEvents.clear();
  mPairs.clear();
  mRemotes.clear();
  mPendingRemotes.clear();
  mTriggered.clear();
  mTransactions.clear();
  mSelected.reset();
  mPreviousLocal.reset();
  setState(IceState::Closed);
  flushEvents();
}

// During a restart this still returns the earlier generation's pair, until a new one is selected.
std::optional<IceSelectedPair> IceAgent::selectedPair() const {
  if (!mSelected) return std::nullopt;
  return mSelected->pair;
}

// ---------------------------------------------------------------------------------------------
// Checklist

std::optional<size_t> IceAgent::findLocalForSocket(int socketId, const Endpoint& from) const {
  // Looks only at the types addPair accepts, so the result can be paired. The sender's address
  // family decides when one socket has both an IPv4 and an IPv6 candidate.
  for (size_t i = 0; i < mLocals.size(); ++i) {
    const Local& local = mLocals[i];
    bool pairable = local.candidate.type == IceCandidateType::Host || local.candidate.type == IceCandidateType::Relay;
    if (local.socketId == socketId && pairable && local.endpoint.v6 == from.v6) return i;
  }
  return std::nullopt;
}

// Transport is part of the key, since one address and port can name both a UDP and a TCP
// candidate.
std::optional<size_t> IceAgent::findRemote(const Endpoint& endpoint, IceTransport transport) const {
  for (size_t i = 0; i < mRemotes.size(); ++i)
    if (mRemotes[i].endpoint == endpoint && mRemotes[i].candidate.transport == transport) return i;
  return std::nullopt;
}

// Appends without testing for duplicates or the limit; both callers do that first.
size_t IceAgent::addRemote(const IceCandidate& candidate, const Endpoint& endpoint) {
  mRemotes.push_back({candidate, endpoint});
  return mRemotes.size() - 1;
}

// May be repeated for the same remote: addPair leaves out impossible pairs and returns existing
// ones unchanged.
void IceAgent::pairRemote(size_t remote) {
  for (size_t local = 0; local < mLocals.size(); ++local) addPair(local, remote);
}

void IceAgent::pairLocal(size_t local) {
  for (size_t remote = 0; remote < mRemotes.size(); ++remote) addPair(local, remote);
}

std::optional<size_t> IceAgent::findPair(size_t local, size_t remote) const {
  for (size_t i = 0; i < mPairs.size(); ++i)
    if (mPairs[i].local == local && mPairs[i].remote == remote) return i;
  return std::nullopt;
}

// Pairs a local and a remote candidate when they can reach each other (RFC 8445 6.1.2.2: same
// component and address family; RFC 6544 6.2: TCP active only to passive).
std::optional<size_t> IceAgent::addPair(size_t localIndex, size_t remoteIndex) {
  const Local& local = mLocals[localIndex];
  const Remote& remote = mRemotes[remoteIndex];
  // A reflexive local candidate sends from its host base, which forms its own pair, so pairing it
  // too would only repeat the same check.
  if (local.candidate.type != IceCandidateType::Host && local.candidate.type != IceCandidateType::Relay)
    return std::nullopt;
  if (local.endpoint.v6 != remote.endpoint.v6) return std::nullopt;
  if (local.candidate.transport != remote.candidate.transport) return std::nullopt;
  if (local.candidate.transport == IceTransport::Tcp &&
      (local.candidate.tcpType != IceTcpType::Active || remote.candidate.tcpType != IceTcpType::Passive))
    return std::nullopt;
  // The lookup comes before the limit, so a full table still yields its existing pairs, with their
  // state untouched.
  if (auto existing = findPair(localIndex, remoteIndex)) return existing;
  if (mPairs.size() >= kMaxCandidatePairs) return std::nullopt;
  mPairs.push_back(Pair{localIndex, remoteIndex});
  return mPairs.size() - 1;
}

// RFC 8445 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), G the controlling side's priority.
uint64_t IceAgent::pairPriority(const Pair& pair) const {
  // The priorities are widened to 64 bits because the shift would otherwise lose the smaller one.
  // G = 3 and D = 2 give 2*2^32 + 6 + 1 = 8589934599; swapped, the final 1 drops out and the
  // result is 8589934598. Both agents reach the same value, since G belongs to the controlling
  // side at either end.
  uint64_t local = mLocals[pair.local].candidate.priority;
  uint64_t remote = mRemotes[pair.remote].candidate.priority;
  uint64_t g = mRole == IceRole::Controlling ? local : remote;
  uint64_t d = mRole == IceRole::Controlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// RFC 8445 7.1.1: PRIORITY is what a peer-reflexive candidate learned from this check would get.
uint32_t IceAgent::requestPriority(const Local& local) const {
  // Keeps the low 24 bits and replaces the type preference in the top byte: 0x7EFFFFFF becomes
  // 0x6EFFFFFF, 110 being 0x6E.
  return (kPeerReflexiveTypePreference << 24) | (local.candidate.priority & 0x00FFFFFF);
}

// The flag keeps a pair from being queued twice when the peer repeats its request. nextCheck
// clears it on removal, and fail() resets it together with the queue.
void IceAgent::enqueueTriggered(size_t pair) {
  if (mPairs[pair].triggered) return;
  mPairs[pair].triggered = true;
  mTriggered.push_back(pair);
}

// RFC 8445 6.1.4.2: the triggered queue first, then the best waiting pair. As the controlling
// side with nothing selected yet, a pair that succeeded without nomination (it was checked while we
// were controlled) gets a nominating check too.
std::optional<size_t> IceAgent::nextCheck() {
  // An entry can be out of date when its turn comes, so one whose pair has left Waiting is
  // discarded. The queue is served even after a selection, so a check from the peer can still lead
  // to a better pair.
  while (!mTriggered.empty()) {
    size_t pair = mTriggered.front();
    mTriggered.pop_front();
    mPairs[pair].triggered = false;
    if (mPairs[pair].state == PairState::Waiting) return pair;
  }
  // Ordinary checks stop once this generation has a pair; a selection from before a restart does
  // not stop them.
  if (selectedThisGeneration()) return std::nullopt;
  std::optional<size_t> best;
  for (size_t i = 0; i < mPairs.size(); ++i) {
    const Pair& pair = mPairs[i];
    bool eligible = pair.state == PairState::Waiting ||
                    (mRole == IceRole::Controlling && pair.state == PairState::Succeeded && !pair.nominated);
    // The strict comparison lets the earlier pair win a tie.
    if (eligible && (!best || pairPriority(pair) > pairPriority(mPairs[*best]))) best = i;
  }
  return best;
}

// Sends a signed Binding request for the pair and keeps its bytes in a transaction, so that
// handleTimeout can repeat them. It needs remote credentials, which pacingDeadline has checked for
// the caller.
void IceAgent::sendCheck(size_t pairIndex, util::TimePoint now) {
  Pair& pair = mPairs[pairIndex];
  const Local& local = mLocals[pair.local];
  const Remote& remote = mRemotes[pair.remote];

  Transaction transaction;
  transaction.id = randomTransactionId();
  transaction.pair = pairIndex;
  transaction.socketId = local.socketId;
  transaction.remote = remote.endpoint;
  transaction.remotePwd = mRemotePwd;
  // The claimed role is stored because ours may switch before the response arrives, and onResponse
  // must judge the request by what it said.
  transaction.controlling = mRole == IceRole::Controlling;
  transaction.useCandidate = transaction.controlling;  // aggressive nomination

  StunMessage request(StunClass::Request, kStunMethodBinding, transaction.id);
  request.setUsername(mRemoteUfrag + ":" + mLocalUfrag);  // RFC 8445 7.2.2
  request.setPriority(requestPriority(local));
  if (transaction.controlling) {
    request.setIceControlling(mTieBreaker);
    request.setUseCandidate();
  } else {
    request.setIceControlled(mTieBreaker);
  }
  transaction.bytes = request.serialize(mRemotePwd, true);

  // The timeout grows with the number of checks sharing the pacing: 8 pairs waiting or in progress
  // give 8 pacing intervals, unless kCheckMinRto is longer.
  size_t active = 0;
  for (const Pair& p : mPairs) active += p.state == PairState::Waiting || p.state == PairState::InProgress;
  transaction.rto = std::max<util::Duration>(kCheckMinRto, kPacingInterval * static_cast<int64_t>(active));
  transaction.nextAt = now + transaction.rto;
  pair.state = PairState::InProgress;
  // A pair has at most one check in flight.
  std::erase_if(mTransactions, [&](const Transaction& t) { return t.pair == pairIndex; });

  mListener.sendPacket(transaction.socketId, transaction.remote, transaction.bytes);
  ++mCounters.checksSent;
  mTransactions.push_back(std::move(transaction));
}

// Needs a selected pair, which handleTimeout ensures. Addresses and credentials come from the
// copies in mSelected, so consent continues under the old generation during a restart. The
// transaction names no pair, so an unanswered request fails none; silence is judged by mLastHeard
// instead.
void IceAgent::sendConsent(util::TimePoint now) {
  const Selected& selected = *mSelected;
  Transaction transaction;
  transaction.id = randomTransactionId();
  transaction.socketId = selected.pair.socketId;
  transaction.remote = selected.pair.remote;
  transaction.remotePwd = selected.remotePwd;
  transaction.controlling = mRole == IceRole::Controlling;
  transaction.useCandidate = transaction.controlling;
  transaction.transmissions = kMaxCheckTransmissions;  // never retransmitted: the next one follows soon
  transaction.nextAt = now + kConsentResponseWindow;

  // RFC 7675 5.1: an ordinary authenticated Binding request. As controlling we repeat
  // USE-CANDIDATE, which is a no-op on a pair the peer already selected and repairs a lost nomination.
  StunMessage request(StunClass::Request, kStunMethodBinding, transaction.id);
  request.setUsername(selected.remoteUfrag + ":" + selected.localUfrag);
  request.setPriority(selected.requestPriority);
  if (transaction.controlling) {
    request.setIceControlling(mTieBreaker);
    request.setUseCandidate();
  } else {
    request.setIceControlled(mTieBreaker);
  }
  transaction.bytes = request.serialize(selected.remotePwd, true);
  mListener.sendPacket(transaction.socketId, transaction.remote, transaction.bytes);
  ++mCounters.consentRequestsSent;
  mTransactions.push_back(std::move(transaction));
}

// Adopts a nominated pair unless this generation already selected one of equal or higher priority.
// A selection from before a restart gives way whatever its priority.
void IceAgent::considerSelection(size_t pairIndex, util::TimePoint now) {
  const Pair& pair = mPairs[pairIndex];
  uint64_t priority = pairPriority(pair);
  if (selectedThisGeneration() && priority <= mSelected->priority) return;

  const Local& local = mLocals[pair.local];
  const Remote& remote = mRemotes[pair.remote];
  // A restart may end on the same socket and address; the credentials are then renewed without
  // reporting a new pair. This and firstOfGeneration must be computed before mSelected is
  // replaced.
  bool changed = !mSelected || mSelected->pair.socketId != local.socketId || mSelected->pair.remote != remote.endpoint;
  Selected selected;
  selected.pair = IceSelectedPair{local.socketId, remote.endpoint, local.candidate, remote.candidate};
  selected.priority = priority;
  selected.generation = mGeneration;
  selected.requestPriority = requestPriority(local);
  selected.localUfrag = mLocalUfrag;
  selected.remoteUfrag = mRemoteUfrag;
  selected.remotePwd = mRemotePwd;
  bool firstOfGeneration = !selectedThisGeneration();
  mSelected = std::move(selected);
  if (firstOfGeneration) mPreviousLocal.reset();  // the restart is complete
  // Changing pairs while Connected leaves the consent schedule running. The state event is queued
  // ahead of the pair event below.
  if (mState != IceState::Connected) {
    mNextConsentAt = nextConsentAfter(now);
    setState(IceState::Connected);
  }
  if (changed) mEvents.push(Event{false, mState, local.socketId, remote.endpoint});
}

void IceAgent::switchRole(IceRole role) {
  // Pair priorities follow from the role (RFC 8445 7.3.1.1); pairPriority reads mRole each time.
  mRole = role;
}

// Says when the next check may go out, or nothing when none is wanted. The conditions mirror
// nextCheck without consuming its queue; if they reported work that nextCheck does not yield,
// mLastCheckAt would not advance and the owner would be woken again and again.
std::optional<util::TimePoint> IceAgent::pacingDeadline() const {
  // The peer's requests can queue checks before its credentials are known; those checks wait here.
  if (!hasRemoteCredentials()) return std::nullopt;
  bool work = false;
  for (size_t index : mTriggered) work = work || mPairs[index].state == PairState::Waiting;
  if (!work && !selectedThisGeneration()) {
    for (const Pair& pair : mPairs) {
      work = work || pair.state == PairState::Waiting ||
             (mRole == IceRole::Controlling && pair.state == PairState::Succeeded && !pair.nominated);
    }
  }
  if (!work) return std::nullopt;
  return mLastCheckAt ? *mLastCheckAt + kPacingInterval : mCheckingStartedAt;
}

// ---------------------------------------------------------------------------------------------
// Incoming packets

void IceAgent::handlePacket(int socketId, const Endpoint& remote, std::span<const uint8_t> bytes,
                            util::TimePoint now) {
  // Failed ignores packets just as Closed does, but restart() can lead out of Failed.
  if (mState == IceState::Closed || mState == IceState::Failed) {
    ++mCounters.ignored;
    return;
  }
  if (!isStun(bytes)) {
    ++mCounters.malformed;
    return;
  }
  auto parsed = StunMessage::parse(bytes);
  if (!parsed) {
    ++mCounters.malformed;
    return;
  }
  const StunMessage& message = parsed.value();
  if (message.method() != kStunMethodBinding) {
    ++mCounters.ignored;
    return;
  }
  // onRequest relies on this test: it dereferences the same lookup without checking it again.
  if (!findLocalForSocket(socketId, remote)) {
    ++mCounters.unknownSocket;
    return;
  }
  switch (message.messageClass()) {
    case StunClass::Request:
      onRequest(message, socketId, remote, now);
      break;
    case StunClass::SuccessResponse:
    case StunClass::ErrorResponse:
      onResponse(message, socketId, remote, now);
      break;
    case StunClass::Indication:
      // RFC 7675 5.1: indications carry no authentication and prove nothing about consent.
      ++mCounters.ignored;
      break;
  }
  flushEvents();
}

// Tells whether a check has succeeded for this socket and address. The selected pair is compared
// separately because restart() empties mPairs while the old selection is still in use.
bool IceAgent::isTrusted(int socketId, const Endpoint& from) const {
  if (mSelected && mSelected->pair.socketId == socketId && mSelected->pair.remote == from) return true;
  for (const Pair& pair : mPairs) {
    if (pair.state == PairState::Succeeded && mLocals[pair.local].socketId == socketId &&
        mRemotes[pair.remote].endpoint == from) {
      return true;
    }
  }
  return false;
}

// Counts as a sign of life from the peer, which postpones the disconnect or undoes it. Without a
// selected pair it has no effect, so it cannot revive a failed agent.
void IceAgent::noteTraffic(util::TimePoint now) {
  if (!mSelected || (mState != IceState::Connected && mState != IceState::Disconnected)) return;
  heard(now);
  flushEvents();
}

// Restarts the silence that handleTimeout measures. A state change is only queued here, and the
// callers' paths end in flushEvents.
void IceAgent::heard(util::TimePoint now) {
  mLastHeard = now;
  if (mState == IceState::Disconnected) setState(IceState::Connected);
}

void IceAgent::sendError(const StunMessage& request, int socketId, const Endpoint& to, uint16_t code,
                         const std::string* integrityKey) {
  // Reusing the request's transaction id lets the peer match the error to its check. With a null
  // integrityKey the response goes out without MESSAGE-INTEGRITY.
  StunMessage response(StunClass::ErrorResponse, kStunMethodBinding, request.transactionId());
  const char* reason = code == kStunRoleConflict ? "Role Conflict" : code == kStunUnauthorized ? "Unauthorized" : "Bad Request";
  response.setErrorCode(code, reason);
  std::vector<uint8_t> bytes = integrityKey ? response.serialize(*integrityKey, true) : response.serialize(std::nullopt, true);
  mListener.sendPacket(socketId, to, bytes);
}

// RFC 8445 7.3: answer a connectivity check, learn peer-reflexive candidates, trigger our own check
// and, as the controlled side, take the peer's nomination.
void IceAgent::onRequest(const StunMessage& request, int socketId, const Endpoint& from, util::TimePoint now) {
  // Without USERNAME and MESSAGE-INTEGRITY, or with unknown or wrong ones, the request is dropped
  // unanswered: an error response (RFC 5389 10.1.2) would make us a reflector for anyone who can
  // reach the port, and the peer that knows our password never needs one.
  auto username = request.username();
  if (!username || !request.hasIntegrity()) {
    ++mCounters.unauthenticated;
    return;
  }
  // The receiver's ufrag comes first, so "abcd:wxyz" gives "abcd". Without a colon this is the
  // whole string, and the test below rejects it.
  std::string_view localPart = std::string_view(*username).substr(0, username->find(':'));
  const std::string* pwd = nullptr;
  if (localPart == mLocalUfrag) {
    pwd = &mLocalPwd;
  } else if (mPreviousLocal && localPart == mPreviousLocal->ufrag) {
    pwd = &mPreviousLocal->pwd;
  }
  if (pwd == nullptr || username->find(':') == std::string::npos || !request.checkIntegrity(*pwd)) {
    ++mCounters.unauthenticated;
    return;
  }

  // RFC 8445 7.3.1.1: role conflict. The larger tie-breaker keeps (or takes) the controlling role.
  if (mRole == IceRole::Controlling && request.iceControlling()) {
    ++mCounters.roleConflicts;
    // With our tie-breaker at 9 and the peer's at 5 we stay controlling, and the error tells the
    // peer to switch. With 3 against 5 we switch and answer the check normally. A tie leaves us
    // controlling.
    if (mTieBreaker >= *request.iceControlling()) {
      sendError(request, socketId, from, kStunRoleConflict, pwd);
      return;
    }
    switchRole(IceRole::Controlled);
  } else if (mRole == IceRole::Controlled && request.iceControlled()) {
    ++mCounters.roleConflicts;
    // Seen from the controlled side, 9 against 5 makes us controlling, while 3 against 5 sends the
    // error so that the peer takes that role.
    if (mTieBreaker < *request.iceControlled()) {
      sendError(request, socketId, from, kStunRoleConflict, pwd);
      return;
    }
    switchRole(IceRole::Controlling);
  }

  // The answer goes out before any pairing, so the peer gets it even when a limit keeps its
  // candidate or pair from being stored. It is signed with the password that verified the request,
  // possibly the previous generation's.
  StunMessage response(StunClass::SuccessResponse, kStunMethodBinding, request.transactionId());
  response.setXorMappedAddress(from);
  std::vector<uint8_t> bytes = response.serialize(*pwd, true);
  mListener.sendPacket(socketId, from, bytes);
  heard(now);

  // A check for the previous generation keeps the old pair alive but starts nothing new.
  if (pwd != &mLocalPwd) return;

  size_t localIndex = *findLocalForSocket(socketId, from);
  std::optional<size_t> remoteIndex = findRemote(from, mLocals[localIndex].candidate.transport);
  if (!remoteIndex) {
    // RFC 8445 7.3.1.3: a peer-reflexive remote candidate, priority from the request.
    if (mRemotes.size() >= kMaxRemoteCandidates) return;
    IceCandidate candidate;
    candidate.foundation = "prflx" + std::to_string(++mPrflxCount);
    candidate.transport = mLocals[localIndex].candidate.transport;
    // addPair joins active TCP only to passive, so a learned TCP remote not marked passive could
    // never be paired.
    if (candidate.transport == IceTransport::Tcp) candidate.tcpType = IceTcpType::Passive;
    // A request without PRIORITY still yields a candidate, with priority 0.
    candidate.priority = request.priority().value_or(0);
    candidate.address = from.ipText();
    candidate.port = from.port;
    candidate.type = IceCandidateType::PeerReflexive;
    remoteIndex = addRemote(candidate, from);
  }
  std::optional<size_t> pairIndex = addPair(localIndex, *remoteIndex);
  if (!pairIndex) return;
  Pair& pair = mPairs[*pairIndex];

  // RFC 8445 7.3.1.4: trigger a check unless one succeeded or is under way.
  if (pair.state == PairState::Waiting || pair.state == PairState::Failed) {
    // A failed pair gets another try, since the peer's request has just come through on it.
    pair.state = PairState::Waiting;
    enqueueTriggered(*pairIndex);
  }
  // RFC 8445 7.3.1.5: nomination.
  if (mRole == IceRole::Controlled && request.useCandidate()) {
    // The controlled side selects only a pair that its own check has confirmed. While that check
    // is outstanding the nomination is remembered, and onResponse acts on it.
    if (pair.state == PairState::Succeeded) {
      pair.nominated = true;
      considerSelection(*pairIndex, now);
    } else {
      pair.nominateOnSuccess = true;
    }
  }
}

// RFC 8445 7.2.5: responses to our checks and consent requests.
void IceAgent::onResponse(const StunMessage& response, int socketId, const Endpoint& from, util::TimePoint now) {
  auto it = std::find_if(mTransactions.begin(), mTransactions.end(),
                         [&](const Transaction& t) { return t.id == response.transactionId(); });
  if (it == mTransactions.end()) {
    ++mCounters.unmatchedResponses;
    return;
  }
  // The transaction is still in place at this point, so a response with a bad signature cannot
  // cancel the check and the real answer may yet arrive.
  if (!response.checkIntegrity(it->remotePwd)) {
    ++mCounters.unauthenticated;
    return;
  }
  // Moved out first because erase invalidates the iterator, while the rest of the method needs the
  // details.
  Transaction transaction = std::move(*it);
  mTransactions.erase(it);

  // RFC 8445 7.2.5.2.1: a response must come back from where the request went.
  if (from != transaction.remote || socketId != transaction.socketId) {
    ++mCounters.unmatchedResponses;
    if (transaction.pair) mPairs[*transaction.pair].state = PairState::Failed;
    return;
  }
  heard(now);

  if (response.messageClass() == StunClass::ErrorResponse) {
    auto error = response.errorCode();
    if (error && error->code == kStunRoleConflict) {
      // RFC 8445 7.2.5.1: take the role opposite to the one the request claimed, check again.
      ++mCounters.roleConflicts;
      // Going by the claimed role rather than mRole keeps late errors from flipping the role back:
      // two checks sent as controlling both lead to controlled. The queued retry becomes a new
      // request carrying the new role.
      switchRole(transaction.controlling ? IceRole::Controlled : IceRole::Controlling);
      if (transaction.pair) {
        mPairs[*transaction.pair].state = PairState::Waiting;
        enqueueTriggered(*transaction.pair);
      }
    } else if (transaction.pair) {
      mPairs[*transaction.pair].state = PairState::Failed;
    }
    return;
  }

  if (!transaction.pair) return;  // consent: hearing it was the point
  Pair& pair = mPairs[*transaction.pair];
  pair.state = PairState::Succeeded;
  // A check sent while controlling carried USE-CANDIDATE, so its success nominates the pair;
  // otherwise an earlier nomination by the peer counts. With neither, the pair stays unselected,
  // and nextCheck can check it again if we become controlling.
  if ((transaction.controlling && transaction.useCandidate) || pair.nominateOnSuccess) {
    pair.nominated = true;
    considerSelection(*transaction.pair, now);
  }
}

// ---------------------------------------------------------------------------------------------
// Time

void IceAgent::handleTimeout(util::TimePoint now) {
  // Handles what is due in a fixed order: the limits on silence and checking, then
  // retransmissions, consent and at most one new check. Testing the limits first means that
  // nothing more is sent for a connection being given up. An early call does no harm, as each step
  // compares its own time.
  if (mState == IceState::Closed || mState == IceState::Failed) return;

  if (mSelected && (mState == IceState::Connected || mState == IceState::Disconnected)) {
    // Two separate tests, so after a long gap one call can go through Disconnected to Failed. Both
    // limits count from mLastHeard, which is why the second adds the two timeouts.
    if (mState == IceState::Connected && now >= mLastHeard + kDisconnectedTimeout) setState(IceState::Disconnected);
    if (mState == IceState::Disconnected && now >= mLastHeard + kDisconnectedTimeout + kFailedTimeout) {
      fail();
      flushEvents();
      return;
    }
  }
  // The limit runs from setRemoteCredentials, even if no candidate has arrived since.
  if (mState == IceState::Checking && hasRemoteCredentials() && now >= mCheckingStartedAt + kCheckingTimeout) {
    fail();
    flushEvents();
    return;
  }

  // The index advances only past entries that stay, because erasing moves the next one into the
  // same place.
  for (size_t i = 0; i < mTransactions.size();) {
    Transaction& transaction = mTransactions[i];
    if (transaction.nextAt > now) {
      ++i;
      continue;
    }
    if (transaction.transmissions < kMaxCheckTransmissions) {
      // RFC 5389 7.2.1: same bytes, same transaction id, doubled RTO.
      mListener.sendPacket(transaction.socketId, transaction.remote, transaction.bytes);
      ++mCounters.retransmissions;
      ++transaction.transmissions;
      transaction.rto = std::min<util::Duration>(transaction.rto * 2, kCheckMaxRto);
      transaction.nextAt = now + transaction.rto;
      ++i;
      continue;
    }
    // The wait after the last transmission has run out too. A check fails its pair, whereas a
    // consent request is simply forgotten.
    if (transaction.pair) mPairs[*transaction.pair].state = PairState::Failed;
    mTransactions.erase(mTransactions.begin() + static_cast<std::ptrdiff_t>(i));
  }

  if (mSelected && (mState == IceState::Connected || mState == IceState::Disconnected) && now >= mNextConsentAt) {
    sendConsent(now);
    mNextConsentAt = nextConsentAfter(now);
  }

  // One check per call, with mLastCheckAt set only after sending, keeps the checks at least a
  // pacing interval apart.
  if (auto pacing = pacingDeadline(); pacing && now >= *pacing) {
    if (auto pair = nextCheck()) {
      sendCheck(*pair, now);
      mLastCheckAt = now;
    }
  }
  flushEvents();
}

// At most kConsentInterval after `now`, on the process's quiet grid: the requests of both peer
// connections and the other periodic work share one wake-up.
util::TimePoint IceAgent::nextConsentAfter(util::TimePoint now) {
  // One grid step is taken off first because moving on to the next grid point can add up to a
  // whole step.
  return util::nextGridPoint(now + kConsentInterval - kConsentGrid, kConsentGrid);
}

// Returns the earliest time at which handleTimeout has work, so the conditions in both must agree.
// A time missing here would delay that work until some other wake-up. The result may lie in the
// past, which means due now.
std::optional<util::TimePoint> IceAgent::nextDeadline() const {
  if (mState == IceState::Closed || mState == IceState::Failed) return std::nullopt;
  std::optional<util::TimePoint> deadline;
  auto consider = [&](util::TimePoint t) {
    if (!deadline || t < *deadline) deadline = t;
  };
  if (mSelected && (mState == IceState::Connected || mState == IceState::Disconnected)) {
    consider(mNextConsentAt);
    consider(mState == IceState::Connected ? mLastHeard + kDisconnectedTimeout
                                           : mLastHeard + kDisconnectedTimeout + kFailedTimeout);
  }
  if (mState == IceState::Checking && hasRemoteCredentials()) consider(mCheckingStartedAt + kCheckingTimeout);
  for (const Transaction& transaction : mTransactions) consider(transaction.nextAt);
  if (auto pacing = pacingDeadline()) consider(*pacing);
  return deadline;
}

// ---------------------------------------------------------------------------------------------
// State and events

void IceAgent::setState(IceState state) {
  // Setting the current state again queues nothing, so the listener hears only of real changes.
  if (mState == state) return;
  mState = state;
  mEvents.push(Event{true, state, 0, {}});
}

// No pair works any more (RFC 7675 5.1: consent lost; or the checks ran out). Stop sending.
void IceAgent::fail() {
  mTransactions.clear();
  mTriggered.clear();
  // A flag left set without its queue entry would make enqueueTriggered skip the pair. The pairs
  // themselves remain until restart() or close() clears them.
  for (Pair& pair : mPairs) pair.triggered = false;
  mSelected.reset();
  mPreviousLocal.reset();
  setState(IceState::Failed);
}

void IceAgent::flushEvents() {
  // Each event carries its own state, so two changes in one call, such as Disconnected and then
  // Failed, are both reported instead of the final mState twice.
  mEvents.flush([this](const Event& event) {
    if (event.isState) {
      mListener.onStateChange(event.state);
    } else {
      mListener.onSelectedPairChanged(event.socketId, event.remote);
    }
  });
}

}  // namespace rtc::ice
