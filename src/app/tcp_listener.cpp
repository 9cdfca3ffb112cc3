/*
 * Turns a "host:port" text into a listening TCP socket and then hands out its connections one by
 * one. TcpListener::listen splits the text, finds the port number, resolves the host to a
 * BindTarget, and opens, binds and listens on a socket for it. openSocket may rewrite the target's
 * address and length, so bind has to use the target as it stands afterwards. Failures before the
 * target exists get the bare context "listen tcp", while later ones carry the target's errorText
 * and the name of the failed step. UniqueFd owns the descriptor throughout, so an early return
 * closes it.
 */
#include "app/tcp_listener.h"

#include <cstring>
#include <map>
#include <optional>

#include "util/errno_text.h"
#include "util/text.h"
#include "app/socket_address.h"
#include "app/socket_platform.h"

namespace app {
namespace {

// The listen queue holds early parents until the room is joined; the kernel caps this at
// net.core.somaxconn.
constexpr int kListenBacklog = SOMAXCONN;

// The two parts as written, with the brackets removed but neither part resolved. Both empty stands
// for every local address and a port chosen by the system.
struct HostPort {
  std::string host;
  std::string port;
};

util::Error addressError(std::string_view address, std::string_view why) {
  return util::fail("address " + std::string(address) + ": " + std::string(why));
}

// host:port split with the checks (and messages) of Go's net.SplitHostPort.
util::Result<HostPort> splitHostPort(std::string_view hostPort) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon separates the port. Finding one also proves the text is not empty, which the
  // hostPort[0] below relies on.
  const size_t lastColon = hostPort.rfind(':');
  if (lastColon == std::string_view::npos) return addressError(hostPort, kMissingPort);

  std::string_view host;
  size_t openFrom = 0;   // no '[' may appear from here on
  size_t closeFrom = 0;  // no ']' may appear from here on
  if (hostPort[0] == '[') {
    const size_t end = hostPort.find(']');
    if (end == std::string_view::npos) return addressError(hostPort, "missing ']' in address");
    if (end + 1 == hostPort.size()) return addressError(hostPort, kMissingPort);
    // The closing bracket must be followed directly by the last colon. "[::1]:80:90" has its
    // bracket at 4 and last colon at 8, with a colon at 5, so it has too many colons; "[::1]x" has
    // no colon at 5, so its port is missing.
    if (end + 1 != lastColon) {
      if (hostPort[end + 1] == ':') return addressError(hostPort, kTooManyColons);
      return addressError(hostPort, kMissingPort);
    }
    host = hostPort.substr(1, end - 1);
    // The two searches below must skip the brackets already matched. For "[::1]:80" they start at
    // 1 and 5, so only a further bracket in the host or port is refused.
    openFrom = 1;
    closeFrom = end + 1;
  } else {
    host = hostPort.substr(0, lastColon);
    // An IPv6 host without brackets ends here: "::1:80" leaves the host "::1".
    if (host.find(':') != std::string_view::npos) return addressError(hostPort, kTooManyColons);
  }
  if (hostPort.find('[', openFrom) != std::string_view::npos) {
    return addressError(hostPort, "unexpected '[' in address");
  }
  if (hostPort.find(']', closeFrom) != std::string_view::npos) {
    return addressError(hostPort, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostPort.substr(lastColon + 1))};
}

// Decimal port with an optional sign, saturating like Go's parsePort; nullopt when the text is a
// service name. Empty means 0.
std::optional<long long> parseDecimalPort(std::string_view text) {
  // A lone sign also gives 0, as the loop below then has no characters to look at.
  if (text.empty()) return 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  constexpr long long kSaturated = 1LL << 30;  // any value this large is out of range anyway
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Digits past the limit are still checked but no longer added. The value therefore stays below
    // about 1.1e10 and cannot overflow, and a long text with a letter at its end still counts as a
    // name.
    if (value < kSaturated) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Service names that resolve even without /etc/services.
const std::map<std::string, int, std::less<>>& builtinTcpServices() {
  static const std::map<std::string, int, std::less<>> kServices = {
      {"ftp", 21},     {"ftps", 990},  {"gopher", 70},   {"http", 80},  {"https", 443},
      {"imap2", 143},  {"imap3", 220}, {"imaps", 993},   {"pop3", 110}, {"pop3s", 995},
      {"smtp", 25},    {"ssh", 22},    {"submissions", 465}, {"telnet", 23},
  };
  return kServices;
}

util::Result<int> lookupPort(std::string_view service) {
  std::optional<long long> port = parseDecimalPort(service);
  if (!port) {
    const std::string lower = util::asciiLower(service);
    std::optional<int> found;
    // A name holding a NUL skips the system's database. The built-in table compares whole strings,
    // so such a name ends as an unknown port.
    if (lower.find('\0') == std::string::npos) found = systemServicePort(lower);
    if (found) {
      port = *found;
    } else if (auto it = builtinTcpServices().find(lower); it != builtinTcpServices().end()) {
      port = it->second;
    } else {
      return util::fail("lookup tcp/" + std::string(service) + ": unknown port");
    }
  }
  // Numbers and service names share this check: "-1" arrives as -1, and "70000" or a saturated
  // value is above the range.
  if (*port < 0 || *port > 65535) return addressError(service, "invalid port");
  return static_cast<int>(*port);
}

// Where to bind, and how the address appears in bind/listen error texts.
struct BindTarget {
  bool wildcard = false;  // every local address
  // Large enough for either family; ss_family tells which structure it holds.
  sockaddr_storage address{};
  // Size of the structure held in address, as bind expects it, not of the whole storage.
  socklen_t length = 0;
  std::string errorText;  // "127.0.0.1:80", "[::1]:80", ":80", "0.0.0.0:80"
};

// A colon marks the text as IPv6, which needs brackets so that the port after it can be told
// apart.
std::string bracketed(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

BindTarget ipv4Target(const in_addr& ip, int port) {
  BindTarget target;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
  v4->sin_family = AF_INET;
  v4->sin_addr = ip;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  target.length = sizeof(sockaddr_in);
  // openSocket replaces a wildcard by the dual-stack form, so this flag decides which kind of
  // socket is opened.
  target.wildcard = ip.s_addr == htonl(INADDR_ANY);
  target.errorText = formatIp(reinterpret_cast<const sockaddr*>(v4)) + ":" + std::to_string(port);
  return target;
}

BindTarget ipv6Target(const in6_addr& ip, uint32_t scopeId, const std::string& zone, int port) {
  uint8_t bytes[16];
  std::memcpy(bytes, &ip, sizeof bytes);
  if (isV4Mapped(bytes)) {
    in_addr v4{};
    std::memcpy(&v4, bytes + 12, sizeof v4);
    return ipv4Target(v4, port);
  }
  BindTarget target;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
  v6->sin6_family = AF_INET6;
  v6->sin6_addr = ip;
  v6->sin6_scope_id = scopeId;
  v6->sin6_port = htons(static_cast<uint16_t>(port));
  target.length = sizeof(sockaddr_in6);
  target.wildcard = IN6_IS_ADDR_UNSPECIFIED(&ip);
  std::string text = formatIpv6(bytes);
  // The zone is shown as it was typed, not as the index it was turned into.
  if (!zone.empty()) text += "%" + zone;
  // The unspecified IPv6 address reads as 0.0.0.0 in error texts, as it always has for our parent.
  target.errorText = target.wildcard ? "0.0.0.0:" + std::to_string(port)
                                     : bracketed(text) + ":" + std::to_string(port);
  return target;
}

// An interface name wins over a number, so "3" is read as index 3 only when no interface has that
// name. Text with characters left over after the number gives 0, which means no scope.
uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (unsigned index = interfaceIndex(zone); index != 0) return index;
  char* end = nullptr;
  const unsigned long number = std::strtoul(zone.c_str(), &end, 10);
  return (*end == '\0' && number <= UINT32_MAX) ? static_cast<uint32_t>(number) : 0;
}

// Tries the cheap, exact readings first: empty, IPv4 literal, IPv6 literal with an optional zone.
// Only what is left goes to the system's resolver, which may block.
util::Result<BindTarget> resolveHost(const std::string& host, int port) {
  if (host.empty()) {
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    BindTarget target = ipv4Target(any, port);
    target.errorText = ":" + std::to_string(port);
    return target;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return ipv4Target(v4, port);

  const size_t percent = host.find('%');
  // Without a '%' the count is npos, and substr then takes the whole host.
  const std::string ipPart = host.substr(0, percent);
  const std::string zone = percent == std::string::npos ? "" : host.substr(percent + 1);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ipPart.c_str(), &v6) == 1) {
    return ipv6Target(v6, zoneIndex(zone), zone, port);
  }

  const util::Error notFound = util::fail("lookup " + host + ": no such host");
  // getaddrinfo would stop at the NUL and look up only the part before it.
  if (host.find('\0') != std::string::npos) return notFound;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Legacy numeric forms such as "127.1" are not addresses here, and not host names either.
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
    ::freeaddrinfo(list);
    return notFound;
  }
  hints.ai_flags = 0;
  list = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); code != 0) {
    return util::fail("lookup " + host + ": " + resolverErrorText(code));
  }
  const addrinfo* chosen = nullptr;
  // The first IPv4 entry wins and ends the search; the first IPv6 entry is kept only in case none
  // follows. A list of v6a, v4a, v4b gives v4a, and v6a, v6b gives v6a.
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    if (chosen == nullptr && entry->ai_family == AF_INET6) chosen = entry;
  }
  if (chosen == nullptr) {
    ::freeaddrinfo(list);
    return notFound;
  }
  // chosen points into the list, so the address must be copied into target before the list is
  // freed.
  BindTarget target;
  if (chosen->ai_family == AF_INET) {
    target = ipv4Target(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr, port);
  } else {
    const auto* found = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    target = ipv6Target(found->sin6_addr, found->sin6_scope_id, "", port);
  }
  ::freeaddrinfo(list);
  return target;
}

// A wildcard listens on a dual-stack IPv6 socket so that IPv6 parents are served too; without
// IPv6 in the kernel it falls back to IPv4.
util::Result<UniqueFd> openSocket(BindTarget& target) {
  const std::string where = "listen tcp " + target.errorText + ": ";
  if (target.wildcard) {
    // Saved before the address is cleared. It is already in network byte order, so it is stored
    // back below without htons.
    const uint16_t port = target.address.ss_family == AF_INET
                              ? reinterpret_cast<sockaddr_in*>(&target.address)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&target.address)->sin6_port;
    target.address = {};
    UniqueFd fd(openStreamSocket(AF_INET6));
    if (fd.valid()) {
      // This has to happen before bind. The system's default may be IPv6 only, which would shut
      // out IPv4 clients.
      if (!setSocketOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0)) {
        return util::fail(where + "setsockopt: " + util::errnoText(lastSocketError()));
      }
      auto* any = reinterpret_cast<sockaddr_in6*>(&target.address);
      any->sin6_family = AF_INET6;
      any->sin6_addr = in6addr_any;
      any->sin6_port = port;
      target.length = sizeof(sockaddr_in6);
      return fd;
    }
    const int error = lastSocketError();
    // Only a missing address family leads to the IPv4 fallback; another failure, such as too many
    // open files, is reported.
    if (!isAddressFamilyUnsupported(error)) return util::fail(where + "socket: " + util::errnoText(error));
    auto* any = reinterpret_cast<sockaddr_in*>(&target.address);
    any->sin_family = AF_INET;
    any->sin_addr.s_addr = htonl(INADDR_ANY);
    any->sin_port = port;
    target.length = sizeof(sockaddr_in);
  }
  // Reached by a specific address with its own family, and by a wildcard that has just been
  // rewritten to IPv4.
  UniqueFd fd(openStreamSocket(target.address.ss_family));
  if (!fd.valid()) return util::fail(where + "socket: " + util::errnoText(lastSocketError()));
  return fd;
}

}  // namespace

util::Result<TcpListener> TcpListener::listen(std::string_view address) {
  HostPort parts;
  // For an empty address both parts stay empty, which the steps below read as every local address
  // and port 0.
  if (!address.empty()) {
    util::Result<HostPort> split = splitHostPort(address);
    if (!split) return split.error().withContext("listen tcp");
    parts = std::move(split.value());
  }
  util::Result<int> port = lookupPort(parts.port);
  if (!port) return port.error().withContext("listen tcp");
  util::Result<BindTarget> target = resolveHost(parts.host, *port);
  if (!target) return target.error().withContext("listen tcp");

  util::Result<UniqueFd> fd = openSocket(*target);
  if (!fd) return fd.error();
  const std::string where = "listen tcp " + target->errorText + ": ";
  // Lets a restarted program take its port back while old connections sit in TIME_WAIT.
  if (!allowAddressReuse(fd->get())) {
    // The error is read while the message is built, before fd's destructor closes the socket and
    // could change it.
    return util::fail(where + "setsockopt: " + util::errnoText(lastSocketError()));
  }
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&target->address), target->length) != 0) {
    return util::fail(where + "bind: " + util::errnoText(lastSocketError()));
  }
  if (::listen(fd->get(), kListenBacklog) != 0) {
    return util::fail(where + "listen: " + util::errnoText(lastSocketError()));
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  // With port 0 the real port is known only after bind, so the address is read back from the
  // socket. A dual-stack wildcard then reads like "[::]:43211".
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    return util::fail(where + "getsockname: " + util::errnoText(lastSocketError()));
  }
  return TcpListener(std::move(fd.value()), formatHostPort(reinterpret_cast<const sockaddr*>(&bound)));
}

util::Result<TcpConnection> TcpListener::accept() {
  for (;;) {
    sockaddr_storage peer{};
    // Set afresh on each pass, because accept overwrites it with the length of the peer's address.
    socklen_t peerLength = sizeof peer;
    const int fd = acceptSocket(mFd.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength);
    if (fd < 0) {
      const int error = lastSocketError();
      // These errors concern one call or one lost connection, not the listener, so the wait goes
      // on.
      if (acceptShouldRetry(error)) continue;
      return util::fail("accept tcp " + mLocalAddress + ": " + kAcceptCallName + ": " + util::errnoText(error));
    }
    TcpConnection connection;
    // Ownership passes at once, so the descriptor is closed on whichever way the connection is
    // dropped.
    connection.fd.reset(fd);
    connection.remoteAddress = formatHostPort(reinterpret_cast<const sockaddr*>(&peer));
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    // A failure here does not cost the connection; its localAddress just stays empty.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
      connection.localAddress = formatHostPort(reinterpret_cast<const sockaddr*>(&local));
    }
    return connection;
  }
}

}  // namespace app
