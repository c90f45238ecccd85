// Socket addresses: construction from bytes or kernel structures, and their numeric text.
#include "engine/relay/rtc/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tindervox_relay::rtc {
namespace {

// Builds IPv4 and IPv6 endpoints from octets, kernel structures or numeric text, and classifies,
// compares and prints them. An address is one zero-filled sockaddr_storage whose family field
// decides how the other bytes are read; a default-constructed one has family 0 and counts as
// neither IPv4 nor IPv6. Port and IP stay in network byte order inside, so ports are converted on
// the way in and out while octets are copied unchanged. The checks and the comparison read through
// ip_bytes() and port().
const sockaddr_in& as_v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in&>(s); }
const sockaddr_in6& as_v6(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in6&>(s); }

}  // namespace

SocketAddress::SocketAddress() noexcept { std::memset(&storage_, 0, sizeof storage_); }

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept {
    SocketAddress out;
    auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage_);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, octets.data(), 4);
    return out;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) noexcept {
    SocketAddress out;
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage_);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, octets.data(), 16);
    return out;
}

// The length must cover the whole structure of the claimed family, or the copy would read past the
// caller's data. Copying the structure whole also keeps the IPv6 scope id.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) noexcept {
    if (address == nullptr) return std::nullopt;
    SocketAddress out;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&out.storage_, address, sizeof(sockaddr_in));
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&out.storage_, address, sizeof(sockaddr_in6));
        return out;
    }
    return std::nullopt;
}

// The brackets choose the family: "[::1]:5" splits at index 4 into host "::1" and port "5", and is
// then tried only as IPv6.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        // An unbracketed "::1:5" splits into "::1" and "5" here, then fails below as IPv4.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    if (!text.starts_with('[') && inet_pton(AF_INET, host.c_str(), bytes.data()) == 1) {
        return ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<std::uint16_t>(port));
    }
    if (text.starts_with('[') && inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1) {
        return ipv6(bytes, static_cast<std::uint16_t>(port));
    }
    return std::nullopt;
}

std::uint16_t SocketAddress::port() const noexcept {
    if (is_ipv4()) return ntohs(as_v4(storage_).sin_port);
    if (is_ipv6()) return ntohs(as_v6(storage_).sin6_port);
    return 0;
}

SocketAddress SocketAddress::with_port(std::uint16_t port) const noexcept {
    // Starts from a full copy, so an IPv6 scope id survives the change of port.
    SocketAddress out = *this;
    if (is_ipv4()) reinterpret_cast<sockaddr_in&>(out.storage_).sin_port = htons(port);
    if (is_ipv6()) reinterpret_cast<sockaddr_in6&>(out.storage_).sin6_port = htons(port);
    return out;
}

std::array<std::uint8_t, 16> SocketAddress::ip_bytes() const noexcept {
    // Unused bytes stay zero, which lets operator== compare whole arrays for IPv4 too.
    std::array<std::uint8_t, 16> out{};
    if (is_ipv4()) std::memcpy(out.data(), &as_v4(storage_).sin_addr, 4);
    if (is_ipv6()) std::memcpy(out.data(), &as_v6(storage_).sin6_addr, 16);
    return out;
}

bool SocketAddress::is_loopback() const noexcept {
    const auto ip = ip_bytes();
    if (is_ipv4()) return ip[0] == 127;
    if (is_ipv6()) {
        static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return ip == loopback;
    }
    return false;
}

bool SocketAddress::is_unspecified() const noexcept {
    // Needed because ip_size() answers 16 for an address without a family, whose zero bytes would
    // otherwise pass as unspecified.
    if (!is_ipv4() && !is_ipv6()) return false;
    const auto ip = ip_bytes();
    for (std::size_t i = 0; i < ip_size(); ++i) {
        if (ip[i] != 0) return false;
    }
    return true;
}

bool SocketAddress::is_unicast_endpoint() const noexcept {
    if ((!is_ipv4() && !is_ipv6()) || port() == 0 || is_unspecified()) return false;
    const auto ip = ip_bytes();
    // An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) is sent to as that IPv4 address.
    constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = is_ipv6() && std::equal(mapped_prefix.begin(), mapped_prefix.end(), ip.begin());
    if (is_ipv6() && !mapped) {
        // An IPv4-compatible address (::a.b.c.d, deprecated) is routed nowhere; ::1 is loopback.
        constexpr std::array<std::uint8_t, 12> compatible_prefix{};
        const bool compatible = std::equal(compatible_prefix.begin(), compatible_prefix.end(), ip.begin());
        if (compatible) return is_loopback();
        return ip[0] != 0xff;
    }
    const auto* v4 = mapped ? ip.data() + mapped_prefix.size() : ip.data();
    const bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
    // Multicast (224.0.0.0/4), then reserved (240.0.0.0/4, the broadcast address among them).
    const bool multicast_or_reserved = v4[0] >= 224;
    return !unspecified && !multicast_or_reserved;
}

std::string SocketAddress::ip_text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    const auto ip = ip_bytes();
    // Fails for an address without a family, which therefore prints as "?:0" in to_string().
    if (inet_ntop(family(), ip.data(), buffer, sizeof buffer) == nullptr) return "?";
    return buffer;
}

std::string SocketAddress::to_string() const {
    if (is_ipv6()) return fmt::format("[{}]:{}", ip_text(), port());
    return fmt::format("{}:{}", ip_text(), port());
}

socklen_t SocketAddress::size() const noexcept {
    if (is_ipv4()) return sizeof(sockaddr_in);
    if (is_ipv6()) return sizeof(sockaddr_in6);
    return sizeof storage_;
}

bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
    if (a.family() != b.family() || a.port() != b.port() || a.ip_bytes() != b.ip_bytes()) return false;
    // The same link-local address on two interfaces names two different peers, and only the scope
    // id tells them apart.
    return !a.is_ipv6() || as_v6(a.storage_).sin6_scope_id == as_v6(b.storage_).sin6_scope_id;
}

}  // namespace tindervox_relay::rtc
