// The system's socket declarations (addresses, byte order, sendto): Winsock's headers on Windows,
// the POSIX ones elsewhere. Include this instead of <sys/socket.h> and friends in portable code.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
