// The program from start to end: command line, configuration checks, the local port, joining the
// room, publishing the audio track, serving one parent connection, and the orderly end.
//
// Exit statuses: 0 after the parent's stream ended and the room was left, or after -h/-help;
// 1 when the port cannot be opened, joining/creating/publishing fails, or accepting the parent
// fails (the orderly end still runs then); 2 for a malformed command line, a missing token or URL.
//
// Threads: run() blocks the calling thread for the whole run and starts no threads of its own;
// the client's threads only write status lines through the room-event callbacks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tcp_listener.h"
#include "lk/client.h"

namespace app {

// The variable holding the room access token. The token is handed to the client and never shown.
constexpr const char* kTokenVariable = "VORNIX_PUBLISH_TOKEN";

// Redundant audio (RED) is on unless this variable is "0".
constexpr const char* kAudioRedVariable = "VORNIX_AUDIO_RED";

// Looks up an environment variable; nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> processEnvironment(const std::string& name);

class Publisher {
 public:
  // client must outlive the Publisher. usageFd receives the usage text and command-line errors.
  Publisher(lk::Client& client, EnvironmentLookup environment, int usageFd);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // argv[0] is the program path as started. Returns the exit status (above). After a start-up
  // failure the room, track and port are kept as they are, not left or closed: the caller is
  // expected to end the process, and the server notices the lost connection by itself.
  int run(const std::vector<std::string>& argv);

 private:
  int serveParent();
  void writeUsage(const std::string& program, const std::string& firstLine) const;

  lk::Client& mClient;
  EnvironmentLookup mEnvironment;
  int mUsageFd;
  std::optional<TcpListener> mListener;
  std::unique_ptr<lk::Room> mRoom;
  std::shared_ptr<lk::LocalSampleTrack> mTrack;
};

}  // namespace app
