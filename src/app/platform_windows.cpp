// The system's side of the program on Windows: Winsock, binary standard streams, UTF-8 arguments.
#include "app/socket_platform.h"

#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <shellapi.h>

#include <cstdio>

#include "app/arguments.h"
#include "util/errno_text.h"
#include "app/status_line.h"

namespace app {
namespace {

// Before main: Winsock up for the whole process (the client's Asio starts its own too), and the
// standard streams in binary mode so that a status line ends in one LF, never CR LF. Console
// control events (Ctrl+C, closing the window) keep the system's default action.
struct ProcessSetup {
  ProcessSetup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    ::_setmode(_fileno(stdout), _O_BINARY);
    ::_setmode(_fileno(stderr), _O_BINARY);
  }
};
const ProcessSetup gProcessSetup;

SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }
int descriptor(SOCKET socket) { return static_cast<int>(static_cast<intptr_t>(socket)); }

}  // namespace

const char* const kAcceptCallName = "acceptex";
const char* const kReadCallName = "wsarecv";

void ignoreBrokenPipe() {}  // a write to a closed pipe or socket fails with an error; no signal

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating NUL
    args.push_back(std::move(text));
  }
  ::LocalFree(wide);
  return args;
}

int lastSocketError() { return ::WSAGetLastError(); }

void closeSocket(int fd) { ::closesocket(handle(fd)); }

int openStreamSocket(int family) {
  const SOCKET socket =
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return socket == INVALID_SOCKET ? -1 : descriptor(socket);
}

bool setSocketOption(int fd, int level, int name, int value) {
  return ::setsockopt(handle(fd), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool allowAddressReuse(int) { return true; }

int acceptSocket(int fd, sockaddr* peer, socklen_t* length) {
  const SOCKET socket = ::accept(handle(fd), peer, length);
  if (socket == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return descriptor(socket);
}

bool acceptShouldRetry(int error) { return error == WSAEINTR || error == WSAECONNRESET; }

long readSocket(int fd, void* buffer, size_t size) {
  const int wanted = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
  return ::recv(handle(fd), static_cast<char*>(buffer), wanted, 0);
}

bool readShouldRetry(int error) { return error == WSAEINTR; }

bool isAddressFamilyUnsupported(int error) { return error == WSAEAFNOSUPPORT; }

std::optional<int> systemServicePort(const std::string& name) {
  // Winsock keeps the result in storage of the calling thread.
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

unsigned interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

std::optional<std::string> interfaceName(unsigned index) {
  char name[IF_MAX_STRING_SIZE + 1];
  if (::if_indextoname(index, name) != nullptr) return std::string(name);
  return std::nullopt;
}

std::string resolverErrorText(int code) {
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
  return util::errnoText(code);
}

}  // namespace app
