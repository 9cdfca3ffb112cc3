// listLocalAddresses on Windows: GetAdaptersAddresses, the unicast addresses of adapters that are up.
#include "rtc/pc/local_addresses.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/windows_error.h"

namespace rtc {

namespace ip = boost::asio::ip;

util::Result<std::vector<ip::address>> listLocalAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buffer(16 * 1024);
  // Starting from the overflow code lets the loop condition admit the first attempt.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the calls; a few tries are plenty.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // size goes in as the buffer's capacity and, on overflow, comes back as the size needed, which
    // the resize below uses for the next attempt.
    ULONG size = static_cast<ULONG>(buffer.size());
    result = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  // A list that still does not fit after the fourth attempt ends here too, as an error.
  if (result != ERROR_SUCCESS) return util::fail(util::windowsErrorText(result));

  std::vector<ip::address> addresses;
  // The entries and the addresses they point to lie inside buffer, so it must be neither resized
  // nor released during this walk.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* entry = adapter->FirstUnicastAddress; entry != nullptr;
         entry = entry->Next) {
      const std::optional<ip::address> address = addressOfSockaddr(entry->Address.lpSockaddr);
      if (!address || !usableHostAddress(*address)) continue;
      // The search covers all adapters so far, so an address found on two of them is listed once,
      // at its first place.
      if (std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
      addresses.push_back(*address);
    }
  }
  return addresses;
}

}  // namespace rtc
