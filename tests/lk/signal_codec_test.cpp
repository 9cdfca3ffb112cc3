// The signalling codec against bytes made with LiveKit's own protocol definitions (Go), so a wrong
// field number or type in our .proto subset shows up here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "livekit_rtc.pb.h"
#include "lk/signal_messages.h"

namespace lk {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies char by char into uint8_t, so a byte of 0x80 or above keeps its bit pattern; serialized
// protobuf strings can therefore be compared with the arrays below.
Bytes stringBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Official encodings (Go's marshaller puts oneof members last; field order is free on the wire, so
// the test compares parsed messages where the order differs).
const Bytes kDataHello1 = {0x80, 0x01, 0x01, 0x12, 0x07, 0x12, 0x05, 'h', 'e', 'l', 'l', 'o'};
// The tag 0x80 0x01 is the varint 128, which is field 16 (sequence) as a varint. The trailing 0x12
// 0x00 is a user packet of length zero: an empty payload is left out, but the oneof member must
// still be written, or the receiver would see no user packet.
const Bytes kDataEmpty2 = {0x80, 0x01, 0x02, 0x12, 0x00};
// The outer length 0x1e is 30: 17 bytes for the cid, 11 for the name and 2 for field 8. The tests
// set just cid and name, so the 0x40 0x02 at the end has to come from the encoder or the parameter
// defaults.
const Bytes kAddTrack = {0x22, 0x1e, 0x0a, 0x0f, 'T', 'R', '_', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                         'k', 'l', 0x12, 0x09, 'S', 't', 'a', 't', 'i', 'o', 'n', ' ', '1', 0x40, 0x02};
// Holds reason 1 and nothing else: Disconnect is the action's zero value, which proto3 leaves off
// the wire.
const Bytes kLeave = {0x42, 0x02, 0x10, 0x01};
// The timestamp takes a six-byte varint, so the body is 1 + 6 bytes for it and 2 for the second
// number, the 9 given as length.
const Bytes kPingReq = {0x82, 0x01, 0x09, 0x08, 0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31, 0x10, 0x0c};
// Field 10 holds the ping timeout (0x50 0x0f, 15) and field 11 the interval (0x58 0x05, 5), so the
// timeout comes first on the wire.
const Bytes kJoinResponse = {
    0x0a, 0x4a, 0x0a, 0x0a, 0x0a, 0x04, 0x52, 0x4d, 0x5f, 0x78, 0x12, 0x02, 0x72, 0x31, 0x12, 0x11, 0x0a, 0x04, 0x50,
    0x41, 0x5f, 0x79, 0x12, 0x03, 0x70, 0x75, 0x62, 0x2a, 0x01, 0x6d, 0x4a, 0x01, 0x6e, 0x2a, 0x15, 0x0a, 0x13, 0x73,
    0x74, 0x75, 0x6e, 0x3a, 0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x31, 0x3a, 0x33, 0x34, 0x37, 0x38, 0x30,
    0x01, 0x50, 0x0f, 0x58, 0x05, 0x62, 0x0a, 0x12, 0x06, 0x31, 0x2e, 0x31, 0x33, 0x2e, 0x35, 0x18, 0x11, 0x78, 0x01};
// A join and a reconnect response with TURN URLs and the client configuration's force_relay on.
const Bytes kJoinWithTurn = {
    0x0a, 0x54, 0x2a, 0x4e, 0x0a, 0x21, 0x74, 0x75, 0x72, 0x6e, 0x3a, 0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e,
    0x31, 0x3a, 0x33, 0x34, 0x37, 0x39, 0x3f, 0x74, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x72, 0x74, 0x3d, 0x75, 0x64,
    0x70, 0x0a, 0x21, 0x74, 0x75, 0x72, 0x6e, 0x73, 0x3a, 0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x31, 0x3a,
    0x34, 0x34, 0x33, 0x3f, 0x74, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x72, 0x74, 0x3d, 0x74, 0x63, 0x70, 0x12, 0x02,
    0x75, 0x31, 0x1a, 0x02, 0x63, 0x31, 0x42, 0x02, 0x28, 0x02};
// The same ICE server and configuration bytes as in the join, but under other field numbers: the
// server is field 1 here and 5 in the join, the configuration field 2 here and 8 there. The
// closing 0x20 0x07 is the last message sequence, 7.
const Bytes kReconnectWithTurn = {
    0x9a, 0x01, 0x56, 0x0a, 0x4e, 0x0a, 0x21, 0x74, 0x75, 0x72, 0x6e, 0x3a, 0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30,
    0x2e, 0x31, 0x3a, 0x33, 0x34, 0x37, 0x39, 0x3f, 0x74, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x72, 0x74, 0x3d, 0x75,
    0x64, 0x70, 0x0a, 0x21, 0x74, 0x75, 0x72, 0x6e, 0x73, 0x3a, 0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e, 0x31,
    0x3a, 0x34, 0x34, 0x33, 0x3f, 0x74, 0x72, 0x61, 0x6e, 0x73, 0x70, 0x6f, 0x72, 0x74, 0x3d, 0x74, 0x63, 0x70, 0x12,
    0x02, 0x75, 0x31, 0x1a, 0x02, 0x63, 0x31, 0x12, 0x02, 0x28, 0x02, 0x20, 0x07};
const Bytes kLeaveResume = {0x42, 0x04, 0x10, 0x04, 0x18, 0x01};
// A leave RECONNECT (reason MIGRATION, can_reconnect) naming two regions: eu (wss://eu.x, distance
// 120) and us (https://us.x, distance 9000).
const Bytes kLeaveReconnectWithRegions = {
    0x42, 0x33, 0x08, 0x01, 0x10, 0x08, 0x18, 0x02, 0x22, 0x2b, 0x0a, 0x12, 0x0a, 0x02, 0x65, 0x75, 0x12, 0x0a,
    0x77, 0x73, 0x73, 0x3a, 0x2f, 0x2f, 0x65, 0x75, 0x2e, 0x78, 0x18, 0x78, 0x0a, 0x15, 0x0a, 0x02, 0x75, 0x73,
    0x12, 0x0c, 0x68, 0x74, 0x74, 0x70, 0x73, 0x3a, 0x2f, 0x2f, 0x75, 0x73, 0x2e, 0x78, 0x18, 0xa8, 0x46};
const Bytes kSpeakersChanged = {0x52, 0x00};
// The client's own track id, TR_abc, sits in field 3 of the codec entry (0x6a) nested in the
// track, while the server's id TR_AMx is the track's field 1.
const Bytes kParticipantUpdate = {
    0x2a, 0x33, 0x0a, 0x31, 0x0a, 0x04, 0x50, 0x41, 0x5f, 0x79, 0x12, 0x03, 0x70, 0x75, 0x62, 0x22, 0x24, 0x0a,
    0x06, 0x54, 0x52, 0x5f, 0x41, 0x4d, 0x78, 0x1a, 0x01, 0x6e, 0x6a, 0x17, 0x0a, 0x0a, 0x61, 0x75, 0x64, 0x69,
    0x6f, 0x2f, 0x6f, 0x70, 0x75, 0x73, 0x12, 0x01, 0x31, 0x1a, 0x06, 0x54, 0x52, 0x5f, 0x61, 0x62, 0x63};

template <typename Message>
Message parse(const Bytes& bytes) {
  Message message;
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
  // failed parse the caller goes on with whatever was read, so later checks may fail as well.
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return message;
}

TEST(SignalCodec, UserDataPacketMatchesTheOfficialEncoding) {
  struct Case {
    Bytes payload;
    uint32_t sequence;
    // A reference is enough, since the arrays it binds to are namespace constants that outlive the
    // test.
    const Bytes& official;
  };
  const Case cases[] = {{stringBytes("hello"), 1, kDataHello1}, {Bytes{}, 2, kDataEmpty2}};
  for (const auto& c : cases) {
    const Bytes ours = encodeUserDataPacket(c.payload, c.sequence);
    // Equal sizes catch extra or missing bytes without depending on field order: 12 bytes for
    // "hello", 5 for the empty payload.
    ASSERT_EQ(ours.size(), c.official.size());
    const auto a = parse<livekit::DataPacket>(ours);
    const auto b = parse<livekit::DataPacket>(c.official);
    // Both messages are written again by the same library, which puts their fields in one order,
    // so a difference left here is one of content.
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    EXPECT_EQ(a.sequence(), c.sequence);
    EXPECT_EQ(a.kind(), livekit::DataPacket::RELIABLE);
    EXPECT_FALSE(a.user().has_topic());
    EXPECT_EQ(a.destination_identities_size(), 0);
    EXPECT_EQ(a.user().payload(), std::string(c.payload.begin(), c.payload.end()));
  }
}

// The size is known before a message is numbered: at each varint length boundary of the
// payload's length, the user packet's length and the sequence.
TEST(SignalCodec, UserDataPacketSizeIsTheEncodedSize) {
  // A payload of 125 makes a user packet of 1 + 1 + 125 = 127 bytes, whose length fits one varint
  // byte; 126 makes 128 and needs two. Likewise 16380 gives 1 + 2 + 16380 = 16383, the last
  // two-byte length. Zero is a case of its own, as the payload field disappears.
  for (const size_t payloadSize : {0, 1, 124, 125, 126, 127, 128, 16379, 16380, 16383, 16384, 65535, 1048576}) {
    // A sequence of 127 takes one varint byte, 128 two, 16384 three and 4294967295 five.
    for (const uint32_t sequence : {0u, 1u, 127u, 128u, 16384u, 4294967295u}) {
      EXPECT_EQ(userDataPacketSize(payloadSize, sequence), encodeUserDataPacket(Bytes(payloadSize, 0xab), sequence).size())
          << payloadSize << " bytes, sequence " << sequence;
    }
  }
}

TEST(SignalCodec, RequestsMatchTheOfficialEncoding) {
  AddTrackParams add;
  add.cid = "TR_abcdefghijkl";
  add.name = "Station 1";
  EXPECT_EQ(encodeAddTrack(add), kAddTrack);
  EXPECT_EQ(encodeLeave(1, LeaveAction::Disconnect), kLeave);
  EXPECT_EQ(encodePingReq(1700000000000, 12), kPingReq);
}

// disable_red (AddTrackRequest field 13) is the only difference a track without RED makes.
TEST(SignalCodec, AddTrackSaysDisableRedOnlyWhenAsked) {
  for (bool disableRed : {false, true}) {
    AddTrackParams add;
    add.cid = "TR_abcdefghijkl";
    add.name = "Station 1";
    add.disableRed = disableRed;
    const std::vector<uint8_t> bytes = encodeAddTrack(add);
    livekit::SignalRequest request;
    ASSERT_TRUE(request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    ASSERT_TRUE(request.has_add_track());
    EXPECT_EQ(request.add_track().disable_red(), disableRed);
    // With the flag cleared, what remains must equal the reference request, so setting it may not
    // disturb another field.
    request.mutable_add_track()->clear_disable_red();
    EXPECT_EQ(request.SerializeAsString(), std::string(kAddTrack.begin(), kAddTrack.end()));
  }
}

TEST(SignalCodec, DecodesTheJoinResponse) {
  auto message = decodeServerMessage(kJoinResponse.data(), kJoinResponse.size());
  ASSERT_TRUE(message.ok());
  // get_if gives null when another alternative is held, so the ASSERT below must come before the
  // first dereference. The pointer looks into message, which has to stay alive.
  const auto* join = std::get_if<JoinInfo>(&message.value());
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->roomSid, "RM_x");
  EXPECT_EQ(join->roomName, "r1");
  EXPECT_EQ(join->participantSid, "PA_y");
  EXPECT_EQ(join->identity, "pub");
  EXPECT_TRUE(join->subscriberPrimary);
  EXPECT_TRUE(join->fastPublish);
  // Interval and timeout differ in the data, so swapping the two fields would fail here.
  EXPECT_EQ(join->pingInterval, std::chrono::seconds(5));
  EXPECT_EQ(join->pingTimeout, std::chrono::seconds(15));
  EXPECT_EQ(join->serverVersion, "1.13.5");
  EXPECT_EQ(join->serverProtocol, 17);
  ASSERT_EQ(join->iceServers.size(), 1u);
  EXPECT_EQ(join->iceServers[0].urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
}

TEST(SignalCodec, DecodesIceServersAndForceRelayOfJoinAndReconnect) {
  const std::vector<std::string> urls = {"turn:127.0.0.1:3479?transport=udp", "turns:127.0.0.1:443?transport=tcp"};
  auto join = decodeServerMessage(kJoinWithTurn.data(), kJoinWithTurn.size());
  ASSERT_TRUE(join.ok());
  const auto* info = std::get_if<JoinInfo>(&join.value());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->iceServers.size(), 1u);
  EXPECT_EQ(info->iceServers[0].urls, urls);
  EXPECT_EQ(info->iceServers[0].username, "u1");
  EXPECT_EQ(info->iceServers[0].credential, "c1");
  EXPECT_TRUE(info->forceRelay);

  auto reconnect = decodeServerMessage(kReconnectWithTurn.data(), kReconnectWithTurn.size());
  ASSERT_TRUE(reconnect.ok());
  const auto* again = std::get_if<ReconnectMessage>(&reconnect.value());
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->iceServers.size(), 1u);
  EXPECT_EQ(again->iceServers[0].urls, urls);
  EXPECT_TRUE(again->forceRelay);
  EXPECT_EQ(again->lastMessageSeq, 7u);

  // The plain join response has neither.
  auto plain = decodeServerMessage(kJoinResponse.data(), kJoinResponse.size());
  ASSERT_TRUE(plain.ok());
  // std::get throws on a wrong alternative, which fails the test without a separate null check.
  EXPECT_FALSE(std::get<JoinInfo>(plain.value()).forceRelay);
}

TEST(SignalCodec, DecodesOwnTracksFromAParticipantUpdate) {
  auto message = decodeServerMessage(kParticipantUpdate.data(), kParticipantUpdate.size());
  ASSERT_TRUE(message.ok());
  const auto* update = std::get_if<ParticipantUpdateMessage>(&message.value());
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->participants.size(), 1u);
  EXPECT_EQ(update->participants[0].sid, "PA_y");
  ASSERT_EQ(update->participants[0].tracks.size(), 1u);
  EXPECT_EQ(update->participants[0].tracks[0].sid, "TR_AMx");
  EXPECT_EQ(update->participants[0].tracks[0].cids, std::vector<std::string>{"TR_abc"});
}

TEST(SignalCodec, DecodesTheRegionsALeaveNames) {
  // Our subset reads every field of it: built again, the message is the same bytes.
  const auto official = parse<livekit::SignalResponse>(kLeaveReconnectWithRegions);
  const Bytes rebuilt = stringBytes(official.SerializeAsString());
  EXPECT_EQ(rebuilt, kLeaveReconnectWithRegions);
  ASSERT_EQ(official.leave().regions().regions_size(), 2);
  // The distance is the two-byte varint 0xa8 0x46: 40 + 70 * 128 = 9000.
  EXPECT_EQ(official.leave().regions().regions(1).distance(), 9000);

  auto decoded = decodeServerMessage(kLeaveReconnectWithRegions.data(), kLeaveReconnectWithRegions.size());
  ASSERT_TRUE(decoded.ok());
  const auto* leave = std::get_if<LeaveMessage>(&decoded.value());
  ASSERT_NE(leave, nullptr);
  EXPECT_EQ(leave->reason, 8);
  EXPECT_EQ(leave->action, LeaveAction::Reconnect);
  EXPECT_TRUE(leave->canReconnect);
  ASSERT_EQ(leave->regions.size(), 2u);
  EXPECT_EQ(leave->regions[0].name, "eu");
  EXPECT_EQ(leave->regions[0].url, "wss://eu.x");
  EXPECT_EQ(leave->regions[1].name, "us");
  EXPECT_EQ(leave->regions[1].url, "https://us.x");
}

TEST(SignalCodec, DecodesLeaveUnknownMembersAndRejectsGarbage) {
  auto leave = decodeServerMessage(kLeaveResume.data(), kLeaveResume.size());
  ASSERT_TRUE(leave.ok());
  const auto* l = std::get_if<LeaveMessage>(&leave.value());
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->reason, 4);
  EXPECT_EQ(l->action, LeaveAction::Resume);
  // The message has no regions field, which must decode to an empty list and not an error.
  EXPECT_TRUE(l->regions.empty());

  auto other = decodeServerMessage(kSpeakersChanged.data(), kSpeakersChanged.size());
  ASSERT_TRUE(other.ok());
  // A valid message of a kind the decoder has no type for is a success holding OtherMessage, so
  // callers can tell it from broken input.
  EXPECT_TRUE(std::holds_alternative<OtherMessage>(other.value()));

  // The header announces a join of 74 bytes but only 18 follow it, so the parse runs out of input
  // and must return an error, not a half-filled JoinInfo.
  const Bytes truncated(kJoinResponse.begin(), kJoinResponse.begin() + 20);
  EXPECT_FALSE(decodeServerMessage(truncated.data(), truncated.size()).ok());
}

}  // namespace
}  // namespace lk
