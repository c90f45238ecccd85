// Non-blocking sockets with poll-based limits.
#include "engine/relay/rtc/socket_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "engine/util/cancellation_scope.h"

namespace tindervox_relay::rtc {

namespace {
// Opens and uses non-blocking sockets and does its waiting in poll_until, the one place that
// sleeps. Waits run to absolute deadlines, so a retry or an interrupted call does not start the
// time again. wait_ready turns an expired deadline into a timed-out error, while wait_readable
// returns it as neither socket readable. UdpSocket::recv_from tries the read first and polls only
// when the socket is empty. One poll is asked to sleep at most this many milliseconds, so a
// cancelled start is noticed after about 20 ms and then looks like an expired deadline.
constexpr int cancellation_slice_ms = 20;
}  // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, code);
}

bool SocketError::would_block() const noexcept {
    return kind == Kind::Os && (code == EAGAIN || code == EWOULDBLOCK);
}

std::string SocketError::to_string() const {
    if (kind == Kind::TimedOut) return "operation timed out";
    return os_error_text(code);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // A self-move would otherwise close the descriptor and leave the object empty.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int OwnedFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second call harmless; closing it twice could hit a descriptor
    // the system has since handed out again.
    fd_ = -1;
}

Clock::time_point deadline_after(std::chrono::nanoseconds limit) noexcept {
    const auto now = Clock::now();
    if (limit <= std::chrono::nanoseconds::zero()) return now;
    // Compared before adding, because now + limit would overflow for a huge limit.
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

namespace {

// Polls `entries` until one of them is ready (true), or `deadline` passes or the start is
// cancelled (false).
std::expected<bool, SocketError> poll_until(std::span<pollfd> entries, Clock::time_point deadline) {
    for (;;) {
        // A cancelled start ends the wait as if its deadline had passed.
        if (tindervox::util::cancellation_requested()) return false;
        const auto now = Clock::now();
        // Zero still polls once, so a socket that is ready already is reported even when the
        // deadline has passed.
        int timeout_ms = 0;
        if (deadline > now) {
            // Rounded up, so the wait never ends before the deadline; cut in slices, so that a
            // cancellation is seen soon.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            // With 50 ms left the polls last about 20, 20 and 10 ms. The cut comes before the
            // cast, as the time left to a saturated deadline would not fit an int.
            timeout_ms = left > cancellation_slice_ms ? cancellation_slice_ms : static_cast<int>(left);
        }
        const int ready = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), timeout_ms);
        if (ready > 0) return true;
        // An interrupted poll goes round again, with the time left worked out afresh.
        if (ready < 0 && errno != EINTR) return std::unexpected(SocketError::os(errno));
        // A zero result may only mean that the slice ended, so the clock decides.
        if (ready == 0 && Clock::now() >= deadline) return false;
    }
}

}  // namespace

std::expected<void, SocketError> wait_ready(int fd, short events, Clock::time_point deadline) {
    pollfd entry{.fd = fd, .events = events, .revents = 0};
    const auto ready = poll_until(std::span(&entry, 1), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(SocketError::timed_out());
    return {};
}

std::expected<Readable, SocketError> wait_readable(int first, int second, Clock::time_point deadline) {
    std::array<pollfd, 2> entries{{{.fd = first, .events = POLLIN, .revents = 0},
                                   {.fd = second, .events = POLLIN, .revents = 0}}};
    const auto ready = poll_until(entries, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Readable{};
    return Readable{.first = entries[0].revents != 0, .second = entries[1].revents != 0};
}

std::expected<UdpSocket, std::string> UdpSocket::bind(const SocketAddress& local) {
    OwnedFd fd(::socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error_text(errno));
    // The text is made from errno before fd's destructor closes the socket, which could change it.
    if (::bind(fd.get(), local.data(), local.size()) != 0) return std::unexpected(os_error_text(errno));
    return UdpSocket(std::move(fd));
}

// After a bind to port 0 this is how the port the system picked is learned.
std::expected<SocketAddress, std::string> UdpSocket::local_address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    auto address = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    if (!address) return std::unexpected(std::string("socket has no IP address"));
    return *address;
}

std::expected<std::size_t, SocketError> UdpSocket::send_to(std::span<const std::uint8_t> bytes,
                                                           const SocketAddress& to) {
    for (;;) {
        const auto sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to.data(), to.size());
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return std::unexpected(SocketError::os(errno));
    }
}

std::expected<Datagram, SocketError> UdpSocket::recv_from(std::span<std::uint8_t> buffer) {
    const auto deadline = deadline_after(read_timeout_);
    for (;;) {
        sockaddr_storage storage{};
        // The call overwrites the length, so each round sets it again.
        socklen_t length = sizeof storage;
        const auto received = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&storage), &length);
        // Zero bytes is a valid empty datagram, not an end of stream.
        if (received >= 0) {
            auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), length);
            // A sender that is not IPv4 or IPv6 becomes the default address, with no family.
            return Datagram{static_cast<std::size_t>(received), from.value_or(SocketAddress{})};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(SocketError::os(errno));
        // A receive without a wait (the publish loop's) ends here, without a poll the recvfrom
        // just answered.
        if (read_timeout_ <= std::chrono::nanoseconds::zero()) return std::unexpected(SocketError::os(errno));
        // Readiness is only a hint: the next recvfrom may still find nothing and come back here,
        // with the same deadline.
        if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    }
}

}  // namespace tindervox_relay::rtc
