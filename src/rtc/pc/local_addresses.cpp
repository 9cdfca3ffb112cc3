#include "rtc/pc/local_addresses.h"

namespace rtc {

namespace ip = boost::asio::ip;

bool usableHostAddress(const ip::address& address) {
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v6()) {
    const ip::address_v6 v6 = address.to_v6();
    if (v6.is_link_local() || v6.is_v4_mapped()) return false;
  }
  return true;
}

}  // namespace rtc
