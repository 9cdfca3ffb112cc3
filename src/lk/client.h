// The LiveKit room client as the program sees it: the only header of lk/ that app/ includes.
//
// Threads: every call below may be made from the program's main thread and blocks until done.
// The client runs its own event loop thread; the callbacks in RoomCallbacks run on it (or, for a
// server leave that arrives during join, on the joining thread) and must only write a status line.
// Errors are returned as values; their message is the text the program inserts into its status
// lines unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace lk {

// What the room connection looks like, for a periodic report.
struct RoomStats {
  uint64_t listeners = 0;    // other participants in the room, from the server's updates
  uint64_t packetsSent = 0;  // audio RTP packets sent
  uint64_t bytesSent = 0;    // their bytes on the wire (SRTP)
  int64_t lost = 0;          // cumulative packets lost, from the server's latest receiver report
  int64_t rttMs = 0;         // round-trip time from that report; 0 before the first one
  uint64_t reconnects = 0;   // recoveries that succeeded
};

// Room events the program listens to. An empty entry is ignored.
struct RoomCallbacks {
  std::function<void()> onReconnecting;
  std::function<void()> onReconnected;
  std::function<void()> onDisconnected;
  // Every JoinOptions::statsInterval, from the join on.
  std::function<void(const RoomStats&)> onStats;
};

struct JoinOptions {
  bool autoSubscribe = true;
  std::chrono::seconds statsInterval{0};  // 0: no onStats
};

// LiveKit's DisconnectReason values that the program sends.
enum class DisconnectReason : int {
  UnknownReason = 0,
  ClientInitiated = 1,
};

// The codec of a local sample track.
struct TrackCodec {
  std::string mimeType;  // "audio/opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
};

// One encoded media sample. The bytes stay the caller's and need to be valid during writeSample
// only (the frame pump reads every audio frame into the same buffer): writeSample packetizes them
// into the sender's own packet buffer, and with redundancy the packetizer keeps its own copy of
// the frame to repeat in the next packet. Nothing keeps a reference to the caller's buffer.
struct Sample {
  std::vector<uint8_t> data;
  std::chrono::nanoseconds duration{0};
};

// A local track fed with already encoded samples.
class LocalSampleTrack {
 public:
  virtual ~LocalSampleTrack() = default;
  virtual const std::string& trackId() const = 0;   // "TR_" + 12 random characters
  virtual const std::string& streamId() const = 0;  // "ST_" + 12 random characters

  // Sends the sample as one RTP packet (with redundancy, the sample before it rides along) and
  // returns once the protected packet went to the kernel (on a UDP pair), or, on an ICE-TCP or
  // relayed pair, once a copy of it is queued for the event loop to send (audio_route.h).
  // Before the track is bound to a negotiated sender, while the secure media path is not up and
  // while the room connection is rebuilt, samples are dropped without an error.
  virtual util::Error writeSample(const Sample& sample) = 0;
};

struct TrackPublicationOptions {
  std::string name;
  // Redundant audio (RFC 2198), on by default as in LiveKit's web client: RED over Opus is
  // offered ahead of Opus, and when the server's answer takes it each packet also carries the
  // sample before it, so a single lost packet costs listeners nothing, for about twice the
  // audio's bytes. Off, or with a server that does not take it: plain Opus.
  bool redundancy = true;
};

struct DataPublishOptions {
  bool reliable = false;
};

// A joined room. Owned by the caller of Client::join.
class Room {
 public:
  virtual ~Room() = default;

  // The local participant's identity, from the server's join response.
  virtual std::string localIdentity() const = 0;

  // Publishes the track; returns once the server confirmed it (at most 10 s).
  virtual util::Error publishTrack(std::shared_ptr<LocalSampleTrack> track,
                                   const TrackPublicationOptions& options) = 0;

  // Publishes one data message to every participant. Returns once the message is queued or
  // refused, without waiting for the room connection: it waits only while the queue is full and
  // the publishing transport is connected, until acknowledgements make room. done runs exactly
  // once with the verdict, on the client's thread or on the caller's before this returns: success
  // once the message is taken for a connected transport, or the reason it is refused (too large,
  // the queue full during an outage, 5 s of outage in all, the room ended or left).
  using DataDone = std::function<void(util::Error)>;
  virtual void publishData(std::vector<uint8_t> payload, const DataPublishOptions& options, DataDone done) = 0;

  // Sends a leave with the reason, closes the room on our side and returns without waiting for the
  // server. Raises no room event.
  virtual void leave(DisconnectReason reason) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Joins the room at url with the access token. Returns once the signalling handshake succeeded,
  // the join response was handled and the primary media transport is connected (5 s at most).
  virtual util::Result<std::unique_ptr<Room>> join(const std::string& url, const std::string& token,
                                                   RoomCallbacks callbacks,
                                                   const JoinOptions& options) = 0;

  // Creates a local track for pre-encoded samples of the codec.
  virtual util::Result<std::shared_ptr<LocalSampleTrack>> createSampleTrack(const TrackCodec& codec) = 0;
};

// The real client. Never fails to construct; failures show up in join().
std::unique_ptr<Client> makeClient();

}  // namespace lk
