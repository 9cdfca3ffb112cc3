/*
 * Gives a local track random identifiers and its own audio sender at construction, then passes the
 * bytes of each sample to that sender.
 */
#include "lk/local_track.h"

#include "rtc/pc/audio_sender.h"
#include "util/random.h"

namespace lk {
namespace {
constexpr size_t kIdRandomLength = 12;  // "TR_" / "ST_" + 12 characters, as LiveKit's SDKs make them
}

LocalTrackImpl::LocalTrackImpl(TrackCodec codec)
    : mCodec(std::move(codec)),
      mTrackId("TR_" + util::randomAlphanumeric(kIdRandomLength)),
      mStreamId("ST_" + util::randomAlphanumeric(kIdRandomLength)),
      mSender(std::make_shared<rtc::AudioSender>()) {}

LocalTrackImpl::~LocalTrackImpl() = default;

util::Error LocalTrackImpl::writeSample(const Sample& sample) {
  // The sender's error goes back to the caller unchanged.
  return mSender->writeSample(sample.data.data(), sample.data.size());
}

}  // namespace lk
