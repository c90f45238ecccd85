// An IPv4 or IPv6 socket address as the relay's sockets, resolver and STUN codec pass it around:
// a copy of the kernel's sockaddr with the few questions the relay asks of it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tindervox_relay::rtc {

class SocketAddress {
public:
    SocketAddress() noexcept;
    [[nodiscard]] static SocketAddress ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) noexcept;
    [[nodiscard]] static SocketAddress ipv6(const std::array<std::uint8_t, 16>& octets, std::uint16_t port) noexcept;
    // From a kernel address of family AF_INET or AF_INET6; none for anything else.
    [[nodiscard]] static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length) noexcept;
    // "1.2.3.4:5" or "[::1]:5", numeric only.
    [[nodiscard]] static std::optional<SocketAddress> parse(std::string_view text);

    [[nodiscard]] bool is_ipv4() const noexcept { return storage_.ss_family == AF_INET; }
    [[nodiscard]] bool is_ipv6() const noexcept { return storage_.ss_family == AF_INET6; }
    [[nodiscard]] int family() const noexcept { return storage_.ss_family; }
    [[nodiscard]] std::uint16_t port() const noexcept;
    [[nodiscard]] SocketAddress with_port(std::uint16_t port) const noexcept;
    // 4 bytes for IPv4, 16 for IPv6 (the first `ip_size()` bytes are meaningful).
    [[nodiscard]] std::array<std::uint8_t, 16> ip_bytes() const noexcept;
    [[nodiscard]] std::size_t ip_size() const noexcept { return is_ipv4() ? 4 : 16; }
    // 127.0.0.0/8 or ::1.
    [[nodiscard]] bool is_loopback() const noexcept;
    // 0.0.0.0 or ::.
    [[nodiscard]] bool is_unspecified() const noexcept;
    // One host at one port: not unspecified, multicast (224.0.0.0/4, ff00::/8), reserved
    // (240.0.0.0/4, the broadcast 255.255.255.255 among them) or IPv4-compatible IPv6 (::/96
    // but ::1, deprecated), and a port other than 0; an IPv4 address mapped into IPv6
    // (::ffff:0:0/96) is judged as the IPv4 address it carries. Datagrams to anything else are
    // refused by the system or reach no single peer.
    [[nodiscard]] bool is_unicast_endpoint() const noexcept;

    [[nodiscard]] std::string ip_text() const;
    // "1.2.3.4:5" or "[::1]:5".
    [[nodiscard]] std::string to_string() const;

    [[nodiscard]] const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
    [[nodiscard]] socklen_t size() const noexcept;

    // Family, IP and port; an IPv6 scope id counts too.
    friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

private:
    sockaddr_storage storage_;
};

}  // namespace tindervox_relay::rtc
