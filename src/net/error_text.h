// Error texts in the shape of Go's standard library, because the program puts them into its status
// lines: lower case, no trailing period ("connection refused", "no such host", "EOF").
// Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "util/errno_text.h"

namespace net {

using util::errnoText;  // errno values, as util/errno_text.h says

// The name of a failed socket call ("connect", "read", "write") as Go's texts show it on this
// system: the same on POSIX; "connectex", "wsarecv", "wsasend" on Windows (call_name_windows.cpp).
std::string systemCallName(const std::string& call);

// The text of an error code from Asio or the standard library: errno values as errnoText, resolver
// failures as Go's resolver says them ("no such host"), end of stream as "EOF", anything else its own
// message with the first letter lowered.
std::string errorText(const boost::system::error_code& ec);
std::string errorText(const std::error_code& ec);

// The first letter lowered unless the first word is an acronym ("EOF", "TLS").
std::string lowerFirst(std::string_view text);

}  // namespace net
