// The relay WebRTC handshake, step by step on the caller's thread.
#include "engine/relay/rtc/handshake.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "engine/relay/config/relay_origin.h"
#include "engine/relay/rtc/limits.h"
#include "engine/relay/rtc/sdp.h"
#include "engine/relay/rtc/sdp_opus.h"
#include "engine/relay/rtc/server_msg.h"
#include "engine/relay/rtc/signaling.h"
#include "engine/relay/rtc/stun_probe.h"
#include "engine/util/cancellation_scope.h"

namespace tindervox_relay::rtc {
namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

SocketAddress first_ipv4_else_first(const std::vector<SocketAddress>& addresses) {
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.is_ipv4(); });
    return ipv4 != addresses.end() ? *ipv4 : addresses.front();
}

SocketAddress any_address_like(const SocketAddress& target) {
    return target.is_ipv4() ? SocketAddress::ipv4({0, 0, 0, 0}, 0) : SocketAddress::ipv6({}, 0);
}

// The local IP the system would send from towards `target`: a connected UDP socket sends nothing.
std::expected<SocketAddress, std::string> local_ip_towards(const SocketAddress& target) {
    auto probe = UdpSocket::bind(any_address_like(target));
    if (!probe) return failure(probe.error());
    if (::connect(probe->fd(), target.data(), target.size()) != 0) return failure(os_error_text(errno));
    return probe->local_address();
}

// Sends one datagram; whether it went out. A full send buffer drops it as the network would. A
// destination the system refuses (a candidate whose address it cannot reach) fails only the ICE
// pairs to it, unless the connection runs over it.
std::expected<bool, std::string> send_datagram(RtcSession& session, UdpSocket& socket, const RtcTransmit& transmit) {
    const auto sent = socket.send_to(transmit.contents, transmit.destination);
    if (sent) return true;
    if (sent.error().would_block() || session.handle_send_failure(transmit.destination)) return false;
    return failure(sent.error().to_string());
}

// Whether the session ended in DTLS (the relay's certificate not the one its answer announced, a
// handshake refused on either side, an alert, a close): the relay has answered, so it is left.
bool failed_in_dtls(const RtcError& error) noexcept { return error.dtls.has_value(); }

// Leaves the room and closes the signalling connection, as the start fails anyway: what the
// socket does not take at once is dropped. The close carries the status of the protocol failure
// that ended reading, if one did, and waits for the relay's close (as long as the close allows,
// never past the startup deadline).
void leave_and_close(WebSocket& websocket, std::string_view room_id, Clock::time_point deadline) {
    websocket.set_read_timeout(std::chrono::nanoseconds{0});
    websocket.set_write_timeout(std::chrono::nanoseconds{0});
    (void)send_leave(websocket, room_id);
    (void)websocket.close(deadline);
}

// Why the connection could not be established, and whether the relay is to be left for it.
struct ConnectionFailure {
    std::string text;
    bool leave = false;
};

// Until ICE and DTLS are complete (true), or the deadline passes or the start is cancelled
// (false). Each pass sends what the session has to send, then serves its timer when due, else
// reads at most a batch of datagrams and of signalling frames waiting; with nothing left to
// read it waits on both sockets until one can be read or the session's next timer is due. No
// receive waits, so a flood of stray datagrams is read as fast as it comes; what the session
// drops unread (not from a pair it knows, of no kind it reads) costs a receive and is counted.
std::expected<bool, ConnectionFailure> establish_connection(RtcSession& session, UdpSocket& socket,
                                                             WebSocket& websocket, const SocketAddress& host,
                                                             Clock::time_point deadline) {
    socket.set_read_timeout(std::chrono::nanoseconds{0});
    const auto failed = [](std::string text, bool leave = false) {
        return std::unexpected(ConnectionFailure{std::move(text), leave});
    };
    if (auto set = ws_set_read_timeout(websocket, std::chrono::nanoseconds{0}); !set) return failed(set.error());
    std::array<std::uint8_t, media_datagram_max_bytes> buffer{};
    // Whether a socket may hold something to read; both are looked at once at the start.
    bool media_waiting = true;
    bool signaling_waiting = true;
    for (;;) {
        Clock::time_point next_timer{};
        for (;;) {
            if (Clock::now() >= deadline || tindervox::util::cancellation_requested()) return false;
            auto output = session.poll_output();
            if (!output) {
                return failed(fmt::format("poll_output: {}", output.error().to_string()),
                              failed_in_dtls(output.error()));
            }
            if (const auto* transmit = std::get_if<RtcTransmit>(&*output)) {
                if (auto sent = send_datagram(session, socket, *transmit); !sent) return failed(sent.error());
            } else if (const auto* event = std::get_if<RtcEvent>(&*output)) {
                if (*event == RtcEvent::Connected) return true;
            } else {
                next_timer = std::get<RtcTimeout>(*output).at;
                break;
            }
        }
        const auto now = Clock::now();
        if (now >= next_timer) {
            if (auto handled = session.handle_input(RtcTimeoutInput{now}); !handled) {
                return failed(fmt::format("handle_input Timeout: {}", handled.error().to_string()),
                              failed_in_dtls(handled.error()));
            }
            continue;
        }
        if (!media_waiting && !signaling_waiting) {
            const auto ready = wait_readable(socket.fd(), websocket.fd(), std::min(next_timer, deadline));
            if (!ready) return failed(ready.error().to_string());
            media_waiting = ready->first;
            signaling_waiting = ready->second;
            continue;
        }
        for (std::size_t n = 0; media_waiting && n < limits::media_datagrams_per_pass; ++n) {
            const auto received = socket.recv_from(buffer);
            if (!received) {
                if (!received.error().would_block()) return failed(received.error().to_string());
                media_waiting = false;
                break;
            }
            const RtcReceive input{Clock::now(), received->from, host,
                                   std::span<const std::uint8_t>(buffer).first(received->size)};
            if (auto handled = session.handle_receive(input); !handled) {
                return failed(fmt::format("handle_input: {}", handled.error().to_string()),
                              failed_in_dtls(handled.error()));
            }
        }
        for (std::size_t n = 0; signaling_waiting && n < limits::signaling_frames_per_pass; ++n) {
            auto frame = websocket.read_frame();
            if (!frame) {
                if (!frame.error().is_timeout()) return failed(signaling_failure_text(frame.error()));
                signaling_waiting = false;
                break;
            }
            if (!*frame || (*frame)->opcode != ws::Opcode::Text) continue;
            const auto server_message = parse_server_msg((*frame)->payload);
            if (server_message && server_message->type == "ICE" && !server_message->candidate.empty()) {
                // Unlike the buffered ones, a candidate that arrives now may be skipped.
                (void)session.add_remote_candidate(server_message->candidate);
            }
        }
    }
}

}  // namespace

std::expected<Clock::time_point, std::string> drain_all_outputs(RtcSession& session, UdpSocket& socket) {
    auto drained = drain_outputs(session, socket);
    if (!drained) return std::unexpected(std::move(drained.error()));
    return drained->next_timer;
}

std::expected<DrainedOutputs, std::string> drain_outputs(RtcSession& session, UdpSocket& socket) {
    DrainedOutputs drained;
    for (;;) {
        auto output = session.poll_output();
        if (!output) {
            const auto debug = output.error().debug();
            if (output.error().is_close_notify() || debug.find("CloseNotify") != std::string::npos) {
                return failure("relay closed DTLS connection");
            }
            if (output.error().kind == RtcError::Kind::ConsentLost) return failure(output.error().to_string());
            return failure(fmt::format("poll_output: {}", debug));
        }
        if (const auto* transmit = std::get_if<RtcTransmit>(&*output)) {
            const auto sent = send_datagram(session, socket, *transmit);
            if (!sent) return std::unexpected(sent.error());
            if (!*sent && transmit->media) ++drained.media_refused;
        } else if (const auto* timeout = std::get_if<RtcTimeout>(&*output)) {
            drained.next_timer = timeout->at;
            return drained;
        }
    }
}

std::expected<HandshakeResult, std::string> run_handshake(std::string_view relay_url, std::string_view room_id,
                                                          const tindervox::util::SecretString& token,
                                                          std::span<const PublishMedia> media,
                                                          std::span<const configuration::RelayIceServer> ice_servers,
                                                          std::chrono::milliseconds startup_timeout,
                                                          const HandshakeEnvironment& environment) {
    if (media.empty()) return failure("relay handshake requires at least one AudioBus");
    const auto start = Clock::now();
    if (startup_timeout > Clock::time_point::max() - start) return failure("relay startup deadline overflow");
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(startup_timeout);

    // The host candidate's IP: the one the system routes towards the relay. The origin is parsed
    // rather than cut from the text, so that an IPv6 host keeps its brackets; without a port the
    // probe aims at 80 whatever the scheme (nothing is sent to it).
    const auto origin = configuration::parse_relay_origin(relay_url);
    if (!origin) return failure(fmt::format("relay URL is not an http or https origin: {}", relay_url));
    const auto relay_addresses =
        resolve_before_deadline(fmt::format("{}:{}", origin->host, origin->port.value_or(80)), deadline,
                                environment.resolver);
    if (!relay_addresses) return failure(relay_addresses.error());
    const auto relay_address = first_ipv4_else_first(*relay_addresses);
    auto local_ip = local_ip_towards(relay_address);
    if (!local_ip) return failure(local_ip.error());

    // In the relay's address family: the host candidate is of that family, and an IPv4 socket
    // cannot send to an IPv6 relay.
    auto socket = UdpSocket::bind(any_address_like(relay_address));
    if (!socket) return failure(socket.error());
    socket->set_read_timeout(limits::media_read_timeout);
    const auto bound = socket->local_address();
    if (!bound) return failure(bound.error());
    const auto host = (local_ip->is_unspecified() ? relay_address : *local_ip).with_port(bound->port());

    auto session = RtcSession::create(Clock::now(), environment.rtc);
    if (!session) return failure(fmt::format("failed to create WebRTC session: {}", session.error().to_string()));
    if (auto added = session->add_local_candidate(IceCandidate::host(host)); !added) {
        return failure(fmt::format("failed to create ICE host candidate: {}", added.error().to_string()));
    }

    const auto reflexive = environment.probe ? environment.probe(*socket, host, ice_servers, deadline)
                                             : probe_srflx(*socket, host, ice_servers, deadline, environment.resolver);
    if (reflexive && *reflexive != host) {
        // A refused reflexive candidate leaves the host candidate to do the work.
        (void)session->add_local_candidate(IceCandidate::server_reflexive(*reflexive, host));
    }

    std::vector<std::string> media_ids;
    std::vector<PublishBusBinding> bindings;
    for (const auto& bus : media) {
        auto mid = session->add_send_audio(bus.bus_id, bus.bus_id);
        if (!mid) return failure(mid.error().to_string());
        media_ids.push_back(std::move(*mid));
        bindings.push_back({bus.bus_id, bus.bus_id});
    }
    auto applied = session->apply_changes();
    if (!applied) return failure(applied.error().to_string());
    if (!*applied) return failure("SDP apply returned None — unexpected for a new SendOnly track");
    const auto pending = (*applied)->pending;
    const bool stereo = std::any_of(media.begin(), media.end(), [](const auto& m) { return m.stereo; });
    const auto largest = std::max_element(media.begin(), media.end(), [](const auto& a, const auto& b) {
                             return a.bitrate_kbps < b.bitrate_kbps;
                         })->bitrate_kbps;
    const auto offer = munge_opus_params((*applied)->offer.to_sdp_string(), stereo, largest * 1024);

    auto websocket = connect_signaling(signaling_url(*origin), deadline, environment.resolver);
    if (!websocket) return failure(websocket.error());
    // The startup deadline is absolute: every wait from here on gets only the time left until it.
    const auto left = [deadline] { return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()); };
    if (auto set = ws_set_write_timeout(*websocket, left()); !set) return failure(set.error());
    if (auto sent = send_publish(*websocket, room_id, token, offer, bindings); !sent) return failure(sent.error());
    // From PUBLISH on the relay may hold the publisher in its room. A start that fails there for
    // what the signalling connection refused, in DTLS or for the deadline of the connection stage
    // leaves the room and closes the connection (with the status the refusal calls for); other
    // failures just release it.
    const auto leaving = [&](std::string text, bool leave) {
        if (leave || websocket->protocol_failed()) leave_and_close(*websocket, room_id, deadline);
        return failure(std::move(text));
    };
    const auto answer = wait_for_sdp_answer(*websocket, deadline);
    if (!answer) return leaving(answer.error(), false);
    // Said with what a hello read from the relay's address may have to do with it: nothing tells
    // whose a hello is before the relay's certificate, and the relay's own may have been dropped.
    const auto deadline_exceeded = [&] {
        return leaving(fmt::format("ICE/DTLS handshake exceeded the configured {} ms startup deadline{}",
                                   startup_timeout.count(), session->dtls_hello_note()),
                       true);
    };

    const auto parsed = sdp::parse_answer(answer->sdp);
    if (!parsed) return failure(fmt::format("failed to parse SDP answer: {}", to_string(parsed.error())));
    if (auto accepted = session->accept_answer(pending, *parsed); !accepted) {
        return failure(fmt::format("accept_answer failed: {}", accepted.error().to_string()));
    }
    for (const auto& candidate : answer->candidates) {
        if (Clock::now() >= deadline) return deadline_exceeded();
        if (auto added = session->add_remote_candidate(candidate); !added) {
            return failure(fmt::format("invalid buffered relay ICE candidate: {}", added.error().to_string()));
        }
    }
    if (auto drained = drain_all_outputs(*session, *socket); !drained) return failure(drained.error());

    const auto connected = establish_connection(*session, *socket, *websocket, host, deadline);
    if (!connected) return leaving(connected.error().text, connected.error().leave);
    if (!*connected) return deadline_exceeded();

    socket->set_read_timeout(limits::media_read_timeout);
    if (auto set = ws_set_read_timeout(*websocket, handshake_signaling_read_timeout); !set) return failure(set.error());
    if (auto set = ws_set_write_timeout(*websocket, handshake_signaling_write_timeout); !set) {
        return failure(set.error());
    }
    return HandshakeResult{std::move(*session), host, std::move(*websocket), std::move(media_ids), std::move(*socket)};
}

std::expected<void, std::string> cancel_handshake(HandshakeResult&& result, std::string_view room_id) {
    HandshakeResult owned = std::move(result);
    const auto left = send_leave(owned.websocket, room_id);
    const auto closed = owned.websocket.close();
    if (!left) return failure(left.error());
    if (!closed) return failure(closed.error().to_string());
    return {};
}

}  // namespace tindervox_relay::rtc
