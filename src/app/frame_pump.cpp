#include "app/frame_pump.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/buffered_reader.h"
#include "app/socket_platform.h"
#include "app/status_line.h"
#include "util/big_endian.h"
#include "util/errno_text.h"

namespace app {
namespace {

std::string readErrorText(const TcpConnection& connection, const ReadResult& result) {
  switch (result.outcome) {
    case ReadOutcome::EndOfStream:
      return "EOF";
    case ReadOutcome::UnexpectedEnd:
      return "unexpected EOF";
    case ReadOutcome::Failed:
    case ReadOutcome::Complete:
      break;
  }
  return "read tcp " + connection.localAddress + "->" + connection.remoteAddress +
         ": " + kReadCallName + ": " + util::errnoText(result.error);
}

// Audio frames are read into one buffer kept for the whole stream (the track copies the bytes
// before writeSample returns), so a frame costs no allocation. A larger frame than this (no Opus
// packet is; the client refuses it) gives its memory back once it is handled.
constexpr size_t kKeptAudioCapacity = 4096;

}  // namespace

void pumpFrames(TcpConnection connection, lk::LocalSampleTrack& track, lk::Room& room) {
  BufferedReader reader(connection.fd.get(), kFrameReaderBufferSize);
  uint8_t header[kFrameHeaderSize];
  lk::Sample audio{{}, kAudioFrameDuration};

  for (;;) {
    const ReadResult headerRead = reader.readFull(header);
    if (headerRead.outcome == ReadOutcome::EndOfStream ||
        headerRead.outcome == ReadOutcome::UnexpectedEnd) {
      return;  // the parent is done; a cut-off header is just the end of its stream
    }
    if (headerRead.outcome == ReadOutcome::Failed) {
      emitLog("read header: " + readErrorText(connection, headerRead));
      return;
    }

    const uint8_t type = header[0];
    const uint32_t length = util::getU32(header + 1);
    if (length > kMaxFrameLength) {
      emitLog("frame length " + std::to_string(length) + " exceeds cap; aborting socket");
      return;
    }

    // Any other frame's bytes get a buffer of their own: a data frame's is handed over to the client.
    std::vector<uint8_t> payload;
    std::vector<uint8_t>& target = type == kFrameTypeAudio ? audio.data : payload;
    target.resize(length);
    const ReadResult payloadRead = reader.readFull(target);
    if (payloadRead.outcome != ReadOutcome::Complete) {
      emitLog("read payload: " + readErrorText(connection, payloadRead));
      return;
    }

    if (type == kFrameTypeAudio) {
      const util::Error error = track.writeSample(audio);
      if (error) emitLog("write sample: " + error.message());
      if (audio.data.capacity() > kKeptAudioCapacity) audio.data = {};
    } else if (type == kFrameTypeData) {
      // Returns once the message is queued; a refusal may come later, from the client's thread
      // (a message that found no room connection in time).
      room.publishData(std::move(payload), lk::DataPublishOptions{.reliable = true}, [](util::Error error) {
        if (error) emitLog("publish data: " + error.message());
      });
    } else {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", type);
      emitLog(std::string("unknown frame type 0x") + hex + "; aborting socket");
      return;
    }
  }
}

}  // namespace app
