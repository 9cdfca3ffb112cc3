// The system's name as the client reports it to the server in its join request ("os=").
#pragma once

namespace util {

#ifdef _WIN32
inline constexpr const char* kOsName = "windows";
#else
inline constexpr const char* kOsName = "linux";
#endif

}  // namespace util
