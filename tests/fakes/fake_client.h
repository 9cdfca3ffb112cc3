// A stand-in for the LiveKit room client: records every call the program makes, byte for byte,
// and fails the steps a test tells it to.
//
// Threads: the program calls in on its own thread while the test reads the record on another;
// every member is guarded by one mutex. Hooks run on the caller's thread without the mutex held.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lk/client.h"

namespace fakes {

struct PublishedData {
  std::vector<uint8_t> payload;
  lk::DataPublishOptions options;
};

// Everything the program did through the client, in order.
struct ClientRecord {
  std::vector<std::string> calls;  // "join", "createSampleTrack", "publishTrack", "writeSample", ...
  std::string joinUrl;
  std::string joinToken;
  lk::JoinOptions joinOptions;
  lk::RoomCallbacks callbacks;
  lk::TrackCodec codec;
  std::vector<lk::TrackPublicationOptions> publications;
  std::vector<lk::Sample> samples;
  std::vector<PublishedData> data;
  std::vector<lk::DisconnectReason> leaves;
};

class FakeClient final : public lk::Client {
 public:
  // Failures to return; success when not failed.
  util::Error joinError;
  util::Error createTrackError;
  util::Error publishTrackError;
  std::string identity = "PA_fakeIdentity";
  // Results of successive writeSample / publishData calls; success once a queue is empty.
  void queueSampleResult(util::Error result);
  void queueDataResult(util::Error result);
  // publishData returns without its verdict, which waits for releaseDataVerdicts (as a message
  // queued during an outage does).
  bool holdDataVerdicts = false;
  // Runs the held verdicts, oldest first, on the calling thread; returns how many.
  size_t releaseDataVerdicts(const util::Error& verdict);
  // Run inside publishTrack before it returns, and inside leave.
  std::function<void()> onPublishTrack;
  std::function<void()> onLeave;

  // A copy of the record so far.
  ClientRecord record() const;
  // The callbacks the program handed to join (empty before join).
  lk::RoomCallbacks callbacks() const;

  // A track and room not made through join, for driving the frame pump directly.
  std::shared_ptr<lk::LocalSampleTrack> makeTrack();
  std::unique_ptr<lk::Room> makeRoom();

  util::Result<std::unique_ptr<lk::Room>> join(const std::string& url, const std::string& token,
                                               lk::RoomCallbacks callbacks,
                                               const lk::JoinOptions& options) override;
  util::Result<std::shared_ptr<lk::LocalSampleTrack>> createSampleTrack(const lk::TrackCodec& codec) override;

 private:
  class Track;
  class Room;
  friend class Track;
  friend class Room;

  util::Error nextResult(std::deque<util::Error>& queue);

  mutable std::mutex mMutex;
  ClientRecord mRecord;
  std::deque<util::Error> mSampleResults;
  std::deque<util::Error> mDataResults;
  std::vector<lk::Room::DataDone> mHeldDataVerdicts;
};

}  // namespace fakes
