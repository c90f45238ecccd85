// The relay's signalling channel: the WebSocket at "/v1/signal" of the relay's origin, connected
// within the startup deadline; PUBLISH with the SDP offer, the relay's answer and ICE candidates,
// and LEAVE. Failures are the texts the relay publisher reports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/config/relay_origin.h"
#include "engine/relay/rtc/name_resolver.h"
#include "engine/relay/rtc/server_msg.h"
#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/websocket.h"
#include "engine/util/secret_string.h"

namespace tindervox_relay::rtc {

inline constexpr std::string_view signaling_path = "/v1/signal";

// The signalling endpoint of a relay origin: ws for http, wss for https, same host and port.
struct SignalingUrl {
    bool secure = true;
    // As the origin writes it: an IPv6 literal in square brackets.
    std::string host;
    configuration::RelayHostKind host_kind = configuration::RelayHostKind::Domain;
    // None for the scheme's default port.
    std::optional<std::uint16_t> port;

    [[nodiscard]] std::uint16_t port_or_default() const noexcept { return port.value_or(secure ? 443 : 80); }
    // "host:port" for the resolver, the host bracketed when it is an IPv6 literal.
    [[nodiscard]] std::string host_and_port() const;
    // "wss://host[:port]/v1/signal".
    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] SignalingUrl signaling_url(const configuration::RelayOrigin& origin);

// Resolves (resolver thread, bounded by the deadline), connects over TCP to the addresses in the
// resolver's order, and opens the WebSocket on the first that connects. A plain (ws) connection
// is refused unless every resolved address is a loopback address. Errors: the resolver's texts,
// "relay signaling refused plain WebSocket to non-loopback address {}", "relay signaling
// handshake failed: {}", "relay signaling connection failed: {}", "relay signaling connection
// exceeded its startup deadline", or the operating system's error for a socket option.
[[nodiscard]] std::expected<WebSocket, std::string> connect_signaling(const SignalingUrl& url, Clock::time_point deadline,
                                                                      const NameResolver& resolver = resolve_with_system);

struct PublishBusBinding {
    std::string stream_id;
    std::string bus_id;
};

// Writes PUBLISH as one text frame. The message is built by hand in a wiped buffer so that the
// token never enters a JSON value, a string that outlives the call, or an error text.
[[nodiscard]] std::expected<void, std::string> send_publish(WebSocket& socket, std::string_view room_id,
                                                            const tindervox::util::SecretString& token,
                                                            std::string_view sdp_offer,
                                                            std::span<const PublishBusBinding> buses);

// {"type":"LEAVE","room_id":...}, compact.
[[nodiscard]] std::string leave_message(std::string_view room_id);
[[nodiscard]] std::expected<void, std::string> send_leave(WebSocket& socket, std::string_view room_id);

// A read of the signalling connection that failed (not by running out of time), as the handshake
// and the publication report it: "relay signaling connection failed: {}".
[[nodiscard]] std::string signaling_failure_text(const WsError& error);

// Once the startup deadline passes without an answer, whatever the relay sent meanwhile.
inline constexpr std::string_view answer_deadline_error = "relay startup timed out before the SDP answer";

struct SdpAnswer {
    std::string sdp;
    // The relay's ICE candidates received before the answer, in arrival order: at most
    // `limits::remote_candidates_max`.
    std::vector<std::string> candidates;
    // Candidates received past that bound, not kept.
    std::uint64_t candidates_over_limit_total = 0;
};

// Reads until the answer or the deadline: every read, and the pong a ping gets, waits at most the
// time left, so messages that are not the answer never extend the wait. Errors: the read error
// (as `signaling_failure_text` when the connection refused what the relay sent: a message over
// the size or frame bound, a frame the protocol forbids, a text message that is not UTF-8),
// `answer_deadline_error`, "SDP_ANSWER received but sdp_answer field is empty", "relay error
// {code}: {message}".
[[nodiscard]] std::expected<SdpAnswer, std::string> wait_for_sdp_answer(WebSocket& socket, Clock::time_point deadline);

}  // namespace tindervox_relay::rtc
