/*
 * Runs the whole publisher program against a fake client and checks its exit status, status lines,
 * standard error text and the calls it makes. A Harness starts app::Publisher on a thread with
 * given arguments and environment; the test plays the parent process over real loopback TCP,
 * finding the port in the READY line. Errors and hooks on the client are set before start(). A run
 * that serves a parent ends when that parent closes its connection; finish() then joins the thread
 * and gathers the output.
 */
#include "app/publisher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "app/options.h"
#include "fakes/fake_client.h"
#include "port_of.h"
#include "status_capture.h"

// g++ says it builds with AddressSanitizer by a macro, clang by __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNIX_CLANG_ASAN 1
#endif
#endif
#ifndef VORNIX_CLANG_ASAN
#define VORNIX_CLANG_ASAN 0
#endif

namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

constexpr const char* kProgram = "/usr/lib/vornix/vornix-publish";
// Handed over through the environment only. It must reach the client's join unchanged and appear
// in no output, which tokenHidden() checks.
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.secret-token";
constexpr const char* kUrl = "wss://rooms.example.net";

using apptest::portOf;

// The port from a "READY host:port" line.
int readyPort(const apptest::StatusCapture& capture) {
  // Blocks until the line appears; an empty result means that it did not come, and becomes -1.
  const std::string line = capture.waitForLine("READY ");
  return line.empty() ? -1 : portOf(line);
}

// Serves as the parent's connection and as a probe of whether the port is still open, with -1 for
// a failed connect. The caller owns the descriptor.
int connectParent(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string localAddressOf(int fd) {
  // The system picks the local port during connect(), so it has to be asked for. The host can be
  // fixed text because connectParent() uses only loopback.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

void sendFrame(int fd, uint8_t type, std::string_view payload) {
  std::string bytes;
  const auto length = static_cast<uint32_t>(payload.size());
  bytes += static_cast<char>(type);
  // Highest byte first: shifts 24, 16, 8 and 0 give 0, 0, 0, 4 for "opus", so that frame is 9
  // bytes long with its type.
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift & 0xFF);
  bytes += payload;
  // Test frames are small enough for one call; a partial send fails the test instead of being
  // continued.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True once the peer has closed or reset the connection (never blocks past the hang guard).
bool peerClosed(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(apptest::kHangGuard).count())) != 1) {
    return false;
  }
  char byte;
  // End of file (0) and a reset (-1) both count as closed; a byte from the program does not.
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Runs the program on its own thread with a fake client, capturing its status lines and stderr.
class Harness {
 public:
  Harness() {
    int fds[2];
    // The program gets the write end in place of standard error. finish() reads the other end only
    // after run() has returned, so the text must fit in the pipe's buffer.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    mStderrRead = fds[0];
    mStderrWrite = fds[1];
  }
  ~Harness() {
    // Still joinable when an ASSERT left the test before finish(). The thread uses this object's
    // members, so it has to end first.
    if (mRunner.joinable()) mRunner.join();
    if (mStderrWrite >= 0) ::close(mStderrWrite);
    ::close(mStderrRead);
  }

  fakes::FakeClient client;
  apptest::StatusCapture capture;

  void start(Args args, Env env) {
    args.insert(args.begin(), kProgram);
    // Arguments and environment are moved into the thread's closure. mStatus is written there and
    // read only after join(), so it needs no lock.
    mRunner = std::thread([this, args = std::move(args), env = std::move(env)] {
      app::Publisher publisher(
          client,
          [env](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            // An unset variable gives nullopt and a set but empty one gives "", so the program
            // sees these as two different cases.
            if (it == env.end()) return std::nullopt;
            return it->second;
          },
          mStderrWrite);
      mStatus = publisher.run(args);
    });
  }

  // Waits for run() to return; returns its exit status. Collects everything written meanwhile.
  int finish() {
    // The order matters: once the thread has ended no more output can come, and the write end must
    // be closed before the loop below, since read() returns 0 only when no writer is left.
    mRunner.join();
    mLines = capture.finish();
    ::close(std::exchange(mStderrWrite, -1));
    char buffer[4096];
    for (ssize_t got; (got = ::read(mStderrRead, buffer, sizeof buffer)) > 0;) {
      mStderr.append(buffer, static_cast<size_t>(got));
    }
    return mStatus;
  }

  // Status lines with the READY port replaced by "*".
  std::vector<std::string> lines() const {
    std::vector<std::string> out = mLines;
    for (std::string& line : out) {
      if (line.rfind("READY ", 0) == 0) line = line.substr(0, line.rfind(':') + 1) + "*";
    }
    return out;
  }
  const std::string& stderrText() const { return mStderr; }

  // Nothing the program wrote anywhere holds the token.
  bool tokenHidden() const {
    // Meaningful after finish(), which fills mStderr; before that it is empty.
    return capture.bytes().find(kToken) == std::string::npos && mStderr.find(kToken) == std::string::npos;
  }

 private:
  int mStderrRead = -1;
  int mStderrWrite = -1;
  std::thread mRunner;
  int mStatus = -1;
  std::vector<std::string> mLines;
  std::string mStderr;
};

// The client call that is made to fail; None leaves it to the arguments and environment to end the
// run.
enum class FailAt { None, Join, CreateTrack, PublishTrack };

struct StartCase {
  std::string name;
  Args args;
  Env env;
  FailAt failAt;
  int status;
  std::vector<std::string> lines;
  std::string stderrText;
  // Client calls up to and including the failing one; empty when the run ends before joining.
  std::vector<std::string> calls;
};

std::vector<StartCase> startCases() {
  const Env withToken = {{"VORNIX_PUBLISH_TOKEN", kToken}};
  const std::string usage = app::usageText(kProgram);
  // Both lines come before the join, so the port is already open when a join, track or publication
  // fails.
  const std::vector<std::string> opened = {"READY 127.0.0.1:*", "STATE CONNECTING"};
  auto after = [&](std::string line) {
    std::vector<std::string> out = opened;
    out.push_back(std::move(line));
    return out;
  };
  // Help ends with 0, bad arguments and missing settings with 2, and a failed listen or a later
  // step with 1. Arguments are parsed before the token is looked at (help works without one), and
  // the token is checked before the URL: with neither, only the token is reported.
  return {
      {"help without a token", {"--help"}, {}, FailAt::None, 0, {}, usage, {}},
      {"help after other options", {"--url", kUrl, "-h=1"}, withToken, FailAt::None, 0, {}, usage, {}},
      {"unknown option", {"--port=5"}, withToken, FailAt::None, 2, {},
       "flag provided but not defined: -port\n" + usage, {}},
      {"option without its value", {"--name", "x", "-url"}, withToken, FailAt::None, 2, {},
       "flag needs an argument: -url\n" + usage, {}},
      {"bad syntax", {"---url", kUrl}, withToken, FailAt::None, 2, {}, "bad flag syntax: ---url\n" + usage, {}},
      {"no token and no URL", {}, {}, FailAt::None, 2,
       {"STATE ERROR missing VORNIX_PUBLISH_TOKEN environment variable"}, "", {}},
      {"empty token", {"--url", kUrl}, {{"VORNIX_PUBLISH_TOKEN", ""}}, FailAt::None, 2,
       {"STATE ERROR missing VORNIX_PUBLISH_TOKEN environment variable"}, "", {}},
      {"no URL", {"--name", "x"}, withToken, FailAt::None, 2, {"STATE ERROR missing --url"}, "", {}},
      {"options end at the first non-option", {"extra", "--url", kUrl}, withToken, FailAt::None, 2,
       {"STATE ERROR missing --url"}, "", {}},
      {"address without port", {"--url", kUrl, "--addr", "127.0.0.1"}, withToken, FailAt::None, 1,
       {"STATE ERROR listen on 127.0.0.1: listen tcp: address 127.0.0.1: missing port in address"}, "", {}},
      {"join fails", {"--url", kUrl}, withToken, FailAt::Join, 1,
       after("STATE ERROR connect: could not establish signal connection"), "", {"join"}},
      {"track creation fails", {"--url", kUrl}, withToken, FailAt::CreateTrack, 1,
       after("STATE ERROR create track: no codec"), "", {"join", "createSampleTrack"}},
      {"publication fails", {"--url", kUrl}, withToken, FailAt::PublishTrack, 1,
       after("STATE ERROR publish track: timed out publishing track"), "",
       {"join", "createSampleTrack", "publishTrack"}},
  };
}

TEST(PublisherTest, StartUpEndsWithItsLineAndStatus) {
  for (const StartCase& c : startCases()) {
    SCOPED_TRACE(c.name);
    Harness harness;
    // Set before start(), because the program's thread uses the client from then on.
    if (c.failAt == FailAt::Join) harness.client.joinError = util::fail("could not establish signal connection");
    if (c.failAt == FailAt::CreateTrack) harness.client.createTrackError = util::fail("no codec");
    if (c.failAt == FailAt::PublishTrack) harness.client.publishTrackError = util::fail("timed out publishing track");
    harness.start(c.args, c.env);
    EXPECT_EQ(harness.finish(), c.status);
    EXPECT_EQ(harness.lines(), c.lines);
    EXPECT_EQ(harness.stderrText(), c.stderrText);
    EXPECT_EQ(harness.client.record().calls, c.calls);  // no leave after a failed start
    EXPECT_TRUE(harness.tokenHidden());
  }
}

TEST(PublisherTest, OrderlyRunForwardsFramesThenLeavesBeforeClosingThePort) {
  Harness harness;
  int port = -1;
  bool portOpenDuringLeave = false;
  harness.client.onLeave = [&] {
    // A successful connect during leave shows that the listener is still open; the connection
    // needs no accept() for that.
    const int probe = connectParent(port);
    portOpenDuringLeave = probe >= 0;
    if (probe >= 0) ::close(probe);
  };
  harness.start({"--url", kUrl, "--name", "Radio 'Ünï'"}, {{"VORNIX_PUBLISH_TOKEN", kToken}});
  // onLeave reads this value; leave comes only after a parent has connected and gone, so it is set
  // by then.
  port = readyPort(harness.capture);
  ASSERT_GT(port, 0);
  ASSERT_FALSE(harness.capture.waitForLine("LOG publishing as").empty());

  const int parent = connectParent(port);
  ASSERT_GE(parent, 0);
  const std::string parentAddress = localAddressOf(parent);
  sendFrame(parent, 1, "opus");
  sendFrame(parent, 2, "{\"now\":\"playing\"}");
  ::shutdown(parent, SHUT_WR);
  EXPECT_TRUE(peerClosed(parent));
  ::close(parent);

  EXPECT_EQ(harness.finish(), 0);
  // The quotes and the non-ASCII letters of the name appear unescaped, and the parent's address is
  // the one its own socket reports.
  EXPECT_EQ(harness.lines(), (std::vector<std::string>{
                                 "READY 127.0.0.1:*",
                                 "STATE CONNECTING",
                                 "STATE CONNECTED",
                                 "LOG publishing as 'PA_fakeIdentity' name='Radio 'Ünï''",
                                 "LOG parent connected from " + parentAddress,
                                 "LOG parent socket closed; disconnecting",
                             }));
  EXPECT_EQ(harness.stderrText(), "");
  EXPECT_TRUE(harness.tokenHidden());

  const fakes::ClientRecord record = harness.client.record();
  EXPECT_EQ(record.calls, (std::vector<std::string>{"join", "createSampleTrack", "publishTrack", "writeSample",
                                                    "publishData", "leave"}));
  EXPECT_EQ(record.joinUrl, kUrl);
  EXPECT_EQ(record.joinToken, kToken);
  EXPECT_FALSE(record.joinOptions.autoSubscribe);
  EXPECT_EQ(record.codec.mimeType, "audio/opus");
  EXPECT_EQ(record.codec.clockRate, 48000u);
  EXPECT_EQ(record.codec.channels, 2u);
  ASSERT_EQ(record.publications.size(), 1u);
  EXPECT_EQ(record.publications[0].name, "Radio 'Ünï'");
  EXPECT_EQ(record.leaves, std::vector<lk::DisconnectReason>{lk::DisconnectReason::ClientInitiated});
  EXPECT_TRUE(portOpenDuringLeave);
  EXPECT_LT(connectParent(port), 0) << "port still open after the run";
}

TEST(PublisherTest, RoomEventsWriteStateLinesFromAnyThread) {
  Harness harness;
  // Raised by the "client" while the track is being published, from a thread of its own.
  harness.client.onPublishTrack = [&] {
    const lk::RoomCallbacks callbacks = harness.client.callbacks();
    // The hook joins this thread before it returns, so its three lines must come before the
    // CONNECTED that follows publication.
    std::thread clientThread([&] {
      callbacks.onReconnecting();
      callbacks.onReconnected();
      callbacks.onDisconnected();
    });
    clientThread.join();
  };
  harness.start({"--url", kUrl}, {{"VORNIX_PUBLISH_TOKEN", kToken}});
  const int port = readyPort(harness.capture);
  ASSERT_FALSE(harness.capture.waitForLine("LOG publishing as").empty());
  const int parent = connectParent(port);
  ::close(parent);
  EXPECT_EQ(harness.finish(), 0);
  const std::vector<std::string> lines = harness.lines();
  // Guards the iterators below, which skip READY and CONNECTING and take the next four lines.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.begin() + 6),
            (std::vector<std::string>{"STATE RECONNECTING", "STATE CONNECTED", "STATE DISCONNECTED",
                                      "STATE CONNECTED"}));
}

// Opt-in reports: only a whole number of seconds turns them on; unset, the callbacks are the three.
TEST(PublisherTest, StatsReportsOnlyWhenAskedFor) {
  struct Case {
    std::optional<std::string> value;
    int seconds;
  };
  // The rows mark the range: 5 and 86400 (a day in seconds) are taken, while 0, -5 and 86401 are
  // not. "2s" shows that trailing text is refused rather than cut off.
  for (const Case& c : {Case{std::nullopt, 0}, Case{"", 0}, Case{"0", 0}, Case{"abc", 0}, Case{"-5", 0},
                        Case{"2s", 0}, Case{"86401", 0}, Case{"5", 5}, Case{"86400", 86400}}) {
    Harness harness;
    Env env{{"VORNIX_PUBLISH_TOKEN", kToken}};
    if (c.value) env["VORNIX_STATS_INTERVAL"] = *c.value;
    harness.client.onPublishTrack = [&] {
      const lk::RoomCallbacks callbacks = harness.client.callbacks();
      EXPECT_EQ(static_cast<bool>(callbacks.onStats), c.seconds > 0) << c.value.value_or("(unset)");
      // Called by hand, so the test waits for no interval. The six values appear in the same order
      // in the line expected below.
      if (callbacks.onStats) callbacks.onStats(lk::RoomStats{2, 1500, 90000, 3, 41, 1});
    };
    harness.start({"--url", kUrl}, env);
    const int port = readyPort(harness.capture);
    ASSERT_FALSE(harness.capture.waitForLine("LOG publishing as").empty());
    ::close(connectParent(port));
    EXPECT_EQ(harness.finish(), 0);
    EXPECT_EQ(harness.client.record().joinOptions.statsInterval, std::chrono::seconds(c.seconds));
    const std::vector<std::string> lines = harness.lines();
    const bool reported = std::find(lines.begin(), lines.end(),
                                    "LOG stats listeners=2 packets=1500 bytes=90000 lost=3 rtt_ms=41 reconnects=1") !=
                          lines.end();
    EXPECT_EQ(reported, c.seconds > 0) << c.value.value_or("(unset)");
  }
}

// Redundant audio is on unless VORNIX_AUDIO_RED is exactly "0"; the status lines stay the same.
TEST(PublisherTest, AudioRedundancyIsOnUnlessTurnedOff) {
  struct Case {
    std::optional<std::string> value;
    bool redundancy;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"1", true}, Case{"0", false}}) {
    Harness harness;
    Env env{{"VORNIX_PUBLISH_TOKEN", kToken}};
    if (c.value) env["VORNIX_AUDIO_RED"] = *c.value;
    harness.start({"--url", kUrl, "--name", "Station 1"}, env);
    const int port = readyPort(harness.capture);
    ASSERT_FALSE(harness.capture.waitForLine("LOG publishing as").empty());
    ::close(connectParent(port));
    EXPECT_EQ(harness.finish(), 0);
    const auto publications = harness.client.record().publications;
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_EQ(publications[0].redundancy, c.redundancy) << c.value.value_or("(unset)");
    EXPECT_EQ(publications[0].name, "Station 1");
    const std::vector<std::string> lines = harness.lines();
    ASSERT_GE(lines.size(), 4u);
    // Skips READY; the same three lines are expected for each row, whatever the setting.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 4),
              (std::vector<std::string>{"STATE CONNECTING", "STATE CONNECTED",
                                        "LOG publishing as 'PA_fakeIdentity' name='Station 1'"}));
  }
}

TEST(PublisherTest, EarlyParentWaitsInTheQueueUntilPublished) {
  Harness harness;
  int parent = -1;
  std::string parentAddress;
  harness.client.onPublishTrack = [&] {
    // Publication is still running, so the program has not accepted anyone. The kernel completes
    // the connection and holds the frame and the end of stream until it does.
    parent = connectParent(readyPort(harness.capture));
    parentAddress = localAddressOf(parent);
    sendFrame(parent, 1, "early");
    ::shutdown(parent, SHUT_WR);
  };
  harness.start({"--url", kUrl}, {{"VORNIX_PUBLISH_TOKEN", kToken}});
  EXPECT_EQ(harness.finish(), 0);
  ASSERT_GE(parent, 0);
  ::close(parent);
  EXPECT_EQ(harness.lines(), (std::vector<std::string>{
                                 "READY 127.0.0.1:*",
                                 "STATE CONNECTING",
                                 "STATE CONNECTED",
                                 "LOG publishing as 'PA_fakeIdentity' name=''",
                                 "LOG parent connected from " + parentAddress,
                                 "LOG parent socket closed; disconnecting",
                             }));
  const fakes::ClientRecord record = harness.client.record();
  ASSERT_EQ(record.samples.size(), 1u);
  EXPECT_EQ(std::string(record.samples[0].data.begin(), record.samples[0].data.end()), "early");
}

TEST(PublisherTest, SecondParentIsNeverServed) {
  Harness harness;
  harness.start({"--url", kUrl}, {{"VORNIX_PUBLISH_TOKEN", kToken}});
  const int port = readyPort(harness.capture);
  ASSERT_GT(port, 0);
  const int first = connectParent(port);
  // Waiting for this line makes sure that the first connection is the accepted one before the
  // second is opened.
  ASSERT_FALSE(harness.capture.waitForLine("LOG parent connected").empty());
  const int second = connectParent(port);
  ASSERT_GE(second, 0);
  // Sent as data while the first parent sends audio, so anything served from here would show up in
  // record.data.
  sendFrame(second, 2, "from the second parent");
  sendFrame(first, 1, "from the first parent");
  ::shutdown(first, SHUT_WR);

  EXPECT_EQ(harness.finish(), 0);
  // Checked after finish(): the second connection was still waiting in the listener's queue and is
  // closed together with it.
  EXPECT_TRUE(peerClosed(second)) << "the queued connection outlived the port";
  ::close(first);
  ::close(second);
  const fakes::ClientRecord record = harness.client.record();
  EXPECT_TRUE(record.data.empty());
  ASSERT_EQ(record.samples.size(), 1u);
  EXPECT_EQ(std::string(record.samples[0].data.begin(), record.samples[0].data.end()), "from the first parent");
}

TEST(PublisherTest, AcceptFailureRunsTheOrderlyEndWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__) || VORNIX_CLANG_ASAN
  // With the descriptor table full, UBSan's vptr check cannot probe memory (it needs a pipe) and
  // reports every virtual call as invalid; the plain build runs this test.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  Harness harness;
  // The limit belongs to the whole process, so it is saved here and put back below.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> filler;
  int parent = -1;
  // Once published, a parent is queued and the descriptor table is full, so accepting it fails.
  harness.client.onPublishTrack = [&] {
    // Connected first, since afterwards no descriptor is left for it.
    parent = connectParent(readyPort(harness.capture));
    rlimit low = saved;
    // With a low soft limit the loop below needs at most 256 files to fill the table; it stops
    // when open() fails.
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  };
  harness.start({"--url", kUrl}, {{"VORNIX_PUBLISH_TOKEN", kToken}});
  const int port = readyPort(harness.capture);
  const int status = harness.finish();
  // Released before the checks, so that what follows has descriptors again. It must come after
  // finish(), or accept() could succeed.
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  if (parent >= 0) ::close(parent);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(harness.lines(), (std::vector<std::string>{
                                 "READY 127.0.0.1:*",
                                 "STATE CONNECTING",
                                 "STATE CONNECTED",
                                 "LOG publishing as 'PA_fakeIdentity' name=''",
                                 "STATE ERROR accept: accept tcp 127.0.0.1:" + std::to_string(port) +
                                     ": accept4: too many open files",
                             }));
  // Even this failure leaves the room once, unlike a failed start.
  EXPECT_EQ(harness.client.record().leaves, std::vector<lk::DisconnectReason>{lk::DisconnectReason::ClientInitiated});
}

}  // namespace
