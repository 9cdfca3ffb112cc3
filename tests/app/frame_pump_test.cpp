/*
 * Drives app::pumpFrames over a real loopback TCP connection and checks what reaches a fake client
 * and which status lines appear. Each table row gives the byte chunks, the way the parent ends the
 * stream and the expected results; one test plays the rows, two more cover ordering and late
 * verdicts. A PumpFixture holds both ends: the test thread sends, the pump runs on a thread of its
 * own. The order is queue results, startPump(), send(), end(), finishPump(), and the final
 * comparisons follow.
 */
#include "app/frame_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_client.h"
#include "port_of.h"
#include "status_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Five bytes: the type, then the length with its highest byte first. A length of 300 becomes 0, 0,
// 1, 44. The length is independent of any payload, so rows can announce more than they send.
Bytes header(uint8_t type, uint32_t length) {
  return {type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes out = header(type, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes frame(uint8_t type, std::string_view payload) { return frame(type, bytesOf(payload)); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// i * 7 alone repeats every 256 bytes; i / 251 breaks that. Byte 0 is 0, while byte 256 is 1792 +
// 1, which is 1 after the cast, so a long payload shifted by 256 bytes does not compare equal.
Bytes pattern(size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return out;
}

// Close ends only the parent's sending side, so the pump reads end of file; Reset makes its read
// fail.
enum class End { Close, Reset };

struct PumpCase {
  std::string name;
  std::vector<Bytes> chunks;  // sent one after another; each is read by the pump before the next
  End end = End::Close;
  // Errors queued in the fake client before the pump starts. The refused rows queue one for two
  // frames and expect one log line.
  std::vector<util::Error> sampleResults;
  std::vector<util::Error> dataResults;
  std::vector<std::string> lines;  // "{conn}" stands for "127.0.0.1:<ours>->127.0.0.1:<parent's>"
  // Payloads in the order the client got them, refused ones included.
  std::vector<Bytes> samples;
  std::vector<Bytes> data;
};

const std::string kResetText = "read tcp {conn}: read: connection reset by peer";

std::vector<PumpCase> pumpCases() {
  // The cap itself must pass and one byte more must not: the row with kMaxFrameLength + 1 expects
  // 1048577 in its line, so this payload has 1048576 bytes.
  const Bytes largest = pattern(app::kMaxFrameLength);
  // The end of the stream reads differently by position: inside a header nothing is logged, after
  // a header with no payload byte it is "EOF", and after 40 of 100 payload bytes it is "unexpected
  // EOF". The length is checked before the type, and an unknown type is named only once its
  // payload has been read.
  return {
      {"frames sent one by one are forwarded by type",
       {frame(1, "opus-1"), frame(2, "hello"), frame(1, "opus-2")}, End::Close, {}, {}, {},
       {bytesOf("opus-1"), bytesOf("opus-2")}, {bytesOf("hello")}},
      {"header split over several writes",
       {{0x01, 0x00}, {0x00, 0x00}, {0x03, 'x'}, {'y', 'z'}, {0x02}, {0, 0, 0, 1, '!'}}, End::Close, {}, {}, {},
       {bytesOf("xyz")}, {bytesOf("!")}},
      {"many frames in one write",
       {join({frame(1, "a"), frame(2, "b"), frame(1, "c"), frame(1, "d"), frame(2, "e")})}, End::Close, {}, {}, {},
       {bytesOf("a"), bytesOf("c"), bytesOf("d")}, {bytesOf("b"), bytesOf("e")}},
      {"empty frames of both types", {join({frame(1, ""), frame(2, "")})}, End::Close, {}, {}, {}, {Bytes{}}, {Bytes{}}},
      {"audio frames growing and shrinking each carry their own bytes, whatever came between",
       {join({frame(1, pattern(300)), frame(1, "abc"), frame(1, ""), frame(2, "between"), frame(1, pattern(1200)),
              frame(1, pattern(70000)), frame(1, "after")})},
       End::Close, {}, {}, {},
       {pattern(300), bytesOf("abc"), Bytes{}, pattern(1200), pattern(70000), bytesOf("after")}, {bytesOf("between")}},
      {"a frame of exactly the cap is forwarded", {frame(2, largest), frame(1, largest)}, End::Close, {}, {}, {},
       {largest}, {largest}},
      {"one byte over the cap ends the stream",
       {join({frame(1, "before"), header(1, app::kMaxFrameLength + 1)})}, End::Close, {}, {},
       {"LOG frame length 1048577 exceeds cap; aborting socket"}, {bytesOf("before")}, {}},
      {"the cap is checked before the type", {join({header(0x07, 0xFFFFFFFF), bytesOf("ignored")})}, End::Close, {}, {},
       {"LOG frame length 4294967295 exceeds cap; aborting socket"}, {}, {}},
      {"end inside a header is quiet", {join({frame(1, "a"), {0x01, 0x00, 0x00}})}, End::Close, {}, {}, {},
       {bytesOf("a")}, {}},
      {"end right after a header", {header(1, 100)}, End::Close, {}, {}, {"LOG read payload: EOF"}, {}, {}},
      {"end inside a payload", {join({header(2, 100), pattern(40)})}, End::Close, {}, {},
       {"LOG read payload: unexpected EOF"}, {}, {}},
      {"unknown type is reported after its payload, and nothing after it is forwarded",
       {join({frame(0x07, pattern(10)), frame(1, "late")})}, End::Close, {}, {},
       {"LOG unknown frame type 0x07; aborting socket"}, {}, {}},
      {"unknown type with a short payload is a payload error",
       {join({header(0x07, 10), pattern(5)})}, End::Close, {}, {}, {"LOG read payload: unexpected EOF"}, {}, {}},
      {"type 0x00", {frame(0x00, "")}, End::Close, {}, {}, {"LOG unknown frame type 0x00; aborting socket"}, {}, {}},
      {"type 0xff", {frame(0xff, "x")}, End::Close, {}, {}, {"LOG unknown frame type 0xff; aborting socket"}, {}, {}},
      {"refused audio frame is skipped",
       {join({frame(1, "too big"), frame(1, "fine")})}, End::Close,
       {util::fail("packetization payload size should not greater than 1200 bytes")}, {},
       {"LOG write sample: packetization payload size should not greater than 1200 bytes"},
       {bytesOf("too big"), bytesOf("fine")}, {}},
      {"refused data frame is skipped",
       {join({frame(2, "first"), frame(2, "second")})}, End::Close, {}, {util::fail("could not connect after timeout")},
       {"LOG publish data: could not connect after timeout"}, {}, {bytesOf("first"), bytesOf("second")}},
      {"refusal with an empty message", {frame(2, "x")}, End::Close, {}, {util::fail("")}, {"LOG publish data: "}, {},
       {bytesOf("x")}},
      {"reset inside a header", {{0x01, 0x00}}, End::Reset, {}, {}, {"LOG read header: " + kResetText}, {}, {}},
      {"reset inside a payload", {join({header(1, 10), pattern(3)})}, End::Reset, {}, {},
       {"LOG read payload: " + kResetText}, {}, {}},
  };
}

using apptest::portOf;

// A real loopback TCP connection: the parent's end for the test, the accepted end for the pump.
class PumpFixture {
 public:
  // Connecting before accept() works on one thread because the kernel completes the handshake for
  // a listening socket. Port 0 lets the system choose a free port, which localAddress() then
  // reports.
  PumpFixture() {
    util::Result<app::TcpListener> listener = app::TcpListener::listen("127.0.0.1:0");
    if (!listener) std::abort();
    mParentFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(portOf(listener->localAddress())));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mParentFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    util::Result<app::TcpConnection> accepted = listener->accept();
    if (!accepted) std::abort();
    mConnection = std::move(accepted).value();
    // Built now because startPump() moves the connection away. The pump's own address comes first,
    // as in the expected reset text.
    mConnectionText = mConnection.localAddress + "->" + mConnection.remoteAddress;
  }
  ~PumpFixture() {
    if (mPump.joinable()) mPump.join();
    ::close(mParentFd);
  }

  fakes::FakeClient& client() { return mClient; }
  const std::string& connectionText() const { return mConnectionText; }

  void startPump() {
    // The number is kept because the connection is moved into the pump on the other thread, while
    // waitUntilRead() still has to query the socket.
    mPumpFd = mConnection.fd.get();
    mPump = std::thread([this] {
      std::shared_ptr<lk::LocalSampleTrack> track = mClient.makeTrack();
      std::unique_ptr<lk::Room> room = mClient.makeRoom();
      app::pumpFrames(std::move(mConnection), *track, *room);
    });
  }

  void send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // One call may take only part of a large payload, hence the loop. MSG_NOSIGNAL turns a write
      // to a closed peer into an error instead of a SIGPIPE that would kill the test process.
      const ssize_t n = ::send(mParentFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "parent send failed";
      sent += static_cast<size_t>(n);
    }
  }

  // Waits until the pump has taken every byte sent so far out of its socket. Only valid while the
  // pump is still reading.
  void waitUntilRead() {
    // FIONREAD gives the bytes still unread in the pump's socket. The deadline keeps a stuck pump
    // from hanging the test here.
    const auto deadline = std::chrono::steady_clock::now() + apptest::kHangGuard;
    int pending = 0;
    while (::ioctl(mPumpFd, FIONREAD, &pending) == 0 && pending > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }

  void end(End how) {
    if (how == End::Reset) {
      // Linger on with zero seconds. The descriptor is then replaced by -1, which tells
      // finishPump() that no parent end is left to look at.
      linger abort{1, 0};  // close with RST
      ::setsockopt(mParentFd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(std::exchange(mParentFd, -1));
    } else {
      ::shutdown(mParentFd, SHUT_WR);
    }
  }

  // Waits for the pump to return. True when it closed its end without writing a byte to it.
  bool finishPump() {
    mPump.join();
    if (mParentFd < 0) return true;
    pollfd readable{mParentFd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(apptest::kHangGuard).count())) != 1) {
      return false;
    }
    char byte;
    // 0 is an orderly close and -1 a reset, which Linux sends when a socket is closed with unread
    // input, as can happen after an oversized frame. Only a received byte makes this false.
    return ::recv(mParentFd, &byte, 1, 0) <= 0;
  }

 private:
  fakes::FakeClient mClient;
  int mParentFd = -1;
  int mPumpFd = -1;
  app::TcpConnection mConnection;
  std::string mConnectionText;
  std::thread mPump;
};

std::string substituted(std::string line, const std::string& connection) {
  if (const size_t at = line.find("{conn}"); at != std::string::npos) line.replace(at, 6, connection);
  return line;
}

TEST(FramePumpTest, ForwardsAndEndsAsTheStreamSays) {
  for (const PumpCase& c : pumpCases()) {
    SCOPED_TRACE(c.name);
    apptest::StatusCapture capture;
    PumpFixture fixture;
    for (const util::Error& result : c.sampleResults) fixture.client().queueSampleResult(result);
    for (const util::Error& result : c.dataResults) fixture.client().queueDataResult(result);
    fixture.startPump();
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      fixture.send(c.chunks[i]);
      // Not after the last chunk: it may make the pump close its socket, and then there is nothing
      // valid to query.
      if (i + 1 < c.chunks.size()) fixture.waitUntilRead();
    }
    // A reset discards input the pump has not read yet. Waiting first makes sure it has taken,
    // say, the two header bytes and fails inside the header.
    if (c.end == End::Reset) fixture.waitUntilRead();
    fixture.end(c.end);
    EXPECT_TRUE(fixture.finishPump()) << "connection left open or written to";

    std::vector<std::string> expectedLines;
    for (const std::string& line : c.lines) expectedLines.push_back(substituted(line, fixture.connectionText()));
    EXPECT_EQ(capture.finish(), expectedLines);

    const fakes::ClientRecord record = fixture.client().record();
    ASSERT_EQ(record.samples.size(), c.samples.size());
    for (size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_TRUE(record.samples[i].data == c.samples[i]) << "sample " << i;
      EXPECT_EQ(record.samples[i].duration, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(record.data.size(), c.data.size());
    for (size_t i = 0; i < c.data.size(); ++i) {
      EXPECT_TRUE(record.data[i].payload == c.data[i]) << "data " << i;
      EXPECT_TRUE(record.data[i].options.reliable);
    }
  }
}

// Samples and data are recorded in separate lists, which cannot show how they interleaved; the
// list of calls can.
TEST(FramePumpTest, ForwardsInStreamOrderAcrossTypes) {
  apptest::StatusCapture capture;
  PumpFixture fixture;
  fixture.startPump();
  fixture.send(join({frame(1, "a"), frame(2, "b"), frame(1, "c"), frame(2, "d")}));
  fixture.end(End::Close);
  ASSERT_TRUE(fixture.finishPump());
  EXPECT_EQ(fixture.client().record().calls,
            (std::vector<std::string>{"writeSample", "publishData", "writeSample", "publishData"}));
}

// A data message's verdict may come after the pump has moved on (a message queued while the room
// connection is down): the audio behind it is forwarded meanwhile, and the refusal is logged when
// it comes.
TEST(FramePumpTest, ALateDataVerdictDoesNotHoldTheAudio) {
  apptest::StatusCapture capture;
  PumpFixture fixture;
  fixture.client().holdDataVerdicts = true;
  fixture.startPump();
  fixture.send(join({frame(2, "now playing"), frame(1, "a"), frame(1, "b")}));
  const auto deadline = std::chrono::steady_clock::now() + apptest::kHangGuard;
  // The data frame was sent first and its verdict is still held, so two samples arriving now show
  // that the pump did not wait for it.
  while (fixture.client().record().samples.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(fixture.client().record().samples.size(), 2u);
  EXPECT_EQ(fixture.client().releaseDataVerdicts(util::fail("could not connect after timeout")), 1u);
  // One more frame after the refusal shows that the pump still forwards.
  fixture.send(frame(1, "c"));
  fixture.end(End::Close);
  ASSERT_TRUE(fixture.finishPump());
  EXPECT_EQ(capture.finish(), (std::vector<std::string>{"LOG publish data: could not connect after timeout"}));
  EXPECT_EQ(fixture.client().record().samples.size(), 3u);
}

}  // namespace
