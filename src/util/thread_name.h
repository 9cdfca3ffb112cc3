// Names the calling thread, so that top -H, ps -L and /proc/PID/task/*/comm tell the threads apart.
#pragma once

#ifdef __linux__
#include <pthread.h>
#endif

namespace util {

// At most 15 characters (Linux's limit; a longer name is refused and the thread keeps its old one).
inline void nameThisThread(const char* name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace util
