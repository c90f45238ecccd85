// A relay that plays a script, for tests of hostile signalling servers: a plain WebSocket server on
// 127.0.0.1 that takes one connection, completes the opening handshake and hands the connection
// to the test's script, which sends text, pings or whole prepared frames at the pace it chooses
// while what the client sends is read and discarded, or collected when the script asks for it.
// The script's waits end as soon as the client hangs up or the relay is destroyed, so a script
// bounded in time bounds the test.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tindervox_relay::testing {

// One unmasked server frame, as a server writes it.
inline void append_server_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode, std::string_view payload) {
    out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    const std::uint64_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        out.insert(out.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
        out.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

// One frame the client sent, unmasked.
struct ClientFrame {
    std::uint8_t opcode = 0;
    std::string payload;
    friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};

// A close frame's payload: its status code first, then the reason.
inline std::string close_payload(std::uint16_t status, std::string_view reason = {}) {
    std::string payload{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
    payload += reason;
    return payload;
}

class ScriptedRelay {
public:
    // What the script drives: the accepted connection.
    class Link {
    public:
        // The client's frames until it sends a close frame or hangs up, or `duration` passes.
        std::vector<ClientFrame> client_frames(std::chrono::milliseconds duration) {
            std::vector<ClientFrame> frames;
            std::vector<std::uint8_t> bytes;
            const auto until = std::chrono::steady_clock::now() + duration;
            std::array<std::uint8_t, 4096> chunk{};
            while (!stopping_.load()) {
                // Whole frames first: a client frame is masked, its length in 7, 16 or 64 bits.
                while (bytes.size() >= 2) {
                    std::size_t header = 2;
                    std::uint64_t length = bytes[1] & 0x7F;
                    if (length == 126) {
                        if (bytes.size() < 4) break;
                        length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
                        header = 4;
                    } else if (length == 127) {
                        if (bytes.size() < 10) break;
                        length = 0;
                        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
                        header = 10;
                    }
                    if (bytes.size() < header + 4 + length) break;
                    ClientFrame frame{static_cast<std::uint8_t>(bytes[0] & 0x0F), {}};
                    for (std::size_t i = 0; i < length; ++i) {
                        frame.payload.push_back(static_cast<char>(bytes[header + 4 + i] ^ bytes[header + i % 4]));
                    }
                    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header + 4 + length));
                    frames.push_back(std::move(frame));
                    if (frames.back().opcode == 0x8) return frames;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20))) <= 0) continue;
                const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
                if (n <= 0) break;
                bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
            }
            return frames;
        }

        // False once the client has gone or the relay is ending.
        bool send_text(std::string_view text) { return send_frame(0x1, text); }
        bool send_ping() { return send_frame(0x9, {}); }
        bool send_frames(std::span<const std::uint8_t> frames) {
            while (!frames.empty()) {
                const auto sent = ::send(fd_, frames.data(), frames.size(), MSG_NOSIGNAL);
                if (sent <= 0) return false;
                frames = frames.subspan(static_cast<std::size_t>(sent));
            }
            return true;
        }
        // Ends the relay's side of the TCP stream (a FIN), as a server closing the connection.
        void end_stream() { ::shutdown(fd_, SHUT_WR); }
        // Whether the client has ended its side already (its FIN is here), without waiting.
        bool client_ended() {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0) return false;
            std::uint8_t byte = 0;
            return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
        }
        // Reads and discards until the client ends its side (true) or `duration` passes, the
        // connection fails or the relay is ending (false).
        bool wait_for_client_end(std::chrono::milliseconds duration) {
            const auto until = std::chrono::steady_clock::now() + duration;
            std::array<std::uint8_t, 4096> sink{};
            while (!stopping_.load()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20))) <= 0) continue;
                const auto n = ::recv(fd_, sink.data(), sink.size(), 0);
                if (n == 0) return true;
                if (n < 0) return false;
            }
            return false;
        }

        // Waits `duration`, reading and discarding the client's frames; false as soon as the
        // client hangs up or the relay is ending.
        bool wait(std::chrono::milliseconds duration) {
            const auto until = std::chrono::steady_clock::now() + duration;
            std::array<std::uint8_t, 4096> sink{};
            while (!stopping_.load()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return true;
                pollfd entry{fd_, POLLIN, 0};
                if (::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20))) > 0 &&
                    ::recv(fd_, sink.data(), sink.size(), 0) <= 0) {
                    return false;
                }
            }
            return false;
        }

    private:
        friend class ScriptedRelay;
        Link(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
        bool send_frame(std::uint8_t opcode, std::string_view payload) {
            std::vector<std::uint8_t> frame;
            append_server_frame(frame, opcode, payload);
            return send_frames(frame);
        }
        int fd_;
        const std::atomic<bool>& stopping_;
    };
    using Script = std::function<void(Link&)>;

    // With `receive_buffer_bytes`, the connection's receive buffer is that small from the start, so
    // that a script that reads nothing fills it soon.
    explicit ScriptedRelay(Script script, std::optional<int> receive_buffer_bytes = std::nullopt) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ >= 0 && receive_buffer_bytes) {
            (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer_bytes, sizeof *receive_buffer_bytes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("scripted relay cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, script = std::move(script)] { serve(script); });
    }
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;
    ~ScriptedRelay() {
        stopping_ = true;
        {
            // Wakes a send blocked on a client that stopped reading.
            std::lock_guard lock(connection_mutex_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        thread_.join();
        ::close(listener_);
    }

    [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

    // Waits until the script has returned (for what it collected), at most `limit`; whether it has.
    bool wait_for_script(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!script_done_.load()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    static std::string accept_key(std::string_view key) {
        const std::string joined = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
        SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
        std::array<unsigned char, 32> encoded{};
        const int size = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
        return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(size));
    }

    void serve(const Script& script) {
        pollfd entry{listener_, POLLIN, 0};
        while (!stopping_ && ::poll(&entry, 1, 20) <= 0) {
        }
        if (stopping_) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            std::lock_guard lock(connection_mutex_);
            connection_ = fd;
        }
        std::string request;
        std::array<char, 1024> chunk{};
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16 * 1024 && !stopping_) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) continue;
            const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            request.append(chunk.data(), static_cast<std::size_t>(n));
        }
        constexpr std::string_view header = "Sec-WebSocket-Key: ";
        const auto at = request.find(header);
        if (at != std::string::npos) {
            const auto start = at + header.size();
            const auto key = std::string_view(request).substr(start, request.find("\r\n", start) - start);
            const auto response = fmt::format(
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: {}\r\n\r\n",
                accept_key(key));
            Link link(fd, stopping_);
            if (link.send_frames(std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size()))) {
                script(link);
            }
        }
        script_done_ = true;
        {
            std::lock_guard lock(connection_mutex_);
            connection_ = -1;
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> script_done_{false};
    std::mutex connection_mutex_;
    int connection_ = -1;
    std::thread thread_;
};

}  // namespace tindervox_relay::testing
