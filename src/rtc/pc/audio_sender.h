// The sending end of our one audio track: turns each encoded Opus sample the application writes
// into one SRTP packet on the ICE-selected pair, and writes the RTCP sender reports for it.
//
// Threads. writeSample, closeSender, unbind() and stats() may be called from any thread; the
// program's main thread writes samples. The calls taking an owner belong to the PeerConnection
// that binds the sender and run on its event loop thread.
//
// Why a mutex: writeSample must return once its packet is handed to the kernel, with no queue
// between the threads and no allocation per packet on a UDP pair, so the writing thread itself
// runs the packetizer, the SRTP context and the route's send. The loop meanwhile binds and unbinds
// the sender, gives it the route of a newly selected pair, closes the old pair's socket, and
// protects sender reports with the same SRTP context. One mutex serialises all of it; the loop
// holds it for microseconds, writeSample across one send. The loop withdraws a route under the
// mutex before closing its socket, so a write never reaches a closed or reused descriptor.
//
// The route (audio_route.h) is the path layer's, one per selected pair: on UDP the writing thread
// calls ::sendto itself; on the fallback paths for networks that block UDP, ICE-TCP (RFC 6544) and
// TURN relays, the stream or relay belongs to the loop, so the route copies the packet once (framed
// for ICE-TCP) and posts it there, bounding how many wait.
//
// Sample rules:
//  - after closeSender(): fails with "io: read/write on closed pipe";
//  - not bound (no answer accepting the audio section yet, DTLS-SRTP not up, or the connection
//    being rebuilt): dropped without an error, whatever its size. Nothing advances: the sequence
//    number and timestamp starts are drawn at the next binding;
//  - bound: the packetizer runs, so every sample advances the timestamp by 960 and every non-empty
//    one the sequence number, whether or not it can be sent; an empty sample sends nothing; one
//    above 1200 bytes fails with "packetization payload size should not greater than 1200 bytes";
//    with a RED binding each packet also repeats the sample before it (rtp_packetizer.h);
//  - bound but without a route (no selected pair), or the kernel refuses the datagram (buffer full,
//    no route), or the route's queue to the loop is full: dropped without an error and counted, as
//    any loss on the way would be.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "rtc/pc/audio_route.h"
#include "rtc/rtp/rtp_packetizer.h"
#include "rtc/srtp/srtp_session.h"
#include "util/clock.h"
#include "util/error.h"

namespace rtc {

struct AudioSenderStats {
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;  // SRTP packets' bytes
  uint64_t droppedUnbound = 0;   // samples written while not bound
  uint64_t droppedNoRoute = 0;   // packets made while no pair was selected
  uint64_t sendFailures = 0;     // packets the kernel refused, or SRTP failed to protect
  uint64_t droppedQueueFull = 0; // packets a posting route refused (ICE-TCP or relay, loop behind)
  uint64_t senderReports = 0;
};

class AudioSender {
 public:
  // Largest RTCP datagram we build (Ethernet MTU); RTP packets stay below it (at most 1213 bytes).
  static constexpr size_t kMaxDatagram = 1500;

  // The negotiated stream a PeerConnection binds the sender to.
  struct Binding {
    uint32_t ssrc = 0;
    uint8_t payloadType = 0;  // Opus's, or RED's when red is set
    std::string cname;
    std::unique_ptr<SrtpSession> srtp;  // a context of the sender's own for our outgoing keys
    std::optional<rtp::RedFormat> red;  // the answer took redundant audio (RFC 2198)
  };

  AudioSender() = default;
  AudioSender(const AudioSender&) = delete;
  AudioSender& operator=(const AudioSender&) = delete;

  // --- Any thread ---
  // See the sample rules above. Returns once the packet is handed to the kernel.
  util::Error writeSample(const uint8_t* data, size_t len);
  // Every later write fails; the binding and its route are dropped.
  void closeSender();
  // Drops the binding and its route, whoever made them (a session tearing its transports down).
  void unbind();
  AudioSenderStats stats() const;
  // Whether samples currently become packets (bound, and not closed).
  bool isBound() const;

  // --- The owner's loop thread ---
  // Binds to a negotiated stream with random sequence and timestamp starts (RFC 3550 5.1); an
  // earlier binding, by this owner or another, is replaced. Ignored after closeSender().
  void bind(const void* owner, Binding binding);
  // Drops the binding and route if this owner made them; another owner's binding stays.
  void unbind(const void* owner);
  // Where packets go: the selected pair's route (null clears it). Ignored unless this owner holds
  // the binding. Its send() runs with the sender's mutex held, from the writing thread or the loop.
  void setRoute(const void* owner, std::shared_ptr<AudioRoute> route);
  // Sends SR + SDES (RFC 3550 6.4.1) when this owner holds the binding, a route exists and a
  // packet went out since the last report (or the binding); the RTP timestamp is the last sample's, moved on by the time since
  // it was written. Returns whether a report went out.
  bool sendSenderReport(const void* owner, util::TimePoint now, std::chrono::system_clock::time_point wallNow);

 private:
  void dropBindingLocked();
  bool hasRouteLocked() const { return mRoute != nullptr; }
  bool sendLocked(std::span<const uint8_t> packet);

  mutable std::mutex mMutex;
  // Everything below is guarded by mMutex.
  bool mClosed = false;
  const void* mOwner = nullptr;  // the binding PeerConnection, or null when unbound
  rtp::RtpPacketizer mPacketizer;
  std::unique_ptr<SrtpSession> mSrtp;
  std::string mCname;
  util::TimePoint mLastSampleAt{};
  uint64_t mReportedPacketCount = 0;  // the packet count the last sender report gave
  std::shared_ptr<AudioRoute> mRoute;
  AudioSenderStats mStats;
  std::array<uint8_t, kMaxDatagram + kSrtcpMaxTrailer> mReportBuffer{};  // RTP packets are the packetizer's
};

}  // namespace rtc
