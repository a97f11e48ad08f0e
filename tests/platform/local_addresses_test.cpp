// SPDX-License-Identifier: Apache-2.0
#include "platform/local_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(LocalAddresses, ExplicitListReplacesInterfacesUntilCleared) {
  const std::vector<std::string> from_interfaces = LocalIPv4Addresses();
  for (const auto& a : from_interfaces) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
  }
  // Inside the test namespace only loopback is up, and it is then the list.
  if (from_interfaces.size() == 1 && from_interfaces[0].rfind("127.", 0) == 0) {
    EXPECT_EQ(from_interfaces[0], "127.0.0.1");
  }

  const std::vector<std::string> given = {"127.0.0.3", "127.0.0.2"};
  SetLocalIPv4Addresses(given);
  EXPECT_EQ(LocalIPv4Addresses(), given);
  SetLocalIPv4Addresses({});
  EXPECT_EQ(LocalIPv4Addresses(), from_interfaces);
}

}  // namespace
}  // namespace platform
