// The relay's WebSocket client: RFC 6455 over a connected TCP socket, in plain or through TLS
// (OpenSSL, the platform's trust store, the peer's name or IP checked). Every read and write waits
// at most the limit this object holds, by polling the non-blocking socket, so a 1 ms read costs
// 1 ms; a read that stops at its limit inside a TLS record or a frame resumes where it stopped.
// The control frames it answers or sends on its own (pongs, keep-alive pings, the answer to a close)
// never wait: they are queued and written as far as the socket takes them, and the rest goes out
// with later calls, before any other frame. Used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/websocket_frame.h"

namespace tindervox_relay::rtc {

// A failure of the WebSocket; `TimedOut` leaves the connection usable, the others end it.
struct WsError {
    enum class Kind : std::uint8_t { TimedOut, Closed, Protocol, MessageTooLarge, MessageUnfinished, Io, Tls };
    Kind kind = Kind::Io;
    std::string detail;

    [[nodiscard]] bool is_timeout() const noexcept { return kind == Kind::TimedOut; }
    [[nodiscard]] std::string to_string() const;
};

// What the queued control frames did since they were last flushed.
struct WsControlOutput {
    // Bytes that went out, also those written by reads in between.
    std::size_t written = 0;
    // Some are still waiting for room in the socket.
    bool pending = false;
};

// Where the handshake goes: the host as the URL writes it (an IPv6 literal in brackets), its
// kind, the port, and whether the port is the scheme's default (then the Host header omits it).
struct WsTarget {
    bool secure = false;
    std::string host;
    bool host_is_ip = false;
    std::uint16_t port = 0;
    bool default_port = true;
    std::string path;
};

class WebSocket {
public:
    // The opening handshake (TLS first for a secure target) over a connected socket; the socket's
    // limits are set from `deadline` first. The upgrade response must be status 101 with the
    // Upgrade and Connection headers and the Sec-WebSocket-Accept of our key.
    [[nodiscard]] static std::expected<WebSocket, std::string> open(OwnedFd socket, const WsTarget& target,
                                                                    Clock::time_point deadline);

    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    ~WebSocket();

    void set_read_timeout(std::chrono::nanoseconds limit) noexcept;
    void set_write_timeout(std::chrono::nanoseconds limit) noexcept;
    [[nodiscard]] std::chrono::nanoseconds read_timeout() const noexcept;
    [[nodiscard]] std::chrono::nanoseconds write_timeout() const noexcept;
    // The connection's socket, to poll for readability. A read that timed out has left nothing
    // buffered here, so the socket turning readable is what announces the next message.
    [[nodiscard]] int fd() const noexcept;

    // The next message of any kind, waiting at most the read limit (a `TimedOut` error is always
    // the read's: nothing is written with a wait here). A ping is answered with a queued pong
    // before it is returned (when pings come faster than the socket takes pongs, only the newest
    // is answered, as RFC 6455 allows); a close frame is answered with a queued close frame that
    // echoes its status code, and later reads fail with Closed. What the protocol refuses fails
    // the read (Protocol, MessageTooLarge or MessageUnfinished) and every later one (Closed): a
    // close frame the server may not send (a body of 1 byte, a status code never sent or not
    // defined, a reason that is not UTF-8) is answered at once with a close of status 1002 (1007
    // for the reason); for anything else the close owed (1002, 1007 for text that is not UTF-8,
    // 1009 for a message past the bounds) is sent by `close`, so that a last message may go first.
    [[nodiscard]] std::expected<ws::Message, WsError> read_message();
    // At most one frame, waiting at most the read limit: the message it completes (answered as
    // above), or none when it was a fragment of a message not yet whole. A `TimedOut` error means
    // no whole frame is left here, so the socket turning readable announces the next one; after
    // a frame, more may wait here without the socket showing it.
    [[nodiscard]] std::expected<std::optional<ws::Message>, WsError> read_frame();

    // One final frame, masked with a fresh random key, written within the write limit after the
    // queued control frames. The frame buffer is wiped once written, so a secret inside `payload`
    // leaves no copy behind here.
    [[nodiscard]] std::expected<void, WsError> send(ws::Opcode opcode, std::span<const std::uint8_t> payload);
    [[nodiscard]] std::expected<void, WsError> send_text(std::string_view text);
    // Queues a ping with an empty payload (one at most) and writes what the socket takes.
    [[nodiscard]] std::expected<void, WsError> queue_ping();
    // Writes what the socket takes of the queued control frames, without waiting.
    [[nodiscard]] std::expected<WsControlOutput, WsError> flush_control();

    // Sends a close frame, without a status or with the one a protocol failure calls for, waits for
    // the peer's unless reading failed, then for the server to end the TCP connection (RFC 6455
    // §7.1.1), and shuts the connection down: the waits together take at most
    // `limits::signaling_close_wait_max`, and never go past `by`. The error is the one of sending
    // the close frame.
    [[nodiscard]] std::expected<void, WsError> close(std::optional<Clock::time_point> by = std::nullopt);

    // Whether reading ended because the server sent what the protocol refuses.
    [[nodiscard]] bool protocol_failed() const noexcept;

private:
    struct State;
    explicit WebSocket(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

// The limits each stage of the relay handshake and publication sets on the signalling connection:
// applied by the client itself, so they cannot fail.
[[nodiscard]] std::expected<void, std::string> ws_set_read_timeout(WebSocket& socket, std::chrono::nanoseconds limit);
[[nodiscard]] std::expected<void, std::string> ws_set_write_timeout(WebSocket& socket, std::chrono::nanoseconds limit);

}  // namespace tindervox_relay::rtc
