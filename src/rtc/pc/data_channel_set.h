// The data channels of one peer connection: one SCTP association (RFC 8831) inside the DTLS
// association, and the channels on it known by label, ours (opened in-band with DCEP, RFC 8832)
// and the peer's.
//
// Sans-I/O like the engines it wraps: SCTP packets in through handlePacket, out through
// Listener::sendSctpPacket (into DTLS); handleTimeout at nextDeadline(). Threads: the owner's loop
// thread for every call and callback. A listener callback may call send(), but must not destroy the
// set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace rtc {

class SctpAssociation;

struct DataChannelSpec {
  std::string label;
  bool ordered = true;
  std::optional<uint32_t> maxRetransmits;  // nullopt: reliable (RFC 8831 6.1)
};

struct DataChannelParams {
  bool dtlsClient = true;  // decides the parity of our stream ids (RFC 8832 6)
  uint16_t remotePort = 5000;
  // The largest message send() takes: the peer's a=max-message-size as the connection caps it
  // (PeerConnection::maxMessageSize()); 0 means no limit (RFC 8841 6).
  uint64_t maxMessageSize = 65535;
};

class DataChannelSet {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One SCTP packet to carry as one DTLS record.
    virtual void sendSctpPacket(std::span<const uint8_t> packet) = 0;
    virtual void onChannelOpen(const std::string& label) = 0;
    virtual void onChannelMessage(const std::string& label, std::span<const uint8_t> data, bool binary) = 0;
    virtual void onChannelClosed(const std::string& label) = 0;
    // The association is gone (the peer aborted it, or it could not be set up); every channel is
    // closed with it and no callback follows.
    virtual void onAssociationLost(const util::Error& reason) = 0;
    // The peer acknowledged every message send() accepted so far (messagesAccepted() of then).
    virtual void onAllAcknowledged(uint64_t /*messagesAccepted*/) {}
  };

  // The largest message we take from the peer: our a=max-message-size (RFC 8841 6).
  static uint64_t localMaxMessageSize();

  // Fails when usrsctp refuses the association. The listener must outlive the set.
  static util::Result<std::unique_ptr<DataChannelSet>> create(const DataChannelParams& params,
                                                              Listener& listener);
  ~DataChannelSet();
  DataChannelSet(const DataChannelSet&) = delete;
  DataChannelSet& operator=(const DataChannelSet&) = delete;

  // Connects (both sides connect at once, RFC 8841 9.3) and opens each of our channels as soon as
  // the association is up. Fails when SCTP refuses to start or a channel cannot be opened.
  util::Error start(const std::vector<DataChannelSpec>& ours, util::TimePoint now);
  // Opens one more channel of ours (at once, or when the association is up).
  util::Error open(const DataChannelSpec& wanted);

  void handlePacket(std::span<const uint8_t> packet, util::TimePoint now);
  void handleTimeout(util::TimePoint now);
  std::optional<util::TimePoint> nextDeadline() const;

  // Queues one message on the first open channel with this label. Fails when no such channel is
  // open, or SCTP refuses the message (one above DataChannelParams::maxMessageSize among others).
  util::Error send(const std::string& label, std::span<const uint8_t> data, bool binary, util::TimePoint now);
  bool isOpen(const std::string& label) const;
  // How many messages send() has accepted on the association.
  uint64_t messagesAccepted() const;
  // Bytes accepted by send() that usrsctp has not taken into its own send buffer yet.
  size_t bufferedAmount() const;

  // Aborts the association; no callback follows.
  void close();

 private:
  class Events;
  explicit DataChannelSet(Listener& listener);

  Listener& mListener;
  std::unique_ptr<Events> mEvents;
  std::unique_ptr<SctpAssociation> mAssociation;
  bool mClosed = false;
};

}  // namespace rtc
