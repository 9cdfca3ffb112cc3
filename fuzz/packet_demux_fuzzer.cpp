// Datagrams arriving on a candidate socket, sorted by first byte (RFC 7983) and handed to the engine
// the peer connection hands them to: STUN to the ICE agent, DTLS to a DTLS server, SRTCP and SRTP
// to the SRTP session (and what unprotects, to the RTCP walk).
//
// Input: one flags byte, then datagrams, each preceded by its length as a 16-bit big-endian number.
// Flags let the input play an authenticated peer, which random bytes never could:
//   bit 0: RTP and RTCP datagrams are protected with the peer's SRTP keys before delivery;
//   bit 1: STUN datagrams that parse are signed as the peer would: requests with our password,
//          responses with the peer's, and a response takes the id of the agent's last request.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "rtc/dtls/dtls_certificate.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/ice_agent.h"
#include "rtc/ice/ice_candidate.h"
#include "rtc/ice/stun_message.h"
#include "rtc/pc/packet_demux.h"
#include "rtc/rtp/rtcp_parser.h"
#include "rtc/srtp/srtp_library.h"
#include "rtc/srtp/srtp_session.h"

using namespace rtc;

namespace {

constexpr char kLocalUfrag[] = "fuzzLocl";
constexpr char kLocalPwd[] = "fuzzlocalpasswordfuzzloc";
constexpr char kRemoteUfrag[] = "fuzzPeer";
constexpr char kRemotePwd[] = "fuzzpeerpasswordfuzzpeer";
constexpr int kSocket = 0;
constexpr size_t kMaxMediaPacket = 1500;

const ice::Endpoint kLocal = ice::Endpoint::fromV4({127, 0, 0, 1}, 50000);
const ice::Endpoint kPeer = ice::Endpoint::fromV4({127, 0, 0, 1}, 7882);

std::shared_ptr<const DtlsCertificate> gCertificate;

SrtpKeyMaterial keys(bool peer) {
  SrtpKeyMaterial material;
  material.profile = SrtpProfile::kAes128CmSha1_80;
  material.localKey.assign(kSrtpMasterKeyLength, peer ? 0x22 : 0x11);
  material.localSalt.assign(srtpMasterSaltLength(material.profile), peer ? 0x44 : 0x33);
  material.remoteKey.assign(kSrtpMasterKeyLength, peer ? 0x11 : 0x22);
  material.remoteSalt.assign(srtpMasterSaltLength(material.profile), peer ? 0x33 : 0x44);
  return material;
}

ice::IceCandidate hostCandidate(const ice::Endpoint& endpoint) {
  ice::IceCandidate candidate;
  candidate.foundation = "1";
  candidate.priority = ice::computeCandidatePriority(ice::IceCandidateType::Host, 65535);
  candidate.address = endpoint.ipText();
  candidate.port = endpoint.port;
  return candidate;
}

class Peer : public ice::IceAgentListener, public DtlsTransport::Listener {
 public:
  std::optional<ice::StunTransactionId> lastRequest;

  void sendPacket(int, const ice::Endpoint&, std::span<const uint8_t> bytes) override {
    auto sent = ice::StunMessage::parse(bytes);
    FUZZ_CHECK(sent.ok());  // the agent only sends what it can parse itself
    if (sent->messageClass() == ice::StunClass::Request) lastRequest = sent->transactionId();
  }
  void onStateChange(ice::IceState) override {}
  void onSelectedPairChanged(int socketId, const ice::Endpoint& remote) override {
    FUZZ_CHECK(socketId == kSocket && remote == kPeer);
  }

  void sendPacket(std::span<const uint8_t> datagram) override { FUZZ_CHECK(datagram.size() <= kDtlsMtu); }
  void onConnected(const SrtpKeyMaterial&) override {}
  void onApplicationData(std::span<const uint8_t>) override {}
  void onFailed(const util::Error&) override {}
  void onClosed() override {}
};

// The STUN message the peer would have sent with the same content.
std::optional<std::vector<uint8_t>> signAsPeer(std::span<const uint8_t> bytes, const Peer& peer) {
  auto parsed = ice::StunMessage::parse(bytes);
  if (!parsed) return std::nullopt;
  const bool request = parsed->messageClass() == ice::StunClass::Request;
  ice::StunTransactionId id = parsed->transactionId();
  if (!request && peer.lastRequest) id = *peer.lastRequest;
  ice::StunMessage message(parsed->messageClass(), parsed->method(), id);
  if (auto username = parsed->username()) message.setUsername(*username);
  if (auto priority = parsed->priority()) message.setPriority(*priority);
  if (parsed->useCandidate()) message.setUseCandidate();
  if (auto tieBreaker = parsed->iceControlling()) message.setIceControlling(*tieBreaker);
  if (auto tieBreaker = parsed->iceControlled()) message.setIceControlled(*tieBreaker);
  if (auto address = parsed->xorMappedAddress()) message.setXorMappedAddress(*address);
  if (auto error = parsed->errorCode()) message.setErrorCode(error->code, error->reason);
  return message.serialize(std::string_view(request ? kLocalPwd : kRemotePwd), true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(!SrtpLibrary::ensureInitialized());
  auto certificate = DtlsCertificate::generate("fuzz");
  FUZZ_CHECK(certificate.ok());
  gCertificate = certificate.value();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool protectMedia = data[0] & 1;
  const bool signStun = data[0] & 2;

  Peer peer;
  util::TimePoint now{std::chrono::seconds(1000)};
  ice::IceAgent agent(ice::IceAgentConfig{ice::IceRole::Controlling, kLocalUfrag, kLocalPwd, 42}, peer);
  FUZZ_CHECK(!agent.addLocalCandidate(hostCandidate(kLocal), kSocket));
  FUZZ_CHECK(!agent.addRemoteCandidate(hostCandidate(kPeer)));
  FUZZ_CHECK(!agent.setRemoteCredentials(kRemoteUfrag, kRemotePwd, now));

  // Made on first use: most inputs carry no DTLS, and a DTLS context costs more than the rest.
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SrtpSession> srtpIn;
  std::unique_ptr<SrtpSession> srtpPeer;

  std::vector<uint8_t> buffer;
  for (std::span<const uint8_t> datagram : fuzz::splitRecords(data + 1, size - 1)) {
    now += std::chrono::milliseconds(20);
    if (auto deadline = agent.nextDeadline(); deadline && *deadline <= now) agent.handleTimeout(now);
    if (dtls) {
      if (auto deadline = dtls->nextDeadline(); deadline && *deadline <= now) dtls->handleTimeout(now);
    }

    const PacketKind kind = classifyPacket(datagram);
    switch (kind) {
      case PacketKind::kStun: {
        FUZZ_CHECK(datagram[0] <= 3 && datagram.size() >= kMinStunSize);
        std::optional<std::vector<uint8_t>> signed_;
        if (signStun) signed_ = signAsPeer(datagram, peer);
        agent.handlePacket(kSocket, kPeer, signed_ ? std::span<const uint8_t>(*signed_) : datagram, now);
        break;
      }
      case PacketKind::kDtls:
        FUZZ_CHECK(datagram[0] >= 20 && datagram[0] <= 63 && datagram.size() >= kMinDtlsSize);
        if (!dtls) {
          auto created = DtlsTransport::create(gCertificate, DtlsRole::kServer, gCertificate->fingerprint(), peer);
          FUZZ_CHECK(created.ok());
          dtls = std::move(created).value();
        }
        dtls->handlePacket(datagram, now);
        break;
      case PacketKind::kRtcp:
      case PacketKind::kRtp: {
        FUZZ_CHECK(datagram[0] >= 128 && datagram[0] <= 191);
        if (datagram.size() > kMaxMediaPacket) break;
        const bool rtcp = kind == PacketKind::kRtcp;
        if (!srtpIn) {
          auto in = SrtpSession::create(keys(false));
          auto out = SrtpSession::create(keys(true));
          FUZZ_CHECK(in.ok() && out.ok());
          srtpIn = std::move(in).value();
          srtpPeer = std::move(out).value();
        }
        buffer.assign(datagram.begin(), datagram.end());
        if (protectMedia) {
          buffer.resize(datagram.size() + kSrtcpMaxTrailer);
          auto length = rtcp ? srtpPeer->protectRtcp(buffer.data(), datagram.size(), buffer.size())
                             : srtpPeer->protectRtp(buffer.data(), datagram.size(), buffer.size());
          if (!length) break;
          buffer.resize(*length);
        }
        auto length = rtcp ? srtpIn->unprotectRtcp(buffer.data(), buffer.size())
                           : srtpIn->unprotectRtp(buffer.data(), buffer.size());
        if (length) {
          FUZZ_CHECK(*length <= buffer.size());
          if (rtcp) (void)rtp::parseRtcp(buffer.data(), *length);
        }
        break;
      }
      case PacketKind::kOther:
        break;
    }
    // As the peer connection does: any other packet from the selected pair's peer refreshes it.
    if (kind != PacketKind::kStun && kind != PacketKind::kOther && agent.selectedPair()) agent.noteTraffic(now);
  }
  agent.close();
  if (dtls) dtls->close();
  return 0;
}
