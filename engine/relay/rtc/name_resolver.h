// Name resolution that never holds the caller past its startup deadline: the system resolver runs
// on a detached thread of its own, and the caller waits for its answer only as long as time is left.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"

namespace tindervox_relay::rtc {

inline constexpr std::string_view resolver_thread_name = "tdv-relay-resolver";

// Resolves "host:port" (an IPv6 literal in square brackets) to addresses or an error text. Runs on
// the resolver thread with its own copy of the text; tests inject their own.
using NameResolver = std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string&)>;

// The system resolver (getaddrinfo), addresses in its order without repeats.
[[nodiscard]] std::expected<std::vector<SocketAddress>, std::string> resolve_with_system(
    const std::string& host_and_port);

// Never an empty list. Fails with "relay name resolution exceeded its startup deadline" when the
// deadline passes first (the resolver thread finishes on its own later), "relay name resolved to
// no addresses", "relay name resolver exited without a result", or the resolver's own error.
[[nodiscard]] std::expected<std::vector<SocketAddress>, std::string> resolve_before_deadline(
    const std::string& host_and_port, Clock::time_point deadline, const NameResolver& resolver = resolve_with_system);

}  // namespace tindervox_relay::rtc
