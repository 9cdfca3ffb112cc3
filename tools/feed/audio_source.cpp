/*
 * Produces Opus packets from a generated tone, raw PCM read from a descriptor, or an Ogg Opus
 * file. The factories at the end build a source, run its open(), and return either the ready
 * source or an error text. After that, next() delivers one packet per call or reports the end or
 * an error. Tone and PCM are always encoded here, while packets from a file are passed on
 * unchanged until one does not fit, after which the file's audio is decoded and encoded again.
 */
#include "audio_source.h"

#include <ogg/ogg.h>
#include <opus.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <numbers>

#include "opus_packet.h"

namespace feed {

namespace {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameSamples = 960;       // 20 ms at 48 kHz
constexpr int kMaxDecodedSamples = 5760;  // 120 ms, the longest Opus packet (RFC 6716 3.2.5)
constexpr int kMaxPacketBytes = 1275;    // RFC 6716 3.2.1
constexpr size_t kProgramPacketLimit = 1200;  // larger audio frames are refused by the program
// At 128 kbit/s a 20 ms frame averages about 320 bytes, well below kProgramPacketLimit.
constexpr int kBitrate = 128000;

// One libopus encoder for 20 ms stereo frames.
class FrameEncoder {
 public:
  ~FrameEncoder() {
    if (mEncoder != nullptr) opus_encoder_destroy(mEncoder);
  }
  // Must succeed before encode(), which uses the encoder without checking it. An empty string
  // means success, a convention that the sources' open() methods and create() share.
  std::string open() {
    int error = 0;
    mEncoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || mEncoder == nullptr) {
      mEncoder = nullptr;
      return std::string("opus_encoder_create: ") + opus_strerror(error);
    }
    opus_encoder_ctl(mEncoder, OPUS_SET_BITRATE(kBitrate));
    return {};
  }
  // `pcm`: kFrameSamples interleaved stereo samples.
  SourceStep encode(const int16_t* pcm, std::vector<uint8_t>& packet) {
    // libopus writes into the vector directly, so it is first grown to the largest size and then
    // cut to the bytes written. After an error it keeps the full size and holds no usable packet.
    packet.resize(kMaxPacketBytes);
    const int size = opus_encode(mEncoder, pcm, kFrameSamples, packet.data(), kMaxPacketBytes);
    if (size < 0) return {SourceStep::Kind::Error, std::string("opus_encode: ") + opus_strerror(size)};
    packet.resize(static_cast<size_t>(size));
    return {};
  }

 private:
  OpusEncoder* mEncoder = nullptr;
};

class ToneSource final : public AudioSource {
 public:
  ToneSource(double left, double right) : mHz{left, right} {}
  std::string open() { return mEncoder.open(); }
  SourceStep next(std::vector<uint8_t>& packet) override {
    int16_t pcm[kFrameSamples * kChannels];
    // mSample runs on across calls and counts samples per channel, so the second frame starts at
    // 960, or t = 0.02 s. Restarting it for each frame would break the phase and could click at
    // frame boundaries. The tone has no end of its own.
    for (int s = 0; s < kFrameSamples; ++s, ++mSample) {
      const double t = static_cast<double>(mSample) / kSampleRate;
      for (int c = 0; c < kChannels; ++c) {
        // The factor 0.4 keeps the peak near 13107, far from the int16_t limit.
        pcm[s * kChannels + c] =
            static_cast<int16_t>(0.4 * 32767.0 * std::sin(2.0 * std::numbers::pi * mHz[c] * t));
      }
    }
    return mEncoder.encode(pcm, packet);
  }
  std::string describe() const override {
    char text[96];
    if (mHz[0] == mHz[1]) {
      std::snprintf(text, sizeof text, "tone %g Hz", mHz[0]);
    } else {
      std::snprintf(text, sizeof text, "tone %g Hz left, %g Hz right", mHz[0], mHz[1]);
    }
    return text;
  }

 private:
  double mHz[kChannels];
  long long mSample = 0;
  FrameEncoder mEncoder;
};

class PcmSource final : public AudioSource {
 public:
  explicit PcmSource(int fd) : mFd(fd) {}
  std::string open() { return mEncoder.open(); }
  SourceStep next(std::vector<uint8_t>& packet) override {
    int16_t pcm[kFrameSamples * kChannels];
    auto* bytes = reinterpret_cast<uint8_t*>(pcm);
    size_t have = 0;
    // A pipe may return less than was asked for, so reads add up until the whole frame of 960 * 2
    // * 2 = 3840 bytes is there.
    while (have < sizeof pcm) {
      const ssize_t n = ::read(mFd, bytes + have, sizeof pcm - have);
      if (n == 0) return {SourceStep::Kind::End, {}};  // a partial last frame is dropped
      if (n < 0) {
        if (errno == EINTR) continue;
        return {SourceStep::Kind::Error, std::string("read standard input: ") + std::strerror(errno)};
      }
      have += static_cast<size_t>(n);
    }
    // s16le on the wire; this program is built for little-endian machines only.
    static_assert(std::endian::native == std::endian::little);
    return mEncoder.encode(pcm, packet);
  }
  std::string describe() const override { return "PCM from standard input (s16le, 48 kHz, stereo)"; }

 private:
  // Borrowed: this class does not close it.
  int mFd;
  FrameEncoder mEncoder;
};

// Reads the packets of the first logical stream of an Ogg file (RFC 7845): OpusHead, OpusTags,
// then audio. A chained file (a new stream after the end of one) goes on with the next stream.
class OggOpusSource final : public AudioSource {
 public:
  OggOpusSource(std::string path, bool loop) : mPath(std::move(path)), mLoop(loop) {}
  // Also runs when open() failed halfway, so each resource is released only if it was acquired.
  // The sync state starts zeroed, which ogg_sync_clear accepts.
  ~OggOpusSource() override {
    if (mStreamOpen) ogg_stream_clear(&mStream);
    ogg_sync_clear(&mSync);
    if (mDecoder != nullptr) opus_decoder_destroy(mDecoder);
    if (mFile != nullptr) std::fclose(mFile);
  }

  std::string open() {
    mFile = std::fopen(mPath.c_str(), "rb");
    if (mFile == nullptr) return "open " + mPath + ": " + std::strerror(errno);
    ogg_sync_init(&mSync);
    int error = 0;
    // The decoder is created with two channels whatever the file holds, so mono files also come
    // out as interleaved stereo.
    mDecoder = opus_decoder_create(kSampleRate, kChannels, &error);
    if (error != OPUS_OK || mDecoder == nullptr) {
      mDecoder = nullptr;
      return std::string("opus_decoder_create: ") + opus_strerror(error);
    }
    if (std::string e = mEncoder.open(); !e.empty()) return e;
    // Read up to the first audio packet now, so a file that is not Ogg Opus fails before the
    // program is started.
    SourceStep step = fill();
    // What this first fill() yields stays queued in mPassThrough or mPcm, and next() serves it
    // from there, so reading ahead loses no audio.
    if (step.kind == SourceStep::Kind::Error) return step.error;
    if (step.kind == SourceStep::Kind::End) return mPath + ": no Opus audio in the file";
    return {};
  }

  SourceStep next(std::vector<uint8_t>& packet) override {
    while (true) {
      // Packets waiting here were read before any re-encoded samples, so serving them first keeps
      // the order when the source switches to encoding.
      if (!mPassThrough.empty()) {
        packet = std::move(mPassThrough.front());
        mPassThrough.pop_front();
        return {};
      }
      // mPcm counts single values, so a frame is 1920 of them. A 60 ms packet decodes to 5760
      // values and serves three calls before more is read.
      if (mPcm.size() >= kFrameSamples * kChannels) {
        SourceStep step = mEncoder.encode(mPcm.data(), packet);
        mPcm.erase(mPcm.begin(), mPcm.begin() + kFrameSamples * kChannels);
        return step;
      }
      SourceStep step = fill();
      // At the end of the file, samples short of a full frame stay in mPcm and are not sent.
      if (step.kind != SourceStep::Kind::Packet) return step;
    }
  }

  std::string describe() const override {
    return "Ogg Opus file " + mPath + (mLoop ? " (looped)" : "");
  }

  bool reencoding() const { return mReencode; }

 private:
  // Reads until at least one audio packet was handled (passed through or decoded).
  SourceStep fill() {
    while (true) {
      ogg_packet op;
      // Finished packets are drained before another page is read, so a stream's last packets are
      // handled before a following stream replaces it below.
      if (mStreamOpen) {
        const int got = ogg_stream_packetout(&mStream, &op);
        if (got > 0) {
          SourceStep step = handlePacket(op);
          if (step.kind == SourceStep::Kind::Error) return step;
          // Header packets also return Kind::Packet but leave mHandledAudio false, so the loop
          // goes on past them to the audio.
          if (step.kind == SourceStep::Kind::Packet && mHandledAudio) {
            mHandledAudio = false;
            return {};
          }
          continue;
        }
        // got < 0: a gap in the stream (lost page); the next packet follows.
        if (got < 0) continue;
      }
      ogg_page page;
      const int pageResult = ogg_sync_pageout(&mSync, &page);
      if (pageResult == 1) {
        if (ogg_page_bos(&page) != 0) {
          if (mStreamOpen && !mStreamEnded) continue;  // a multiplexed stream beside ours: skipped
          if (mStreamOpen) ogg_stream_clear(&mStream);
          ogg_stream_init(&mStream, ogg_page_serialno(&page));
          mStreamOpen = true;
          mStreamEnded = false;
          // Makes handlePacket() expect the two header packets again for the new stream.
          mHeaderPackets = 0;
        }
        if (!mStreamOpen || ogg_page_serialno(&page) != mStream.serialno) continue;
        ogg_stream_pagein(&mStream, &page);
        if (ogg_page_eos(&page) != 0) mStreamEnded = true;
        continue;
      }
      if (pageResult < 0) continue;  // skipped bytes to the next page boundary
      char* buffer = ogg_sync_buffer(&mSync, 4096);
      const size_t n = std::fread(buffer, 1, 4096, mFile);
      if (n == 0) {
        if (std::ferror(mFile) != 0) return {SourceStep::Kind::Error, "read " + mPath + ": " + std::strerror(errno)};
        // Without the mSawAudio check, a looped file with headers but no audio would be rewound
        // forever and open() would not return.
        if (!mLoop || !mSawAudio) return {SourceStep::Kind::End, {}};
        std::rewind(mFile);
        // Drops bytes left from the end of the file, which would otherwise be joined to its
        // beginning.
        ogg_sync_reset(&mSync);
        mStreamEnded = true;  // the first page read again starts the stream afresh
        continue;
      }
      ogg_sync_wrote(&mSync, static_cast<long>(n));
    }
  }

  SourceStep handlePacket(const ogg_packet& op) {
    const std::span<const uint8_t> data(op.packet, static_cast<size_t>(op.bytes));
    if (mHeaderPackets == 0) {  // RFC 7845 5.1: identification header
      // The highest byte read below is data[18], hence the minimum of 19.
      if (data.size() < 19 || std::memcmp(data.data(), "OpusHead", 8) != 0) {
        return {SourceStep::Kind::Error, mPath + ": not an Ogg Opus file (no OpusHead)"};
      }
      mFileChannels = data[9];
      mPreSkip = data[10] | (data[11] << 8);
      const int mapping = data[18];
      if (mFileChannels < 1 || mFileChannels > 2 || mapping > 1) {
        return {SourceStep::Kind::Error,
                mPath + ": " + std::to_string(mFileChannels) + " channels (mapping family " +
                    std::to_string(mapping) + "); mono or stereo files only"};
      }
      ++mHeaderPackets;
      // A new stream does not continue the last one's audio, so decoder history must not carry
      // over. Samples already in mPcm are kept.
      opus_decoder_ctl(mDecoder, OPUS_RESET_STATE);
      return {SourceStep::Kind::Packet, {}};
    }
    if (mHeaderPackets == 1) {  // comment header, skipped
      ++mHeaderPackets;
      return {SourceStep::Kind::Packet, {}};
    }
    mSawAudio = true;
    // Set before the checks below, so a skipped packet also ends fill(); next() then simply calls
    // it again.
    mHandledAudio = true;
    const auto duration = packetDuration(data);
    if (!duration) return {SourceStep::Kind::Packet, {}};  // undecodable: skipped
    // A packet passes unchanged only if it already has the form that FrameEncoder produces and is
    // within the size limit. A 10 ms or mono packet, for example, makes the source switch to
    // encoding.
    const bool fits = *duration == std::chrono::milliseconds(20) && packetIsStereo(data) && mFileChannels == 2 &&
                      data.size() <= kProgramPacketLimit;
    // Decode every packet, also those passed through, so the decoder's state is current when a
    // packet that does not fit arrives and the stream switches to encoding from then on.
    int16_t pcm[kMaxDecodedSamples * kChannels];
    const int samples = opus_decode(mDecoder, data.data(), static_cast<opus_int32>(data.size()), pcm,
                                    kMaxDecodedSamples, 0);
    if (samples < 0) return {SourceStep::Kind::Packet, {}};  // a corrupt packet: skipped
    if (fits && !mReencode) {
      // Copied because op.packet points into libogg's stream buffer, which is reused as later
      // pages arrive.
      mPassThrough.emplace_back(data.begin(), data.end());
      return {SourceStep::Kind::Packet, {}};
    }
    if (!mReencode) {
      mReencode = true;
      std::fprintf(stderr, "feed: %s holds packets other than 20 ms stereo; encoding them again at 20 ms\n",
                   mPath.c_str());
    }
    int skip = std::min(mPreSkip, samples);
    mPreSkip -= skip;
    mPcm.insert(mPcm.end(), pcm + skip * kChannels, pcm + samples * kChannels);
    return {SourceStep::Kind::Packet, {}};
  }

  std::string mPath;
  bool mLoop;
  std::FILE* mFile = nullptr;
  ogg_sync_state mSync{};
  ogg_stream_state mStream{};
  bool mStreamOpen = false;
  bool mStreamEnded = false;
  int mHeaderPackets = 0;
  int mFileChannels = 0;
  int mPreSkip = 0;
  bool mSawAudio = false;
  bool mHandledAudio = false;
  // Once true it stays true, also across loops and chained streams, so the output does not switch
  // back to passing packets through.
  bool mReencode = false;
  OpusDecoder* mDecoder = nullptr;
  FrameEncoder mEncoder;
  std::deque<std::vector<uint8_t>> mPassThrough;
  std::vector<int16_t> mPcm;
};

// T needs an open() that returns an error text. On failure the half-opened source is destroyed
// here and the caller gets a null source with the text.
template <typename T, typename... Args>
CreatedSource create(Args&&... args) {
  auto source = std::make_unique<T>(std::forward<Args>(args)...);
  if (std::string error = source->open(); !error.empty()) return {nullptr, error};
  return {std::move(source), {}};
}

}  // namespace

CreatedSource makeToneSource(double leftHz, double rightHz) { return create<ToneSource>(leftHz, rightHz); }

CreatedSource makePcmSource(int fd) { return create<PcmSource>(fd); }

CreatedSource makeOggOpusSource(const std::string& path, bool loop) { return create<OggOpusSource>(path, loop); }

}  // namespace feed
