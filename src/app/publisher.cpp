/*
 * Runs one publishing session in a fixed order: options, token and URL checks, local port, room,
 * track, then the frames of one connection. A start-up step that fails reports the reason and
 * returns its exit status at once. The port is opened and announced before the room is joined, so
 * the parent can already connect while joining is under way and waits in the listen queue until
 * serveParent accepts it. Listener, room and track are members, so they stay alive after run()
 * returns early.
 */
#include "app/publisher.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "app/frame_pump.h"
#include "app/options.h"
#include "app/room_events.h"
#include "app/status_line.h"

namespace app {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The parent sends Opus packets for 48 kHz stereo.
const lk::TrackCodec kOpusCodec{"audio/opus", 48000, 2};

// A write may take only part of the text, so the loop drops what went out and sends the rest.
// EINTR is retried; another error abandons the remainder without a report.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

// Copies the value, because a later change to the environment can invalidate the pointer from
// getenv. A variable that is set but empty gives an empty string, not nullopt.
std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Publisher::Publisher(lk::Client& client, EnvironmentLookup environment, int usageFd)
    : mClient(client), mEnvironment(std::move(environment)), mUsageFd(usageFd) {}

void Publisher::writeUsage(const std::string& program, const std::string& firstLine) const {
  std::string text;
  if (!firstLine.empty()) text = firstLine + "\n";
  text += usageText(program);
  writeAll(mUsageFd, text);
}

int Publisher::run(const std::vector<std::string>& argv) {
  // Has to come before the first write, or a parent that has closed its end would kill the process
  // with SIGPIPE.
  ignoreBrokenPipe();

  const std::string program = argv.empty() ? std::string() : argv[0];
  // An empty argv gives an empty range; begin() + 1 would be out of bounds for it.
  const std::vector<std::string> args(argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
  const OptionsParse parsed = parseOptions(args);
  switch (parsed.outcome) {
    case OptionsParse::Outcome::Help:
      writeUsage(program, {});
      return kExitOk;
    case OptionsParse::Outcome::Error:
      writeUsage(program, parsed.message);
      return kExitUsage;
    case OptionsParse::Outcome::Run:
      break;
  }
  const Options& options = parsed.options;

  const std::optional<std::string> token = mEnvironment(kTokenVariable);
  if (!token || token->empty()) {
    emitState(std::string("ERROR missing ") + kTokenVariable + " environment variable");
    return kExitUsage;
  }
  if (options.url.empty()) {
    emitState("ERROR missing --url");
    return kExitUsage;
  }

  util::Result<TcpListener> listener = TcpListener::listen(options.addr);
  if (!listener) {
    emitState("ERROR listen on " + options.addr + ": " + listener.error().message());
    return kExitFailure;
  }
  mListener.emplace(std::move(listener).value());
  // Port 0 in the default address lets the system choose, so the parent cannot know the port
  // before this line.
  emit("READY " + mListener->localAddress());
  emitState("CONNECTING");

  lk::RoomCallbacks callbacks = roomEventCallbacks();
  const std::chrono::seconds statsInterval = parseStatsInterval(mEnvironment(kStatsIntervalVariable));
  // parseStatsInterval gives 0 for an unset or unusable value, and no callback is installed then.
  if (statsInterval.count() > 0) {
    callbacks.onStats = [](const lk::RoomStats& stats) { emitLog(statsText(stats)); };
  }
  util::Result<std::unique_ptr<lk::Room>> room = mClient.join(
      options.url, *token, std::move(callbacks),
      lk::JoinOptions{.autoSubscribe = false, .statsInterval = statsInterval});
  if (!room) {
    emitState("ERROR connect: " + room.error().message());
    return kExitFailure;
  }
  mRoom = std::move(room).value();
  assert(mRoom != nullptr);

  util::Result<std::shared_ptr<lk::LocalSampleTrack>> track = mClient.createSampleTrack(kOpusCodec);
  if (!track) {
    emitState("ERROR create track: " + track.error().message());
    return kExitFailure;
  }
  mTrack = std::move(track).value();

  // Compares with an optional holding "0", so an unset or empty variable, and even "false" or
  // "00", leaves redundancy on.
  const bool redundancy = mEnvironment(kAudioRedVariable) != std::optional<std::string>("0");
  if (const util::Error error =
          mRoom->publishTrack(mTrack, lk::TrackPublicationOptions{.name = options.name, .redundancy = redundancy})) {
    emitState("ERROR publish track: " + error.message());
    return kExitFailure;
  }
  emitState("CONNECTED");
  emitLog("publishing as '" + mRoom->localIdentity() + "' name='" + options.name + "'");

  // The status is held back until the room is left and the port closed, so a failed accept gets
  // the same orderly end.
  const int status = serveParent();

  mRoom->leave(lk::DisconnectReason::ClientInitiated);
  mListener->close();
  return status;
}

// Accepts the one parent connection and forwards its frames until its stream ends. Later
// connections stay in the listen queue, unserved, until the port is closed.
int Publisher::serveParent() {
  util::Result<TcpConnection> connection = mListener->accept();
  if (!connection) {
    emitState("ERROR accept: " + connection.error().message());
    return kExitFailure;
  }
  // Logged before the move below, which hands the connection and its address strings to
  // pumpFrames.
  emitLog("parent connected from " + connection->remoteAddress);
  pumpFrames(std::move(connection).value(), *mTrack, *mRoom);
  emitLog("parent socket closed; disconnecting");
  // pumpFrames logs its own errors and returns nothing, so the status is 0 however the stream
  // ended.
  return kExitOk;
}

}  // namespace app
