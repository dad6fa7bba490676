#include "discovery/mdns_events.h"

#include <gtest/gtest.h>

#include "support/fake_interfaces.h"

namespace sonvale::mdns {
namespace {

using testing::FakeInterfaces;

TEST(InventoryTest, OneObjectPerEntryInListOrder) {
  FakeInterfaces f;
  f.v4("lo", "127.0.0.1", "255.0.0.0").v4("tun9", "10.1.1.1").v6("lo", "::1").v6("tun9", "fe80::9");
  f.index("lo", 1);
  const Json inv = interface_inventory(*f.list(), f);
  EXPECT_EQ(inv, Json::parse(R"([
    {"name":"lo","index":1,"address":"127.0.0.1","link_local_v6":false},
    {"name":"tun9","index":null,"address":"10.1.1.1","link_local_v6":false},
    {"name":"lo","index":1,"address":"::1","link_local_v6":false},
    {"name":"tun9","index":null,"address":"fe80::9","link_local_v6":true}])"));
  EXPECT_EQ(interface_inventory({}, f), Json::array());
}

}  // namespace
}  // namespace sonvale::mdns
