// vornix-publish: joins a LiveKit room, publishes one Opus track and forwards the parent's frames.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/arguments.h"
#include "app/publisher.h"
#include "lk/client.h"
#include "util/log.h"
#include "util/os_name.h"
#include "util/version.h"

int main(int argc, char** argv) {
  util::logDebug(std::string("vornix-publish ") + util::kVersion + " (" + util::kOsName + ")");
  const std::vector<std::string> args = app::commandLineArguments(argc, argv);
  std::unique_ptr<lk::Client> client = lk::makeClient();
  app::Publisher publisher(*client, app::processEnvironment, STDERR_FILENO);
  const int status = publisher.run(args);
  // End at once, like a failed start-up must: no leave, no waiting for the client's background
  // teardown. Status lines are already out (unbuffered); flush what the client logged, without
  // waiting long for a parent that does not read it.
  util::flushLog(200);
  std::clog.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
