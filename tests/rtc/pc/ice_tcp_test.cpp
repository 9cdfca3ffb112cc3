// ICE-TCP (RFC 6544) in the PeerConnection. Two of ours cannot pair over TCP (we only do active),
// so the peer here is a small passive one: a TCP listener on loopback that answers connectivity
// checks framed by RFC 4571 and, once nominated, runs a real DTLS client, SCTP and SRTP on the
// connection. The description the offerer gets comes from a real answering PeerConnection that
// is closed at once; the offerer learns no UDP candidate, only the passive peer's TCP one.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/ice_candidate.h"
#include "rtc/ice/rfc4571_framer.h"
#include "rtc/ice/stun_message.h"
#include "rtc/pc/audio_sender.h"
#include "rtc/pc/data_channel_set.h"
#include "rtc/pc/packet_demux.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/pc_loop_test.h"
#include "rtc/srtp/srtp_library.h"
#include "rtc/srtp/srtp_session.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// Only a bound on waiting, so that a fault fails the test instead of hanging it.
using test::kPatience;
using test::bytes;
using test::kLossy;
using test::kReliable;

// Records what the tests wait for: runUntil predicates read candidates and openChannels while the
// loop delivers the callbacks. State changes and the label of an opened channel are dropped, so
// tests ask the connection itself for its state.
class NullListener : public PeerConnectionListener {
 public:
  void onLocalCandidate(const std::string& candidateInitJson) override { candidates.push_back(candidateInitJson); }
  void onStateChange(PcState) override {}
  void onDataChannelOpen(const std::string&) override { ++openChannels; }
  std::vector<std::string> candidates;
  int openChannels = 0;  // our channels the peer acknowledged: sendable from here on
};

// How the peer puts its frames on the stream: whole, each frame in two writes (the length split
// from its packet), or every frame of one reply in a single write.
enum class WriteMode { Whole, Split, Coalesced };

// A passive ICE-TCP peer on 127.0.0.1 (ICE controlled, DTLS client).
class PassivePeer : private DtlsTransport::Listener, private DataChannelSet::Listener {
 public:
  // ufrag and pwd are the ICE credentials of the side this peer stands in for. They must equal
  // those in the answer given to the offerer, or onCheck fails the test on the first check.
  struct Options {
    std::string ufrag;
    std::string pwd;
    bool answerChecks = true;  // false: accepts connections and stays silent
    bool runDtls = true;       // start DTLS on the first nominated connection
    WriteMode writeMode = WriteMode::Whole;
  };

  // Binds to port 0, so the system picks a free port, and is listening when the constructor
  // returns. port() and candidateInit() can therefore be used at once, before the loop has run.
  PassivePeer(boost::asio::io_context& io, std::shared_ptr<const DtlsCertificate> certificate, Options options)
      : mIo(io), mAcceptor(io), mTimer(io), mCertificate(std::move(certificate)), mOptions(std::move(options)) {
    const ip::tcp::endpoint at(ip::make_address("127.0.0.1"), 0);
    mAcceptor.open(at.protocol());
    mAcceptor.bind(at);
    mAcceptor.listen();
    accept();
  }
  ~PassivePeer() override { close(); }

  // Valid only while the acceptor is open; after close() there is no local endpoint and Asio
  // throws.
  uint16_t port() const { return mAcceptor.local_endpoint().port(); }

  // The trickle a server would send for this peer.
  std::string candidateInit(uint32_t priority) const {
    return ice::toCandidateInitJson({"candidate:9 1 tcp " + std::to_string(priority) + " 127.0.0.1 " +
                                         std::to_string(port()) + " typ host tcptype passive",
                                     "0", 0, mOptions.ufrag});
  }

  // Channels are closed while DTLS and the sockets still exist, because closing them may emit a
  // last SCTP packet, which travels through sendSctpPacket and mDtls to the connection. A second
  // call, as from TearDown and then the destructor, finds null pointers and closed sockets and
  // does nothing more.
  void close() {
    boost::system::error_code ignored;
    mAcceptor.close(ignored);
    mTimer.cancel();
    if (mChannels) mChannels->close();
    mChannels.reset();
    mDtls.reset();
    for (auto& c : mConnections) c->socket.close(ignored);
  }

  int accepted = 0;
  int endOfStream = 0;  // connections the other side closed
  int checksAnswered = 0;
  // Counts the answered checks that carried USE-CANDIDATE, not distinct pairs, so a repeated check
  // can raise it above 1.
  int nominations = 0;
  bool dtlsConnected = false;
  std::vector<std::string> openChannels;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<std::vector<uint8_t>> rtp;  // unprotected
  // RTP that arrived once the SRTP keys were there but failed to unprotect. Packets from before
  // the keys are dropped uncounted.
  int badRtp = 0;

 private:
  // State of one accepted stream. The framer belongs to the connection because a frame cut across
  // two reads must be completed from the same stream. Pending handlers hold a shared_ptr to it,
  // which keeps socket and buffer alive until they have run.
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    ip::tcp::socket socket;
    ice::Rfc4571Framer framer;
    std::array<uint8_t, 4096> buffer{};
    std::vector<uint8_t> pending;  // Coalesced: frames waiting for the end of this reply
  };

  // Keeps one accept outstanding: the handler starts the next one after taking a connection. When
  // close() shuts the acceptor the handler gets an error and returns, which ends the chain.
  void accept() {
    auto connection = std::make_shared<Connection>(mIo);
    mAcceptor.async_accept(connection->socket, [this, connection](const boost::system::error_code& ec) {
      if (ec) return;
      ++accepted;
      mConnections.push_back(connection);
      read(connection);
      accept();
    });
  }

  // Keeps one read outstanding per connection, so buffer is not overwritten while its packets are
  // being handled. The next read starts after the replies to this one are written.
  void read(const std::shared_ptr<Connection>& c) {
    c->socket.async_read_some(boost::asio::buffer(c->buffer), [this, c](const boost::system::error_code& ec,
                                                                        std::size_t size) {
      // Our own close() aborts the read; leaving here keeps endOfStream a count of connections
      // that ended for another reason.
      if (ec == boost::asio::error::operation_aborted) return;
      if (ec) {
        ++endOfStream;
        return;
      }
      // One read may complete no frame, one or several, so the loop body can run any number of
      // times for a single chunk.
      for (const auto& packet : c->framer.push({c->buffer.data(), size})) onPacket(c, packet);
      // Ends the reply: in Coalesced mode the answers to all packets of this read leave in one
      // write. In the other modes nothing is pending and this does nothing.
      flush(c);
      read(c);
    });
  }

  // Sorts a deframed packet by kind, as ICE, DTLS and SRTP share the one stream. The timer is set
  // again afterwards because handling a packet can move the DTLS or SCTP deadline.
  void onPacket(const std::shared_ptr<Connection>& c, const std::vector<uint8_t>& packet) {
    const auto now = util::Clock::now();
    switch (classifyPacket(packet)) {
      case PacketKind::kStun:
        onCheck(c, packet);
        break;
      case PacketKind::kDtls:
        // DTLS is accepted only from the connection it was started on, since sendPacket writes its
        // replies there.
        if (mDtls && c == mDtlsConnection) mDtls->handlePacket(packet, now);
        break;
      case PacketKind::kRtp: {
        if (!mSrtp) break;
        // Unprotecting works in place and the packet is const, hence the copy. The resize below
        // then cuts off what SRTP had appended.
        std::vector<uint8_t> copy = packet;
        auto length = mSrtp->unprotectRtp(copy.data(), copy.size());
        if (!length) {
          ++badRtp;
          break;
        }
        copy.resize(*length);
        rtp.push_back(std::move(copy));
        break;
      }
      default:
        break;
    }
    armTimer();
  }

  // Plays the controlled ICE side: verifies a binding request, answers it, and starts DTLS when
  // the request nominates the pair. The ASSERT macros return from this function only, so a bad
  // check is recorded as a failure and gets no answer, while the loop goes on.
  void onCheck(const std::shared_ptr<Connection>& c, const std::vector<uint8_t>& packet) {
    if (!mOptions.answerChecks) return;
    auto request = ice::StunMessage::parse(packet);
    ASSERT_TRUE(request.ok());
    ASSERT_EQ(request->messageClass(), ice::StunClass::Request);
    ASSERT_TRUE(request->checkIntegrity(mOptions.pwd)) << "checks are signed with our password";
    // The username of a check is the receiver's fragment, a colon, then the sender's. For
    // "abcd:wxyz" find gives 4 and substr(0, 4) yields "abcd", which must be ours.
    ASSERT_EQ(request->username()->substr(0, request->username()->find(':')), mOptions.ufrag);
    const ip::tcp::endpoint from = c->socket.remote_endpoint();
    // Reusing the transaction id is what lets the offerer match this response to its check. The
    // mapped address is the remote end of the TCP connection as seen here.
    ice::StunMessage response(ice::StunClass::SuccessResponse, ice::kStunMethodBinding, request->transactionId());
    response.setXorMappedAddress(ice::Endpoint::fromV4(from.address().to_v4().to_bytes(), from.port()));
    send(c, response.serialize(mOptions.pwd, true));
    ++checksAnswered;
    if (!request->useCandidate()) return;
    ++nominations;
    // Runs after the response was sent, so on the stream the offerer meets the STUN success before
    // the first DTLS record. The !mDtls test keeps a repeated nomination, or one on another
    // connection, from starting a second handshake.
    if (mOptions.runDtls && !mDtls) startDtls(c);
  }

  // Expects the offerer to present the same certificate this peer uses, which holds because the
  // fixture gives sCertificate to both. mDtlsConnection must be set before start(), since
  // sendPacket passes it on without a check.
  void startDtls(const std::shared_ptr<Connection>& c) {
    auto created = DtlsTransport::create(mCertificate, DtlsRole::kClient, mCertificate->fingerprint(), *this);
    ASSERT_TRUE(created.ok()) << created.error().message();
    mDtls = std::move(created.value());
    mDtlsConnection = c;
    mDtls->start(util::Clock::now());
  }

  // Puts the RFC 4571 length before the packet and writes it as writeMode demands. Writes are
  // synchronous, so framed may go out of scope on return. In Coalesced mode nothing is written
  // here: whoever causes a send must call flush() afterwards, as read() and the timer handler do.
  void send(const std::shared_ptr<Connection>& c, std::span<const uint8_t> packet) {
    auto framed = ice::Rfc4571Framer::frame(packet);
    ASSERT_TRUE(framed.ok());
    boost::system::error_code ec;
    switch (mOptions.writeMode) {
      case WriteMode::Whole:
        boost::asio::write(c->socket, boost::asio::buffer(*framed), ec);
        break;
      case WriteMode::Split:
        // The cut falls inside the two-byte length. A 300-byte packet is framed as 01 2C plus the
        // payload, so 01 goes out alone and 2C with the 300 bytes follows.
        boost::asio::write(c->socket, boost::asio::buffer(framed->data(), 1), ec);
        if (!ec) boost::asio::write(c->socket, boost::asio::buffer(framed->data() + 1, framed->size() - 1), ec);
        break;
      case WriteMode::Coalesced:
        c->pending.insert(c->pending.end(), framed->begin(), framed->end());
        break;
    }
  }

  void flush(const std::shared_ptr<Connection>& c) {
    if (c->pending.empty()) return;
    boost::system::error_code ec;
    boost::asio::write(c->socket, boost::asio::buffer(c->pending), ec);
    c->pending.clear();
  }

  // One timer serves both DTLS and SCTP and is set to the earlier of their deadlines: with DTLS
  // due in 100 ms and SCTP in 40 ms it waits 40 ms. With no deadline it is cancelled, which also
  // lets the loop run out of work.
  void armTimer() {
    std::optional<util::TimePoint> next;
    if (mDtls) next = mDtls->nextDeadline();
    if (mChannels) {
      auto deadline = mChannels->nextDeadline();
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    if (!next) {
      mTimer.cancel();
      return;
    }
    // Setting a new expiry aborts the wait already pending. Its handler sees an error and returns,
    // so repeated calls don't build up parallel chains of timers.
    mTimer.expires_at(*next);
    mTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = util::Clock::now();
      if (mDtls) mDtls->handleTimeout(now);
      if (mChannels) mChannels->handleTimeout(now);
      // Retransmissions made by the timeouts do not pass through read(), so Coalesced mode needs
      // its own flush here.
      if (mDtlsConnection) flush(mDtlsConnection);
      armTimer();
    });
  }

  // DtlsTransport::Listener
  void sendPacket(std::span<const uint8_t> datagram) override { send(mDtlsConnection, datagram); }
  // Sets up what runs on top of DTLS: first the SRTP session that lets onPacket accept RTP, then
  // SCTP with its data channels. The channels report back to this object, and their packets leave
  // through sendSctpPacket.
  void onConnected(const SrtpKeyMaterial& keys) override {
    dtlsConnected = true;
    ASSERT_FALSE(SrtpLibrary::ensureInitialized().failed());
    auto srtp = SrtpSession::create(keys);
    ASSERT_TRUE(srtp.ok());
    mSrtp = std::move(srtp.value());
    auto channels = DataChannelSet::create(DataChannelParams{}, *this);
    ASSERT_TRUE(channels.ok());
    mChannels = std::move(channels.value());
    ASSERT_FALSE(mChannels->start({}, util::Clock::now()).failed());
  }
  void onApplicationData(std::span<const uint8_t> data) override {
    if (mChannels) mChannels->handlePacket(data, util::Clock::now());
  }
  // A failed handshake is reported as its own test failure, with its reason, rather than just as a
  // wait that ran out.
  void onFailed(const util::Error& error) override { ADD_FAILURE() << "peer dtls: " << error.message(); }
  void onClosed() override {}

  // DataChannelSet::Listener
  void sendSctpPacket(std::span<const uint8_t> packet) override {
    // Outside a connected DTLS session the packet is dropped. SCTP copes with that as with any
    // lost packet, by retransmitting what needs to arrive.
    if (mDtls && mDtls->isConnected()) (void)mDtls->send(packet);
  }
  void onChannelOpen(const std::string& label) override { openChannels.push_back(label); }
  void onChannelMessage(const std::string&, std::span<const uint8_t> data, bool) override {
    messages.emplace_back(data.begin(), data.end());
  }
  void onChannelClosed(const std::string&) override {}
  void onAssociationLost(const util::Error&) override {}

  boost::asio::io_context& mIo;
  ip::tcp::acceptor mAcceptor;
  boost::asio::steady_timer mTimer;
  std::shared_ptr<const DtlsCertificate> mCertificate;
  Options mOptions;
  // Grows in order of acceptance and keeps ended connections too; our end of those stays open
  // until close().
  std::vector<std::shared_ptr<Connection>> mConnections;
  std::unique_ptr<DtlsTransport> mDtls;
  // The first nominated connection when runDtls is set, otherwise null. It does not change
  // afterwards, even if another connection is nominated.
  std::shared_ptr<Connection> mDtlsConnection;
  std::unique_ptr<DataChannelSet> mChannels;
  std::unique_ptr<SrtpSession> mSrtp;
};

// Leaves ufrag and pwd empty; addPeer fills them in from the answer, or the test sets them itself.
PassivePeer::Options peerOptions(WriteMode mode = WriteMode::Whole, bool answerChecks = true, bool runDtls = true) {
  PassivePeer::Options options;
  options.writeMode = mode;
  options.answerChecks = answerChecks;
  options.runDtls = runDtls;
  return options;
}

// Returns the value of the first such attribute, up to the line end, or an empty string when there
// is none: "a=ice-ufrag:abcd" followed by CRLF gives "abcd". The name goes into the pattern
// unescaped, so it must hold no regex operators.
std::string attribute(const std::string& sdp, const std::string& name) {
  std::smatch match;
  const std::regex rx("a=" + name + ":([^\\r\\n]+)");
  return std::regex_search(sdp, match, rx) ? match[1].str() : std::string();
}

uint32_t candidatePriority(const std::string& init) {
  return ice::parseIceCandidate(ice::parseCandidateInitJson(init)->candidate)->priority;
}

// An offerer with two data channels and an audio track, sharing one loop with the passive peers. A
// test negotiates, adds peers and trickles their candidates by hand; nothing happens on the
// network side until runUntil turns the loop.
class IceTcpTest : public test::PcLoopTest<> {
 protected:
  void SetUp() override {
    PcConfig config;
    config.certificate = sCertificate;
    config.name = "offerer";
    // A single address keeps the candidate count predictable: one UDP candidate, then one active
    // TCP candidate once the remote side offers passive TCP.
    config.localAddresses = {ip::make_address("127.0.0.1")};
    mOfferer = std::make_unique<PeerConnection>(mIo, config, mEvents);
    ASSERT_FALSE(mOfferer->addDataChannel(kReliable, true, std::nullopt).failed());
    ASSERT_FALSE(mOfferer->addDataChannel(kLossy, false, 0).failed());
    ASSERT_FALSE(mOfferer->addAudioTrack(mTrack, mSender).failed());
  }

  // The peers are closed but not freed until the loop has run dry. Their handlers capture a raw
  // this, and one that had already completed when close() was called still runs and touches
  // members.
  void TearDown() override {
    mOfferer->close();
    mOfferer.reset();
    for (auto& peer : mPeers) peer->close();
    expectLoopRunsDry();
    mPeers.clear();
  }

  // Offer, and an answer from a real answerer that then goes away; returns the answer.
  std::string negotiate() {
    auto offer = mOfferer->createOffer(false);
    EXPECT_TRUE(offer.ok()) << offer.error().message();
    // Declared before the answerer, so it is destroyed after it and outlives its callbacks. The
    // candidates it collects are not passed to the offerer.
    NullListener answererEvents;
    PcConfig config;
    // The passive peer later presents this same certificate, so its DTLS handshake matches the
    // fingerprint in the answer.
    config.certificate = sCertificate;
    config.name = "answerer";
    config.localAddresses = {ip::make_address("127.0.0.1")};
    config.iceControlling = false;
    PeerConnection answerer(mIo, config, answererEvents);
    auto answer = answerer.acceptOffer(*offer);
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    answerer.close();
    EXPECT_FALSE(mOfferer->setRemoteAnswer(*answer).failed());
    return *answer;
  }

  // Takes the ICE credentials from the answer, overwriting those in options. The returned
  // reference stays valid when more peers are added: the vector may move its unique_ptrs, but not
  // the peers they own.
  PassivePeer& addPeer(const std::string& answer, PassivePeer::Options options) {
    options.ufrag = attribute(answer, "ice-ufrag");
    options.pwd = attribute(answer, "ice-pwd");
    mPeers.push_back(std::make_unique<PassivePeer>(mIo, sCertificate, options));
    return *mPeers.back();
  }

  NullListener mEvents;
  std::unique_ptr<PeerConnection> mOfferer;
  AudioTrackParams mTrack{"TR_abcdefghijkl", "ST_abcdefghijkl", 0x5EED0002, "cname-of-test"};
  std::shared_ptr<AudioSender> mSender = std::make_shared<AudioSender>();
  std::vector<std::unique_ptr<PassivePeer>> mPeers;
};

constexpr uint32_t kServerTcpPriority = 1671430143;  // what pion gives a passive TCP host candidate

TEST_F(IceTcpTest, ConnectsOverTcpCarriesDataAndAudioAndClosesTheConnection) {
  const std::string answer = negotiate();
  PassivePeer& peer = addPeer(answer, peerOptions());
  // The UDP candidate has to be in before the passive one is added, so that candidates[0] is UDP
  // and candidates[1] TCP in the checks below.
  ASSERT_TRUE(runUntil([this] { return mEvents.candidates.size() == 1; }));
  mOfferer->addRemoteCandidate(peer.candidateInit(kServerTcpPriority));

  ASSERT_TRUE(runUntil([&] { return mOfferer->isConnected() && peer.dtlsConnected; }))
      << toString(mOfferer->state()) << ", checks answered " << peer.checksAnswered;
  EXPECT_EQ(peer.accepted, 1);
  EXPECT_EQ(mOfferer->openTcpConnections(), 1u);
  EXPECT_EQ(mOfferer->stats().tcpConnectsStarted, 1u);

  // The passive offer added and announced one active candidate per address: port 9, below UDP.
  ASSERT_EQ(mEvents.candidates.size(), 2u);
  auto tcp = ice::parseIceCandidate(ice::parseCandidateInitJson(mEvents.candidates[1])->candidate);
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->transport, ice::IceTransport::Tcp);
  EXPECT_EQ(tcp->tcpType, ice::IceTcpType::Active);
  EXPECT_EQ(tcp->port, 9);
  EXPECT_EQ(tcp->address, "127.0.0.1");
  EXPECT_LT(tcp->priority, candidatePriority(mEvents.candidates[0]));
  EXPECT_EQ(ice::parseCandidateInitJson(mEvents.candidates[1])->usernameFragment,
            ice::parseCandidateInitJson(mEvents.candidates[0])->usernameFragment);

  // Data: SCTP over DTLS over the TCP connection.
  ASSERT_TRUE(runUntil([&] { return peer.openChannels.size() == 2 && mEvents.openChannels == 2; }));
  const util::Error sent = mOfferer->sendData(kReliable, bytes("over tcp"));
  ASSERT_FALSE(sent.failed()) << sent.message();
  ASSERT_TRUE(runUntil([&] { return !peer.messages.empty(); }));
  EXPECT_EQ(peer.messages[0], bytes("over tcp"));

  // Audio from another thread goes through the loop onto the stream.
  ASSERT_TRUE(runUntil([this] { return mSender->isBound(); }));
  // Sample i is 30 + i bytes long and filled with i + 1. Packet 2, for example, must be 12 + 32 =
  // 44 bytes and end in 3, so a lost, swapped or damaged packet shows.
  constexpr int kSamples = 5;
  std::thread writer([this] {
    for (int i = 0; i < kSamples; ++i) {
      const std::vector<uint8_t> sample(static_cast<size_t>(30 + i), static_cast<uint8_t>(i + 1));
      if (auto error = mSender->writeSample(sample.data(), sample.size())) ADD_FAILURE() << error.message();
    }
  });
  // The result is kept and asserted after join(). A failing ASSERT returns at once, and destroying
  // a thread that is still joinable would terminate the whole test program.
  const bool arrived = runUntil([&] { return peer.rtp.size() >= static_cast<size_t>(kSamples); });
  writer.join();
  ASSERT_TRUE(arrived) << "received " << peer.rtp.size();
  EXPECT_EQ(peer.badRtp, 0);
  for (int i = 0; i < kSamples; ++i) {
    const auto& packet = peer.rtp[static_cast<size_t>(i)];
    ASSERT_EQ(packet.size(), 12u + 30u + static_cast<size_t>(i));
    EXPECT_EQ(packet.back(), static_cast<uint8_t>(i + 1));
  }
  EXPECT_EQ(mSender->stats().packetsSent, static_cast<uint64_t>(kSamples));

  // close() closes the connection (after the last words: the peer's stream ends).
  mOfferer->close();
  // The loop must run on after close() for the end of the stream to reach the peer's read.
  ASSERT_TRUE(runUntil([&] { return peer.endOfStream == 1; }));
  EXPECT_EQ(mOfferer->openTcpConnections(), 0u);
}

// The read side reassembles frames whatever way the stream cuts them.
class IceTcpFramingTest : public IceTcpTest, public ::testing::WithParamInterface<WriteMode> {};

// Two open channels mean that STUN, DTLS and SCTP have all crossed the stream in the given write
// mode. A frame cut in the wrong place would tend to surface as an unknown packet or a stalled
// handshake.
TEST_P(IceTcpFramingTest, ReadsFramesHoweverTheStreamCutsThem) {
  const std::string answer = negotiate();
  PassivePeer& peer = addPeer(answer, peerOptions(GetParam()));
  mOfferer->addRemoteCandidate(peer.candidateInit(kServerTcpPriority));
  ASSERT_TRUE(runUntil([&] { return mOfferer->isConnected() && peer.openChannels.size() == 2; }))
      << toString(mOfferer->state());
  EXPECT_EQ(mOfferer->stats().unknownPackets, 0u);
}

// Indexes by enumerator value, so the names must stay in the order of WriteMode: Split is 1 and
// gives "Split".
std::string writeModeName(const ::testing::TestParamInfo<WriteMode>& param) {
  const char* const kNames[] = {"Whole", "Split", "Coalesced"};
  return kNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(WriteModes, IceTcpFramingTest,
                         ::testing::Values(WriteMode::Whole, WriteMode::Split, WriteMode::Coalesced), writeModeName);

TEST_F(IceTcpTest, ARefusedConnectionIsNotDialledAgainForRetransmittedChecks) {
  const std::string answer = negotiate();
  PassivePeer& peer = addPeer(answer, peerOptions());
  // A port with nothing listening, ranked first so that its pair is checked first.
  uint16_t closedPort = 0;
  {
    // The acceptor gets a free port from the system and gives it up at the end of this block,
    // after which a connection to that port is refused.
    ip::tcp::acceptor probe(mIo, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  mOfferer->addRemoteCandidate(ice::toCandidateInitJson(
      {"candidate:8 1 tcp " + std::to_string(kServerTcpPriority + 1) + " 127.0.0.1 " + std::to_string(closedPort) +
           " typ host tcptype passive",
       "0", 0, attribute(answer, "ice-ufrag")}));
  mOfferer->addRemoteCandidate(peer.candidateInit(kServerTcpPriority));

  ASSERT_TRUE(runUntil([&] { return mOfferer->isConnected() && mOfferer->stats().tcpConnectionsLost == 1; }));
  // The agent retransmits its check on the refused pair; that send fails instead of dialling.
  ASSERT_TRUE(runUntil([&] { return mOfferer->stats().sendFailures >= 1; }));
  // One dial for the refused candidate and one for the peer. A retransmitted check that dialled
  // again would make it three.
  EXPECT_EQ(mOfferer->stats().tcpConnectsStarted, 2u);
  EXPECT_EQ(mOfferer->stats().tcpConnectionsLost, 1u);
  EXPECT_EQ(mOfferer->openTcpConnections(), 1u);
}

TEST_F(IceTcpTest, IceRestartClosesConnectionsNotCarryingTheSelectedPair) {
  const std::string answer = negotiate();
  // A silent peer ranked first gets a connection that never answers; the second peer is selected.
  PassivePeer& silent = addPeer(answer, peerOptions(WriteMode::Whole, false));
  PassivePeer& peer = addPeer(answer, peerOptions());
  mOfferer->addRemoteCandidate(silent.candidateInit(kServerTcpPriority + 1));
  mOfferer->addRemoteCandidate(peer.candidateInit(kServerTcpPriority));
  // silent.accepted is part of the wait because the second pair can be selected while the
  // connection to the silent peer is still being set up. The restart must find both connections
  // open.
  ASSERT_TRUE(runUntil([&] {
    return mOfferer->isConnected() && peer.openChannels.size() == 2 && mEvents.openChannels == 2 && silent.accepted;
  }));
  EXPECT_EQ(mOfferer->openTcpConnections(), 2u);

  auto restartOffer = mOfferer->createOffer(true);
  ASSERT_TRUE(restartOffer.ok());
  EXPECT_EQ(mOfferer->openTcpConnections(), 1u) << "the selected pair's connection stays";
  // The offerer's count drops within createOffer, but the silent peer learns of it only when the
  // loop delivers the end of the stream.
  ASSERT_TRUE(runUntil([&] { return silent.endOfStream == 1; }));
  // Until the restarted ICE selects a pair, the kept connection carries everything.
  ASSERT_FALSE(mOfferer->sendData(kReliable, bytes("during restart")).failed());
  ASSERT_TRUE(runUntil([&] { return !peer.messages.empty(); }));
  EXPECT_EQ(peer.endOfStream, 0);

  // The answer brings new credentials; a new passive peer answers them and is selected: the
  // connection kept across the restart goes.
  std::string restartAnswer = answer;
  // Prefixing the old values gives credentials that surely differ, which is what marks the answer
  // as an ICE restart.
  const std::string ufrag = "Rstrt" + attribute(answer, "ice-ufrag");
  const std::string pwd = "restartedpassword" + attribute(answer, "ice-pwd");
  // Replaces every occurrence, so media sections that repeat the attribute keep agreeing. ICE
  // credentials consist of letters, digits, + and /, so no $ in them can be taken for a
  // replacement escape.
  restartAnswer = std::regex_replace(restartAnswer, std::regex("a=ice-ufrag:[^\\r\\n]+"), "a=ice-ufrag:" + ufrag);
  restartAnswer = std::regex_replace(restartAnswer, std::regex("a=ice-pwd:[^\\r\\n]+"), "a=ice-pwd:" + pwd);
  ASSERT_FALSE(mOfferer->setRemoteAnswer(restartAnswer).failed());
  // No DTLS on this peer: the offerer's existing session lives on across the restart, and a new
  // handshake would disturb it. The peer just answers checks and counts nominations.
  PassivePeer::Options nextOptions = peerOptions(WriteMode::Whole, true, false);
  nextOptions.ufrag = ufrag;
  nextOptions.pwd = pwd;
  mPeers.push_back(std::make_unique<PassivePeer>(mIo, sCertificate, nextOptions));
  PassivePeer& next = *mPeers.back();
  mOfferer->addRemoteCandidate(next.candidateInit(kServerTcpPriority));
  ASSERT_TRUE(runUntil([&] { return next.nominations >= 1 && peer.endOfStream == 1; }));
  EXPECT_EQ(mOfferer->openTcpConnections(), 1u);
}

TEST_F(IceTcpTest, AudioWaitingForTheLoopIsBounded) {
  const std::string answer = negotiate();
  PassivePeer& peer = addPeer(answer, peerOptions());
  mOfferer->addRemoteCandidate(peer.candidateInit(kServerTcpPriority));
  // Waiting for peer.dtlsConnected matters for the counts below: until the peer has its SRTP
  // session it drops RTP, and the expected total would not be reached.
  ASSERT_TRUE(runUntil([&] { return mOfferer->isConnected() && mSender->isBound() && peer.dtlsConnected; }));

  // Let everything already posted run (a sender report may be on its way), then write while the
  // loop stands still: only kMaxQueuedAudioPackets may wait for it.
  mIo.restart();
  // poll() runs the handlers that are ready without waiting for more. It would return at once on a
  // stopped context, hence the restart() before it.
  mIo.poll();
  constexpr size_t kExtra = 7;
  const std::vector<uint8_t> sample(40, 0xA5);
  // This thread is also the one that runs the loop, so nothing drains the queue meanwhile. The
  // first kMaxQueuedAudioPackets writes are queued and the last 7 dropped, yet writeSample reports
  // no error for those either.
  for (size_t i = 0; i < PathSet::kMaxQueuedAudioPackets + kExtra; ++i) {
    ASSERT_FALSE(mSender->writeSample(sample.data(), sample.size()).failed());
  }
  EXPECT_EQ(mSender->stats().droppedQueueFull, kExtra);
  EXPECT_EQ(mSender->stats().packetsSent, PathSet::kMaxQueuedAudioPackets);
  ASSERT_TRUE(runUntil([&] { return peer.rtp.size() >= PathSet::kMaxQueuedAudioPackets; }));
  // Taken by the loop, the queue has room again.
  ASSERT_FALSE(mSender->writeSample(sample.data(), sample.size()).failed());
  EXPECT_EQ(mSender->stats().droppedQueueFull, kExtra);
  // Exact equality: the queued packets plus the one just written. The 7 dropped samples must not
  // turn up later.
  ASSERT_TRUE(runUntil([&] { return peer.rtp.size() == PathSet::kMaxQueuedAudioPackets + 1; }));
}

}  // namespace
}  // namespace rtc
