#include "rtc/dtls/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "rtc/dtls/openssl_errors.h"

namespace rtc {
namespace {

// RFC 5764 4.2: the exporter label for DTLS-SRTP keys.
constexpr char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
// RFC 6347 4.1: content type, version, epoch, sequence number and length.
constexpr size_t kRecordHeaderSize = 13;
// RFC 7983 7: a first byte in 20..63 marks DTLS on a socket shared with STUN and SRTP.
constexpr uint8_t kFirstDtlsByte = 20;
constexpr uint8_t kLastDtlsByte = 63;
// Our certificate is ECDSA, so only ECDHE-ECDSA suites; AEAD first. Covers what browsers and pion
// offer, including pion's CBC fallback.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA";
static_assert(std::chrono::microseconds(kDtlsMaxRetransmitTimeout).count() <= std::numeric_limits<unsigned int>::max(),
              "the timer callback returns microseconds as unsigned int");

unsigned int microsOf(util::Duration duration) {
  return static_cast<unsigned int>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

// Peers present self-signed certificates; they are authenticated by the SDP fingerprint once the
// handshake is done (RFC 8122 5), so any chain is accepted here.
int acceptAnyCertificate(int /*preverifyOk*/, X509_STORE_CTX* /*store*/) { return 1; }

util::Result<std::string> srtpProfileList(const std::vector<SrtpProfile>& profiles) {
  if (profiles.empty()) return util::fail("no SRTP profile to offer");
  std::string list;
  for (SrtpProfile profile : profiles) {
    if (!list.empty()) list += ':';
    list += srtpProfileName(profile);
  }
  return list;
}

}  // namespace

// The C callbacks OpenSSL calls; they forward to the transport stored in the BIO or the SSL.
struct DtlsBioGlue {
  static DtlsTransport* transportOf(BIO* bio) { return static_cast<DtlsTransport*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    // Each write is one datagram: OpenSSL writes a flight record by record, fragmenting handshake
    // messages to the MTU, and a plain memory BIO would glue those together.
    if (DtlsTransport* transport = transportOf(bio)) {
      transport->onDatagramOut({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length)});
    }
    return length;
  }

  static int read(BIO* bio, char* buffer, int size) {
    BIO_clear_retry_flags(bio);
    DtlsTransport* transport = transportOf(bio);
    const int length =
        transport != nullptr && size > 0
            ? transport->readDatagram(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(size))
            : -1;
    if (length < 0) BIO_set_retry_read(bio);
    return length;
  }

  static long ctrl(BIO* bio, int command, long /*number*/, void* pointer) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
        // OpenSSL tells the BIO when its DTLS timer starts (a non-zero time) or stops (all zero).
        if (DtlsTransport* transport = transportOf(bio); transport != nullptr && pointer != nullptr) {
          const auto* next = static_cast<const timeval*>(pointer);
          transport->onOpensslTimerSet(next->tv_sec != 0 || next->tv_usec != 0);
        }
        return 1;
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 0;  // kDtlsMtu counts DTLS bytes only
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static unsigned int timer(SSL* ssl, unsigned int previousMicros) {
    auto* transport = static_cast<DtlsTransport*>(SSL_get_app_data(ssl));
    if (transport == nullptr) return microsOf(kDtlsInitialRetransmitTimeout);
    return transport->onOpensslTimerQuery(previousMicros);
  }

  // One BIO_METHOD for the process. The function-local static is built under the compiler's
  // once-only lock: transports may be created on more than one thread (tests, tools).
  static const BIO_METHOD* method() {
    struct Holder {
      Holder() {
        mMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornix DTLS datagram");
        if (mMethod == nullptr) return;
        if (BIO_meth_set_write(mMethod, write) != 1 || BIO_meth_set_read(mMethod, read) != 1 ||
            BIO_meth_set_ctrl(mMethod, ctrl) != 1 || BIO_meth_set_create(mMethod, create) != 1) {
          BIO_meth_free(mMethod);
          mMethod = nullptr;
        }
      }
      ~Holder() { BIO_meth_free(mMethod); }
      BIO_METHOD* mMethod = nullptr;
    };
    static const Holder holder;
    return holder.mMethod;
  }
};

util::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<const DtlsCertificate> certificate,
                                                                    DtlsRole role, DtlsFingerprint remoteFingerprint,
                                                                    Listener& listener, DtlsTransportOptions options) {
  if (!certificate) return util::fail("DTLS transport: no certificate");
  if (OpenSSL_version_num() >= 0x30200000UL) {
    return util::fail(std::string("DTLS transport: unsupported OpenSSL ") + OpenSSL_version(OPENSSL_VERSION));
  }
  std::unique_ptr<DtlsTransport> transport(
      new DtlsTransport(std::move(certificate), role, std::move(remoteFingerprint), listener));
  if (util::Error error = transport->configure(options)) return error.withContext("DTLS transport");
  return transport;
}

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsCertificate> certificate, DtlsRole role,
                             DtlsFingerprint remoteFingerprint, Listener& listener)
    : mListener(listener),
      mCertificate(std::move(certificate)),
      mRole(role),
      mRemoteFingerprint(std::move(remoteFingerprint)),
      mReadBuffer(kDtlsMaxApplicationData) {}

DtlsTransport::~DtlsTransport() {
  if (mSsl != nullptr) {
    // OpenSSL may still touch the BIO or timer while freeing; make those calls land nowhere.
    if (BIO* bio = SSL_get_rbio(mSsl)) BIO_set_data(bio, nullptr);
    SSL_set_app_data(mSsl, nullptr);
    SSL_free(mSsl);
  }
  SSL_CTX_free(mContext);
}

util::Error DtlsTransport::configure(const DtlsTransportOptions& options) {
  ERR_clear_error();
  mContext = SSL_CTX_new(DTLS_method());
  if (mContext == nullptr) return opensslFailure("SSL_CTX_new");
  if (SSL_CTX_set_min_proto_version(mContext, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(mContext, DTLS1_2_VERSION) != 1) {
    return opensslFailure("DTLS version");
  }
  if (SSL_CTX_use_certificate(mContext, mCertificate->certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(mContext, mCertificate->privateKey()) != 1 ||
      SSL_CTX_check_private_key(mContext) != 1) {
    return opensslFailure("certificate");
  }
  if (SSL_CTX_set_cipher_list(mContext, kCipherList) != 1) return opensslFailure("cipher list");
  // Both sides must present a certificate: the server asks the client for one (RFC 5763 5).
  SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  // The MTU is ours to set (no socket to query); no tickets or renegotiation on a WebRTC transport.
  SSL_CTX_set_options(mContext, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);

  auto profiles = srtpProfileList(options.srtpProfiles);
  if (!profiles) return profiles.error();
  // Returns 0 on success, unlike most of OpenSSL.
  if (SSL_CTX_set_tlsext_use_srtp(mContext, profiles->c_str()) != 0) return opensslFailure("use_srtp");

  mSsl = SSL_new(mContext);
  if (mSsl == nullptr) return opensslFailure("SSL_new");
  SSL_set_app_data(mSsl, this);

  const BIO_METHOD* method = DtlsBioGlue::method();
  if (method == nullptr) return opensslFailure("BIO method");
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return opensslFailure("BIO_new");
  BIO_set_data(bio, this);
  SSL_set_bio(mSsl, bio, bio);  // one BIO both ways; the SSL takes our one reference

  if (SSL_set_mtu(mSsl, static_cast<long>(kDtlsMtu)) <= 0) return opensslFailure("DTLS MTU");
  DTLS_set_timer_cb(mSsl, DtlsBioGlue::timer);

  if (mRole == DtlsRole::kClient) {
    SSL_set_connect_state(mSsl);
  } else {
    SSL_set_accept_state(mSsl);
  }
  return {};
}

void DtlsTransport::start(util::TimePoint now) {
  if (mState != State::kNew) return;
  mNow = now;
  mState = State::kConnecting;
  mHandshakeDeadline = now + kDtlsHandshakeTimeout;
  continueHandshake();
}

void DtlsTransport::handlePacket(std::span<const uint8_t> datagram, util::TimePoint now) {
  if (datagram.size() < kRecordHeaderSize || datagram[0] < kFirstDtlsByte || datagram[0] > kLastDtlsByte) {
    ++mStats.droppedPackets;
    return;
  }
  // The peer may see the ICE path up before our owner does; answering its ClientHello now saves a
  // whole retransmission interval of the peer.
  if (mState == State::kNew && mRole == DtlsRole::kServer) start(now);
  if (mState != State::kConnecting && mState != State::kConnected) {
    ++mStats.droppedPackets;
    return;
  }
  mNow = now;
  mInbound = datagram;
  if (mState == State::kConnecting) continueHandshake();
  if (mState == State::kConnected) readApplicationData();
  mInbound = {};
}

void DtlsTransport::handleTimeout(util::TimePoint now) {
  if (mState != State::kConnecting && mState != State::kConnected) return;
  mNow = now;
  if (mHandshakeDeadline && now >= *mHandshakeDeadline) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kDtlsHandshakeTimeout);
    fail(util::fail("DTLS handshake: not finished within " + std::to_string(limit.count()) + " ms (" +
                    std::to_string(mStats.retransmissions) + " retransmissions)"));
    return;
  }
  if (!mRetransmitDeadline || now < *mRetransmitDeadline) return;

  // OpenSSL's timer ran out with ours (both were started with the same timeout): it retransmits
  // the flight and restarts, asking onOpensslTimerQuery for the next (doubled) timeout.
  ERR_clear_error();
  const int result = DTLSv1_handle_timeout(mSsl);
  if (result < 0) {
    fail(opensslFailure("DTLS retransmission"));
    return;
  }
  if (result > 0) return;
  // Not yet by OpenSSL's clock (the wall clock, which may have been set back): wait for what it
  // says is left; if it has no timer running, neither do we.
  timeval left{};
  if (DTLSv1_get_timeout(mSsl, &left) == 1) {
    mRetransmitDeadline = now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec) +
                          std::chrono::milliseconds(1);
  } else {
    mRetransmitDeadline.reset();
  }
}

std::optional<util::TimePoint> DtlsTransport::nextDeadline() const {
  if (mState != State::kConnecting && mState != State::kConnected) return std::nullopt;
  if (mRetransmitDeadline && mHandshakeDeadline) return std::min(*mRetransmitDeadline, *mHandshakeDeadline);
  return mRetransmitDeadline ? mRetransmitDeadline : mHandshakeDeadline;
}

util::Error DtlsTransport::send(std::span<const uint8_t> data) {
  if (mState != State::kConnected) return util::fail("DTLS send: not connected");
  if (data.empty() || data.size() > kDtlsMaxApplicationData) {
    return util::fail("DTLS send: " + std::to_string(data.size()) + " bytes do not fit one record");
  }
  ERR_clear_error();
  if (SSL_write(mSsl, data.data(), static_cast<int>(data.size())) > 0) return {};
  util::Error error = opensslFailure("DTLS send");
  fail(error);
  return error;
}

void DtlsTransport::close() {
  if (mState == State::kConnected) {
    ERR_clear_error();
    SSL_shutdown(mSsl);  // sends close_notify (RFC 5246 7.2.1); we do not wait for the answer
    ERR_clear_error();
  }
  if (mState != State::kClosed && mState != State::kFailed) finish(State::kClosed);
}

void DtlsTransport::onDatagramOut(std::span<const uint8_t> datagram) { mListener.sendPacket(datagram); }

int DtlsTransport::readDatagram(uint8_t* buffer, size_t size) {
  if (mInbound.empty()) return -1;
  // OpenSSL reads with a buffer larger than any datagram we accept; if not, the rest is cut off,
  // as a datagram socket would.
  const size_t length = std::min(size, mInbound.size());
  std::memcpy(buffer, mInbound.data(), length);
  mInbound = {};
  return static_cast<int>(length);
}

// OpenSSL starts its DTLS timer after sending a flight (with the timeout onOpensslTimerQuery just
// gave) and stops it once the peer's answer arrives. Our deadline mirrors it on the owner's clock,
// so the owner's timer is what drives retransmission.
void DtlsTransport::onOpensslTimerSet(bool running) {
  if (!running) {
    mRetransmitDeadline.reset();
    return;
  }
  mRetransmitDeadline = mNow + mRetransmitTimeout;
}

// OpenSSL asks for the timeout of its timer: with 0 for a new flight, with the previous value when
// it retransmits one.
unsigned int DtlsTransport::onOpensslTimerQuery(unsigned int previousMicros) {
  if (previousMicros == 0) {
    mRetransmitTimeout = kDtlsInitialRetransmitTimeout;
  } else {
    mRetransmitTimeout = std::min<util::Duration>(mRetransmitTimeout * 2, kDtlsMaxRetransmitTimeout);
    ++mStats.retransmissions;
  }
  return microsOf(mRetransmitTimeout);
}

void DtlsTransport::continueHandshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(mSsl);
  if (result == 1) {
    completeHandshake();
    return;
  }
  const int error = SSL_get_error(mSsl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
  fail(opensslFailure("DTLS handshake"));
}

void DtlsTransport::completeHandshake() {
  // RFC 8122 5, RFC 8827 6.5: the peer is who its SDP said only if its certificate has the
  // fingerprint the SDP carried.
  X509* peerCertificate = SSL_get0_peer_certificate(mSsl);
  if (peerCertificate == nullptr) {
    fail(util::fail("DTLS handshake: the peer sent no certificate"));
    return;
  }
  auto actual = DtlsFingerprint::ofCertificate(peerCertificate, mRemoteFingerprint.algorithm);
  if (!actual) {
    fail(actual.error().withContext("DTLS handshake"));
    return;
  }
  if (actual->digest.size() != mRemoteFingerprint.digest.size() ||
      CRYPTO_memcmp(actual->digest.data(), mRemoteFingerprint.digest.data(), actual->digest.size()) != 0) {
    // Tell the peer we are gone rather than let it time out.
    ERR_clear_error();
    SSL_shutdown(mSsl);
    ERR_clear_error();
    fail(util::fail("DTLS handshake: the peer's certificate has " + std::string(actual->algorithmName()) + " " +
                    actual->value() + ", not the fingerprint from its SDP"));
    return;
  }

  auto keys = exportKeys();
  if (!keys) {
    fail(keys.error().withContext("DTLS handshake"));
    return;
  }
  mState = State::kConnected;
  ++mStats.authenticatedRecords;  // the peer's Finished, under the negotiated keys
  mHandshakeDeadline.reset();
  mListener.onConnected(*keys);
  for (std::vector<uint8_t>* secret : {&keys->localKey, &keys->localSalt, &keys->remoteKey, &keys->remoteSalt}) {
    OPENSSL_cleanse(secret->data(), secret->size());
  }
}

util::Result<SrtpKeyMaterial> DtlsTransport::exportKeys() {
  const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(mSsl);
  if (selected == nullptr) return util::fail("the peer did not negotiate SRTP (use_srtp, RFC 5764 4.1.1)");
  SrtpKeyMaterial keys;
  switch (selected->id) {
    case SRTP_AES128_CM_SHA1_80:
      keys.profile = SrtpProfile::kAes128CmSha1_80;
      break;
    case SRTP_AEAD_AES_128_GCM:
      keys.profile = SrtpProfile::kAeadAes128Gcm;
      break;
    default:
      return util::fail(std::string("unexpected SRTP profile ") + selected->name);
  }

  // RFC 5764 4.2: client key | server key | client salt | server salt.
  const size_t keyLength = kSrtpMasterKeyLength;
  const size_t saltLength = srtpMasterSaltLength(keys.profile);
  std::array<uint8_t, 2 * (kSrtpMasterKeyLength + 14)> material{};
  const size_t total = 2 * (keyLength + saltLength);
  ERR_clear_error();
  if (SSL_export_keying_material(mSsl, material.data(), total, kSrtpExporterLabel, sizeof(kSrtpExporterLabel) - 1,
                                 nullptr, 0, 0) != 1) {
    return opensslFailure("SRTP key export");
  }
  const uint8_t* clientKey = material.data();
  const uint8_t* serverKey = clientKey + keyLength;
  const uint8_t* clientSalt = serverKey + keyLength;
  const uint8_t* serverSalt = clientSalt + saltLength;
  const bool client = mRole == DtlsRole::kClient;
  keys.localKey.assign(client ? clientKey : serverKey, (client ? clientKey : serverKey) + keyLength);
  keys.remoteKey.assign(client ? serverKey : clientKey, (client ? serverKey : clientKey) + keyLength);
  keys.localSalt.assign(client ? clientSalt : serverSalt, (client ? clientSalt : serverSalt) + saltLength);
  keys.remoteSalt.assign(client ? serverSalt : clientSalt, (client ? serverSalt : clientSalt) + saltLength);
  OPENSSL_cleanse(material.data(), material.size());
  return keys;
}

void DtlsTransport::readApplicationData() {
  while (mState == State::kConnected) {
    ERR_clear_error();
    const int length = SSL_read(mSsl, mReadBuffer.data(), static_cast<int>(mReadBuffer.size()));
    if (length > 0) {
      ++mStats.authenticatedRecords;
      mListener.onApplicationData({mReadBuffer.data(), static_cast<size_t>(length)});
      continue;
    }
    const int error = SSL_get_error(mSsl, length);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (error == SSL_ERROR_ZERO_RETURN) {
      // close_notify: answer with our own (RFC 5246 7.2.1) and stop.
      SSL_shutdown(mSsl);
      ERR_clear_error();
      finish(State::kClosed);
      mListener.onClosed();
      return;
    }
    fail(opensslFailure("DTLS read"));
    return;
  }
}

void DtlsTransport::fail(util::Error error) {
  if (mState == State::kClosed || mState == State::kFailed) return;
  finish(State::kFailed);
  mListener.onFailed(error);
}

void DtlsTransport::finish(State state) {
  mState = state;
  mHandshakeDeadline.reset();
  mRetransmitDeadline.reset();
}

}  // namespace rtc
