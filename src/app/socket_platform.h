// What the local port needs from the system's sockets, where POSIX and Winsock differ. The socket
// calls that read the same on both (bind, listen, getsockname, getaddrinfo) are made directly.
// A socket is an int on both: Winsock's SOCKET is a kernel handle, and 64-bit Windows keeps
// handles within 32 bits (sign-extended), so -1 stands for INVALID_SOCKET.
// POSIX: platform_posix.cpp; Windows: platform_windows.cpp, which also starts
// Winsock and puts standard output and standard error in binary mode (a line ends in one LF)
// before main runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/socket_headers.h"

#ifndef _WIN32
#include <net/if.h>
#include <netdb.h>
#endif

namespace app {

// The error of the calling thread's last failed socket call (errno; WSAGetLastError on Windows).
int lastSocketError();

// Closes a socket (or, on POSIX, any descriptor).
void closeSocket(int fd);

// A new TCP socket of family that child processes do not inherit; -1 on failure.
int openStreamSocket(int family);

// setsockopt with an int value; false on failure.
bool setSocketOption(int fd, int level, int name, int value);

// Lets a restarted program take its port back while old connections sit in TIME_WAIT. POSIX only:
// Windows' SO_REUSEADDR would let another program bind the same port, and Windows does not keep
// a listener's port from being bound again for TIME_WAIT connections anyway.
bool allowAddressReuse(int fd);

// accept without inheritance by child processes; -1 on failure.
int acceptSocket(int fd, sockaddr* peer, socklen_t* length);
// Whether accept should simply be called again after this error (interrupted, aborted connection).
bool acceptShouldRetry(int error);

// Reads up to size bytes from a connected socket (POSIX: also from a pipe); <0 on failure.
long readSocket(int fd, void* buffer, size_t size);
// Whether a read should simply be called again after this error.
bool readShouldRetry(int error);

// Whether socket() failed because the system has no such address family (no IPv6).
bool isAddressFamilyUnsupported(int error);

// The port of a TCP service name in the system's services database (name in lower case).
std::optional<int> systemServicePort(const std::string& name);

// Network interface index of a name, 0 when unknown; and the name of an index.
unsigned interfaceIndex(const std::string& name);
std::optional<std::string> interfaceName(unsigned index);

// The text of a getaddrinfo failure code, as Go's resolver says it ("no such host").
std::string resolverErrorText(int code);

// Names of the failed calls in error texts, as Go prints them on this system.
extern const char* const kAcceptCallName;  // "accept4"; "acceptex" on Windows
extern const char* const kReadCallName;    // "read"; "wsarecv" on Windows

}  // namespace app
