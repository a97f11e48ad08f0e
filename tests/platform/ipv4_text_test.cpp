// SPDX-License-Identifier: Apache-2.0
// The dotted-quad parser that replaced inet_pton above the platform layer
// must take and refuse exactly what inet_pton does.
#include "platform/ipv4_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Holds the dotted-quad functions to the system's own: inet_pton gives the expected verdict and
// address for each sample, and an accepted text must format back to the same characters. The
// byte-order helpers are compared with ntohl and htonl in the same way.
TEST(Ipv4Text, ParsesExactlyWhatInetPtonParses) {
  const char* cases[] = {"0.0.0.0",   "127.0.0.1",  "255.255.255.255", "192.168.0.5", "10.1.2.3",
                         "256.1.1.1", "1.2.3",      "1.2.3.4.5",       "01.2.3.4",    "1.2.3.04",
                         "1..2.3",    "1.2.3.4 ",   " 1.2.3.4",        "1.2.3.-4",    "",
                         "a.b.c.d",   "1.2.3.4/24", "0x1.2.3.4",       "1000.1.1.1",  "1.2.3.",
                         ".1.2.3",    "00.0.0.0",   "9.99.199.249",    "1.2.3.4\n"};
  for (const char* text : cases) {
    in_addr expected{};
    const bool want = inet_pton(AF_INET, text, &expected) == 1;
    uint32_t got = 0xDEADBEEF;
    EXPECT_EQ(platform::ParseDottedIPv4(text, got), want) << '"' << text << '"';
    EXPECT_EQ(platform::IsDottedIPv4(text), want) << '"' << text << '"';
    if (want) {
      EXPECT_EQ(got, expected.s_addr) << text;
      EXPECT_EQ(platform::DottedAddress(got), text);
    }
  }
}

TEST(Ipv4Text, ByteOrderAsNtohlAndHtonl) {
  // 0 and 0xFFFFFFFF read the same in either order; 0x01020304 shows up any misplaced byte.
  for (uint32_t v : {0u, 1u, 0x7F000001u, 0xC0A80005u, 0xFFFFFFFFu, 0x01020304u}) {
    EXPECT_EQ(platform::NetworkToHost(v), ntohl(v));
    EXPECT_EQ(platform::HostToNetwork(v), htonl(v));
  }
}

}  // namespace
