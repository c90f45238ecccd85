// Sockets with time limits the relay applies itself: every socket is non-blocking and every wait
// is a `poll` for exactly the time left. Kernel receive timeouts count in scheduler ticks, which
// would turn a 1 ms limit into several milliseconds of latency on the publish loop.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/relay/rtc/socket_address.h"

namespace tindervox_relay::rtc {

using Clock = std::chrono::steady_clock;

// The operating system's error text for an errno value, e.g. "Connection refused (os error 111)".
[[nodiscard]] std::string os_error_text(int code);

// A failure of a socket call: the limit ran out, or the system refused with `code`.
struct SocketError {
    enum class Kind : std::uint8_t { TimedOut, Os };
    Kind kind = Kind::Os;
    int code = 0;

    [[nodiscard]] static SocketError timed_out() noexcept { return {Kind::TimedOut, 0}; }
    [[nodiscard]] static SocketError os(int code) noexcept { return {Kind::Os, code}; }
    [[nodiscard]] bool is_timeout() const noexcept { return kind == Kind::TimedOut; }
    [[nodiscard]] bool would_block() const noexcept;
    [[nodiscard]] std::string to_string() const;
};

// Owns a file descriptor and closes it.
class OwnedFd {
public:
    OwnedFd() noexcept = default;
    explicit OwnedFd(int fd) noexcept : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Waits until `fd` is ready for `events` (POLLIN / POLLOUT) or `deadline` passes. A socket error
// or hang-up counts as ready, so the following call reports it.
[[nodiscard]] std::expected<void, SocketError> wait_ready(int fd, short events, Clock::time_point deadline);

// Which of two sockets can be read (an error or hang-up counts), once one of them can; neither
// when `deadline` passes or the start is cancelled first.
struct Readable {
    bool first = false;
    bool second = false;
};
[[nodiscard]] std::expected<Readable, SocketError> wait_readable(int first, int second, Clock::time_point deadline);

// The deadline `limit` from now, saturating instead of overflowing.
[[nodiscard]] Clock::time_point deadline_after(std::chrono::nanoseconds limit) noexcept;

struct Datagram {
    std::size_t size = 0;
    SocketAddress from;
};

// A non-blocking UDP socket whose receive waits at most its read limit.
class UdpSocket {
public:
    [[nodiscard]] static std::expected<UdpSocket, std::string> bind(const SocketAddress& local);

    [[nodiscard]] std::expected<SocketAddress, std::string> local_address() const;
    // Never fails: the limit is applied by this object, not handed to the kernel.
    void set_read_timeout(std::chrono::nanoseconds limit) noexcept { read_timeout_ = limit; }
    [[nodiscard]] std::chrono::nanoseconds read_timeout() const noexcept { return read_timeout_; }

    // Sends without waiting; a full send buffer is a would-block error.
    [[nodiscard]] std::expected<std::size_t, SocketError> send_to(std::span<const std::uint8_t> bytes,
                                                                  const SocketAddress& to);
    // One datagram, waiting at most the read limit (none at a zero limit: an empty socket is a
    // would-block error); a datagram longer than `buffer` is cut.
    [[nodiscard]] std::expected<Datagram, SocketError> recv_from(std::span<std::uint8_t> buffer);

    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

private:
    explicit UdpSocket(OwnedFd fd) noexcept : fd_(std::move(fd)) {}

    OwnedFd fd_;
    std::chrono::nanoseconds read_timeout_{0};
};

}  // namespace tindervox_relay::rtc
