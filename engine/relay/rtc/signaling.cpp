// Signalling: connecting to the relay, the messages both ways, and waiting for the answer.
#include "engine/relay/rtc/signaling.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/relay/rtc/limits.h"
#include "engine/util/utf8.h"

namespace tindervox_relay::rtc {
namespace {

using configuration::RelayHostKind;

// JSON carries UTF-8 only; the message names no value, since one of them is the token.
constexpr std::string_view invalid_text_error = "relay signaling message holds text that is not valid UTF-8";

// Non-blocking TCP connect with the time left as its limit.
std::expected<OwnedFd, std::string> connect_tcp(const SocketAddress& address, Clock::time_point deadline) {
    // Non-blocking, so that connect returns at once and the wait below can be held to the
    // deadline.
    OwnedFd fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error_text(errno));
    if (::connect(fd.get(), address.data(), address.size()) == 0) return fd;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error_text(errno));
    if (auto ready = wait_ready(fd.get(), POLLOUT, deadline); !ready) {
        if (ready.error().is_timeout()) return std::unexpected(std::string("connection timed out"));
        return std::unexpected(ready.error().to_string());
    }
    // Writable only means that the attempt has ended, in success or failure. SO_ERROR tells which,
    // and its value is the error code itself, hence the text is made from `error` and not from
    // errno.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::unexpected(os_error_text(errno));
    if (error != 0) return std::unexpected(os_error_text(error));
    return fd;
}

// JSON string escaping as a compact JSON writer does it.
template <class Sink>
void escape_into(std::string_view text, Sink&& put) {
    // Hands the escaped text to `put` in pieces. A piece may point to a local array, so `put` must
    // use or copy it before it returns.
    static constexpr char hex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': put("\\\""); break;
            case '\\': put("\\\\"); break;
            case '\b': put("\\b"); break;
            case '\f': put("\\f"); break;
            case '\n': put("\\n"); break;
            case '\r': put("\\r"); break;
            case '\t': put("\\t"); break;
            default:
                if (u < 0x20) {
                    const char escaped[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
                    put(std::string_view(escaped, sizeof escaped));
                } else {
                    // Bytes of a multi-byte character pass one at a time and unchanged. The UTF-8
                    // check is up to the senders below.
                    put(std::string_view(&c, 1));
                }
        }
    }
}

// Writes text pieces either to count them or into a fixed buffer.
class JsonOut {
public:
    // Without a buffer the object only counts, which send_publish uses to learn the size before it
    // allocates.
    explicit JsonOut(std::span<char> buffer = {}) : buffer_(buffer) {}

    void raw(std::string_view text) {
        // Nothing here checks the room left. The buffer must hold the entire text, which is so
        // when its size comes from a counting run with the same arguments.
        if (!buffer_.empty()) std::copy(text.begin(), text.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += text.size();
    }
    void string(std::string_view text) {
        raw("\"");
        escape_into(text, [this](std::string_view piece) { raw(piece); });
        raw("\"");
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    std::span<char> buffer_;
    // Both the length so far and the position of the next write.
    std::size_t size_ = 0;
};

// Runs twice for each message, once to count and once to write, so its output may depend on
// nothing but its arguments.
void write_publish(JsonOut& out, std::string_view room_id, std::string_view token, std::string_view sdp_offer,
                   std::span<const PublishBusBinding> buses) {
    out.raw("{\"type\":\"PUBLISH\",\"room_id\":");
    out.string(room_id);
    out.raw(",\"token\":");
    out.string(token);
    out.raw(",\"sdp_offer\":");
    out.string(sdp_offer);
    // Without bindings the key is left out altogether instead of sent as an empty array.
    if (!buses.empty()) {
        out.raw(",\"publish_buses\":[");
        for (std::size_t i = 0; i < buses.size(); ++i) {
            if (i > 0) out.raw(",");
            out.raw("{\"stream_id\":");
            out.string(buses[i].stream_id);
            out.raw(",\"bus_id\":");
            out.string(buses[i].bus_id);
            out.raw("}");
        }
        out.raw("]");
    }
    out.raw("}");
}

}  // namespace

std::string SignalingUrl::host_and_port() const {
    // The origin keeps IPv6 literals bracketed already.
    return fmt::format("{}:{}", host, port_or_default());
}

std::string SignalingUrl::to_string() const {
    const std::string_view scheme = secure ? "wss" : "ws";
    // Shows the port only if the origin gave one, while host_and_port always has a port because
    // resolving needs it.
    if (port) return fmt::format("{}://{}:{}{}", scheme, host, *port, signaling_path);
    return fmt::format("{}://{}{}", scheme, host, signaling_path);
}

SignalingUrl signaling_url(const configuration::RelayOrigin& origin) {
    // Https becomes a secure WebSocket; any other scheme gives a plain one, which
    // connect_signaling then limits to loopback addresses.
    return {.secure = origin.scheme == configuration::RelayScheme::Https,
            .host = origin.host,
            .host_kind = origin.host_kind,
            .port = origin.port};
}

std::expected<WebSocket, std::string> connect_signaling(const SignalingUrl& url, Clock::time_point deadline,
                                                        const NameResolver& resolver) {
    // The same deadline covers resolving, connecting and the handshake, so time spent in one step
    // is gone for the next.
    auto addresses = resolve_before_deadline(url.host_and_port(), deadline, resolver);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    if (!url.secure) {
        // In clear only within this machine: a name such as "localhost" may resolve anywhere.
        for (const auto& address : *addresses) {
            // One address outside loopback refuses the whole name, even when others are loopback,
            // and this is settled before any connection is tried.
            if (!address.is_loopback()) {
                return std::unexpected(
                    fmt::format("relay signaling refused plain WebSocket to non-loopback address {}", address.to_string()));
            }
        }
    }
    const WsTarget target{.secure = url.secure,
                          .host = url.host,
                          .host_is_ip = url.host_kind != RelayHostKind::Domain,
                          .port = url.port_or_default(),
                          .default_port = !url.port.has_value(),
                          .path = std::string(signaling_path)};
    std::optional<std::string> last_error;
    // Addresses are tried in the resolver's order, and only a failed TCP connect moves on to the
    // next. Once connected, a failed socket option or handshake ends the call.
    for (const auto& address : *addresses) {
        if (Clock::now() >= deadline) break;
        auto connected = connect_tcp(address, deadline);
        if (!connected) {
            last_error = std::move(connected.error());
            continue;
        }
        const int on = 1;
        // The system keeps twice the size asked for.
        const int send_buffer = static_cast<int>(limits::signaling_send_buffer_bytes / 2);
        // TCP_NODELAY lets small messages go out without waiting for earlier data to be
        // acknowledged. Both options are set before the descriptor is moved into the WebSocket.
        if (::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
            ::setsockopt(connected->get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        auto opened = WebSocket::open(std::move(*connected), target, deadline);
        if (!opened) return std::unexpected(fmt::format("relay signaling handshake failed: {}", opened.error()));
        return std::move(*opened);
    }
    // The last connect error is preferred even if the deadline has passed since, as it says more.
    // The text below is for when no attempt was made.
    if (last_error) return std::unexpected(fmt::format("relay signaling connection failed: {}", *last_error));
    return std::unexpected(std::string("relay signaling connection exceeded its startup deadline"));
}

std::expected<void, std::string> send_publish(WebSocket& socket, std::string_view room_id,
                                              const tindervox::util::SecretString& token, std::string_view sdp_offer,
                                              std::span<const PublishBusBinding> buses) {
    // Everything is checked before the first byte is sent, bus ids included, so a bad text never
    // leaves half a message on the connection.
    bool valid = tindervox::util::is_valid_utf8(room_id) && tindervox::util::is_valid_utf8(token.expose()) &&
                 tindervox::util::is_valid_utf8(sdp_offer);
    for (const auto& bus : buses) {
        valid = valid && tindervox::util::is_valid_utf8(bus.stream_id) && tindervox::util::is_valid_utf8(bus.bus_id);
    }
    if (!valid) return std::unexpected(std::string(invalid_text_error));
    // Measured first, so the buffer is allocated once at its size and never leaves a stale copy
    // of the token behind by growing; it is wiped before it is freed.
    JsonOut counter;
    write_publish(counter, room_id, token.expose(), sdp_offer, buses);
    const auto size = counter.size();
    auto buffer = std::make_unique<char[]>(size);
    JsonOut out(std::span(buffer.get(), size));
    // Must get exactly the arguments of the counting run above, because the buffer is only as
    // large as that run found.
    write_publish(out, room_id, token.expose(), sdp_offer, buses);
    // The result is kept and looked at only after the wipe, so that the buffer is cleared on
    // failure too.
    auto sent = socket.send_text(std::string_view(buffer.get(), size));
    tindervox::util::secure_wipe(buffer.get(), size);
    if (!sent) return std::unexpected(sent.error().to_string());
    return {};
}

std::string leave_message(std::string_view room_id) {
    // Only the room id needs escaping, the rest is fixed text. UTF-8 is not checked here;
    // send_leave does that before calling.
    std::string out = "{\"type\":\"LEAVE\",\"room_id\":\"";
    escape_into(room_id, [&out](std::string_view piece) { out += piece; });
    out += "\"}";
    return out;
}

std::expected<void, std::string> send_leave(WebSocket& socket, std::string_view room_id) {
    if (!tindervox::util::is_valid_utf8(room_id)) return std::unexpected(std::string(invalid_text_error));
    if (auto sent = socket.send_text(leave_message(room_id)); !sent) return std::unexpected(sent.error().to_string());
    return {};
}

std::string signaling_failure_text(const WsError& error) {
    return fmt::format("relay signaling connection failed: {}", error.to_string());
}

// Reads until the answer, an error or the deadline. ICE messages that arrive before the answer are
// collected and returned with it; later ones are left for whoever reads the socket next.
std::expected<SdpAnswer, std::string> wait_for_sdp_answer(WebSocket& socket, Clock::time_point deadline) {
    SdpAnswer answer;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return std::unexpected(std::string(answer_deadline_error));
        // Set again for every message from the time left, so a relay that keeps sending cannot
        // stretch the wait. The check above ensures the timeout is greater than zero.
        socket.set_read_timeout(deadline - now);
        socket.set_write_timeout(deadline - now);
        auto read = socket.read_message();
        // The read was given just the time left, so its timeout is the deadline and gets the same
        // text.
        if (!read && read.error().is_timeout()) return std::unexpected(std::string(answer_deadline_error));
        // What the relay sent and the connection refused is said as a signalling failure.
        if (!read && (read.error().kind == WsError::Kind::MessageTooLarge ||
                      read.error().kind == WsError::Kind::MessageUnfinished ||
                      read.error().kind == WsError::Kind::Protocol)) {
            return std::unexpected(signaling_failure_text(read.error()));
        }
        if (!read) return std::unexpected(read.error().to_string());
        if (read->opcode != ws::Opcode::Text) continue;
        const auto message = parse_server_msg(read->payload);
        // Binary messages and texts that parse_server_msg cannot read are skipped and do not end
        // the wait.
        if (!message) continue;
        if (message->type == "SDP_ANSWER") {
            // Covers a missing field as well, since parse_server_msg leaves absent fields empty.
            if (message->sdp_answer.empty()) {
                return std::unexpected(std::string("SDP_ANSWER received but sdp_answer field is empty"));
            }
            answer.sdp = message->sdp_answer;
            return answer;
        }
        if (message->type == "ERROR") return std::unexpected(fmt::format("relay error {}: {}", message->code, message->message));
        if (message->type == "ICE" && !message->candidate.empty()) {
            // Caps what a relay can make us store. Candidates past the limit are only counted, and
            // the wait goes on.
            if (answer.candidates.size() < limits::remote_candidates_max) {
                answer.candidates.push_back(message->candidate);
            } else {
                ++answer.candidates_over_limit_total;
            }
        }
    }
}

}  // namespace tindervox_relay::rtc
