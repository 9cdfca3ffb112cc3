/*
 * Stands in for the client, room and track interfaces without a network, recording calls and
 * returning results the test has set. Rooms and tracks hold no record of their own: they write
 * into the FakeClient that made them, under its mutex. Hooks and data callbacks run after that
 * mutex is released, so they may call back into the fake.
 */
#include "fakes/fake_client.h"

namespace fakes {

// Keeps a plain reference to the client, which must therefore outlive the track; the same holds
// for Room.
class FakeClient::Track final : public lk::LocalSampleTrack {
 public:
  explicit Track(FakeClient& client) : mClient(client) {}
  const std::string& trackId() const override { return mTrackId; }
  const std::string& streamId() const override { return mStreamId; }

  util::Error writeSample(const lk::Sample& sample) override {
    std::lock_guard lock(mClient.mMutex);
    mClient.mRecord.calls.push_back("writeSample");
    mClient.mRecord.samples.push_back(sample);  // a copy: the bytes are the pump's
    return mClient.nextResult(mClient.mSampleResults);
  }

 private:
  FakeClient& mClient;
  std::string mTrackId = "TR_fakefakefake";
  std::string mStreamId = "ST_fakefakefake";
};

class FakeClient::Room final : public lk::Room {
 public:
  explicit Room(FakeClient& client) : mClient(client) {}

  std::string localIdentity() const override {
    std::lock_guard lock(mClient.mMutex);
    return mClient.identity;
  }

  util::Error publishTrack(std::shared_ptr<lk::LocalSampleTrack>, const lk::TrackPublicationOptions& options) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mClient.mMutex);
      mClient.mRecord.calls.push_back("publishTrack");
      mClient.mRecord.publications.push_back(options);
      hook = mClient.onPublishTrack;
    }
    if (hook) hook();
    // Locked again after the hook, so an error the hook sets in publishTrackError still takes
    // effect for this call.
    std::lock_guard lock(mClient.mMutex);
    return mClient.publishTrackError;
  }

  void publishData(std::vector<uint8_t> payload, const lk::DataPublishOptions& options, DataDone done) override {
    util::Error result;
    {
      std::lock_guard lock(mClient.mMutex);
      mClient.mRecord.calls.push_back("publishData");
      mClient.mRecord.data.push_back({std::move(payload), options});
      // Taken from the queue even when the verdict is held; a held callback later gets the verdict
      // passed to releaseDataVerdicts() instead.
      result = mClient.nextResult(mClient.mDataResults);
      if (mClient.holdDataVerdicts) {
        mClient.mHeldDataVerdicts.push_back(std::move(done));
        return;
      }
    }
    // Runs on the caller's thread, before publishData() returns.
    done(std::move(result));
  }

  void leave(lk::DisconnectReason reason) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mClient.mMutex);
      mClient.mRecord.calls.push_back("leave");
      mClient.mRecord.leaves.push_back(reason);
      hook = mClient.onLeave;
    }
    if (hook) hook();
  }

 private:
  FakeClient& mClient;
};

// Swaps the list out under the lock and calls back without it. A callback that publishes again
// while verdicts are held adds to the emptied list, so that verdict waits for the next release and
// is not in the returned count.
size_t FakeClient::releaseDataVerdicts(const util::Error& verdict) {
  std::vector<lk::Room::DataDone> held;
  {
    std::lock_guard lock(mMutex);
    held.swap(mHeldDataVerdicts);
  }
  for (const auto& done : held) done(verdict);
  return held.size();
}

void FakeClient::queueSampleResult(util::Error result) {
  std::lock_guard lock(mMutex);
  mSampleResults.push_back(std::move(result));
}

void FakeClient::queueDataResult(util::Error result) {
  std::lock_guard lock(mMutex);
  mDataResults.push_back(std::move(result));
}

ClientRecord FakeClient::record() const {
  std::lock_guard lock(mMutex);
  return mRecord;
}

lk::RoomCallbacks FakeClient::callbacks() const {
  std::lock_guard lock(mMutex);
  return mRecord.callbacks;
}

std::shared_ptr<lk::LocalSampleTrack> FakeClient::makeTrack() { return std::make_shared<Track>(*this); }

std::unique_ptr<lk::Room> FakeClient::makeRoom() { return std::make_unique<Room>(*this); }

util::Result<std::unique_ptr<lk::Room>> FakeClient::join(const std::string& url, const std::string& token,
                                                         lk::RoomCallbacks callbacks,
                                                         const lk::JoinOptions& options) {
  std::lock_guard lock(mMutex);
  mRecord.calls.push_back("join");
  mRecord.joinUrl = url;
  mRecord.joinToken = token;
  mRecord.joinOptions = options;
  // Stored before joinError is looked at, so callbacks() has them after a failed join too.
  mRecord.callbacks = std::move(callbacks);
  if (joinError) return joinError;
  return std::unique_ptr<lk::Room>(std::make_unique<Room>(*this));
}

util::Result<std::shared_ptr<lk::LocalSampleTrack>> FakeClient::createSampleTrack(const lk::TrackCodec& codec) {
  std::lock_guard lock(mMutex);
  mRecord.calls.push_back("createSampleTrack");
  mRecord.codec = codec;
  if (createTrackError) return createTrackError;
  return std::shared_ptr<lk::LocalSampleTrack>(std::make_shared<Track>(*this));
}

// The caller must hold mMutex. Results come out in the order queued, one per call, and an empty
// queue gives a default util::Error: with one result queued, the first writeSample() returns it
// and the second returns the default.
util::Error FakeClient::nextResult(std::deque<util::Error>& queue) {
  if (queue.empty()) return {};
  util::Error result = std::move(queue.front());
  queue.pop_front();
  return result;
}

}  // namespace fakes
