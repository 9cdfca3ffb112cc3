// Texts of system errors in the form the parent's tooling has always seen from us: the C library's
// message with its first letter lowered unless the second letter is a capital too ("address already
// in use", "connection reset by peer"), the same rule Go's syscall tables follow. On Windows the
// codes are Winsock's and the text is the system's own message, unchanged, as Go prints it there
// (errno_text_windows.cpp). Pure, callable from any thread.
#pragma once

#include <string>

namespace util {

// The text of errno value err (on Windows, a Winsock or Win32 code).
std::string errnoText(int err);

}  // namespace util
