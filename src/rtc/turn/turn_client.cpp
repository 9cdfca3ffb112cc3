/*
 * Runs one TURN allocation as a state machine driven from outside: start sends the Allocate,
 * handleMessage takes what the server sends, and handleTimeout does what is due at nextDeadline. A
 * request that expects an answer becomes a Transaction, matched by id and ended by its answer, a
 * timeout, fail or close. Outgoing packets wait in a per-address permission until the server
 * grants it, then leave through sendNow. Bytes for the server go to the listener at once, while
 * allocation, failure and peer data are queued as events and delivered by flushEvents after the
 * state has changed.
 */
#include "rtc/turn/turn_client.h"

#include <openssl/evp.h>

#include <algorithm>

namespace rtc::turn {
namespace {

using ice::StunClass;
using ice::StunMessage;
namespace attr = ice::stun_attr;

// Leaves out the port, because a TURN permission covers an IP address: ports 5000 and 6000 of one
// peer share one entry. findChannel compares the whole endpoint instead.
bool sameAddress(const Endpoint& a, const Endpoint& b) { return a.v6 == b.v6 && a.ip == b.ip; }

std::string errorText(const StunMessage& response) {
  auto error = response.errorCode();
  if (!error) return "error response without ERROR-CODE";
  return std::to_string(error->code) + (error->reason.empty() ? "" : " " + error->reason);
}

}  // namespace

// The long-term credential key of RFC 8489. The realm comes from the server, so the key cannot
// exist before the first challenge, and onError derives it again when the realm changes.
std::string longTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  const std::string input = std::string(username) + ":" + std::string(realm) + ":" + std::string(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  // The digest is 16 raw bytes that may include zeros, so the size is passed instead of relying on
  // a terminator.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

const char* toString(TurnState state) {
  switch (state) {
    case TurnState::New: return "new";
    case TurnState::Allocating: return "allocating";
    case TurnState::Allocated: return "allocated";
    case TurnState::Failed: return "failed";
    case TurnState::Closed: return "closed";
  }
  return "unknown";
}

TurnClient::TurnClient(TurnClientConfig config, TurnClientListener& listener)
    : mConfig(std::move(config)), mListener(listener) {}

// ---------------------------------------------------------------------------------------------
// Requests

// A request of the transaction's kind with a fresh transaction id; authenticated once the server
// told us its realm and nonce.
std::vector<uint8_t> TurnClient::buildRequest(Transaction& transaction) {
  // A resend after a challenge comes through here and gets a new id. Retransmissions repeat the
  // stored bytes and so keep the id that onResponse looks up.
  transaction.id = ice::randomTransactionId();
  uint16_t method = ice::kStunMethodAllocate;
  switch (transaction.kind) {
    case Kind::Allocate: method = ice::kStunMethodAllocate; break;
    case Kind::Refresh: method = ice::kStunMethodRefresh; break;
    case Kind::Permission: method = ice::kStunMethodCreatePermission; break;
    case Kind::ChannelBind: method = ice::kStunMethodChannelBind; break;
  }
  StunMessage request(StunClass::Request, method, transaction.id);
  switch (transaction.kind) {
    case Kind::Allocate: {
      // REQUESTED-TRANSPORT is one protocol byte followed by three reserved zero bytes.
      const uint8_t transport[4] = {kProtocolUdp, 0, 0, 0};
      request.addAttribute(attr::kRequestedTransport, transport);
      request.setU32(attr::kLifetime, static_cast<uint32_t>(kRequestedLifetime.count()));
      break;
    }
    case Kind::Refresh:
      request.setU32(attr::kLifetime, transaction.lifetime);
      break;
    case Kind::Permission:
      request.setXorAddress(attr::kXorPeerAddress, transaction.peer);
      break;
    case Kind::ChannelBind:
      // The channel number fills the upper 16 bits of the value and the lower 16 are reserved:
      // 0x4001 becomes 0x40010000.
      request.setU32(attr::kChannelNumber, static_cast<uint32_t>(transaction.channel) << 16);
      request.setXorAddress(attr::kXorPeerAddress, transaction.peer);
      break;
  }
  // Remembered per transaction, because mKey may be set while an unauthenticated request is still
  // waiting. onResponse demands integrity only for requests that were sent with a key.
  transaction.authenticated = !mKey.empty();
  if (mKey.empty()) return request.serialize(std::nullopt, true);
  request.setUsername(mConfig.username);
  request.setString(attr::kRealm, mRealm);
  request.setString(attr::kNonce, mNonce);
  return request.serialize(mKey, true);
}

void TurnClient::sendRequest(Transaction transaction, util::TimePoint now) {
  transaction.bytes = buildRequest(transaction);
  transaction.transmissions = 1;
  const bool stream = mConfig.transport != TurnTransport::Udp;
  transaction.rto = kTurnInitialRto;
  // A stream transport does its own retransmission, so there the first deadline is also the last.
  // Over UDP it is the time of the first retransmission.
  transaction.nextAt = now + (stream ? util::Duration(kTurnStreamTimeout) : util::Duration(kTurnInitialRto));
  mListener.sendToServer(transaction.bytes);
  mTransactions.push_back(std::move(transaction));
}

// After a 401 or 438: the same request with the new realm and nonce, as a new transaction.
void TurnClient::resend(Transaction transaction, util::TimePoint now) {
  ++transaction.authAttempts;
  sendRequest(std::move(transaction), now);
}

void TurnClient::start(util::TimePoint now) {
  // Only a new client starts; a second call, or one after failure or close, does nothing.
  if (mState != TurnState::New) return;
  mState = TurnState::Allocating;
  Transaction transaction;
  transaction.kind = Kind::Allocate;
  sendRequest(std::move(transaction), now);
}

// ---------------------------------------------------------------------------------------------
// Peers

TurnClient::Permission* TurnClient::findPermission(const Endpoint& peer) {
  // The result points into mPermissions and holds only until that vector gains or loses an
  // element. The same goes for findChannel and mChannels.
  for (Permission& permission : mPermissions)
    if (sameAddress(permission.address, peer)) return &permission;
  return nullptr;
}

TurnClient::Channel* TurnClient::findChannel(const Endpoint& peer) {
  for (Channel& channel : mChannels)
    if (channel.peer == peer) return &channel;
  return nullptr;
}

void TurnClient::requestPermission(Permission& permission, util::TimePoint now) {
  Transaction transaction;
  transaction.kind = Kind::Permission;
  transaction.peer = permission.address;
  // Cleared with each request, so at the next refresh the flag tells whether sendTo passed a
  // packet in between. The state is left alone: a permission being renewed stays Installed and
  // keeps passing data.
  permission.usedSinceRefresh = false;
  permission.refreshAt = now + kPermissionRefresh;
  sendRequest(std::move(transaction), now);
}

void TurnClient::requestChannel(Channel& channel, util::TimePoint now) {
  Transaction transaction;
  transaction.kind = Kind::ChannelBind;
  transaction.peer = channel.peer;
  transaction.channel = channel.number;
  // bound keeps its value, so a channel being renewed still carries data. pending stops
  // handleTimeout from sending a second bind meanwhile.
  channel.pending = true;
  channel.refreshAt = now + kChannelRefresh;
  sendRequest(std::move(transaction), now);
}

util::Error TurnClient::sendTo(const Endpoint& peer, std::span<const uint8_t> data, util::TimePoint now) {
  if (mState != TurnState::Allocated) return util::fail(std::string("turn send: allocation ") + toString(mState));
  // The relayed address has one family, and an IPv4 relay address cannot reach an IPv6 peer or the
  // reverse.
  if (mRelayed && peer.v6 != mRelayed->v6) return util::fail("turn send: peer of the other address family");
  // 65535 is the most that ChannelData's 16-bit length field can hold; frameChannelData asserts
  // the same limit.
  if (data.size() > 0xFFFF) return util::fail("turn send: packet too large");
  Permission* permission = findPermission(peer);
  if (!permission) {
    // The limit counts IP addresses, since further ports of a known address reuse its entry.
    if (mPermissions.size() >= kMaxPeers) return util::fail("turn send: too many peers");
    mPermissions.push_back(Permission{peer, PermissionState::Pending, {}, false, {}});
    // Taken after the push_back, which may move the elements. The new entry is Pending, so the
    // switch below queues the very packet that caused the request.
    permission = &mPermissions.back();
    requestPermission(*permission, now);
  }
  switch (permission->state) {
    // handleTimeout does not renew a refused entry, so later packets for this address keep failing
    // here. A successful channel binding for the address can still install it.
    case PermissionState::Refused:
      return util::fail("turn send: the server refused a permission for " + peer.ipText());
    case PermissionState::Pending:
      if (permission->queue.size() >= kMaxQueuedPerPeer) {
        ++mCounters.queueDrops;
        return util::fail("turn send: queue full waiting for the permission for " + peer.ipText());
      }
      // The full endpoint is stored with the packet, since packets for several ports of the
      // address wait in one queue. The data is copied because the caller's span need not outlive
      // this call.
      permission->queue.emplace_back(peer, std::vector<uint8_t>(data.begin(), data.end()));
      return {};
    case PermissionState::Installed:
      permission->usedSinceRefresh = true;
      sendNow(peer, data);
      return {};
  }
  return {};
}

void TurnClient::sendNow(const Endpoint& peer, std::span<const uint8_t> data) {
  const bool stream = mConfig.transport != TurnTransport::Udp;
  // While the binding is unconfirmed, or after it was refused, the data falls through to a Send
  // indication, which needs only the permission.
  if (const Channel* channel = findChannel(peer); channel && channel->bound) {
    // Streams need the padding: 5 data bytes take 4 + 8 = 12 bytes over TCP or TLS and 4 + 5 = 9
    // over UDP.
    mListener.sendToServer(frameChannelData(channel->number, data, stream));
    ++mCounters.sentChannelData;
    return;
  }
  // RFC 8656 11.1: a Send indication, XOR-PEER-ADDRESS and DATA; indications carry no credentials.
  StunMessage indication(StunClass::Indication, ice::kStunMethodSend, ice::randomTransactionId());
  indication.setXorAddress(attr::kXorPeerAddress, peer);
  indication.addAttribute(attr::kData, data);
  mListener.sendToServer(indication.serialize(std::nullopt, false));
  ++mCounters.sentIndications;
}

util::Error TurnClient::bindChannel(const Endpoint& peer, util::TimePoint now) {
  if (mState != TurnState::Allocated) return util::fail(std::string("turn channel: allocation ") + toString(mState));
  if (findChannel(peer)) return {};
  // Numbers are handed out upwards and not reused. After 0x4FFF the counter stands at 0x5000 and
  // this check stops further bindings.
  if (mNextChannel > kLastChannel) return util::fail("turn channel: no channel numbers left");
  mChannels.push_back(Channel{peer, mNextChannel++, false, false, {}});
  requestChannel(mChannels.back(), now);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Incoming

void TurnClient::handleMessage(std::span<const uint8_t> bytes, util::TimePoint now) {
  // A late answer after failure or close is counted and dropped here, so it cannot bring the
  // client back to life.
  if (mState == TurnState::New || mState == TurnState::Closed || mState == TurnState::Failed) {
    ++mCounters.ignored;
    return;
  }
  // The first byte separates the two formats: ChannelData starts with 64 to 79 and STUN with 0 to
  // 3, so no message can pass as both.
  if (isChannelData(bytes)) {
    onChannelData(bytes);
    flushEvents();
    return;
  }
  if (!ice::isStun(bytes)) {
    ++mCounters.malformed;
    return;
  }
  auto parsed = StunMessage::parse(bytes);
  if (!parsed) {
    ++mCounters.malformed;
    return;
  }
  const StunMessage& message = parsed.value();
  switch (message.messageClass()) {
    case StunClass::SuccessResponse:
    case StunClass::ErrorResponse:
      onResponse(message, now);
      break;
    case StunClass::Indication:
      if (message.method() == ice::kStunMethodData) {
        onDataIndication(message);
      } else {
        ++mCounters.ignored;
      }
      break;
    case StunClass::Request:
      ++mCounters.ignored;  // a TURN server sends no requests
      break;
  }
  flushEvents();
}

void TurnClient::onDataIndication(const StunMessage& indication) {
  auto peer = indication.xorAddress(attr::kXorPeerAddress);
  const auto* data = indication.attribute(attr::kData);
  // Without the address the data could not be credited to a peer, so both attributes are required.
  if (!peer || !data || mState != TurnState::Allocated) {
    ++mCounters.malformed;
    return;
  }
  mEvents.push(Event{Event::Type::PeerData, *peer, {}, {}, *data});
}

void TurnClient::onChannelData(std::span<const uint8_t> bytes) {
  auto view = parseChannelData(bytes);
  if (!view) {
    ++mCounters.malformed;
    return;
  }
  // Both the number and the binding must match: data on a channel whose first bind is still
  // unanswered, or was refused, counts as unmatched.
  auto channel = std::find_if(mChannels.begin(), mChannels.end(),
                              [&](const Channel& c) { return c.number == view->channel && c.bound; });
  if (channel == mChannels.end() || mState != TurnState::Allocated) {
    ++mCounters.unmatched;
    return;
  }
  // The view borrows the caller's bytes, so the event gets its own copy of the payload.
  mEvents.push(Event{Event::Type::PeerData, channel->peer, {}, {},
                          std::vector<uint8_t>(view->data.begin(), view->data.end())});
}

void TurnClient::onResponse(const StunMessage& response, util::TimePoint now) {
  auto it = std::find_if(mTransactions.begin(), mTransactions.end(),
                         [&](const Transaction& t) { return t.id == response.transactionId(); });
  // Duplicates end here: the first answer removed the transaction, so a second one, drawn by a
  // retransmission, finds nothing.
  if (it == mTransactions.end()) {
    ++mCounters.unmatched;
    return;
  }
  // RFC 8489 9.2.5: a success answer to an authenticated request must carry a valid integrity;
  // anything else may be an attacker's, and the real answer may still come.
  if (response.messageClass() == StunClass::SuccessResponse && it->authenticated && !response.checkIntegrity(mKey)) {
    // Returning before the erase leaves the transaction and its retransmission schedule in place.
    ++mCounters.unauthenticated;
    return;
  }
  // Taken out of the list before it is handled, because the handlers may add a transaction through
  // resend or clear the list through fail, and either could invalidate the iterator.
  Transaction transaction = std::move(*it);
  mTransactions.erase(it);
  if (response.messageClass() == StunClass::SuccessResponse) {
    onSuccess(transaction, response, now);
  } else {
    onError(std::move(transaction), response, now);
  }
}

void TurnClient::onSuccess(const Transaction& transaction, const StunMessage& response, util::TimePoint now) {
  switch (transaction.kind) {
    case Kind::Allocate: {
      auto relayed = response.xorAddress(attr::kXorRelayedAddress);
      auto mapped = response.xorAddress(attr::kXorMappedAddress);
      if (!relayed) {
        fail(util::fail("turn allocate: the answer has no XOR-RELAYED-ADDRESS"));
        return;
      }
      mRelayed = relayed;
      // A missing XOR-MAPPED-ADDRESS is tolerated; the listener then gets a default Endpoint.
      mMapped = mapped.value_or(Endpoint{});
      mLifetime = std::chrono::seconds(response.u32(attr::kLifetime).value_or(kRequestedLifetime.count()));
      // The refresh falls due kRefreshMargin before the end, but not before half the lifetime has
      // passed: a grant of 20 s limits the margin to 10 s, so the refresh comes after 10 s or
      // later.
      const auto margin = std::min<std::chrono::seconds>(kRefreshMargin, mLifetime / 2);
      mRefreshAt = now + mLifetime - margin;
      mState = TurnState::Allocated;
      mEvents.push(Event{Event::Type::Allocated, *mRelayed, *mMapped, {}, {}});
      return;
    }
    case Kind::Refresh: {
      // The flag stays set across a 401 or 438, so handleTimeout does not start a second Refresh
      // beside the one being resent.
      mRefreshing = false;
      // Without a LIFETIME attribute the previous grant is taken to apply again.
      mLifetime = std::chrono::seconds(response.u32(attr::kLifetime).value_or(mLifetime.count()));
      if (mLifetime.count() == 0) {
        fail(util::fail("turn refresh: the server granted no lifetime"));
        return;
      }
      const auto margin = std::min<std::chrono::seconds>(kRefreshMargin, mLifetime / 2);
      mRefreshAt = now + mLifetime - margin;
      return;
    }
    case Kind::Permission: {
      Permission* permission = findPermission(transaction.peer);
      if (!permission) return;
      permission->state = PermissionState::Installed;
      // The queue is detached from the entry before sending, so the loop does not depend on the
      // entry. clear then gives the moved-from queue a definite empty state.
      auto queue = std::move(permission->queue);
      permission->queue.clear();
      for (const auto& [peer, data] : queue) sendNow(peer, data);
      return;
    }
    case Kind::ChannelBind: {
      Channel* channel = findChannel(transaction.peer);
      if (!channel) return;
      channel->pending = false;
      // Set before the queue is sent below, so waiting packets for this exact endpoint already go
      // as ChannelData. Those for other ports of the address go as indications unless they have a
      // bound channel of their own.
      channel->bound = true;
      // The binding installs or refreshes the permission for the peer's address as well (RFC 8656
      // 12.2).
      Permission* permission = findPermission(transaction.peer);
      // There is no entry when bindChannel came before the first sendTo, or when an earlier
      // permission was dropped.
      if (!permission && mPermissions.size() < kMaxPeers) {
        mPermissions.push_back(Permission{transaction.peer, PermissionState::Pending, {}, false, {}});
        permission = &mPermissions.back();
      }
      // Covers Pending and Refused. An entry that is already Installed keeps its own refresh time
      // and is renewed by its own request.
      if (permission && permission->state != PermissionState::Installed) {
        permission->state = PermissionState::Installed;
        permission->refreshAt = now + kPermissionRefresh;
        auto queue = std::move(permission->queue);
        permission->queue.clear();
        for (const auto& [peer, data] : queue) sendNow(peer, data);
      }
      return;
    }
  }
}

void TurnClient::onError(Transaction transaction, const StunMessage& response, util::TimePoint now) {
  auto error = response.errorCode();
  // 0 stands for an absent ERROR-CODE; it matches neither challenge code, so the request fails
  // below.
  const uint16_t code = error ? error->code : 0;
  const std::string step = transaction.kind == Kind::Allocate     ? "turn allocate"
                           : transaction.kind == Kind::Refresh    ? "turn refresh"
                           : transaction.kind == Kind::Permission ? "turn permission"
                                                                  : "turn channel";

  // RFC 8489 9.2.5: 401 with a realm and nonce is the challenge (or a new realm); 438 a stale nonce.
  if (code == ice::kStunUnauthorized || code == ice::kStunStaleNonce) {
    auto realm = response.string(attr::kRealm);
    auto nonce = response.string(attr::kNonce);
    // The first 401 finds authAttempts at 0 and is retried. A second 401 with the same realm and
    // nonce means the credentials themselves were refused, so it is not. A 438 is retried with its
    // new nonce as long as authAttempts is below kMaxAuthAttempts.
    const bool retry = transaction.authAttempts < kMaxAuthAttempts && nonce &&
                       (code == ice::kStunStaleNonce || transaction.authAttempts == 0 || *nonce != mNonce ||
                        (realm && *realm != mRealm));
    if (retry) {
      // The key depends on the realm and not on the nonce, so a stale nonce under the same realm
      // keeps the key.
      if (realm && (mKey.empty() || *realm != mRealm)) {
        mRealm = *realm;
        mKey = longTermKey(mConfig.username, mRealm, mConfig.password);
      }
      mNonce = *nonce;
      // Still empty when no realm has arrived yet. Repeating the request without credentials would
      // bring the same challenge, so it fails below instead.
      if (!mKey.empty()) {
        resend(std::move(transaction), now);
        return;
      }
    }
  }

  switch (transaction.kind) {
    case Kind::Allocate:
    case Kind::Refresh:
      // A Refresh refused with 437 means the allocation is gone (RFC 8656 8.3).
      fail(util::fail(step + ": " + errorText(response)));
      return;
    // A refusal costs this address its relay path but leaves the allocation running. It applies to
    // renewals too, so an address that worked before can become Refused.
    case Kind::Permission:
      ++mCounters.permissionFailures;
      if (Permission* permission = findPermission(transaction.peer)) {
        permission->state = PermissionState::Refused;
        mCounters.queueDrops += permission->queue.size();
        permission->queue.clear();
      }
      return;
    case Kind::ChannelBind:
      // With bound cleared, sendNow goes back to Send indications for this peer.
      if (Channel* channel = findChannel(transaction.peer)) {
        channel->pending = false;
        channel->bound = false;
      }
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Time

void TurnClient::onTransactionTimeout(const Transaction& transaction) {
  switch (transaction.kind) {
    case Kind::Allocate:
      fail(util::fail("turn allocate: no answer from the server"));
      return;
    case Kind::Refresh:
      fail(util::fail("turn refresh: no answer from the server"));
      return;
    case Kind::Permission:
      ++mCounters.permissionFailures;
      if (Permission* permission = findPermission(transaction.peer)) {
        // Forget it: the next packet for this peer asks again.
        mCounters.queueDrops += permission->queue.size();
        // The pointer refers into the vector being shrunk, so the queue is counted before this
        // line and the pointer is not used after it.
        std::erase_if(mPermissions, [&](const Permission& p) { return &p == permission; });
      }
      return;
    case Kind::ChannelBind:
      // bound is left alone: a channel whose renewal went unanswered stays in use and is tried
      // again at the refreshAt that requestChannel already moved forward.
      if (Channel* channel = findChannel(transaction.peer)) channel->pending = false;
      return;
  }
}

void TurnClient::handleTimeout(util::TimePoint now) {
  if (mState != TurnState::Allocating && mState != TurnState::Allocated) return;
  const bool stream = mConfig.transport != TurnTransport::Udp;

  // Expired transactions are collected first and handled after the loop, because
  // onTransactionTimeout may call fail, which clears mTransactions while the loop would still be
  // indexing it.
  std::vector<Transaction> expired;
  for (size_t i = 0; i < mTransactions.size();) {
    Transaction& transaction = mTransactions[i];
    if (transaction.nextAt > now) {
      ++i;
      continue;
    }
    if (!stream && transaction.transmissions < kTurnMaxTransmissions) {
      // RFC 8489 6.2.1: the same bytes again, the RTO doubled; after the last one wait Rm RTOs.
      mListener.sendToServer(transaction.bytes);
      ++mCounters.retransmissions;
      ++transaction.transmissions;
      // With a first RTO of R and calls on time, the sends fall at 0, R, 3R and 7R, as the waits
      // are R, 2R and 4R. The wait after the last send is counted in initial RTOs and not in the
      // doubled value.
      transaction.rto *= 2;
      transaction.nextAt = now + (transaction.transmissions == kTurnMaxTransmissions
                                      ? util::Duration(kTurnInitialRto) * kTurnLastWaitRtos
                                      : transaction.rto);
      ++i;
      continue;
    }
    expired.push_back(std::move(transaction));
    // The next transaction moves into slot i, so i is not advanced.
    mTransactions.erase(mTransactions.begin() + static_cast<std::ptrdiff_t>(i));
  }
  for (const Transaction& transaction : expired) {
    onTransactionTimeout(transaction);
    // fail has already dropped the transactions, permissions and channels, so the remaining
    // expired entries have nothing left to act on.
    if (mState == TurnState::Failed) {
      flushEvents();
      return;
    }
  }

  if (mState == TurnState::Allocated) {
    if (!mRefreshing && now >= mRefreshAt) {
      mRefreshing = true;
      Transaction transaction;
      transaction.kind = Kind::Refresh;
      transaction.lifetime = static_cast<uint32_t>(kRequestedLifetime.count());
      sendRequest(std::move(transaction), now);
      // While the refresh is in flight the deadline is the transaction's.
      mRefreshAt = now + kRequestedLifetime;
    }
    // Permissions still in use, and bound channels, are renewed before they lapse; an unused
    // permission is left to expire.
    for (size_t i = 0; i < mPermissions.size();) {
      Permission& permission = mPermissions[i];
      if (permission.state == PermissionState::Installed && now >= permission.refreshAt) {
        // A bound channel on any port of the address counts as use, even if no packet went out
        // since the last renewal.
        const bool channelled = std::any_of(mChannels.begin(), mChannels.end(), [&](const Channel& c) {
          return sameAddress(c.peer, permission.address) && c.bound;
        });
        if (!permission.usedSinceRefresh && !channelled) {
          mPermissions.erase(mPermissions.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        requestPermission(permission, now);
      }
      ++i;
    }
    for (Channel& channel : mChannels) {
      // A renewal still waiting for its answer is skipped, so a channel has at most one bind from
      // here in flight.
      if (channel.bound && !channel.pending && now >= channel.refreshAt) requestChannel(channel, now);
    }
  }
  flushEvents();
}

std::optional<util::TimePoint> TurnClient::nextDeadline() const {
  if (mState != TurnState::Allocating && mState != TurnState::Allocated) return std::nullopt;
  std::optional<util::TimePoint> deadline;
  auto consider = [&](util::TimePoint t) {
    if (!deadline || t < *deadline) deadline = t;
  };
  for (const Transaction& transaction : mTransactions) consider(transaction.nextAt);
  if (mState == TurnState::Allocated) {
    // Leaves out the same waiting items that handleTimeout skips. A time it would not act on could
    // stay in the past and wake the owner over and over.
    if (!mRefreshing) consider(mRefreshAt);
    for (const Permission& permission : mPermissions)
      if (permission.state == PermissionState::Installed) consider(permission.refreshAt);
    for (const Channel& channel : mChannels)
      if (channel.bound && !channel.pending) consider(channel.refreshAt);
  }
  return deadline;
}

// ---------------------------------------------------------------------------------------------
// End

void TurnClient::close() {
  if (mState == TurnState::Closed) return;
  if (mState == TurnState::Allocated && !mKey.empty()) {
    // RFC 8656 7: deallocating is a Refresh with LIFETIME 0. Sent once; the answer does not matter.
    Transaction transaction;
    transaction.kind = Kind::Refresh;
    transaction.lifetime = 0;
    // Goes around sendRequest, so no transaction is kept and nothing repeats the request.
    mListener.sendToServer(buildRequest(transaction));
  }
  mState = TurnState::Closed;
  mTransactions.clear();
  mPermissions.clear();
  mChannels.clear();
  // Events not yet delivered are dropped with the rest of the state.
  mEvents.clear();
}

void TurnClient::fail(util::Error reason) {
  // Only queues the Failed event. The paths that lead here start in handleMessage or
  // handleTimeout, and those flush the queue before they return, once the cleanup is complete.
  mState = TurnState::Failed;
  mTransactions.clear();
  for (const Permission& permission : mPermissions) mCounters.queueDrops += permission.queue.size();
  mPermissions.clear();
  mChannels.clear();
  mEvents.push(Event{Event::Type::Failed, {}, {}, std::move(reason), {}});
}

void TurnClient::flushEvents() {
  // Runs as the last step of handling a message or timeout, so a listener that calls back into the
  // client meets settled state and not a half-finished loop over transactions or permissions.
  mEvents.flush([this](const Event& event) {
    switch (event.type) {
      case Event::Type::Allocated:
        mListener.onAllocated(event.a, event.b);
        break;
      case Event::Type::Failed:
        mListener.onFailed(event.error);
        break;
      case Event::Type::PeerData:
        mListener.onPeerData(event.a, event.data);
        break;
    }
  });
}

}  // namespace rtc::turn
