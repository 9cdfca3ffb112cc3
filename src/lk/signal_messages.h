// Plain forms of the signalling messages the session uses. The protobuf types stay inside
// signal_codec.cpp; everything else in the client works with these structs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace lk {

enum class SignalTarget : int { Publisher = 0, Subscriber = 1 };

// LiveKit's LeaveRequest.Action.
enum class LeaveAction : int { Disconnect = 0, Resume = 1, Reconnect = 2 };

// One region of the hosted service: an entry of its regions list, or of the regions a server's
// leave names.
struct RegionInfo {
  std::string name;  // "eu-central", for logs
  std::string url;   // the region's server URL, as listed
};

struct IceServerInfo {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct JoinInfo {
  std::string roomName;
  std::string roomSid;
  std::string participantSid;
  std::string identity;
  std::vector<IceServerInfo> iceServers;
  bool subscriberPrimary = false;
  bool fastPublish = false;
  std::string alternativeUrl;
  std::chrono::seconds pingInterval{0};
  std::chrono::seconds pingTimeout{0};
  std::string serverVersion;
  int serverProtocol = 0;
  bool resumeDisabled = false;
  bool forceRelay = false;  // the server's client configuration: use TURN relays only
  std::vector<std::string> otherParticipants;  // sids of the others in the room, gone ones left out
};

struct SdpMessage {
  bool isOffer = false;  // else an answer
  std::string sdp;
  uint32_t id = 0;
};

struct TrickleMessage {
  std::string candidateInit;  // RTCIceCandidateInit as JSON
  SignalTarget target = SignalTarget::Publisher;
  bool final = false;
};

struct LeaveMessage {
  int reason = 0;  // DisconnectReason value
  LeaveAction action = LeaveAction::Disconnect;
  bool canReconnect = false;
  std::vector<RegionInfo> regions;  // where to resume or reconnect, in the server's order; as sent
};

struct TrackPublishedMessage {
  std::string cid;
  std::string trackSid;
};

struct TrackUnpublishedMessage {
  std::string trackSid;
};

struct ReconnectMessage {
  std::vector<IceServerInfo> iceServers;
  uint32_t lastMessageSeq = 0;
  bool forceRelay = false;  // the server's client configuration: use TURN relays only
};

struct RefreshTokenMessage {
  std::string token;
};

struct PongMessage {
  int64_t lastPingTimestampMs = 0;
  int64_t serverTimestampMs = 0;
};

struct RequestResponseMessage {
  uint32_t requestId = 0;
  int reason = 0;  // RequestResponse.Reason value; 0 is OK
  // The request waits behind an earlier one (an add_track sent again while the first is still
  // pending, as after a resume): its answer comes later, it is not refused.
  static constexpr int kQueued = 4;
  std::string message;
  std::string addTrackCid;  // set when the response is about an add_track request
};

struct MuteMessage {
  std::string trackSid;
  bool muted = false;
};

// One participant of a ParticipantUpdate, with its tracks: each track's server id and the client
// ids (cid) its publisher gave it.
struct ParticipantTracks {
  std::string sid;
  std::string identity;
  struct Track {
    std::string sid;
    std::vector<std::string> cids;
  };
  std::vector<Track> tracks;
  bool disconnected = false;  // the participant has left
};

struct ParticipantUpdateMessage {
  std::vector<ParticipantTracks> participants;
};

// Anything else the server sends (participant updates, speaker changes, ...): read and ignored.
struct OtherMessage {};

using ServerMessage =
    std::variant<OtherMessage, JoinInfo, SdpMessage, TrickleMessage, LeaveMessage, TrackPublishedMessage,
                 TrackUnpublishedMessage, ReconnectMessage, RefreshTokenMessage, PongMessage,
                 RequestResponseMessage, MuteMessage, ParticipantUpdateMessage>;

// Parses one binary WebSocket frame from the server. Fails only when the bytes are not a
// SignalResponse; unknown members decode as OtherMessage.
util::Result<ServerMessage> decodeServerMessage(const uint8_t* data, size_t size);

struct AddTrackParams {
  std::string cid;
  std::string name;
  bool stereo = false;
  bool disableDtx = false;
  bool disableRed = false;
};

// Client requests, each serialized as one SignalRequest.
std::vector<uint8_t> encodeOffer(const std::string& sdp, uint32_t id);
std::vector<uint8_t> encodeAnswer(const std::string& sdp, uint32_t id);
std::vector<uint8_t> encodeTrickle(const std::string& candidateInit, SignalTarget target, bool final);
std::vector<uint8_t> encodeAddTrack(const AddTrackParams& params);  // audio, microphone, no encryption
std::vector<uint8_t> encodeLeave(int reason, LeaveAction action);
std::vector<uint8_t> encodePingReq(int64_t timestampMs, int64_t rttMs);

// A DataPacket carrying one user payload: kind RELIABLE, no topic, no destinations, the sequence.
std::vector<uint8_t> encodeUserDataPacket(const std::vector<uint8_t>& payload, uint32_t sequence);
// The size of encodeUserDataPacket's result, without encoding it.
size_t userDataPacketSize(size_t payloadSize, uint32_t sequence);

}  // namespace lk
