#include "rtc/sctp/sctp_association.h"

#include "util/socket_headers.h"
#include <usrsctp.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace rtc {
namespace {

using namespace std::chrono_literals;

// Streams we ask for in each direction: far more channels than this program opens; the peer may
// grant fewer (RFC 4960 5.1.1), and then that count is the limit.
constexpr uint16_t kMaxStreams = 1024;
// Large messages go to usrsctp in pieces with SCTP_EOR on the last one, so a message never has to
// fit usrsctp's send buffer (256 KiB) at once.
constexpr size_t kSendPiece = 16 * 1024;
// A stalled queue tries again once at least this much of usrsctp's send buffer is free: room for a
// few pieces, so it does not retry after every SACK.
constexpr uint32_t kSendSpaceThreshold = 4 * kSendPiece;
// SCTP packets of at most 1200 bytes leave room for DTLS, UDP, IPv6 and a TURN channel inside the
// 1280-byte IPv6 minimum MTU (RFC 8261 5 leaves the choice to the application). Over AF_CONN,
// usrsctp 0.9.5 emits packets up to 12 bytes (one common header) larger than the path MTU it is
// given, so it is given 12 bytes less.
constexpr uint32_t kMaxPacketSize = 1200;
constexpr uint32_t kPathMtu = kMaxPacketSize - 12;

template <typename T>
util::Error setOption(struct socket* sock, int level, int name, const T& value, const char* what) {
  if (usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) != 0) {
    return util::fail(std::string("setsockopt ") + what + ": " + std::strerror(errno));
  }
  return {};
}

sockaddr_conn connAddress(uint16_t port, void* address) {
  sockaddr_conn sconn{};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(port);
  sconn.sconn_addr = address;
  return sconn;
}

// Copies the fixed part of a notification struct out, after checking that the bytes cover it.
template <typename T>
bool readNotification(std::span<const uint8_t> bytes, T& out) {
  if (bytes.size() < sizeof(T)) return false;
  std::memcpy(&out, bytes.data(), sizeof(T));
  return true;
}

using NotificationHeader = decltype(sctp_notification::sn_header);

bool isUserPpid(uint32_t ppid) {
  switch (static_cast<Ppid>(ppid)) {
    case Ppid::kString:
    case Ppid::kBinary:
    case Ppid::kStringEmpty:
    case Ppid::kBinaryEmpty:
      return true;
    default:
      return false;
  }
}

}  // namespace

util::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::create(const SctpConfig& config,
                                                                        Listener& listener) {
  std::unique_ptr<SctpAssociation> association(new SctpAssociation(config, listener));
  if (auto error = association->setUp()) return error.withContext("sctp setup");
  return association;
}

SctpAssociation::SctpAssociation(const SctpConfig& config, Listener& listener)
    : mConfig(config), mListener(listener), mLibrary(SctpLibrary::acquire()), mMaxStreams(kMaxStreams) {
  mLibrary->registerEndpoint(this);
}

SctpAssociation::~SctpAssociation() {
  if (mSocket != nullptr) {
    usrsctp_set_ulpinfo(mSocket, nullptr);
    usrsctp_close(mSocket);
    mSocket = nullptr;
  }
  mLibrary->deregisterEndpoint(this);
}

util::Error SctpAssociation::setUp() {
  // Threshold 0: usrsctp reports the free send buffer after every SACK it processes (see
  // onSendSpace).
  mSocket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpAssociation::onReceive,
                           &SctpAssociation::onSendSpace, 0, this);
  if (mSocket == nullptr) return util::fail(std::string("socket: ") + std::strerror(errno));
  if (usrsctp_set_non_blocking(mSocket, 1) != 0) {
    return util::fail(std::string("non-blocking: ") + std::strerror(errno));
  }

  // Closing aborts (RFC 4960 9.1): a peer connection that goes away does not linger in SHUTDOWN.
  const linger abortOnClose{1, 0};
  if (auto e = setOption(mSocket, SOL_SOCKET, SO_LINGER, abortOnClose, "SO_LINGER")) return e;
  const int on = 1;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO")) return e;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY")) return e;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on, "SCTP_EXPLICIT_EOR")) return e;
  // Level 2: partial deliveries of different streams may interleave; we reassemble per stream.
  const int interleave = 2;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, interleave,
                         "SCTP_FRAGMENT_INTERLEAVE")) {
    return e;
  }
  sctp_assoc_value resetRequests{};
  resetRequests.assoc_id = SCTP_FUTURE_ASSOC;
  resetRequests.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, resetRequests,
                         "SCTP_ENABLE_STREAM_RESET")) {
    return e;
  }
  // Bytes get their TSNs in the order they were handed over (SctpSendQueue's accounting needs it).
  sctp_assoc_value scheduler{};
  scheduler.assoc_id = SCTP_FUTURE_ASSOC;
  scheduler.assoc_value = SCTP_SS_FIRST_COME;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_PLUGGABLE_SS, scheduler, "SCTP_PLUGGABLE_SS")) return e;
  // Every packet carrying data is acknowledged at once: no delayed-SACK timer to tick for.
  sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_freq = 1;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack, "SCTP_DELAYED_SACK")) return e;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG")) return e;
  sctp_paddrparams path{};
  path.spp_assoc_id = SCTP_FUTURE_ASSOC;
  path.spp_flags = SPP_PMTUD_DISABLE;
  path.spp_pathmtu = kPathMtu;
  if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS")) {
    return e;
  }
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_PARTIAL_DELIVERY_EVENT,
                        SCTP_STREAM_CHANGE_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_SEND_FAILED_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (auto e = setOption(mSocket, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT")) return e;
  }

  int sendBuffer = 0;
  socklen_t sendBufferLength = sizeof(sendBuffer);
  if (usrsctp_getsockopt(mSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &sendBufferLength) == 0 && sendBuffer > 0) {
    mSendQueue = SctpSendQueue(static_cast<uint32_t>(sendBuffer));  // else acknowledged when it runs dry
  }

  auto local = connAddress(mConfig.localPort, static_cast<Endpoint*>(this));
  if (usrsctp_bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return util::fail(std::string("bind: ") + std::strerror(errno));
  }
  return {};
}

util::Error SctpAssociation::start(util::TimePoint now) {
  if (mState != State::kNew) return util::fail("sctp start: already started");
  mLibrary->advanceTimers(now);
  mLastTick = now;
  auto remote = connAddress(mConfig.remotePort, static_cast<Endpoint*>(this));
  const int rc = usrsctp_connect(mSocket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
  const int connectErrno = errno;
  if (rc != 0 && connectErrno != EINPROGRESS) {
    mState = State::kEnded;
    return util::fail(std::string("sctp connect: ") + std::strerror(connectErrno));
  }
  mState = State::kConnecting;
  workOff();
  return {};
}

void SctpAssociation::handlePacket(std::span<const uint8_t> packet, util::TimePoint now) {
  if (mSocket == nullptr) return;
  mLibrary->advanceTimers(now);
  mLastTick = now;  // usrsctp's timers just ran: this counts as a tick
  usrsctp_conninput(static_cast<Endpoint*>(this), packet.data(), packet.size(), 0);
  workOff();
}

void SctpAssociation::handleTimeout(util::TimePoint now) {
  if (mSocket == nullptr) return;
  mLibrary->advanceTimers(now);
  mLastTick = now;
  mCanSend = true;  // a stalled queue retries once per tick even if usrsctp never calls back
  workOff();
}

SctpActivity SctpAssociation::activity() const {
  SctpActivity a;
  a.connecting = mState == State::kConnecting;
  a.unacknowledged = mSendQueue.awaitingAcknowledgement();
  a.sendQueued = !mSendQueue.empty();
  a.resetsOutstanding = !mPendingResets.empty() || !mResetsInFlight.empty();
  return a;
}

std::optional<util::TimePoint> SctpAssociation::nextDeadline() const {
  if (mState == State::kNew || mState == State::kEnded) return std::nullopt;
  return nextSctpTick(mLastTick, activity());
}

util::Result<uint16_t> SctpAssociation::openChannel(const std::string& label, bool ordered,
                                                    std::optional<uint32_t> maxRetransmits,
                                                    std::optional<std::chrono::milliseconds> maxLifetime,
                                                    const std::string& protocol) {
  if (mState == State::kEnded) return util::fail("open channel: association has ended");
  if (maxRetransmits && maxLifetime) {
    return util::fail("open channel: maxRetransmits and maxLifetime are mutually exclusive");
  }
  if (maxLifetime && (maxLifetime->count() < 0 || maxLifetime->count() > UINT32_MAX)) {
    return util::fail("open channel: maxLifetime out of range");
  }
  if (label.size() > UINT16_MAX || protocol.size() > UINT16_MAX) {
    return util::fail("open channel: label or protocol longer than 65535 bytes");
  }
  const auto streamId = allocateStreamId();
  if (!streamId) return util::fail("open channel: no free stream id");

  Channel channel;
  channel.label = label;
  channel.ours = true;
  channel.params.ordered = ordered;
  channel.params.maxRetransmits = maxRetransmits;
  if (maxLifetime) channel.params.maxLifetimeMs = static_cast<uint32_t>(maxLifetime->count());
  channel.params.label = label;
  channel.params.protocol = protocol;

  // RFC 8832 6: DCEP messages go ordered and reliable on the channel's own stream.
  Outgoing open;
  open.streamId = *streamId;
  open.ppid = Ppid::kDcep;
  open.data = encodeDcepOpen(channel.params);
  mChannels.emplace(*streamId, std::move(channel));
  mSendQueue.push(std::move(open));
  workOff();
  return *streamId;
}

util::Error SctpAssociation::send(uint16_t streamId, std::span<const uint8_t> data, bool binary,
                                  util::TimePoint now) {
  if (mState == State::kEnded) return util::fail("send: association has ended");
  // The running ticks this message may begin count from now, not from an idle tick.
  if (!isRunning(activity())) mLastTick = now;
  auto it = mChannels.find(streamId);
  if (it == mChannels.end()) return util::fail("send: no channel on stream " + std::to_string(streamId));
  Channel& channel = it->second;
  if (channel.state == ChannelState::kClosing) {
    return util::fail("send: channel on stream " + std::to_string(streamId) + " is closing");
  }
  const uint64_t limit = mConfig.remoteMaxMessageSize;
  if (limit != 0 && data.size() > limit) {
    return util::fail("send: message of " + std::to_string(data.size()) +
                      " bytes exceeds the peer's max-message-size of " + std::to_string(limit) +
                      " bytes");
  }

  Outgoing message;
  message.streamId = streamId;
  // RFC 8832 6: until the peer acknowledged our OPEN, messages go ordered so that none overtakes it.
  message.unordered = !channel.params.ordered && channel.state == ChannelState::kOpen;
  message.maxRetransmits = channel.params.maxRetransmits;
  message.maxLifetimeMs = channel.params.maxLifetimeMs;
  if (data.empty()) {
    // RFC 8831 6.6: SCTP cannot carry an empty message; send one zero byte with the "empty" PPID.
    message.ppid = binary ? Ppid::kBinaryEmpty : Ppid::kStringEmpty;
    message.data.assign(1, 0);
  } else {
    message.ppid = binary ? Ppid::kBinary : Ppid::kString;
    message.data.assign(data.begin(), data.end());
  }
  ++mMessagesAccepted;
  mSendQueue.push(std::move(message));
  workOff();
  return {};
}

util::Error SctpAssociation::closeChannel(uint16_t streamId) {
  if (mState == State::kEnded) return util::fail("close channel: association has ended");
  auto it = mChannels.find(streamId);
  if (it == mChannels.end()) {
    return util::fail("close channel: no channel on stream " + std::to_string(streamId));
  }
  if (it->second.state == ChannelState::kClosing) return {};
  it->second.state = ChannelState::kClosing;
  resetOutgoing(streamId);
  workOff();
  return {};
}

void SctpAssociation::close() {
  if (mSocket == nullptr) return;
  usrsctp_set_ulpinfo(mSocket, nullptr);
  usrsctp_close(mSocket);  // sends the ABORT through onLowerOutput
  mSocket = nullptr;
  mState = State::kEnded;
  mInbound.clear();
  mSendQueue.clear();
  mChannels.clear();
  mReassembly.clear();
  mReassemblyBytes = 0;
  mPendingResets.clear();
  mLibrary->deregisterEndpoint(this);
  mReports.clear();  // nothing is reported after close()
  // Hand over the ABORT; nothing else can follow.
  while (!mOutPackets.empty()) {
    auto packet = std::move(mOutPackets.front());
    mOutPackets.pop_front();
    mListener.sendPacket(packet);
  }
}

// ---- usrsctp callbacks: they run inside a usrsctp call and only queue ----

void SctpAssociation::onLowerOutput(const uint8_t* data, size_t size) {
  mOutPackets.emplace_back(data, data + size);
}

int SctpAssociation::onReceive(struct socket* /*sock*/, union sctp_sockstore /*addr*/, void* data,
                               size_t length, struct sctp_rcvinfo info, int flags, void* user) {
  auto* self = static_cast<SctpAssociation*>(user);
  if (self == nullptr) {
    std::free(data);
    return 1;
  }
  Inbound item;
  if (data == nullptr) {
    item.socketGone = true;  // usrsctp's way of saying the association is gone
  } else {
    const auto* bytes = static_cast<const uint8_t*>(data);
    item.data.assign(bytes, bytes + length);
    std::free(data);
    item.notification = (flags & MSG_NOTIFICATION) != 0;
    item.handedBytes = self->mSendQueue.handedBytes();
    item.endOfRecord = (flags & MSG_EOR) != 0;
    item.streamId = info.rcv_sid;
    item.ppid = ntohl(info.rcv_ppid);
  }
  self->mInbound.push_back(std::move(item));
  return 1;
}

// Called after each SACK usrsctp processed (threshold 0), and queued like a notification, so that
// it is taken in order with the abandonments and sender-dry events around it (SctpSendQueue).
int SctpAssociation::onSendSpace(struct socket* /*sock*/, uint32_t freeBytes, void* user) {
  auto* self = static_cast<SctpAssociation*>(user);
  if (self == nullptr) return 0;
  if (freeBytes >= kSendSpaceThreshold) self->mCanSend = true;
  Inbound item;
  item.sendSpace = true;
  item.freeBytes = freeBytes;
  item.handedBytes = self->mSendQueue.handedBytes();
  self->mInbound.push_back(std::move(item));
  return 0;
}

// ---- working off what the callbacks queued ----

void SctpAssociation::workOff() {
  if (mWorking) return;
  mWorking = true;
  do {
    while (!mInbound.empty()) {
      Inbound item = std::move(mInbound.front());
      mInbound.pop_front();
      processInbound(item);
    }
    reportAcknowledged();
    flushSends();
    while (!mOutPackets.empty()) {
      auto packet = std::move(mOutPackets.front());
      mOutPackets.pop_front();
      mListener.sendPacket(packet);
    }
  } while (!mInbound.empty() || !mOutPackets.empty());
  mWorking = false;
  deliverReports();
}

void SctpAssociation::deliverReports() {
  mReports.flush([this](Report& r) {
    switch (r.kind) {
      case Report::Kind::Connected:
        mListener.onConnected();
        break;
      case Report::Kind::ChannelOpen:
        mListener.onChannelOpen(r.streamId, r.label);
        break;
      case Report::Kind::Message:
        mListener.onMessage(r.streamId, r.data, r.binary);
        break;
      case Report::Kind::ChannelClosed:
        mListener.onChannelClosed(r.streamId, r.label, r.wasOpen);
        break;
      case Report::Kind::Closed:
        mListener.onClosed(r.reason, r.labels);
        break;
      case Report::Kind::AllAcknowledged:
        mListener.onAllAcknowledged(r.count);
        break;
    }
  });
}

void SctpAssociation::processInbound(Inbound& item) {
  if (mState == State::kEnded) return;
  if (item.socketGone) {
    end(util::fail("association lost"));
    return;
  }
  if (item.sendSpace) {
    mSendQueue.onSendSpace(item.freeBytes, item.handedBytes);
    return;
  }
  if (item.notification) {
    processNotification(item.data, item.handedBytes);
    return;
  }
  Reassembly& partial = mReassembly[item.streamId];
  if (!partial.discarding) {
    const bool tooBig = partial.data.size() + item.data.size() > SctpConfig::kLocalMaxMessageSize;
    const bool tooMuch = mReassemblyBytes + item.data.size() > mConfig.maxReassemblyBytes;
    if (tooBig || tooMuch) {
      partial.discarding = true;
      mReassemblyBytes -= partial.data.size();
      partial.data = {};
      ++(tooBig ? mStats.oversizedMessages : mStats.reassemblyOverflows);
    } else if (partial.data.empty()) {
      mReassemblyBytes += item.data.size();
      partial.data = std::move(item.data);
    } else {
      mReassemblyBytes += item.data.size();
      partial.data.insert(partial.data.end(), item.data.begin(), item.data.end());
    }
  }
  if (!item.endOfRecord) return;
  const bool discarded = partial.discarding;
  std::vector<uint8_t> message = std::move(partial.data);
  mReassemblyBytes -= message.size();
  mReassembly.erase(item.streamId);
  if (!discarded) processMessage(item.streamId, item.ppid, std::move(message));
}

void SctpAssociation::processNotification(std::span<const uint8_t> bytes, uint64_t handedBytes) {
  NotificationHeader header;
  if (!readNotification(bytes, header) || header.sn_length > bytes.size()) return;
  bytes = bytes.first(header.sn_length);
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change;
      if (!readNotification(bytes, change)) return;
      switch (change.sac_state) {
        case SCTP_COMM_UP:
          onAssociationUp(change.sac_outbound_streams);
          break;
        case SCTP_COMM_LOST:
          end(util::fail("association lost (aborted by the peer or timed out)"));
          break;
        case SCTP_CANT_STR_ASSOC:
          end(util::fail("association could not be set up"));
          break;
        case SCTP_SHUTDOWN_COMP:
          end(util::fail("association shut down by the peer"));
          break;
        case SCTP_RESTART:
          // The peer's stack restarted and forgot its channels (RFC 4960 5.2.4).
          end(util::fail("peer restarted the association"));
          break;
        default:
          break;
      }
      return;
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event reset;
      if (!readNotification(bytes, reset)) return;
      const size_t count = (bytes.size() - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      const bool failed = (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      for (size_t i = 0; i < count; ++i) {
        uint16_t streamId;
        std::memcpy(&streamId, bytes.data() + sizeof(sctp_stream_reset_event) + i * sizeof(uint16_t),
                    sizeof(streamId));
        if (failed) {
          // Our request was refused, usually because another one was in flight: ask again.
          if (reset.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
            std::erase(mResetsInFlight, streamId);
            resetOutgoing(streamId);
          }
          continue;
        }
        if (reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) onStreamReset(streamId, true);
        if (reset.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) onStreamReset(streamId, false);
      }
      return;
    }
    case SCTP_PARTIAL_DELIVERY_EVENT: {
      sctp_pdapi_event pdapi;
      if (!readNotification(bytes, pdapi) || pdapi.pdapi_indication != SCTP_PARTIAL_DELIVERY_ABORTED) return;
      if (pdapi.pdapi_stream > UINT16_MAX) return;
      if (auto it = mReassembly.find(static_cast<uint16_t>(pdapi.pdapi_stream)); it != mReassembly.end()) {
        mReassemblyBytes -= it->second.data.size();
        mReassembly.erase(it);
      }
      return;
    }
    case SCTP_SENDER_DRY_EVENT:
      // Everything handed over when usrsctp said so (more may have followed since).
      mSendQueue.onSenderDry(handedBytes);
      return;
    case SCTP_SEND_FAILED_EVENT: {
      // A piece of a message abandoned (partial reliability): usrsctp let go of its user bytes.
      sctp_send_failed_event failed;
      if (readNotification(bytes, failed) && failed.ssfe_length >= sizeof(failed)) {
        mSendQueue.onAbandoned(failed.ssfe_length - sizeof(failed));
      }
      return;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      sctp_stream_change_event change;
      if (readNotification(bytes, change) && change.strchange_outstrms > 0) {
        mMaxStreams = std::min<uint16_t>(kMaxStreams, change.strchange_outstrms);
      }
      return;
    }
    default:
      return;
  }
}

void SctpAssociation::onAssociationUp(uint16_t outboundStreams) {
  if (mState != State::kConnecting) return;
  mState = State::kConnected;
  if (outboundStreams > 0) mMaxStreams = std::min(kMaxStreams, outboundStreams);
  mCanSend = true;
  report(Report::of(Report::Kind::Connected));
  // OPENs queued before the association came up go out on the next flush in workOff.
}

void SctpAssociation::processMessage(uint16_t streamId, uint32_t ppid, std::vector<uint8_t> data) {
  if (ppid == static_cast<uint32_t>(Ppid::kDcep)) {
    processDcep(streamId, data);
    return;
  }
  if (!isUserPpid(ppid)) {
    ++mStats.unknownPpid;
    return;
  }
  auto it = mChannels.find(streamId);
  if (it == mChannels.end()) {
    ++mStats.messagesWithoutChannel;
    return;
  }
  Channel& channel = it->second;
  if (channel.state == ChannelState::kOpening) {
    // RFC 8832 6: user data on our stream before the ACK means the peer accepted the OPEN.
    channel.state = ChannelState::kOpen;
    announceOpen(streamId, channel);
  }
  const auto type = static_cast<Ppid>(ppid);
  const bool binary = type == Ppid::kBinary || type == Ppid::kBinaryEmpty;
  if (type == Ppid::kBinaryEmpty || type == Ppid::kStringEmpty) data.clear();  // RFC 8831 6.6
  report(Report::message(streamId, std::move(data), binary));
}

void SctpAssociation::processDcep(uint16_t streamId, std::span<const uint8_t> bytes) {
  auto parsed = parseDcep(bytes);
  auto it = mChannels.find(streamId);
  if (!parsed) {
    ++mStats.malformedDcep;
    // RFC 8832 6: a bad OPEN on an unused stream is refused by closing the stream, without an ACK.
    if (it == mChannels.end()) resetOutgoing(streamId);
    return;
  }
  if (parsed->type == DcepMessage::Type::kAck) {
    if (it == mChannels.end() || !it->second.ours) {
      ++mStats.malformedDcep;
      return;
    }
    if (it->second.state != ChannelState::kOpening) return;  // data arrived first and opened it
    it->second.state = ChannelState::kOpen;
    announceOpen(streamId, it->second);
    return;
  }

  // An OPEN from the peer: its ids have the other parity than ours (RFC 8832 6).
  const bool peerIsClient = mConfig.dtlsRole == DtlsRole::kServer;
  const bool rightParity = (streamId % 2 == 0) == peerIsClient;
  if (it != mChannels.end() || !rightParity) {
    ++mStats.malformedDcep;
    if (it == mChannels.end()) {
      resetOutgoing(streamId);
    } else if (it->second.state != ChannelState::kClosing) {
      it->second.state = ChannelState::kClosing;
      resetOutgoing(streamId);
    }
    return;
  }
  Channel channel;
  channel.label = parsed->open.label;
  channel.params = std::move(parsed->open);
  channel.state = ChannelState::kOpen;
  Channel& added = mChannels.emplace(streamId, std::move(channel)).first->second;

  Outgoing ack;
  ack.streamId = streamId;
  ack.ppid = Ppid::kDcep;
  ack.data = encodeDcepAck();
  mSendQueue.push(std::move(ack));  // queued before anything the listener sends from onChannelOpen
  announceOpen(streamId, added);
}

void SctpAssociation::announceOpen(uint16_t streamId, Channel& channel) {
  channel.announced = true;
  report(Report::open(streamId, channel.label));
}

std::optional<uint16_t> SctpAssociation::findOpenChannel(const std::string& label) const {
  for (const auto& [streamId, channel] : mChannels) {
    if (channel.announced && channel.state == ChannelState::kOpen && channel.label == label) return streamId;
  }
  return std::nullopt;
}

const std::string* SctpAssociation::openLabel(uint16_t streamId) const {
  auto it = mChannels.find(streamId);
  if (it == mChannels.end() || !it->second.announced) return nullptr;
  return &it->second.label;
}

void SctpAssociation::onStreamReset(uint16_t streamId, bool incoming) {
  if (!incoming) {
    // Our outgoing side is done and the id is free once the channel is gone too; the channel itself
    // closes with the incoming side.
    std::erase(mResetsInFlight, streamId);
    return;
  }
  mReassembly.erase(streamId);
  auto it = mChannels.find(streamId);
  if (it == mChannels.end()) return;
  // RFC 8831 6.7: the peer reset its outgoing stream; reset ours in turn, which closes the channel.
  if (!it->second.outgoingReset) resetOutgoing(streamId);
  Report closed = Report::closed(streamId, it->second.label, it->second.announced);
  mChannels.erase(it);
  report(std::move(closed));
}

void SctpAssociation::end(const util::Error& reason) {
  if (mState == State::kEnded) return;
  mState = State::kEnded;
  mSendQueue.clear();
  mPendingResets.clear();
  mResetsInFlight.clear();
  mReassembly.clear();
  mReassemblyBytes = 0;
  std::vector<std::string> openLabels;
  for (const auto& [streamId, channel] : mChannels) {
    if (channel.announced) openLabels.push_back(channel.label);
  }
  mChannels.clear();
  report(Report::ended(reason.withContext("sctp"), std::move(openLabels)));
}

// ---- sending ----

void SctpAssociation::reportAcknowledged() {
  const uint64_t upTo = mSendQueue.messagesAcknowledged();
  if (mState != State::kConnected || upTo == mAcknowledgedReported) return;
  mAcknowledgedReported = upTo;
  report(Report::acknowledged(upTo));
}

void SctpAssociation::flushSends() {
  if (mState != State::kConnected || mSocket == nullptr) return;
  while (mCanSend && !mSendQueue.empty()) {
    Outgoing& message = mSendQueue.front();
    const size_t piece = std::min(kSendPiece, message.data.size() - message.offset);
    const bool last = message.offset + piece == message.data.size();
    // The last message of a burst asks for an immediate SACK (RFC 7053): its acknowledgement comes a
    // round trip later instead of after the peer's delayed-SACK time.
    const bool askForSack = last && mSendQueue.size() == 1;

    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = message.streamId;
    spa.sendv_sndinfo.snd_ppid = htonl(static_cast<uint32_t>(message.ppid));
    spa.sendv_sndinfo.snd_flags = static_cast<uint16_t>((message.unordered ? SCTP_UNORDERED : 0) |
                                                        (last ? SCTP_EOR : 0) |
                                                        (askForSack ? SCTP_SACK_IMMEDIATELY : 0));
    // RFC 3758 partial reliability; the policy is per message, so every piece carries it.
    if (message.maxRetransmits) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
      spa.sendv_prinfo.pr_value = *message.maxRetransmits;
    } else if (message.maxLifetimeMs) {
      spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
      spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
      spa.sendv_prinfo.pr_value = *message.maxLifetimeMs;
    }

    const ssize_t sent = usrsctp_sendv(mSocket, message.data.data() + message.offset, piece, nullptr,
                                       0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
    const int sendErrno = errno;
    if (sent == 0 || (sent < 0 && (sendErrno == EWOULDBLOCK || sendErrno == EAGAIN))) {
      // usrsctp's send buffer is full (with explicit EOR it may say so by returning 0). Wait for
      // onSendSpace or the next tick; retrying now would spin.
      mCanSend = false;
      ++mStats.sendStalls;
      if (sent == 0) ++mStats.sendTookNothing;
      break;
    }
    if (sent < 0) {
      ++mStats.sendFailures;
      mSendQueue.refused();  // gone for good: acknowledged with what was handed before it
      continue;
    }
    mSendQueue.taken(static_cast<size_t>(sent));
  }

  // Resets wait until everything queued before them on their stream has been handed over.
  for (auto it = mPendingResets.begin(); it != mPendingResets.end();) {
    if (mSendQueue.hasQueued(*it)) {
      ++it;
      continue;
    }
    const uint16_t streamId = *it;
    std::vector<uint8_t> request(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    sctp_reset_streams header{};
    header.srs_assoc_id = 0;  // ignored on a one-to-one socket: it has one association
    header.srs_flags = SCTP_STREAM_RESET_OUTGOING;
    header.srs_number_streams = 1;
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + sizeof(header), &streamId, sizeof(streamId));
    if (usrsctp_setsockopt(mSocket, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                           static_cast<socklen_t>(request.size())) != 0 &&
        (errno == EALREADY || errno == EBUSY || errno == EAGAIN)) {
      ++it;  // another reset is in flight: try again on a later flush
      continue;
    }
    mResetsInFlight.push_back(streamId);
    it = mPendingResets.erase(it);
  }
}

void SctpAssociation::resetOutgoing(uint16_t streamId) {
  if (std::find(mPendingResets.begin(), mPendingResets.end(), streamId) == mPendingResets.end()) {
    mPendingResets.push_back(streamId);
  }
  auto channel = mChannels.find(streamId);
  if (channel != mChannels.end()) channel->second.outgoingReset = true;
}

std::optional<uint16_t> SctpAssociation::allocateStreamId() const {
  for (uint32_t id = mConfig.dtlsRole == DtlsRole::kClient ? 0 : 1; id < mMaxStreams; id += 2) {
    const auto streamId = static_cast<uint16_t>(id);
    if (mChannels.count(streamId) != 0) continue;
    auto busy = [streamId](const std::vector<uint16_t>& ids) {
      return std::find(ids.begin(), ids.end(), streamId) != ids.end();
    };
    if (busy(mPendingResets) || busy(mResetsInFlight)) continue;
    return streamId;
  }
  return std::nullopt;
}

}  // namespace rtc
