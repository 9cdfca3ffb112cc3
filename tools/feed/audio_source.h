// Where vornix-feed's audio comes from. Each source hands out one Opus packet per call, always
// 20 ms of 48 kHz stereo audio, as the program's audio frames must be.
//
// Sources are used from one thread. Errors are values: next() says why it stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace feed {

struct SourceStep {
  enum class Kind { Packet, End, Error };
  Kind kind = Kind::Packet;
  std::string error;  // for Kind::Error: what failed, with the step's name
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Replaces `packet` with the next 20 ms packet. End: the input is used up (a file without
  // --loop, standard input closed). May block while reading standard input.
  virtual SourceStep next(std::vector<uint8_t>& packet) = 0;
  // One line for the start-up message, e.g. "tone 440 Hz / 660 Hz".
  virtual std::string describe() const = 0;
};

struct CreatedSource {
  std::unique_ptr<AudioSource> source;  // null on error
  std::string error;
};

// A sine per channel, endless.
CreatedSource makeToneSource(double leftHz, double rightHz);
// s16le, 48 kHz, stereo, interleaved, read from file descriptor `fd` (standard input).
CreatedSource makePcmSource(int fd);
// An Ogg Opus file: its packets as they are when each holds 20 ms in stereo (and fits the
// program's 1,200-byte limit), otherwise decoded and encoded again at 20 ms. `loop`: start over
// at the end.
CreatedSource makeOggOpusSource(const std::string& path, bool loop);

}  // namespace feed
