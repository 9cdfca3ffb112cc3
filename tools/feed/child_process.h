// The program started as vornix-feed's child: its standard output on a pipe the parent reads,
// its standard input on /dev/null, standard error and the environment (the token) inherited. It
// runs in a process group of its own, so a Ctrl-C on the terminal reaches only the parent, which
// then ends the child in order by closing the frame connection.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace feed {

struct Child {
  pid_t pid = -1;
  int stdoutFd = -1;  // read end; owned by the caller
  std::string error;  // set when the start failed
};

// argv[0] is the path of the program (not searched in PATH).
Child startChild(const std::vector<std::string>& argv);

// Waits up to `timeoutMs` for the child to end. Returns its exit status (128 + signal number
// when a signal ended it), or -1 when it is still running.
int waitChild(pid_t pid, int timeoutMs);

}  // namespace feed
