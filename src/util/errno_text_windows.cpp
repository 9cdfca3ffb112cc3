#include "util/errno_text.h"

#include "util/windows_error.h"

namespace util {

// On Windows the codes come from Winsock, and the texts are the system's own, as Go shows them.
std::string errnoText(int err) { return windowsErrorText(static_cast<unsigned long>(err)); }

}  // namespace util
