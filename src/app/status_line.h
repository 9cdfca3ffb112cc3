// Status lines: the program's only output to its parent. Each line is "KEYWORD text" and one LF.
//
// Threads: safe from any thread. Each line is built whole and handed to a single write(2) on the
// status descriptor, unbuffered, so lines from different threads never interleave (a pipe keeps
// writes of up to PIPE_BUF bytes whole). The result of the write is ignored; callers are expected
// to ignore SIGPIPE (ignoreBrokenPipe) so that a parent that closed its end does not end us.
#pragma once

#include <string_view>

namespace app {

// Writes text and one LF. Every CR or LF inside text becomes a space, so one call is one line.
void emit(std::string_view text);
// "STATE " + text.
void emitState(std::string_view text);
// "LOG " + text.
void emitLog(std::string_view text);

// The descriptor lines go to; standard output unless a test redirects it. Returns the previous one.
int setStatusFd(int fd);

// Ignores SIGPIPE process-wide, so writes to a closed pipe or socket fail with EPIPE instead.
// Windows has no SIGPIPE: there it does nothing. (platform_posix.cpp, platform_windows.cpp)
void ignoreBrokenPipe();

}  // namespace app
