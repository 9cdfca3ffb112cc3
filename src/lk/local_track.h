// The local Opus track: its identifiers and the audio sender that turns samples into RTP packets.
// writeSample runs on the caller's thread (the program's main thread); the sender does its own
// locking against the event loop that binds it to a transport.
#pragma once

#include <memory>
#include <string>

#include "lk/client.h"

namespace rtc {
class AudioSender;
}

namespace lk {

class LocalTrackImpl final : public LocalSampleTrack {
 public:
  explicit LocalTrackImpl(TrackCodec codec);
  ~LocalTrackImpl() override;

  const std::string& trackId() const override { return mTrackId; }
  const std::string& streamId() const override { return mStreamId; }
  util::Error writeSample(const Sample& sample) override;

  const TrackCodec& codec() const { return mCodec; }
  const std::shared_ptr<rtc::AudioSender>& sender() const { return mSender; }

 private:
  TrackCodec mCodec;
  std::string mTrackId;
  std::string mStreamId;
  std::shared_ptr<rtc::AudioSender> mSender;
};

}  // namespace lk
