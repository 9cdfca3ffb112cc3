// The parent's frame stream: a 5-byte header (type, then a big-endian 32-bit payload length) and
// the payload. Type 0x01 is one Opus packet, forwarded as a 20 ms sample of the audio track;
// type 0x02 is an opaque message, published to the room as reliable data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "app/tcp_listener.h"
#include "lk/client.h"

namespace app {

// Bounds what one frame can make us allocate before its payload is read.
constexpr uint32_t kMaxFrameLength = 1 << 20;
// Few system calls for a stream of small audio frames.
constexpr size_t kFrameReaderBufferSize = 64 * 1024;
// Every audio frame is one 20 ms Opus packet, whatever it holds.
constexpr std::chrono::nanoseconds kAudioFrameDuration = std::chrono::milliseconds(20);

constexpr uint8_t kFrameTypeAudio = 0x01;
constexpr uint8_t kFrameTypeData = 0x02;
constexpr size_t kFrameHeaderSize = 5;

// Forwards frames from the parent until its stream ends, fails, or turns out malformed; writes a
// LOG status line for every end but a plain end of stream, and for every frame the client refuses
// (that frame is skipped). Owns the connection and closes it on every way out; never writes to it.
// Blocks the calling thread; the client calls are made synchronously from it.
void pumpFrames(TcpConnection connection, lk::LocalSampleTrack& track, lk::Room& room);

}  // namespace app
