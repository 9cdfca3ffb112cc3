// One SCTP association carrying WebRTC data channels (RFC 8831) with in-band setup (DCEP, RFC 8832),
// run by usrsctp over AF_CONN.
//
// Sans-I/O from the outside: the owner feeds the SCTP packets that came out of DTLS to handlePacket,
// calls handleTimeout at nextDeadline(), and gets the packets to send into DTLS through
// Listener::sendPacket. Every call takes the current time; nothing here reads a clock or a socket.
//
// Threads: every call, and every listener callback, happens on the owner's event-loop thread. usrsctp
// runs its callbacks on the thread that is inside a usrsctp call; they only queue, and the queues are
// worked off before the public call returns. What the listener hears (all but sendPacket) follows
// the queue-then-flush rule (rtc/pc/transport.h): delivered once that work is done, never in
// the middle of it, and never inside usrsctp. usrsctp
// keeps one internal iterator thread of its own (see SctpLibrary); it runs none of our code.
// usrsctp's timers are process-wide, so a timer of this association may fire inside another
// association's call; what it emits waits here until this association's next call (at most one
// tick later, when the owner keeps calling handleTimeout at nextDeadline()).
//
// So a listener callback may call back into the association (send, openChannel, closeChannel,
// close), but must not destroy it. Nothing is reported after close().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/sctp/dcep_message.h"
#include "rtc/sctp/sctp_library.h"
#include "rtc/sctp/sctp_send_queue.h"
#include "rtc/sctp/sctp_tick_policy.h"
#include "util/clock.h"
#include "util/deferred_events.h"
#include "util/error.h"
#include "rtc/dtls/dtls_role.h"

struct socket;
union sctp_sockstore;
struct sctp_rcvinfo;

namespace rtc {

struct SctpConfig {
  // The SCTP port in our SDP and the peer's a=sctp-port (RFC 8841 5).
  static constexpr uint16_t kDefaultPort = 5000;
  // RFC 8841 6: a missing a=max-message-size means 64 KiB - 1.
  static constexpr uint64_t kDefaultRemoteMaxMessageSize = 65535;
  // The largest message we accept; advertise it as our own a=max-message-size.
  static constexpr uint64_t kLocalMaxMessageSize = 1024 * 1024;

  uint16_t localPort = kDefaultPort;
  uint16_t remotePort = kDefaultPort;
  DtlsRole dtlsRole = DtlsRole::kClient;
  // The peer's a=max-message-size; 0 means no limit (RFC 8841 6).
  uint64_t remoteMaxMessageSize = kDefaultRemoteMaxMessageSize;
  // Incoming messages being reassembled, all streams together: a peer that starts a big message on
  // every stream at once must not make us hold a gigabyte. What would go beyond is dropped.
  uint64_t maxReassemblyBytes = 4 * kLocalMaxMessageSize;
};

// Diagnostic counters; all only grow.
struct SctpStats {
  uint64_t messagesWithoutChannel = 0;  // user data on a stream with no open channel
  uint64_t malformedDcep = 0;           // DCEP messages that did not parse or did not fit the state
  uint64_t unknownPpid = 0;             // messages with a payload protocol we do not speak
  uint64_t oversizedMessages = 0;       // incoming messages above kLocalMaxMessageSize
  uint64_t reassemblyOverflows = 0;     // incoming messages dropped for maxReassemblyBytes
  uint64_t sendFailures = 0;            // queued messages usrsctp refused after send() accepted them
  uint64_t sendStalls = 0;              // times usrsctp's send buffer was full and the queue waited
  uint64_t sendTookNothing = 0;         // of those, sendv returning 0 instead of EWOULDBLOCK
};

class SctpAssociation final : private SctpLibrary::Endpoint {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One SCTP packet for DTLS to send as one record.
    virtual void sendPacket(std::span<const uint8_t> packet) = 0;
    virtual void onConnected() = 0;
    // A channel is usable: ours once the peer acknowledged it (or sent data on it first), the peer's
    // once its OPEN arrived (we have answered with an ACK by then).
    virtual void onChannelOpen(uint16_t streamId, const std::string& label) = 0;
    // One whole message, reassembled across partial deliveries.
    virtual void onMessage(uint16_t streamId, std::span<const uint8_t> data, bool binary) = 0;
    // Both directions of the stream were reset; the id may be used again. wasOpen: onChannelOpen
    // reported the channel before.
    virtual void onChannelClosed(uint16_t streamId, const std::string& label, bool wasOpen) = 0;
    // The association is gone (aborted by the peer, lost, shut down, or could not be set up), and
    // every channel with it: no onChannelClosed follows. openLabels: the channels onChannelOpen had
    // reported, by stream id. Not called for our own close().
    virtual void onClosed(const util::Error& reason, const std::vector<std::string>& openLabels) = 0;
    // The peer has acknowledged every message send() accepted, up to the count given (see
    // messagesAccepted()). Reported as SACKs arrive, while a stream of messages flows.
    virtual void onAllAcknowledged(uint64_t /*messagesAccepted*/) {}
  };

  // usrsctp's timers run on the ticks nextSctpTick chooses (sctp_tick_policy.h): every
  // kSctpRunningTick while any timer but the heartbeat may be pending, otherwise on the quiet grid.

  // The listener must outlive the association. Fails if usrsctp refuses the socket or an option.
  static util::Result<std::unique_ptr<SctpAssociation>> create(const SctpConfig& config,
                                                               Listener& listener);
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Connects. WebRTC has both sides connect at once (RFC 8841 9.3); the INIT collision resolves into
  // one association. Fails when called twice, after close(), or when usrsctp refuses.
  util::Error start(util::TimePoint now);

  // One SCTP packet that came out of DTLS. usrsctp checks and drops malformed packets itself.
  void handlePacket(std::span<const uint8_t> packet, util::TimePoint now);

  // Runs due timers and retries queued sends. Call at nextDeadline(); calling early is harmless.
  void handleTimeout(util::TimePoint now);
  // When handleTimeout wants to run next; nullopt before start() and after the association ended.
  std::optional<util::TimePoint> nextDeadline() const;

  // Opens a channel of ours: takes the next free stream id of our parity (even as DTLS client, odd as
  // DTLS server, RFC 8832 6) and sends the DCEP OPEN, at once or as soon as the association is up.
  // Fails when both limits are given, the label or protocol is longer than 65535 bytes, no id is
  // free, or the association has ended.
  util::Result<uint16_t> openChannel(const std::string& label, bool ordered,
                                     std::optional<uint32_t> maxRetransmits = std::nullopt,
                                     std::optional<std::chrono::milliseconds> maxLifetime = std::nullopt,
                                     const std::string& protocol = {});

  // Queues one message on a channel. Returns success once the message is accepted: it is then
  // handed to usrsctp in order with everything queued before it, possibly over several ticks.
  // Fails for an unknown or closing channel, a message above the peer's max-message-size, or when
  // the association has ended.
  util::Error send(uint16_t streamId, std::span<const uint8_t> data, bool binary, util::TimePoint now);

  // Closes a channel by resetting our outgoing stream (RFC 8831 6.7); onChannelClosed follows when
  // the peer has reset its side. Messages still queued for the channel are sent first.
  util::Error closeChannel(uint16_t streamId);

  // Aborts the association (the peer sees an ABORT) and releases the socket. No callbacks follow.
  void close();

  bool isConnected() const { return mState == State::kConnected; }
  // The channels are kept here only (the data channel set asks by label). The open channel with
  // this label, the lowest stream id if several; none when there is no such channel.
  std::optional<uint16_t> findOpenChannel(const std::string& label) const;
  // The label of a channel onChannelOpen reported and not closed since; null otherwise.
  const std::string* openLabel(uint16_t streamId) const;
  // Bytes accepted by send() (and DCEP messages) that usrsctp has not yet taken into its own send
  // buffer; usrsctp holds up to 256 KiB more before this grows.
  size_t bufferedAmount() const { return mSendQueue.bufferedAmount(); }
  uint64_t maxMessageSize() const { return mConfig.remoteMaxMessageSize; }
  // How many messages send() has accepted since the association was created.
  uint64_t messagesAccepted() const { return mMessagesAccepted; }
  const SctpStats& stats() const { return mStats; }

 private:
  enum class State { kNew, kConnecting, kConnected, kEnded };
  enum class ChannelState { kOpening, kOpen, kClosing };

  struct Channel {
    std::string label;
    DcepOpen params;
    ChannelState state = ChannelState::kOpening;
    bool ours = false;
    bool outgoingReset = false;  // our side of the stream has been reset, or asked to be
    bool announced = false;      // onChannelOpen is queued or delivered
  };

  using Outgoing = SctpSendQueue::Message;

  // What usrsctp's callbacks recorded, worked off after the usrsctp call returned.
  struct Inbound {
    bool notification = false;
    bool sendSpace = false;   // the send callback: freeBytes of usrsctp's send buffer after a SACK
    uint32_t freeBytes = 0;
    bool socketGone = false;  // usrsctp reported the socket disconnected (NULL data)
    uint16_t streamId = 0;
    uint32_t ppid = 0;
    bool endOfRecord = false;
    uint64_t handedBytes = 0;  // mSendQueue.handedBytes() when usrsctp said it
    std::vector<uint8_t> data;
  };

  struct Reassembly {
    std::vector<uint8_t> data;
    bool discarding = false;  // the message outgrew kLocalMaxMessageSize: drop the rest of it
  };

  SctpAssociation(const SctpConfig& config, Listener& listener);
  util::Error setUp();

  void onLowerOutput(const uint8_t* data, size_t size) override;
  static int onReceive(struct socket* sock, union sctp_sockstore addr, void* data, size_t length,
                       struct sctp_rcvinfo info, int flags, void* user);
  static int onSendSpace(struct socket* sock, uint32_t freeBytes, void* user);

  void workOff();
  // What the listener hears, queued while the association works and delivered once it is done.
  struct Report {
    enum class Kind { Connected, ChannelOpen, Message, ChannelClosed, Closed, AllAcknowledged };
    Kind kind = Kind::Connected;
    uint16_t streamId = 0;
    std::string label;
    std::vector<uint8_t> data;
    bool binary = false;
    util::Error reason;
    uint64_t count = 0;
    bool wasOpen = false;
    std::vector<std::string> labels;

    static Report of(Kind kind, uint16_t streamId = 0) {
      Report r;
      r.kind = kind;
      r.streamId = streamId;
      return r;
    }
    static Report open(uint16_t streamId, std::string label) {
      Report r = of(Kind::ChannelOpen, streamId);
      r.label = std::move(label);
      return r;
    }
    static Report message(uint16_t streamId, std::vector<uint8_t> data, bool binary) {
      Report r = of(Kind::Message, streamId);
      r.data = std::move(data);
      r.binary = binary;
      return r;
    }
    static Report ended(util::Error reason, std::vector<std::string> openLabels) {
      Report r = of(Kind::Closed);
      r.reason = std::move(reason);
      r.labels = std::move(openLabels);
      return r;
    }
    static Report closed(uint16_t streamId, std::string label, bool wasOpen) {
      Report r = of(Kind::ChannelClosed, streamId);
      r.label = std::move(label);
      r.wasOpen = wasOpen;
      return r;
    }
    static Report acknowledged(uint64_t count) {
      Report r = of(Kind::AllAcknowledged);
      r.count = count;
      return r;
    }
  };
  void report(Report report) { mReports.push(std::move(report)); }
  void deliverReports();
  SctpActivity activity() const;
  void processInbound(Inbound& item);
  // handedBytes: mHandedBytes when usrsctp queued the notification.
  void processNotification(std::span<const uint8_t> bytes, uint64_t handedBytes);
  void processMessage(uint16_t streamId, uint32_t ppid, std::vector<uint8_t> data);
  void processDcep(uint16_t streamId, std::span<const uint8_t> bytes);
  void announceOpen(uint16_t streamId, Channel& channel);
  void onStreamReset(uint16_t streamId, bool incoming);
  void onAssociationUp(uint16_t outboundStreams);
  void end(const util::Error& reason);

  void reportAcknowledged();
  void flushSends();
  void resetOutgoing(uint16_t streamId);
  std::optional<uint16_t> allocateStreamId() const;

  SctpConfig mConfig;
  Listener& mListener;
  std::shared_ptr<SctpLibrary> mLibrary;
  struct socket* mSocket = nullptr;
  State mState = State::kNew;
  uint16_t mMaxStreams;

  std::map<uint16_t, Channel> mChannels;
  std::map<uint16_t, Reassembly> mReassembly;
  uint64_t mReassemblyBytes = 0;  // held in mReassembly
  SctpSendQueue mSendQueue;
  std::vector<uint16_t> mPendingResets;  // outgoing resets waiting for their stream's queue to drain
  std::vector<uint16_t> mResetsInFlight;  // outgoing resets requested and not yet confirmed
  uint64_t mMessagesAccepted = 0;
  uint64_t mAcknowledgedReported = 0;

  std::deque<std::vector<uint8_t>> mOutPackets;
  std::deque<Inbound> mInbound;
  bool mCanSend = true;
  bool mWorking = false;  // workOff is on the stack: nested calls leave the work to it
  util::DeferredEvents<Report> mReports;
  util::TimePoint mLastTick{};
  SctpStats mStats;
};

}  // namespace rtc
