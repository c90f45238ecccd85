// The server-reflexive address probe: one STUN Binding Request per configured STUN server from
// the media socket, until one answers with the address the request arrived from.
#pragma once

#include <optional>
#include <span>

#include "engine/relay/config/route_configuration.h"
#include "engine/relay/rtc/name_resolver.h"
#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"

namespace tindervox_relay::rtc {

// The first IPv4 address a STUN server reports for `socket`, or none: for a loopback `host`, when
// no server answers in time, or when every answer is refused. A reply counts only from the address
// the request went to, with the transaction id drawn at random for this call. The socket's read
// limit is the media read limit again afterwards.
[[nodiscard]] std::optional<SocketAddress> probe_srflx(UdpSocket& socket, const SocketAddress& host,
                                                       std::span<const configuration::RelayIceServer> servers,
                                                       Clock::time_point deadline,
                                                       const NameResolver& resolver = resolve_with_system);

// The same over the servers' URLs in order; URLs that are not "stun:" URLs are skipped.
[[nodiscard]] std::optional<SocketAddress> probe_srflx_urls(UdpSocket& socket, const SocketAddress& host,
                                                            std::span<const std::string> urls,
                                                            Clock::time_point deadline,
                                                            const NameResolver& resolver = resolve_with_system);

}  // namespace tindervox_relay::rtc
