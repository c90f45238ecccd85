// The relay URL: which texts are relay origins, what they normalise to, and the refused attack
// forms (user information, plain http to a remote host).
#include "relay_config_test_support.h"

#include "engine/relay/config/relay_origin.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tindervox_relay::configuration {
namespace {

using testing::route;
namespace e = relay_configuration_error;

enum class Outcome { Accepted, Invalid, Credentials, Insecure };

TEST(RelayUrl, AcceptedOriginsAndRefusals) {
    const struct {
        const char* name;
        const char* url;
        Outcome outcome;
        const char* origin;          // when accepted: the serialized origin
        const char* host_and_port;   // when accepted: what a resolver is given
    } cases[] = {
        {"https origin", "https://relay.example.test", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"explicit port", "https://relay.example.test:8443", Outcome::Accepted, "https://relay.example.test:8443",
         "relay.example.test:8443"},
        {"default port dropped", "https://relay.example.test:443", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"empty port", "https://relay.example.test:", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"highest port", "https://relay.example.test:65535/", Outcome::Accepted, "https://relay.example.test:65535",
         "relay.example.test:65535"},
        {"trailing slash", "https://relay.example.test/", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"dot segment resolves to /", "https://relay.example.test/./", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"backslash is a path separator", "https://relay.example.test\\", Outcome::Accepted,
         "https://relay.example.test", "relay.example.test:443"},
        {"upper-case scheme and host normalised", "HTTPS://Relay.Example.TEST", Outcome::Accepted,
         "https://relay.example.test", "relay.example.test:443"},
        {"percent-encoded ASCII host", "https://relay.ex%61mple.test", Outcome::Accepted, "https://relay.example.test",
         "relay.example.test:443"},
        {"surrounding blanks stripped", "  https://relay.example.test\n", Outcome::Accepted,
         "https://relay.example.test", "relay.example.test:443"},
        {"ASCII form of an international name", "https://xn--rel-ona.example.test", Outcome::Accepted,
         "https://xn--rel-ona.example.test", "xn--rel-ona.example.test:443"},
        {"IPv6 without port", "https://[::1]", Outcome::Accepted, "https://[::1]", "[::1]:443"},
        {"IPv6 normalised", "https://[0:0:0:0:0:0:0:1]:8443", Outcome::Accepted, "https://[::1]:8443", "[::1]:8443"},
        {"IPv4 in short form", "https://10.1:8443", Outcome::Accepted, "https://10.0.0.1:8443", "10.0.0.1:8443"},
        {"http to 127.0.0.1", "http://127.0.0.1:8080", Outcome::Accepted, "http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"http to 127/8 in hex", "http://0x7f.1/", Outcome::Accepted, "http://127.0.0.1", "127.0.0.1:80"},
        {"http to [::1]", "http://[::1]", Outcome::Accepted, "http://[::1]", "[::1]:80"},
        {"http to localhost", "http://LOCALHOST:9000", Outcome::Accepted, "http://localhost:9000", "localhost:9000"},

        {"path", "https://relay.example.test/v1", Outcome::Invalid, nullptr, nullptr},
        {"two slashes", "https://relay.example.test//", Outcome::Invalid, nullptr, nullptr},
        {"backslash path", "https://relay.example.test\\v1", Outcome::Invalid, nullptr, nullptr},
        {"query", "https://relay.example.test/?room=1", Outcome::Invalid, nullptr, nullptr},
        {"empty query", "https://relay.example.test?", Outcome::Invalid, nullptr, nullptr},
        {"fragment", "https://relay.example.test#top", Outcome::Invalid, nullptr, nullptr},
        {"WebSocket scheme", "wss://relay.example.test", Outcome::Invalid, nullptr, nullptr},
        {"bare host", "relay.example.test", Outcome::Invalid, nullptr, nullptr},
        {"bare host and port", "relay.example.test:443", Outcome::Invalid, nullptr, nullptr},
        {"no slash after the scheme", "https:relay.example.test", Outcome::Invalid, nullptr, nullptr},
        {"backslashes after the scheme", "https:\\\\relay.example.test", Outcome::Invalid, nullptr, nullptr},
        {"no host", "https://", Outcome::Invalid, nullptr, nullptr},
        {"port beyond 65535", "https://relay.example.test:65536", Outcome::Invalid, nullptr, nullptr},
        {"port with letters", "https://relay.example.test:44a", Outcome::Invalid, nullptr, nullptr},
        {"two ports", "https://relay.example.test:443:1", Outcome::Invalid, nullptr, nullptr},
        {"non-ASCII host", "https://rel\xc3\xa9.example.test", Outcome::Invalid, nullptr, nullptr},
        {"percent-encoded non-ASCII host", "https://rel%C3%A9.example.test", Outcome::Invalid, nullptr, nullptr},
        {"blank inside the host", "https://relay example.test", Outcome::Invalid, nullptr, nullptr},
        {"IPv4 part above 255", "https://256.0.0.1", Outcome::Invalid, nullptr, nullptr},
        {"five IPv4 parts", "https://1.2.3.4.5", Outcome::Invalid, nullptr, nullptr},
        {"unclosed IPv6", "https://[::1", Outcome::Invalid, nullptr, nullptr},
        {"two IPv6 compressions", "https://[1::2::3]", Outcome::Invalid, nullptr, nullptr},
        {"empty", "", Outcome::Invalid, nullptr, nullptr},
        // Attack forms: credentials would reach probes and error texts; plain http would carry the
        // source token across the network in clear.
        {"user and password", "https://user:pass@relay.example.test", Outcome::Credentials, nullptr, nullptr},
        {"user only", "https://token@relay.example.test", Outcome::Credentials, nullptr, nullptr},
        {"empty user information", "https://@relay.example.test", Outcome::Credentials, nullptr, nullptr},
        {"http to a remote host", "http://relay.example.test", Outcome::Insecure, nullptr, nullptr},
        {"http to a private address", "http://10.0.0.1:8080", Outcome::Insecure, nullptr, nullptr},
        {"http to a name beginning with localhost", "http://localhost.example.test", Outcome::Insecure, nullptr,
         nullptr},
        {"http to 128.0.0.1", "http://128.0.0.1", Outcome::Insecure, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}: {}", c.name, c.url));
        const auto configured = route(c.url);
        switch (c.outcome) {
            case Outcome::Accepted:
                ASSERT_TRUE(configured) << configured.error().to_string();
                EXPECT_EQ(configured->relay_url(), c.url) << "kept as given";
                EXPECT_EQ(configured->relay_origin().to_string(), c.origin);
                EXPECT_EQ(configured->relay_origin().host_and_port(), c.host_and_port);
                break;
            case Outcome::Invalid:
                ASSERT_FALSE(configured);
                EXPECT_EQ(configured.error(), RelayConfigurationError(e::InvalidRelayUrl{}));
                EXPECT_EQ(configured.error().to_string(), "relay URL must be an absolute HTTP or HTTPS origin");
                break;
            case Outcome::Credentials:
                ASSERT_FALSE(configured);
                EXPECT_EQ(configured.error(), RelayConfigurationError(e::RelayUrlCredentials{}));
                EXPECT_EQ(configured.error().to_string(),
                          "relay URL must not carry a user name or password: give the relay's origin alone (such as "
                          "https://relay.example.com) and its credential as the source token (source_token)");
                break;
            case Outcome::Insecure:
                ASSERT_FALSE(configured);
                EXPECT_EQ(configured.error(), RelayConfigurationError(e::InsecureRelayUrl{}));
                EXPECT_EQ(configured.error().to_string(),
                          "relay URL must use HTTPS unless its host is a loopback address");
                break;
        }
    }
}

TEST(RelayUrl, HostKindsAndAddressForms) {
    const struct {
        const char* url;
        RelayHostKind kind;
        const char* host;
    } cases[] = {
        {"https://relay.example.test", RelayHostKind::Domain, "relay.example.test"},
        {"https://3232235521", RelayHostKind::Ipv4, "192.168.0.1"},
        {"https://0300.0250.0.1", RelayHostKind::Ipv4, "192.168.0.1"},
        {"https://192.168.0.1.", RelayHostKind::Ipv4, "192.168.0.1"},
        {"https://[2001:DB8:0:0:1:0:0:1]", RelayHostKind::Ipv6, "[2001:db8::1:0:0:1]"},
        {"https://[::ffff:192.168.0.1]", RelayHostKind::Ipv6, "[::ffff:c0a8:1]"},
        {"https://[1:2:3:4:5:6:7:8]", RelayHostKind::Ipv6, "[1:2:3:4:5:6:7:8]"},
        {"https://[1::]", RelayHostKind::Ipv6, "[1::]"},
        {"https://[::]", RelayHostKind::Ipv6, "[::]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto origin = parse_relay_origin(c.url);
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->host_kind, c.kind);
        EXPECT_EQ(origin->host, c.host);
    }
    for (const char* url : {"https://[1:2:3:4:5:6:7:8:9]", "https://[::1.2.3]", "https://[g::1]", "https://[::1]x",
                            "https://example.0x", "https://1..2"}) {
        EXPECT_FALSE(parse_relay_origin(url)) << url;
    }
}

}  // namespace
}  // namespace tindervox_relay::configuration
