// The WebSocket client: TLS over a non-blocking socket, the opening handshake, message reads with
// automatic pong and close replies, and wiped frame buffers on the way out.
#include "engine/relay/rtc/websocket.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/relay/rtc/limits.h"
#include "engine/util/secret_string.h"

namespace tindervox_relay::rtc {
namespace {

using Kind = WsError::Kind;

constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t read_chunk_bytes = 16 * 1024;

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The oldest queued OpenSSL error, or `fallback`.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buffer[256] = {};
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// A heap buffer wiped before it is freed: frames may carry the publisher's token.
class WipedBytes {
public:
    explicit WipedBytes(std::size_t size) : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { tindervox::util::secure_wipe(data_.get(), size_); }

    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

std::string expected_accept(std::string_view key) {
    const std::string joined = std::string(key) + std::string(accept_guid);
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    return base64(digest);
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (equals_ignoring_case(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Checks the upgrade response head (without its final empty line).
std::expected<void, std::string> check_upgrade_response(std::string_view head, std::string_view key) {
    const auto line_end = head.find("\r\n");
    const auto status_line = head.substr(0, line_end);
    const auto first_space = status_line.find(' ');
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.substr(first_space + 1, 3) != "101" ||
        (status_line.size() > first_space + 4 && status_line[first_space + 4] != ' ')) {
        return std::unexpected(fmt::format("unexpected upgrade response status: {}", status_line.substr(0, 128)));
    }
    bool upgrade = false;
    bool connection = false;
    std::optional<std::string_view> accept;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(std::string("malformed upgrade response header"));
        const auto name = line.substr(0, colon);
        const auto value = trim(line.substr(colon + 1));
        if (equals_ignoring_case(name, "upgrade")) upgrade = equals_ignoring_case(value, "websocket");
        if (equals_ignoring_case(name, "connection")) connection = has_token(value, "upgrade");
        if (equals_ignoring_case(name, "sec-websocket-accept")) accept = value;
    }
    if (!upgrade) return std::unexpected(std::string("upgrade response lacks \"Upgrade: websocket\""));
    if (!connection) return std::unexpected(std::string("upgrade response lacks \"Connection: Upgrade\""));
    if (!accept || *accept != expected_accept(key)) {
        return std::unexpected(std::string("upgrade response has a wrong Sec-WebSocket-Accept"));
    }
    return {};
}

}  // namespace

std::string WsError::to_string() const {
    switch (kind) {
        case Kind::TimedOut: return fmt::format("WebSocket {} timed out", detail);
        case Kind::Closed: return "WebSocket connection closed";
        case Kind::Protocol: return fmt::format("WebSocket protocol error: {}", detail);
        case Kind::MessageTooLarge:
            return fmt::format("inbound message exceeds {} bytes", limits::signaling_message_max_bytes);
        case Kind::MessageUnfinished:
            return fmt::format("inbound message still unfinished after {} frames", limits::signaling_message_frames_max);
        case Kind::Io: return fmt::format("WebSocket I/O error: {}", detail);
        case Kind::Tls: return fmt::format("TLS error: {}", detail);
    }
    return "WebSocket error";
}

struct WebSocket::State {
    OwnedFd fd;
    SslPtr ssl;
    ws::FrameDecoder decoder{limits::signaling_message_max_bytes, limits::signaling_message_frames_max};
    // What the socket gave last, before the decoder takes it.
    std::array<std::uint8_t, read_chunk_bytes> read_buffer{};
    std::chrono::nanoseconds read_timeout{0};
    std::chrono::nanoseconds write_timeout{0};
    bool close_received = false;
    bool close_sent = false;
    // A write stopped half-way or the stream failed: nothing more can be framed on it.
    bool broken = false;
    // The server sent what the protocol refuses: nothing more is read, and the close we owe it
    // carries this status (RFC 6455 §7.1.7, §7.4.1). Writing goes on: the caller may still say
    // goodbye before closing.
    std::optional<std::uint16_t> failure_status;
    // Control frames waiting for the socket: the one being written and how much of it went out,
    // then those still to frame, in this order: the pong of the newest unanswered ping, our ping,
    // our answer to the peer's close. Control payloads are at most 125 bytes, so this stays small.
    std::vector<std::uint8_t> control_frame;
    std::size_t control_sent = 0;
    std::vector<std::uint8_t> pong_payload;
    bool pong_due = false;
    bool ping_due = false;
    std::vector<std::uint8_t> close_payload;
    bool close_due = false;
    // Control bytes written since the last flush_control.
    std::size_t control_written = 0;
    // What OpenSSL last asked to wait for before a write can go on.
    short write_wait_events = POLLOUT;

    // Waits as OpenSSL asks after a call that could not finish.
    std::expected<void, WsError> wait_for_tls(int ssl_error, Clock::time_point deadline, std::string_view what) {
        const short events = ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        auto ready = wait_ready(fd.get(), events, deadline);
        if (ready) return {};
        if (ready.error().is_timeout()) return std::unexpected(WsError{Kind::TimedOut, std::string(what)});
        return std::unexpected(WsError{Kind::Io, ready.error().to_string()});
    }

    std::expected<std::size_t, WsError> read_some(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
        for (;;) {
            if (ssl) {
                ERR_clear_error();
                const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
                if (n > 0) return static_cast<std::size_t>(n);
                const int error = SSL_get_error(ssl.get(), n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    // As below: a read without a wait ends without a poll.
                    if (Clock::now() >= deadline) return std::unexpected(WsError{Kind::TimedOut, "read"});
                    if (auto waited = wait_for_tls(error, deadline, "read"); !waited) return std::unexpected(waited.error());
                    continue;
                }
                if (error == SSL_ERROR_ZERO_RETURN) return std::unexpected(WsError{Kind::Closed, {}});
                if (error == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(WsError{Kind::Io, os_error_text(errno)});
                if (error == SSL_ERROR_SYSCALL) return std::unexpected(WsError{Kind::Closed, {}});
                return std::unexpected(WsError{Kind::Tls, openssl_error("read failed")});
            }
            const auto n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return std::unexpected(WsError{Kind::Closed, {}});
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(WsError{Kind::Io, os_error_text(errno)});
            // A read without a wait (the publish loop's, once per idle pass) ends here, without a
            // poll the recv just answered.
            if (Clock::now() >= deadline) return std::unexpected(WsError{Kind::TimedOut, "read"});
            auto ready = wait_ready(fd.get(), POLLIN, deadline);
            if (!ready && ready.error().is_timeout()) return std::unexpected(WsError{Kind::TimedOut, "read"});
            if (!ready) return std::unexpected(WsError{Kind::Io, ready.error().to_string()});
        }
    }

    // One try at writing `bytes`, without waiting: how many went out, 0 when the socket is full
    // (with TLS the same bytes must be offered again, which the callers do).
    std::expected<std::size_t, WsError> write_now(std::span<const std::uint8_t> bytes) {
        for (;;) {
            if (ssl) {
                ERR_clear_error();
                const int n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
                if (n > 0) return static_cast<std::size_t>(n);
                const int error = SSL_get_error(ssl.get(), n);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    write_wait_events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    return 0;
                }
                if (error == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected(WsError{Kind::Io, os_error_text(errno)});
                if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
                    return std::unexpected(WsError{Kind::Closed, {}});
                }
                return std::unexpected(WsError{Kind::Tls, openssl_error("write failed")});
            }
            const auto n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(WsError{Kind::Io, os_error_text(errno)});
            write_wait_events = POLLOUT;
            return 0;
        }
    }

    std::expected<void, WsError> write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
        while (!bytes.empty()) {
            auto n = write_now(bytes);
            if (!n) return std::unexpected(n.error());
            if (*n > 0) {
                bytes = bytes.subspan(*n);
                continue;
            }
            auto ready = wait_ready(fd.get(), write_wait_events, deadline);
            if (!ready && ready.error().is_timeout()) return std::unexpected(WsError{Kind::TimedOut, "write"});
            if (!ready) return std::unexpected(WsError{Kind::Io, ready.error().to_string()});
        }
        return {};
    }

    [[nodiscard]] bool control_waiting() const noexcept {
        return control_sent < control_frame.size() || pong_due || ping_due || close_due;
    }

    // Frames the next control frame due; false when none is.
    std::expected<bool, WsError> frame_next_control() {
        std::span<const std::uint8_t> payload;
        ws::Opcode opcode = ws::Opcode::Pong;
        if (pong_due) {
            pong_due = false;
            payload = pong_payload;
        } else if (ping_due) {
            ping_due = false;
            opcode = ws::Opcode::Ping;
        } else if (close_due) {
            close_due = false;
            opcode = ws::Opcode::Close;
            payload = close_payload;
        } else {
            return false;
        }
        std::array<std::uint8_t, 4> mask{};
        if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
            return std::unexpected(WsError{Kind::Tls, openssl_error("random mask key unavailable")});
        }
        control_frame.resize(ws::client_frame_size(payload.size()));
        ws::write_client_frame(control_frame, opcode, payload, mask);
        control_sent = 0;
        return true;
    }

    // Writes the queued control frames: all of them within `deadline`, or without waiting at all
    // (as far as the socket takes them) when there is none.
    std::expected<void, WsError> write_control(std::optional<Clock::time_point> deadline) {
        while (control_waiting()) {
            if (broken) return std::unexpected(WsError{Kind::Closed, {}});
            if (control_sent == control_frame.size()) {
                auto framed = frame_next_control();
                if (!framed) return std::unexpected(framed.error());
                if (!*framed) break;
            }
            const auto rest = std::span<const std::uint8_t>(control_frame).subspan(control_sent);
            std::expected<std::size_t, WsError> written = rest.size();
            if (deadline) {
                if (auto all = write_all(rest, *deadline); !all) written = std::unexpected(all.error());
            } else {
                written = write_now(rest);
            }
            if (!written) {
                // A frame cut short cannot be resumed by the next one.
                broken = true;
                return std::unexpected(written.error());
            }
            if (*written == 0) break;
            control_sent += *written;
            control_written += *written;
        }
        return {};
    }

    std::expected<void, WsError> send_frame(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
        if (broken) return std::unexpected(WsError{Kind::Closed, {}});
        const auto deadline = deadline_after(write_timeout);
        if (auto queued = write_control(deadline); !queued) return queued;
        std::array<std::uint8_t, 4> mask{};
        if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
            return std::unexpected(WsError{Kind::Tls, openssl_error("random mask key unavailable")});
        }
        WipedBytes frame(ws::client_frame_size(payload.size()));
        ws::write_client_frame(frame.span(), opcode, payload, mask);
        auto written = write_all(frame.span(), deadline);
        // A frame cut short cannot be resumed by the next one.
        if (!written) broken = true;
        return written;
    }

    // The next frame, reading the socket only while no whole frame is buffered: the message it
    // completes, or none for a fragment. A ping is answered and a close echoed before it is
    // returned.
    std::expected<std::optional<ws::Message>, WsError> read_frame(Clock::time_point deadline) {
        for (;;) {
            if (failure_status || (broken && !close_received)) return std::unexpected(WsError{Kind::Closed, {}});
            auto step = decoder.next_frame();
            if (!step) {
                failure_status = ws::close_status(step.error());
                if (ws::is_close_frame_error(step.error())) {
                    // The server has closed, with a close it may not send: answered at once.
                    close_received = true;
                    queue_close(*failure_status);
                }
                switch (step.error()) {
                    case ws::FrameError::MessageTooLarge: return std::unexpected(WsError{Kind::MessageTooLarge, {}});
                    case ws::FrameError::TooManyFragments: return std::unexpected(WsError{Kind::MessageUnfinished, {}});
                    default: return std::unexpected(WsError{Kind::Protocol, std::string(ws::to_string(step.error()))});
                }
            }
            if (step->decoded) {
                if (step->message) {
                    if (auto answered = answer(*step->message); !answered) return std::unexpected(answered.error());
                }
                return std::move(step->message);
            }
            if (close_received) return std::unexpected(WsError{Kind::Closed, {}});
            auto n = read_some(read_buffer, deadline);
            if (!n) {
                if (!n.error().is_timeout()) broken = true;
                return std::unexpected(n.error());
            }
            decoder.feed(std::span(read_buffer).first(*n));
        }
    }

    // Queues the pong of a ping and the echo of a close.
    std::expected<void, WsError> answer(const ws::Message& message) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(message.payload.data());
        if (message.opcode == ws::Opcode::Ping && !close_sent) {
            // A pong not yet framed answers a ping no longer: the newest ping takes its place.
            pong_payload.assign(p, p + message.payload.size());
            pong_due = true;
            return write_control(std::nullopt);
        }
        if (message.opcode == ws::Opcode::Close) {
            close_received = true;
            // Echo the status code only, as RFC 6455 asks (the decoder let only a sendable one through).
            if (message.payload.size() >= 2) {
                queue_close(static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]));
            } else {
                queue_close(std::nullopt);
            }
        }
        return {};
    }

    // Queues our close frame, with `status` or without one, unless it went out already, and writes
    // what the socket takes; nothing is framed after it.
    void queue_close(std::optional<std::uint16_t> status) {
        if (close_sent) return;
        close_payload.clear();
        if (status) close_payload = {static_cast<std::uint8_t>(*status >> 8), static_cast<std::uint8_t>(*status)};
        pong_due = false;
        ping_due = false;
        close_due = true;
        close_sent = true;
        (void)write_control(std::nullopt);
    }

    // TLS client handshake with verification of the peer's certificate against `host`.
    std::expected<void, std::string> start_tls(const WsTarget& target, Clock::time_point deadline) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        if (!ctx) return std::unexpected(openssl_error("cannot create TLS context"));
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return std::unexpected(openssl_error("no trust store"));
        SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return std::unexpected(openssl_error("cannot create TLS session"));
        if (target.host_is_ip) {
            std::string ip = target.host;
            if (ip.starts_with('[')) ip = ip.substr(1, ip.size() - 2);
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), ip.c_str()) != 1) {
                return std::unexpected(openssl_error("cannot set the expected IP address"));
            }
        } else {
            if (SSL_set_tlsext_host_name(ssl.get(), target.host.c_str()) != 1 ||
                SSL_set1_host(ssl.get(), target.host.c_str()) != 1) {
                return std::unexpected(openssl_error("cannot set the expected host name"));
            }
        }
        for (;;) {
            ERR_clear_error();
            const int result = SSL_connect(ssl.get());
            if (result == 1) return {};
            const int error = SSL_get_error(ssl.get(), result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (auto waited = wait_for_tls(error, deadline, "TLS handshake"); !waited) {
                    return std::unexpected(waited.error().to_string());
                }
                continue;
            }
            const long verify = SSL_get_verify_result(ssl.get());
            if (verify != X509_V_OK) {
                ERR_clear_error();
                return std::unexpected(
                    fmt::format("TLS certificate verification failed: {}", X509_verify_cert_error_string(verify)));
            }
            if (error == SSL_ERROR_SYSCALL && errno != 0) return std::unexpected("TLS handshake failed: " + os_error_text(errno));
            return std::unexpected("TLS handshake failed: " + openssl_error("connection closed"));
        }
    }

    std::expected<void, std::string> upgrade(const WsTarget& target, Clock::time_point deadline) {
        std::array<std::uint8_t, 16> nonce{};
        if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
            return std::unexpected(openssl_error("random key unavailable"));
        }
        const std::string key = base64(nonce);
        const std::string host_header =
            target.default_port ? target.host : fmt::format("{}:{}", target.host, target.port);
        const std::string request = fmt::format(
            "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
            target.path, host_header, key);
        if (auto written = write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                                     deadline);
            !written) {
            return std::unexpected(written.error().to_string());
        }
        std::string response;
        std::array<std::uint8_t, 1024> chunk{};
        for (;;) {
            const auto end = response.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto after = std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size())
                                       .subspan(end + 4);
                decoder.feed(after);
                return check_upgrade_response(std::string_view(response).substr(0, end), key);
            }
            if (response.size() > limits::signaling_handshake_response_max_bytes) {
                return std::unexpected(std::string("upgrade response too long"));
            }
            auto n = read_some(chunk, deadline);
            if (!n) return std::unexpected(n.error().to_string());
            response.append(reinterpret_cast<const char*>(chunk.data()), *n);
        }
    }
};

WebSocket::WebSocket(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

std::expected<WebSocket, std::string> WebSocket::open(OwnedFd socket, const WsTarget& target, Clock::time_point deadline) {
    auto state = std::make_unique<State>();
    state->fd = std::move(socket);
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    state->read_timeout = left;
    state->write_timeout = left;
    if (target.secure) {
        if (auto tls = state->start_tls(target, deadline); !tls) return std::unexpected(std::move(tls.error()));
    }
    if (auto upgraded = state->upgrade(target, deadline); !upgraded) return std::unexpected(std::move(upgraded.error()));
    return WebSocket(std::move(state));
}

void WebSocket::set_read_timeout(std::chrono::nanoseconds limit) noexcept { state_->read_timeout = limit; }
void WebSocket::set_write_timeout(std::chrono::nanoseconds limit) noexcept { state_->write_timeout = limit; }
std::chrono::nanoseconds WebSocket::read_timeout() const noexcept { return state_->read_timeout; }
std::chrono::nanoseconds WebSocket::write_timeout() const noexcept { return state_->write_timeout; }
int WebSocket::fd() const noexcept { return state_->fd.get(); }
bool WebSocket::protocol_failed() const noexcept { return state_->failure_status.has_value(); }

std::expected<ws::Message, WsError> WebSocket::read_message() {
    const auto deadline = deadline_after(state_->read_timeout);
    for (;;) {
        auto frame = state_->read_frame(deadline);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (*frame) return std::move(**frame);
    }
}

std::expected<std::optional<ws::Message>, WsError> WebSocket::read_frame() {
    return state_->read_frame(deadline_after(state_->read_timeout));
}

std::expected<void, WsError> WebSocket::send(ws::Opcode opcode, std::span<const std::uint8_t> payload) {
    if (state_->close_sent) return std::unexpected(WsError{Kind::Closed, {}});
    return state_->send_frame(opcode, payload);
}

std::expected<void, WsError> WebSocket::send_text(std::string_view text) {
    return send(ws::Opcode::Text, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<void, WsError> WebSocket::queue_ping() {
    auto& s = *state_;
    if (s.close_sent) return std::unexpected(WsError{Kind::Closed, {}});
    s.ping_due = true;
    return s.write_control(std::nullopt);
}

std::expected<WsControlOutput, WsError> WebSocket::flush_control() {
    auto& s = *state_;
    if (auto written = s.write_control(std::nullopt); !written) return std::unexpected(written.error());
    return WsControlOutput{.written = std::exchange(s.control_written, 0), .pending = s.control_waiting()};
}

std::expected<void, WsError> WebSocket::close(std::optional<Clock::time_point> by) {
    auto& s = *state_;
    std::expected<void, WsError> sent;
    if (!s.close_sent) {
        std::array<std::uint8_t, 2> status{};
        std::span<const std::uint8_t> payload;
        if (s.failure_status) {
            status = {static_cast<std::uint8_t>(*s.failure_status >> 8), static_cast<std::uint8_t>(*s.failure_status)};
            payload = status;
        }
        sent = s.send_frame(ws::Opcode::Close, payload);
        s.close_sent = true;
    } else if (!s.broken) {
        // Our answer to the peer's close may still wait in the queue.
        sent = s.write_control(deadline_after(s.write_timeout));
    }
    // The peer's close frame ends the exchange; anything else before it is dropped. Then the server
    // closes the TCP connection (RFC 6455 §7.1.1): waiting for that leaves the wait of TIME_WAIT to
    // it, and its close frame never meets a socket we closed already (which the system would
    // answer with a reset). After a protocol failure nothing more of the peer's is read
    // (RFC 6455 §7.1.7).
    const auto limit = s.read_timeout;
    auto deadline = Clock::now() + limits::signaling_close_wait_max;
    if (by) deadline = std::min(deadline, *by);
    while (sent && !s.close_received && !s.broken && !s.failure_status && Clock::now() < deadline) {
        s.read_timeout = deadline - Clock::now();
        if (!read_message()) break;
    }
    s.read_timeout = limit;
    if (sent && s.close_received && !s.broken && !s.failure_status) {
        // Whatever still comes before the end of the stream is dropped.
        std::array<std::uint8_t, read_chunk_bytes> rest{};
        while (Clock::now() < deadline && s.read_some(rest, deadline)) {
        }
    }
    if (s.ssl) {
        ERR_clear_error();
        (void)SSL_shutdown(s.ssl.get());
        ERR_clear_error();
    }
    s.broken = true;
    ::shutdown(s.fd.get(), SHUT_RDWR);
    return sent;
}

std::expected<void, std::string> ws_set_read_timeout(WebSocket& socket, std::chrono::nanoseconds limit) {
    socket.set_read_timeout(limit);
    return {};
}

std::expected<void, std::string> ws_set_write_timeout(WebSocket& socket, std::chrono::nanoseconds limit) {
    socket.set_write_timeout(limit);
    return {};
}

}  // namespace tindervox_relay::rtc
