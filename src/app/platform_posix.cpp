// The system's side of the program on POSIX: sockets, SIGPIPE, arguments.
#include "app/socket_platform.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>

#include "app/arguments.h"
#include "util/errno_text.h"
#include "app/status_line.h"

namespace app {

const char* const kAcceptCallName = "accept4";
// Appears in the error text built by readErrorText, so it has to match the call readSocket makes.
const char* const kReadCallName = "read";

// With the signal ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
// the process.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

// Later library calls may overwrite errno, so ask right after the failing call.
int lastSocketError() { return errno; }

void closeSocket(int fd) { ::close(fd); }

// SOCK_CLOEXEC takes effect as the socket is created, leaving no gap in which a child started by
// another thread could inherit it.
int openStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

bool setSocketOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool allowAddressReuse(int fd) { return setSocketOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int acceptSocket(int fd, sockaddr* peer, socklen_t* length) { return ::accept4(fd, peer, length, SOCK_CLOEXEC); }

// ECONNABORTED concerns one connection that went away before it was accepted; the listening socket
// still works.
bool acceptShouldRetry(int error) { return error == EINTR || error == ECONNABORTED; }

long readSocket(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }

bool readShouldRetry(int error) { return error == EINTR; }

bool isAddressFamilyUnsupported(int error) { return error == EAFNOSUPPORT; }

std::optional<int> systemServicePort(const std::string& name) {
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // A name without an entry can also return 0, with found left null, so both are checked.
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

unsigned interfaceIndex(const std::string& name) { return ::if_nametoindex(name.c_str()); }

std::optional<std::string> interfaceName(unsigned index) {
  char name[IF_NAMESIZE];
  if (::if_indextoname(index, name) != nullptr) return std::string(name);
  return std::nullopt;
}

std::string resolverErrorText(int code) {
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  // Here the real reason is in errno, so call this before anything else can change it.
  if (code == EAI_SYSTEM) return util::errnoText(errno);
  std::string text = ::gai_strerror(code);
  // "Temporary failure" becomes "temporary failure"; text that opens with two capitals, such as an
  // acronym, is left alone.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace app
