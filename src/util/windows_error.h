// Windows only: the system's own message for a Win32 or Winsock error code, as Go prints a
// syscall.Errno on Windows (English where the system has it, trailing CR/LF removed, the rest as
// the system wrote it: "No connection could be made because the target machine actively refused
// it."). Thread-safe.
#pragma once

#include <string>

namespace util {

std::string windowsErrorText(unsigned long code);

}  // namespace util
