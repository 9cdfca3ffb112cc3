// The parent's frame stream: the input is what the parent wrote to the socket. It is read from a
// memory file by the real pumpFrames and BufferedReader, and every frame the pump forwards is
// checked against the input: same type, same length, same bytes, in order, nothing skipped.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/frame_pump.h"
#include "app/status_line.h"
#include "fuzz_input.h"
#include "lk/client.h"

namespace {

// Walks the input alongside the pump.
class FrameChecker {
 public:
  FrameChecker(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

  void expect(uint8_t type, const std::vector<uint8_t>& payload) {
    FUZZ_CHECK(mSize - mOffset >= app::kFrameHeaderSize);
    FUZZ_CHECK(mData[mOffset] == type);
    const uint32_t length = static_cast<uint32_t>(mData[mOffset + 1]) << 24 |
                            static_cast<uint32_t>(mData[mOffset + 2]) << 16 |
                            static_cast<uint32_t>(mData[mOffset + 3]) << 8 | mData[mOffset + 4];
    FUZZ_CHECK(length <= app::kMaxFrameLength);
    FUZZ_CHECK(payload.size() == length);
    mOffset += app::kFrameHeaderSize;
    FUZZ_CHECK(mSize - mOffset >= length);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), mData + mOffset));
    mOffset += length;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mOffset = 0;
};

// The client refuses payloads that start with 0xEE, so the pump's "skip the frame" path runs too.
bool refused(const std::vector<uint8_t>& payload) { return !payload.empty() && payload[0] == 0xEE; }

class CheckedTrack : public lk::LocalSampleTrack {
 public:
  explicit CheckedTrack(FrameChecker& checker) : mChecker(checker) {}
  const std::string& trackId() const override { return mId; }
  const std::string& streamId() const override { return mId; }
  util::Error writeSample(const lk::Sample& sample) override {
    FUZZ_CHECK(sample.duration == app::kAudioFrameDuration);
    mChecker.expect(app::kFrameTypeAudio, sample.data);
    return refused(sample.data) ? util::fail("refused") : util::Error();
  }

 private:
  FrameChecker& mChecker;
  std::string mId = "TR_fuzz";
};

class CheckedRoom : public lk::Room {
 public:
  explicit CheckedRoom(FrameChecker& checker) : mChecker(checker) {}
  std::string localIdentity() const override { return "fuzz"; }
  util::Error publishTrack(std::shared_ptr<lk::LocalSampleTrack>, const lk::TrackPublicationOptions&) override {
    return {};
  }
  void publishData(std::vector<uint8_t> payload, const lk::DataPublishOptions& options, DataDone done) override {
    FUZZ_CHECK(options.reliable);
    mChecker.expect(app::kFrameTypeData, payload);
    done(refused(payload) ? util::fail("refused") : util::Error());
  }
  void leave(lk::DisconnectReason) override {}

 private:
  FrameChecker& mChecker;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  app::setStatusFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

  FrameChecker checker(data, size);
  CheckedTrack track(checker);
  CheckedRoom room(checker);
  app::pumpFrames(app::TcpConnection{app::UniqueFd(fd), "127.0.0.1:1", "127.0.0.1:2"}, track, room);
  return 0;
}
