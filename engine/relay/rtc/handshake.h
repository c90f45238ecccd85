// The relay publisher's WebRTC handshake: within the group's startup deadline, a media socket, a
// session with one send-only Opus section per bus, our candidates, the signalling exchange and a
// connection whose ICE and DTLS are complete. Also the undoing of a handshake whose publication
// never starts, and the flush of the session's pending datagrams that the publish loop shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/config/route_configuration.h"
#include "engine/relay/rtc/name_resolver.h"
#include "engine/relay/rtc/rtc_session.h"
#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/websocket.h"
#include "engine/util/secret_string.h"

namespace tindervox_relay::rtc {

// One bus to publish: 48 kbit/s for a mono bus, 160 for a stereo one.
struct PublishMedia {
    std::string bus_id;
    std::uint32_t bitrate_kbps = 48;
    bool stereo = false;
};

struct HandshakeResult {
    RtcSession session;
    // Where received datagrams are taken to have arrived: our host candidate.
    SocketAddress local_address;
    // Read limit 1 ms, write limit 1 s.
    WebSocket websocket;
    // One per bus, in bus order.
    std::vector<std::string> media_ids;
    // Read limit 5 ms.
    UdpSocket socket;
};

inline constexpr std::size_t media_datagram_max_bytes = 2048;
inline constexpr std::chrono::milliseconds handshake_signaling_read_timeout{1};
inline constexpr std::chrono::seconds handshake_signaling_write_timeout{1};

// The server-reflexive probe, replaceable by tests.
using SrflxProbe = std::function<std::optional<SocketAddress>(UdpSocket&, const SocketAddress& host,
                                                              std::span<const configuration::RelayIceServer>,
                                                              Clock::time_point deadline)>;

struct HandshakeEnvironment {
    NameResolver resolver = resolve_with_system;
    // Empty: `probe_srflx` with the resolver above.
    SrflxProbe probe{};
    RtcOptions rtc{};
};

// The startup deadline is absolute: no read, write or wait goes past it, whatever the relay sends.
// The media socket is of the relay address's family. Every failure closes what was opened
// (sockets, WebSocket, session). After PUBLISH, a failure for what the signalling connection
// refused (a protocol error, a message past its bounds), in DTLS (a relay certificate that is not
// the one its answer announced among others), or for the ICE/DTLS deadline first sends LEAVE and
// then a close frame (status 1002, 1007 or 1009 after a refusal, none otherwise), and waits for
// the relay's close as `WebSocket::close` does, never past the deadline (so not at all after it,
// nor after a refusal); a close frame the relay may not send is answered with a close at once,
// and no LEAVE follows it.
[[nodiscard]] std::expected<HandshakeResult, std::string> run_handshake(
    std::string_view relay_url, std::string_view room_id, const tindervox::util::SecretString& token,
    std::span<const PublishMedia> media, std::span<const configuration::RelayIceServer> ice_servers,
    std::chrono::milliseconds startup_timeout, const HandshakeEnvironment& environment = {});

// Sends LEAVE, then a close frame without status, and waits for the relay's close as
// `WebSocket::close` does; releases the session and both sockets in every case. The LEAVE error
// comes first, then the close error.
[[nodiscard]] std::expected<void, std::string> cancel_handshake(HandshakeResult&& result, std::string_view room_id);

// Sends every pending datagram and returns when the session next wants the clock; "relay closed
// DTLS connection" once the peer has closed DTLS, the session's own text once the peer has stopped
// answering consent checks, "poll_output: {}" for other session failures. A
// datagram the system refuses fails only the ICE pairs to its destination, unless that is the
// selected peer: then the system's error is returned.
[[nodiscard]] std::expected<Clock::time_point, std::string> drain_all_outputs(RtcSession& session, UdpSocket& socket);

struct DrainedOutputs {
    Clock::time_point next_timer{};
    // RTP packets the system refused for a full send buffer: dropped, as the network would.
    std::uint64_t media_refused = 0;
};

// drain_all_outputs, also counting the RTP packets that could not go out.
[[nodiscard]] std::expected<DrainedOutputs, std::string> drain_outputs(RtcSession& session, UdpSocket& socket);

}  // namespace tindervox_relay::rtc
