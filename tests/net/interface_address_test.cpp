#include "net/interface_address.h"

#include <gtest/gtest.h>

namespace net {
namespace {

TEST(InterfaceAddressTest, ListsLoopbackFlaggedAndNoLinkLocal) {
  auto addresses = localInterfaceAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  bool sawLoopbackV4 = false;
  for (const InterfaceAddress& entry : *addresses) {
    EXPECT_FALSE(entry.interfaceName.empty());
    if (entry.address.is_v4() && entry.address.to_v4() == boost::asio::ip::address_v4::loopback()) {
      sawLoopbackV4 = true;
      EXPECT_TRUE(entry.loopback);
    }
    if (entry.address.is_v6()) {
      EXPECT_FALSE(entry.address.to_v6().is_link_local()) << entry.address;
    }
    if (entry.address.is_loopback()) {
      EXPECT_TRUE(entry.loopback) << entry.address;
    }
  }
  EXPECT_TRUE(sawLoopbackV4);
}

}  // namespace
}  // namespace net
