/*
 * Translates between LiveKit's protobuf signalling and the plain structs the rest of the client
 * uses. Incoming bytes go through decodeServerMessage, which parses one SignalResponse and turns
 * whichever oneof member is set into one alternative of ServerMessage. Outgoing requests each fill
 * one member of a fresh SignalRequest and leave through serialize; user data goes the same way in
 * a DataPacket. The functions keep no state between calls, but loading this code installs a
 * process-wide protobuf log handler. userDataPacketSize has to mirror encodeUserDataPacket field
 * for field.
 */
#include <limits>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "livekit_rtc.pb.h"
#include "lk/signal_messages.h"
#include "util/log.h"

namespace lk {
namespace {

// ByteSizeLong must come first: besides giving the buffer length it caches the nested sizes that
// SerializeWithCachedSizesToArray relies on, so the message must not change between the two calls.
// A message with nothing set yields an empty vector, whose data() may be null, hence the check.
std::vector<uint8_t> serialize(const google::protobuf::MessageLite& message) {
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  if (!bytes.empty()) message.SerializeWithCachedSizesToArray(bytes.data());
  return bytes;
}

std::vector<IceServerInfo> iceServersOf(const google::protobuf::RepeatedPtrField<livekit::ICEServer>& servers) {
  std::vector<IceServerInfo> result;
  result.reserve(servers.size());
  for (const auto& s : servers) {
    IceServerInfo info;
    info.urls.assign(s.urls().begin(), s.urls().end());
    info.username = s.username();
    info.credential = s.credential();
    result.push_back(std::move(info));
  }
  return result;
}

JoinInfo joinOf(const livekit::JoinResponse& join) {
  JoinInfo info;
  info.roomName = join.room().name();
  info.roomSid = join.room().sid();
  info.participantSid = join.participant().sid();
  info.identity = join.participant().identity();
  info.iceServers = iceServersOf(join.ice_servers());
  info.subscriberPrimary = join.subscriber_primary();
  info.fastPublish = join.fast_publish();
  info.alternativeUrl = join.alternative_url();
  // Zero and negative values both become 0, which startKeepAlive takes as "off": with a zero
  // interval no ping is scheduled, with a zero timeout no silence timer is armed.
  info.pingInterval = std::chrono::seconds(join.ping_interval() > 0 ? join.ping_interval() : 0);
  info.pingTimeout = std::chrono::seconds(join.ping_timeout() > 0 ? join.ping_timeout() : 0);
  info.serverVersion = join.server_info().version();
  info.serverProtocol = join.server_info().protocol();
  // Both settings can also be unset, or the whole configuration absent. Only an explicit DISABLED
  // or ENABLED counts, so either way resuming stays allowed and relays are not forced.
  info.resumeDisabled = join.client_configuration().resume_connection() == livekit::DISABLED;
  info.forceRelay = join.client_configuration().force_relay() == livekit::ENABLED;
  for (const auto& other : join.other_participants()) {
    if (other.state() != livekit::ParticipantInfo::DISCONNECTED) info.otherParticipants.push_back(other.sid());
  }
  return info;
}

// libprotobuf writes its complaints about a message (invalid UTF-8 in a string, say) straight to
// standard error, with a blocking write per message: a server could flood it and stall the loop.
// They go through our own bounded, non-blocking diagnostics instead.
void routeProtobufLog(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  util::log(level >= google::protobuf::LOGLEVEL_ERROR ? util::LogLevel::Warn : util::LogLevel::Debug,
            "protobuf: " + message);
}

// Runs during static initialization, so the handler is in place without a setup call; the bool
// exists only to give the lambda something to initialize.
const bool kProtobufLogRouted = [] {
  google::protobuf::SetLogHandler(&routeProtobufLog);
  return true;
}();

}  // namespace

util::Result<ServerMessage> decodeServerMessage(const uint8_t* data, size_t size) {
  (void)kProtobufLogRouted;
  // ParseFromArray takes an int, so a larger size would be changed by the cast below.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return util::fail("signal message too large");
  livekit::SignalResponse response;
  // An empty frame is valid protobuf: it parses with no member set and ends up as OtherMessage,
  // not as an error.
  if (!response.ParseFromArray(data, static_cast<int>(size))) return util::fail("malformed signal message");

  using R = livekit::SignalResponse;
  switch (response.message_case()) {
    case R::kJoin:
      return ServerMessage{joinOf(response.join())};
    case R::kAnswer:
      return ServerMessage{SdpMessage{false, response.answer().sdp(), response.answer().id()}};
    case R::kOffer:
      return ServerMessage{SdpMessage{true, response.offer().sdp(), response.offer().id()}};
    case R::kTrickle: {
      const auto& t = response.trickle();
      // Any value other than SUBSCRIBER, including a field left out, counts as the publisher.
      const auto target = t.target() == livekit::SUBSCRIBER ? SignalTarget::Subscriber : SignalTarget::Publisher;
      return ServerMessage{TrickleMessage{t.candidateinit(), target, t.final()}};
    }
    case R::kLeave: {
      const auto& l = response.leave();
      LeaveMessage leave;
      leave.reason = l.reason();
      leave.canReconnect = l.can_reconnect();
      // An action this build does not know falls to Disconnect. canReconnect is copied as sent and
      // does not influence the action.
      switch (l.action()) {
        case livekit::LeaveRequest::RESUME: leave.action = LeaveAction::Resume; break;
        case livekit::LeaveRequest::RECONNECT: leave.action = LeaveAction::Reconnect; break;
        default: leave.action = LeaveAction::Disconnect; break;
      }
      for (const auto& region : l.regions().regions()) leave.regions.push_back({region.region(), region.url()});
      return ServerMessage{leave};
    }
    case R::kTrackPublished:
      return ServerMessage{TrackPublishedMessage{response.track_published().cid(),
                                                 response.track_published().track().sid()}};
    case R::kTrackUnpublished:
      return ServerMessage{TrackUnpublishedMessage{response.track_unpublished().track_sid()}};
    case R::kReconnect:
      return ServerMessage{ReconnectMessage{iceServersOf(response.reconnect().ice_servers()),
                                            response.reconnect().last_message_seq(),
                                            response.reconnect().client_configuration().force_relay() ==
                                                livekit::ENABLED}};
    case R::kRefreshToken:
      return ServerMessage{RefreshTokenMessage{response.refresh_token()}};
    case R::kPongResp:
      return ServerMessage{PongMessage{response.pong_resp().last_ping_timestamp(), response.pong_resp().timestamp()}};
    case R::kPong:
      // This older form carries a single timestamp, so the ping time is set to 0; the connection's
      // onFrame then leaves its round-trip time untouched.
      return ServerMessage{PongMessage{0, response.pong()}};
    case R::kRequestResponse: {
      const auto& r = response.request_response();
      RequestResponseMessage msg{r.request_id(), r.reason(), r.message(), {}};
      // For a response to any other kind of request the cid stays empty.
      if (r.has_add_track()) msg.addTrackCid = r.add_track().cid();
      return ServerMessage{msg};
    }
    case R::kUpdate: {
      ParticipantUpdateMessage update;
      for (const auto& participant : response.update().participants()) {
        // Participants who left are kept here and flagged, unlike in joinOf, which drops them.
        ParticipantTracks entry{participant.sid(), participant.identity(), {},
                                participant.state() == livekit::ParticipantInfo::DISCONNECTED};
        for (const auto& track : participant.tracks()) {
          ParticipantTracks::Track t{track.sid(), {}};
          for (const auto& codec : track.codecs()) {
            // Codecs without a cid add nothing, so a track's cids may be empty.
            if (!codec.cid().empty()) t.cids.push_back(codec.cid());
          }
          entry.tracks.push_back(std::move(t));
        }
        update.participants.push_back(std::move(entry));
      }
      return ServerMessage{std::move(update)};
    }
    case R::kMute:
      return ServerMessage{MuteMessage{response.mute().sid(), response.mute().muted()}};
    default:
      // Covers both members not handled above and a response with no member set.
      return ServerMessage{OtherMessage{}};
  }
}

std::vector<uint8_t> encodeOffer(const std::string& sdp, uint32_t id) {
  livekit::SignalRequest request;
  auto* offer = request.mutable_offer();
  // The type string repeats what the chosen oneof member already says; decodeServerMessage goes by
  // the member alone.
  offer->set_type("offer");
  offer->set_sdp(sdp);
  offer->set_id(id);
  return serialize(request);
}

std::vector<uint8_t> encodeAnswer(const std::string& sdp, uint32_t id) {
  livekit::SignalRequest request;
  auto* answer = request.mutable_answer();
  answer->set_type("answer");
  answer->set_sdp(sdp);
  answer->set_id(id);
  return serialize(request);
}

std::vector<uint8_t> encodeTrickle(const std::string& candidateInit, SignalTarget target, bool final) {
  livekit::SignalRequest request;
  auto* trickle = request.mutable_trickle();
  trickle->set_candidateinit(candidateInit);
  trickle->set_target(target == SignalTarget::Subscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
  trickle->set_final(final);
  return serialize(request);
}

std::vector<uint8_t> encodeAddTrack(const AddTrackParams& params) {
  livekit::SignalRequest request;
  auto* add = request.mutable_add_track();
  add->set_cid(params.cid);
  add->set_name(params.name);
  add->set_type(livekit::AUDIO);
  add->set_source(livekit::MICROPHONE);
  add->set_stereo(params.stereo);
  add->set_disable_dtx(params.disableDtx);
  add->set_disable_red(params.disableRed);
  add->set_encryption(livekit::Encryption::NONE);
  return serialize(request);
}

std::vector<uint8_t> encodeLeave(int reason, LeaveAction action) {
  livekit::SignalRequest request;
  auto* leave = request.mutable_leave();
  leave->set_reason(static_cast<livekit::DisconnectReason>(reason));
  // Cast by number, not mapped by name as in decoding, so LeaveAction's values must stay equal to
  // those of LeaveRequest.Action.
  leave->set_action(static_cast<livekit::LeaveRequest::Action>(static_cast<int>(action)));
  return serialize(request);
}

std::vector<uint8_t> encodePingReq(int64_t timestampMs, int64_t rttMs) {
  livekit::SignalRequest request;
  auto* ping = request.mutable_ping_req();
  ping->set_timestamp(timestampMs);
  ping->set_rtt(rttMs);
  return serialize(request);
}

// A field added here must also be added to userDataPacketSize, or the two sizes drift apart.
std::vector<uint8_t> encodeUserDataPacket(const std::vector<uint8_t>& payload, uint32_t sequence) {
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket::RELIABLE);
  packet.mutable_user()->set_payload(payload.data(), payload.size());
  packet.set_sequence(sequence);
  return serialize(packet);
}

// Lets protobuf measure the packet with an empty user part, then works out by hand what the
// payload adds, so no payload buffer is needed.
size_t userDataPacketSize(size_t payloadSize, uint32_t sequence) {
  using google::protobuf::io::CodedOutputStream;
  livekit::DataPacket packet;
  packet.set_kind(livekit::DataPacket::RELIABLE);
  // Merely touching the member makes it present, so its tag and length byte are counted.
  packet.mutable_user();
  packet.set_sequence(sequence);
  // Everything but the user packet's payload: an empty user packet is its tag and a zero length.
  const size_t around = packet.ByteSizeLong();
  // An empty payload is a default value and is not written, so nothing is added.
  if (payloadSize == 0) return around;
  // Tag, length varint and bytes of the payload field: 200 bytes give 1 + 2 + 200 = 203.
  const size_t user = 1 + CodedOutputStream::VarintSize64(payloadSize) + payloadSize;  // payload = 2
  // Swaps the one-byte zero length counted in around for the real one. With user = 203, whose
  // varint takes 2 bytes, the result is around - 1 + 2 + 203 = around + 204.
  return around - 1 + CodedOutputStream::VarintSize64(user) + user;
}

}  // namespace lk
