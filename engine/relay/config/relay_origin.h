// The relay service's origin, parsed once from the configured URL by the rules the URL Standard
// sets for http and https URLs. Every address the relay derives (its signalling URL, the host and
// port it probes) is formed from the parsed parts, never from the raw text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/result.h"

namespace tindervox_relay::configuration {

enum class RelayScheme : std::uint8_t { Http, Https };
enum class RelayHostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct RelayOrigin {
    RelayScheme scheme = RelayScheme::Https;
    // In its serialized form: a lower-case ASCII domain, a dotted-decimal IPv4 address, or a
    // compressed lower-case IPv6 address in square brackets.
    std::string host;
    RelayHostKind host_kind = RelayHostKind::Domain;
    // None when the URL gives no port or the scheme's default one.
    std::optional<std::uint16_t> port;

    // "http" or "https".
    [[nodiscard]] std::string_view scheme_text() const noexcept;
    // The port, else 80 for http and 443 for https.
    [[nodiscard]] std::uint16_t port_or_default() const noexcept;
    // The host, ':' and `port_or_default()`: what a resolver is given.
    [[nodiscard]] std::string host_and_port() const;
    // "scheme://host" with ":port" when the port is not the default.
    [[nodiscard]] std::string to_string() const;
    // 127.0.0.0/8, [::1] or "localhost".
    [[nodiscard]] bool is_loopback() const noexcept;

    friend bool operator==(const RelayOrigin&, const RelayOrigin&) = default;
};

// Why a URL is no relay origin: user information (a user name or password before '@') is told
// apart, since it has a place of its own elsewhere.
enum class RelayUrlFault : std::uint8_t { NotAnOrigin, Credentials };

// The origin of an absolute http or https URL whose path is empty or "/", with no query, no
// fragment and no user information, and whose text continues with '/' right after "scheme:".
// Anything else fails, including a host with non-ASCII characters (no IDNA processing here).
[[nodiscard]] tindervox::util::Result<RelayOrigin, RelayUrlFault> parse_relay_origin(std::string_view url);

}  // namespace tindervox_relay::configuration
