// DTLS 1.2 (RFC 6347) for one peer connection, with the use_srtp extension and key export of
// DTLS-SRTP (RFC 5764) and peer authentication by SDP fingerprint (RFC 8122, RFC 8827 6.5).
// SCTP packets travel as application data; SRTP keys come out of the handshake.
//
// The transport does no I/O and reads no clock: the owner hands it datagrams and the current time,
// gets datagrams back through Listener::sendPacket, and arms one timer at nextDeadline(), calling
// handleTimeout when it fires. OpenSSL's own DTLS timer reads the wall clock; it is started with
// the same timeouts as ours (DTLS_set_timer_cb), and handleTimeout asks it to retransmit
// (DTLSv1_handle_timeout) when our deadline passes.
//
// Threads: one owner thread for every call. Listener calls happen on that thread, from inside the
// call that caused them: the one engine that does not queue-then-flush (see the re-entrancy rules
// in rtc/pc/transport.h). A listener may call send() or close() from onConnected/onApplicationData,
// but must not destroy the transport from any listener call, and sendPacket must not feed a packet
// back into this transport synchronously (queue it instead).
// Once failed or closed the transport ignores every input; no listener call follows onFailed or
// onClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/dtls/dtls_certificate.h"
#include "rtc/dtls/dtls_fingerprint.h"
#include "rtc/srtp/srtp_keys.h"
#include "util/clock.h"
#include "util/error.h"
#include "rtc/dtls/dtls_role.h"

struct ssl_st;
struct ssl_ctx_st;

namespace rtc {

// Largest datagram we emit: the handshake is fragmented to fit (RFC 6347 4.1.1.1). 1200 bytes of
// DTLS fit any IPv6 path (1280) with room for IP, UDP and a TURN channel header.
inline constexpr size_t kDtlsMtu = 1200;
// First retransmission timeout. ICE has just measured the path, so RFC 6347 4.2.4.1's 1 s is far
// too slow for a handshake that should finish in a few round trips.
inline constexpr std::chrono::milliseconds kDtlsInitialRetransmitTimeout{150};
// The timeout doubles on each retransmission (RFC 6347 4.2.4.1) up to this cap.
inline constexpr std::chrono::milliseconds kDtlsMaxRetransmitTimeout{3000};
// The handshake must finish this long after start(); after that the transport fails. With the
// values above that allows eight retransmissions of one flight.
inline constexpr std::chrono::milliseconds kDtlsHandshakeTimeout{15000};
// Largest application payload per send(): one DTLS record (RFC 6347 4.1, 2^14 bytes). Anything
// above kDtlsMtu minus the record overhead leaves in an oversized datagram, so SCTP keeps its
// packets smaller.
inline constexpr size_t kDtlsMaxApplicationData = 16384;

struct DtlsTransportOptions {
  // SRTP profiles we offer, most preferred first. When we are the DTLS server this order decides;
  // when we are the client the server picks from it.
  std::vector<SrtpProfile> srtpProfiles = {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80};
};

class DtlsTransport {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // One DTLS datagram to send to the peer.
    virtual void sendPacket(std::span<const uint8_t> datagram) = 0;
    // The handshake finished and the peer's certificate matched its fingerprint.
    virtual void onConnected(const SrtpKeyMaterial& keys) = 0;
    // One decrypted application record (for us: one SCTP packet).
    virtual void onApplicationData(std::span<const uint8_t> data) = 0;
    // The handshake failed, the peer's certificate did not match, retransmissions ran out or the
    // peer sent a fatal alert. Final.
    virtual void onFailed(const util::Error& error) = 0;
    // The peer sent close_notify. Final.
    virtual void onClosed() = 0;
  };

  enum class State { kNew, kConnecting, kConnected, kClosed, kFailed };

  struct Stats {
    uint64_t droppedPackets = 0;   // not DTLS by first byte, too short, or arriving after the end
    uint64_t retransmissions = 0;  // flights we sent again
    uint64_t authenticatedRecords = 0;  // the handshake's end and application data: the peer's keys
  };

  // Fails when OpenSSL refuses the configuration. The listener must outlive the transport.
  static util::Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<const DtlsCertificate> certificate,
                                                              DtlsRole role, DtlsFingerprint remoteFingerprint,
                                                              Listener& listener,
                                                              DtlsTransportOptions options = {});
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake: a client sends its ClientHello, a server waits for one. Call once, when
  // the ICE path is up.
  void start(util::TimePoint now);

  // A datagram from the peer whose first byte is 20..63 (RFC 7983 7). Anything else, and anything
  // after the end, is dropped and counted. A server that has not been started yet starts on the
  // first DTLS datagram; a client drops what arrives before start().
  void handlePacket(std::span<const uint8_t> datagram, util::TimePoint now);

  // Call when nextDeadline() has passed: retransmits the last flight or gives up.
  void handleTimeout(util::TimePoint now);

  // When handleTimeout wants to run next; empty when nothing is pending.
  std::optional<util::TimePoint> nextDeadline() const;

  // Sends one application record. Fails when not connected, when data is empty or longer than
  // kDtlsMaxApplicationData, or when OpenSSL fails (which also fails the transport).
  util::Error send(std::span<const uint8_t> data);

  // Sends close_notify when connected and stops; no listener call follows.
  void close();

  bool isConnected() const { return mState == State::kConnected; }
  State state() const { return mState; }
  DtlsRole role() const { return mRole; }
  const Stats& stats() const { return mStats; }

 private:
  friend struct DtlsBioGlue;

  DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
                DtlsFingerprint remoteFingerprint, Listener& listener);
  util::Error configure(const DtlsTransportOptions& options);

  // Called back from OpenSSL through the BIO and the timer callback.
  void onDatagramOut(std::span<const uint8_t> datagram);
  int readDatagram(uint8_t* buffer, size_t size);
  void onOpensslTimerSet(bool running);
  unsigned int onOpensslTimerQuery(unsigned int previousMicros);

  void continueHandshake();
  void completeHandshake();
  void readApplicationData();
  util::Result<SrtpKeyMaterial> exportKeys();
  void fail(util::Error error);
  void finish(State state);

  Listener& mListener;
  std::shared_ptr<const DtlsCertificate> mCertificate;
  DtlsRole mRole;
  DtlsFingerprint mRemoteFingerprint;
  ssl_ctx_st* mContext = nullptr;
  ssl_st* mSsl = nullptr;

  State mState = State::kNew;
  Stats mStats;
  util::TimePoint mNow{};
  std::optional<util::TimePoint> mHandshakeDeadline;
  std::optional<util::TimePoint> mRetransmitDeadline;
  util::Duration mRetransmitTimeout = kDtlsInitialRetransmitTimeout;
  std::span<const uint8_t> mInbound;     // the datagram OpenSSL is about to read
  std::vector<uint8_t> mReadBuffer;
};

}  // namespace rtc
