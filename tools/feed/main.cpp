// vornix-feed: a reference parent for vornix-publish. Starts the program as its child, shows its
// status lines, connects to the READY address and feeds it in real time: one 20 ms Opus frame on
// each absolute 20 ms deadline (from a tone, an Ogg Opus file or raw PCM on standard input), and
// one data message per line read from a file or standard input.
//
//   vornix-feed [--file F.opus | --tone HZ[,HZ] | --pcm] [--loop] [--data FILE|-] -- <vornix-publish> [options]
//
// The token passes through the environment (VORNIX_PUBLISH_TOKEN), as for the program itself.
// Feeding starts once the program is first connected and goes on through RECONNECTING (the
// program drops audio while the room is down). The end of the input, or Ctrl-C/SIGTERM, closes
// the frame connection: the program leaves the room and exits, and vornix-feed exits with its
// status. Exit status 2: bad command line; 1: vornix-feed could not start or feed the program.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_source.h"
#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFrameInterval = 20ms;
// Behind by more than this (a stalled PCM producer, a stopped process): start the deadlines again
// from now instead of sending the backlog in one burst.
constexpr auto kMaxLateness = 200ms;
constexpr auto kStartTimeout = 60s;  // READY and the first STATE CONNECTED (the join retries inside)
constexpr int kChildExitTimeoutMs = 15000;  // leaving the room after the connection closes
constexpr size_t kMaxDataMessage = 65535;   // the server's limit for one reliable message
constexpr uint8_t kAudioFrame = 0x01;
constexpr uint8_t kDataFrame = 0x02;

const char kUsage[] =
    "usage: vornix-feed [--file F.opus | --tone HZ[,HZ] | --pcm] [--loop] [--data FILE|-] -- <vornix-publish> [options]\n"
    "  --file F.opus  an Ogg Opus file (20 ms stereo packets pass through; others are encoded again)\n"
    "  --tone HZ      a test tone (default 440); HZ,HZ gives the left and the right channel each its own\n"
    "  --pcm          raw PCM on standard input: s16le, 48 kHz, stereo, interleaved\n"
    "  --loop         start the file over at its end\n"
    "  --data FILE    one data message per line of FILE (- for standard input), sent as lines arrive\n"
    "The access token comes from VORNIX_PUBLISH_TOKEN, passed on to the program.\n";

volatile sig_atomic_t gStop = 0;

void onSignal(int sig) { gStop = sig; }

struct Options {
  enum class Source { Tone, File, Pcm } source = Source::Tone;
  double leftHz = 440;
  double rightHz = 440;
  std::string file;
  bool loop = false;
  std::string data;  // empty: no data messages
  std::vector<std::string> program;
};

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options o;
  int sources = 0;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--file") {
      auto v = value();
      if (!v) return std::nullopt;
      o.source = Options::Source::File;
      o.file = *v;
      ++sources;
    } else if (a == "--tone") {
      auto v = value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      o.leftHz = o.rightHz = std::strtod(v->c_str(), &end);
      if (*end == ',') o.rightHz = std::strtod(end + 1, &end);
      if (*end != '\0' || !(o.leftHz > 0 && o.leftHz < 24000 && o.rightHz > 0 && o.rightHz < 24000)) {
        error = "--tone wants HZ or LEFT,RIGHT between 0 and 24000, not '" + *v + "'";
        return std::nullopt;
      }
      o.source = Options::Source::Tone;
      ++sources;
    } else if (a == "--pcm") {
      o.source = Options::Source::Pcm;
      ++sources;
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--data") {
      auto v = value();
      if (!v) return std::nullopt;
      o.data = *v;
    } else {
      error = "unknown option '" + a + "'";
      return std::nullopt;
    }
  }
  if (sources > 1) {
    error = "one of --file, --tone and --pcm at most";
    return std::nullopt;
  }
  if (o.source == Options::Source::Pcm && o.data == "-") {
    error = "--pcm reads standard input: give --data a file";
    return std::nullopt;
  }
  if (o.loop && o.source != Options::Source::File) {
    error = "--loop goes with --file";
    return std::nullopt;
  }
  for (; i < argc; ++i) o.program.emplace_back(argv[i]);
  if (o.program.empty()) {
    error = "the path of vornix-publish is missing after --";
    return std::nullopt;
  }
  return o;
}

// What the child's status lines have said so far. Written by the reader thread.
class ChildStatus {
 public:
  void onLine(const std::string& line) {
    std::lock_guard lock(mMutex);
    if (line.rfind("READY ", 0) == 0 && !mReady) mReady = line.substr(6);
    if (line.rfind("STATE ", 0) == 0) {
      mState = line.substr(6, line.find(' ', 6) == std::string::npos ? std::string::npos : line.find(' ', 6) - 6);
      if (mState == "CONNECTED") mConnectedOnce = true;
    }
    mChanged.notify_all();
  }
  void onEnd() {
    std::lock_guard lock(mMutex);
    mEnded = true;
    mChanged.notify_all();
  }
  // Waits until `pred` holds (called with the lock held), the child's output ends, a signal arrives or the time is up.
  template <typename Pred>
  bool waitFor(Pred pred, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mMutex);
    while (!pred() && !mEnded && gStop == 0 && Clock::now() < deadline) mChanged.wait_for(lock, 100ms);
    return pred();
  }
  std::optional<std::string> ready() {
    std::lock_guard lock(mMutex);
    return mReady;
  }
  std::string state() {
    std::lock_guard lock(mMutex);
    return mState;
  }
  bool ended() {
    std::lock_guard lock(mMutex);
    return mEnded;
  }
  const std::optional<std::string>& readyUnlocked() const { return mReady; }
  bool connectedUnlocked() const { return mConnectedOnce; }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::optional<std::string> mReady;
  std::string mState = "STARTING";
  bool mConnectedOnce = false;
  bool mEnded = false;
};

// Copies the child's status lines to standard output as they come.
void readStatusLines(int fd, ChildStatus* status) {
  std::FILE* in = ::fdopen(fd, "r");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (in != nullptr && (n = ::getline(&line, &cap, in)) > 0) {
    std::fwrite(line, 1, static_cast<size_t>(n), stdout);
    std::fflush(stdout);
    std::string text(line, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    status->onLine(text);
  }
  std::free(line);
  if (in != nullptr) std::fclose(in);
  status->onEnd();
}

// Lines waiting to be sent as data messages. Written by the reader thread.
class DataQueue {
 public:
  void push(std::string message) {
    std::lock_guard lock(mMutex);
    mLines.push_back(std::move(message));
  }
  std::deque<std::string> take() {
    std::lock_guard lock(mMutex);
    return std::exchange(mLines, {});
  }

 private:
  std::mutex mMutex;
  std::deque<std::string> mLines;
};

void readDataLines(std::FILE* in, DataQueue* queue) {
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&line, &cap, in)) > 0) {
    std::string text(line, static_cast<size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    if (text.size() > kMaxDataMessage) {
      std::fprintf(stderr, "feed: a data line of %zu bytes is longer than a message may be; skipped\n", text.size());
      continue;
    }
    queue->push(std::move(text));
  }
  std::free(line);
}

// Connects to "host:port" or "[v6 host]:port" as the READY line gives it.
int connectTo(const std::string& address, std::string& error) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    error = "READY address without a port: " + address;
    return -1;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = "READY address " + address + ": " + ::gai_strerror(rc);
    return -1;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = "connect " + address + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::freeaddrinfo(found);
    return -1;
  }
  ::freeaddrinfo(found);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendFrame(int fd, uint8_t type, const void* payload, size_t size) {
  uint8_t header[5] = {type, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                       static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  iovec parts[2] = {{header, sizeof header}, {const_cast<void*>(payload), size}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  size_t left = sizeof header + size;
  while (left > 0) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    left -= static_cast<size_t>(n);
    // Partial write: move the iovecs past what went out.
    auto sent = static_cast<size_t>(n);
    while (sent > 0 && msg.msg_iovlen > 0) {
      const size_t step = std::min(sent, msg.msg_iov[0].iov_len);
      msg.msg_iov[0].iov_base = static_cast<uint8_t*>(msg.msg_iov[0].iov_base) + step;
      msg.msg_iov[0].iov_len -= step;
      sent -= step;
      if (msg.msg_iov[0].iov_len == 0) {
        ++msg.msg_iov;
        --msg.msg_iovlen;
      }
    }
  }
  return true;
}

// One line on standard error: rewritten in place on a terminal, one line every ten seconds
// otherwise (a log file).
class Progress {
 public:
  Progress() : mTty(::isatty(STDERR_FILENO) != 0), mStart(Clock::now()) {}
  void tick(long long frames, long long messages, const std::string& state, bool force = false) {
    const auto now = Clock::now();
    const auto every = mTty ? Clock::duration(1s) : Clock::duration(10s);
    if (!force && now - mLast < every) return;
    mLast = now;
    const double elapsed = std::chrono::duration<double>(now - mStart).count();
    std::fprintf(stderr, "%sfeed: %.1f s, %lld frames sent, %lld data messages, %s%s", mTty ? "\r\033[K" : "",
                 elapsed, frames, messages, state.c_str(), mTty && !force ? "" : "\n");
    std::fflush(stderr);
  }

 private:
  bool mTty;
  Clock::time_point mStart;
  Clock::time_point mLast{};
};

// Ends the child in order: the frame connection closed, then SIGTERM and SIGKILL if it hangs.
int endChild(pid_t pid, int sock) {
  if (sock >= 0) ::close(sock);
  int status = feed::waitChild(pid, kChildExitTimeoutMs);
  if (status < 0) {
    std::fprintf(stderr, "feed: the program did not end after the connection closed; stopping it\n");
    ::kill(pid, SIGTERM);
    status = feed::waitChild(pid, 5000);
  }
  if (status < 0) {
    ::kill(pid, SIGKILL);
    status = feed::waitChild(pid, 5000);
  }
  return status < 0 ? 1 : status;
}

int run(const Options& options) {
  feed::CreatedSource created;
  switch (options.source) {
    case Options::Source::Tone:
      created = feed::makeToneSource(options.leftHz, options.rightHz);
      break;
    case Options::Source::File:
      created = feed::makeOggOpusSource(options.file, options.loop);
      break;
    case Options::Source::Pcm:
      created = feed::makePcmSource(STDIN_FILENO);
      break;
  }
  if (!created.source) {
    std::fprintf(stderr, "feed: %s\n", created.error.c_str());
    return 1;
  }
  std::FILE* dataIn = nullptr;
  if (options.data == "-") {
    dataIn = stdin;
  } else if (!options.data.empty()) {
    dataIn = std::fopen(options.data.c_str(), "r");
    if (dataIn == nullptr) {
      std::fprintf(stderr, "feed: open %s: %s\n", options.data.c_str(), std::strerror(errno));
      return 1;
    }
  }

  feed::Child child = feed::startChild(options.program);
  if (child.pid < 0) {
    std::fprintf(stderr, "feed: %s\n", child.error.c_str());
    return 1;
  }
  // Both threads block in reads and are never joined: the process ends with _Exit.
  auto* status = new ChildStatus;
  std::thread(readStatusLines, child.stdoutFd, status).detach();
  auto* data = new DataQueue;
  if (dataIn != nullptr) std::thread(readDataLines, dataIn, data).detach();

  if (!status->waitFor([&] { return status->readyUnlocked().has_value(); }, kStartTimeout)) {
    if (!status->ended() && gStop == 0) std::fprintf(stderr, "feed: no READY line from the program\n");
    return endChild(child.pid, -1);
  }
  std::string error;
  const int sock = connectTo(*status->ready(), error);
  if (sock < 0) {
    std::fprintf(stderr, "feed: %s\n", error.c_str());
    endChild(child.pid, -1);
    return 1;
  }
  if (!status->waitFor([&] { return status->connectedUnlocked(); }, kStartTimeout)) {
    if (!status->ended() && gStop == 0) std::fprintf(stderr, "feed: the program did not connect to the room\n");
    return endChild(child.pid, sock);
  }
  std::fprintf(stderr, "feed: sending %s\n", created.source->describe().c_str());

  Progress progress;
  long long frames = 0;
  long long messages = 0;
  std::vector<uint8_t> packet;
  auto deadline = Clock::now();
  bool failed = false;
  while (gStop == 0 && !status->ended()) {
    const feed::SourceStep step = created.source->next(packet);
    if (step.kind == feed::SourceStep::Kind::End) break;
    if (step.kind == feed::SourceStep::Kind::Error) {
      std::fprintf(stderr, "feed: %s\n", step.error.c_str());
      failed = true;
      break;
    }
    if (Clock::now() - deadline > kMaxLateness) deadline = Clock::now();
    const auto wake = std::chrono::time_point_cast<std::chrono::nanoseconds>(deadline).time_since_epoch();
    timespec at{static_cast<time_t>(wake.count() / 1000000000), static_cast<long>(wake.count() % 1000000000)};
    // steady_clock is CLOCK_MONOTONIC on Linux; an interrupted sleep is checked on the next turn.
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    deadline += kFrameInterval;
    if (!sendFrame(sock, kAudioFrame, packet.data(), packet.size())) break;
    ++frames;
    for (const std::string& message : data->take()) {
      if (!sendFrame(sock, kDataFrame, message.data(), message.size())) break;
      ++messages;
    }
    progress.tick(frames, messages, status->state());
  }
  progress.tick(frames, messages, status->state(), true);
  const int code = endChild(child.pid, sock);
  return failed ? 1 : code;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::string error;
  const std::optional<Options> options = parseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "vornix-feed: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int code = run(*options);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
