// The STUN probe of the relay handshake.
#include "engine/relay/rtc/stun_probe.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/relay/rtc/limits.h"
#include "engine/relay/rtc/stun_message.h"

namespace tindervox_relay::rtc {
namespace {

// "host:port" for the resolver: the default port when the authority names none (an IPv6 literal's
// colons sit inside its brackets).
std::string with_port(std::string_view authority) {
    // A colon counts as the port separator only after the last bracket: in "[a::b]" the last colon
    // is at 3 and the bracket at 5, so the default port is appended, while "[a::b]:99" has its
    // last colon at 6 and is returned as it is.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    const bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (has_port) return std::string(authority);
    return std::string(authority) + ":" + std::to_string(limits::stun_default_port);
}

// One request and at most one datagram read, with no retransmission. Every failure gives none, so
// the caller simply goes on to the next URL.
std::optional<SocketAddress> probe_one(UdpSocket& socket, std::string_view authority,
                                       const stun::TransactionId& transaction_id, Clock::time_point deadline,
                                       const NameResolver& resolver) {
    const auto resolved = resolve_before_deadline(with_port(authority), deadline, resolver);
    if (!resolved) return std::nullopt;
    // IPv4 is preferred because only an IPv4 mapped address is accepted below.
    const auto ipv4 = std::find_if(resolved->begin(), resolved->end(), [](const auto& a) { return a.is_ipv4(); });
    const SocketAddress server = ipv4 != resolved->end() ? *ipv4 : resolved->front();

    // The clock is read after resolving, which may have used up the time. Past this check the read
    // timeout is positive: with 200 ms left and a longer cap, the read waits 200 ms.
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    socket.set_read_timeout(std::min<Clock::duration>(deadline - now, limits::stun_reply_wait_max));

    const stun::StunWriter request(stun::binding_request, transaction_id);
    if (!socket.send_to(request.bytes(), server)) return std::nullopt;
    std::array<std::uint8_t, limits::stun_receive_bytes> buffer{};
    const auto received = socket.recv_from(buffer);
    // The servers of one call share the transaction id, so a late reply from an earlier server
    // would pass the id check; the sender comparison turns it down.
    if (!received || received->from != server) return std::nullopt;
    // Only the received bytes are decoded: the header's length must match the span exactly, so the
    // buffer's unused tail would fail it.
    const auto reply = stun::StunMessage::decode(std::span(buffer).first(received->size));
    if (!reply || reply->type() != stun::binding_success || reply->transaction_id() != transaction_id) {
        return std::nullopt;
    }
    const auto mapped = reply->xor_mapped_address();
    if (!mapped || !mapped->is_ipv4()) return std::nullopt;
    return mapped;
}

}  // namespace

std::optional<SocketAddress> probe_srflx_urls(UdpSocket& socket, const SocketAddress& host,
                                              std::span<const std::string> urls, Clock::time_point deadline,
                                              const NameResolver& resolver) {
    if (host.is_loopback()) return std::nullopt;
    // One unpredictable id per probe: a fixed one would let anyone who can reach the socket
    // forge the reflexive address.
    stun::TransactionId transaction_id{};
    if (RAND_bytes(transaction_id.data(), static_cast<int>(transaction_id.size())) != 1) return std::nullopt;

    std::optional<SocketAddress> found;
    for (const auto& url : urls) {
        const auto authority = configuration::stun_authority(url);
        if (!authority) continue;
        // The deadline is shared by all URLs, so a slow server leaves less time for those after
        // it.
        found = probe_one(socket, *authority, transaction_id, deadline, resolver);
        if (found) break;
    }
    // Reached with or without a result, since the loop leaves by break; returning from inside it
    // would keep the probe's short timeout on the media socket.
    socket.set_read_timeout(limits::media_read_timeout);
    return found;
}

std::optional<SocketAddress> probe_srflx(UdpSocket& socket, const SocketAddress& host,
                                         std::span<const configuration::RelayIceServer> servers,
                                         Clock::time_point deadline, const NameResolver& resolver) {
    std::vector<std::string> urls;
    // Server order, then URL order within each: {a, b} and {c} are tried as a, b, c.
    for (const auto& server : servers) urls.insert(urls.end(), server.urls().begin(), server.urls().end());
    return probe_srflx_urls(socket, host, urls, deadline, resolver);
}

}  // namespace tindervox_relay::rtc
