// Which addresses name one host at one port: the checks that keep datagrams away from addresses
// no single peer answers at, for IPv4, IPv6 and IPv4 addresses mapped into IPv6.
#include "engine/relay/rtc/socket_address.h"

#include <gtest/gtest.h>

namespace tindervox_relay::rtc {
namespace socket_address_test {

struct UnicastCase {
    const char* address;
    bool unicast;
};

TEST(SocketAddressUnicast, OnlyOneHostAtOnePortIsAnEndpoint) {
    const UnicastCase cases[] = {
        {"127.0.0.1:9", true},
        {"192.0.2.7:5000", true},
        {"223.255.255.255:9", true},
        // 240.0.0.0/4 is reserved, and holds the broadcast address.
        {"240.0.0.1:9", false},
        {"254.255.255.255:9", false},
        {"0.0.0.0:9", false},
        {"224.0.0.1:9", false},
        {"239.255.255.255:9", false},
        {"255.255.255.255:9", false},
        {"127.0.0.1:0", false},
        {"[::1]:9", true},
        {"[2001:db8::7]:9", true},
        {"[fe80::1]:9", true},
        {"[::]:9", false},
        {"[::1]:0", false},
        {"[ff02::1]:9", false},
        {"[ff0e::1]:9", false},
        // An IPv4 address mapped into IPv6 reaches the IPv4 host: the IPv4 rules decide.
        {"[::ffff:127.0.0.1]:9", true},
        {"[::ffff:192.0.2.7]:9", true},
        {"[::ffff:0.0.0.0]:9", false},
        {"[::ffff:224.0.0.1]:9", false},
        {"[::ffff:224.1.2.3]:9", false},
        {"[::ffff:239.1.2.3]:9", false},
        {"[::ffff:255.255.255.255]:9", false},
        {"[::ffff:192.0.2.7]:0", false},
        {"[::ffff:240.0.0.1]:9", false},
        // An IPv4-compatible address (::a.b.c.d, deprecated) is routed nowhere.
        {"[::7f00:1]:9", false},
        {"[::c000:207]:9", false},
        {"[::2]:9", false},
    };
    for (const auto& c : cases) {
        const auto address = SocketAddress::parse(c.address);
        ASSERT_TRUE(address) << c.address;
        EXPECT_EQ(address->is_unicast_endpoint(), c.unicast) << c.address;
    }
}

}  // namespace socket_address_test
}  // namespace tindervox_relay::rtc
