/*
 * Turns a Windows error code into text by asking the system first in US English, then without a
 * fixed language, and falls back to the bare number.
 */
#include "util/windows_error.h"

#include <windows.h>

namespace util {

std::string windowsErrorText(unsigned long code) {
  // Insert sequences such as %1 stay as written, because no arguments are passed.
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  char text[512];
  DWORD length = ::FormatMessageA(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
                                  sizeof text, nullptr);
  if (length == 0) length = ::FormatMessageA(kFlags, nullptr, code, 0, text, sizeof text, nullptr);
  if (length == 0) return "winapi error #" + std::to_string(code);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return std::string(text, length);
}

}  // namespace util
