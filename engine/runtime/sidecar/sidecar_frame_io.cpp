// Frame reader and writer over pipes, with poll() on the pipe and the stop descriptor together.
#include "engine/runtime/sidecar/sidecar_frame_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace tindervox::runtime::sidecar {

namespace {

// Waits until `fd` is ready for `events` (or reports a hang-up or error, which the following
// read or write turns into its outcome), unless the stop descriptor fires first. Once the exit
// descriptor fires, a pipe with nothing in it is the end of the stream: what the exited process
// wrote is in the pipe already.
util::Result<void, SidecarHostError> wait_ready(int fd, short events, int stop_fd, int exit_fd = kNoStopFd) {
    // poll() would skip a negative descriptor and wait forever.
    if (fd < 0) return util::fail(SidecarHostError{host_error::IoFailed{system_error_text(EBADF)}});
    for (;;) {
        // poll() skips entries with a negative descriptor, so "no stop descriptor" needs no branch.
        pollfd fds[3] = {{fd, events, 0}, {stop_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return util::fail(SidecarHostError{host_error::IoFailed{system_error_text(errno)}});
        }
        if (fds[1].revents != 0) return util::fail(SidecarHostError{host_error::ChannelClosed{}});
        if (fds[0].revents != 0) return {};
        if (fds[2].revents != 0) return util::fail(SidecarHostError{host_error::UnexpectedEof{}});
    }
}

util::Result<void, SidecarHostError> write_all(int fd, std::span<const std::uint8_t> bytes,
                                               int stop_fd) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0) {
            return util::fail(SidecarHostError{host_error::IoFailed{"failed to write whole buffer"}});
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_ready(fd, POLLOUT, stop_fd); !ready) return ready;
            continue;
        }
        return util::fail(SidecarHostError{host_error::IoFailed{system_error_text(errno)}});
    }
    return {};
}

}  // namespace

util::Result<void, SidecarHostError> read_exact_or_eof(int fd, std::span<std::uint8_t> buffer,
                                                       int stop_fd, int exit_fd) {
    while (!buffer.empty()) {
        if (auto ready = wait_ready(fd, POLLIN, stop_fd, exit_fd); !ready) return ready;
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            buffer = buffer.subspan(static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) return util::fail(SidecarHostError{host_error::UnexpectedEof{}});
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return util::fail(SidecarHostError{host_error::IoFailed{system_error_text(errno)}});
    }
    return {};
}

util::Result<SidecarMessage, SidecarHostError> read_message(int fd, const SidecarLimits& limits,
                                                            int stop_fd, int exit_fd) {
    std::uint8_t prefix[kSidecarLengthPrefixBytes];
    if (auto ok = read_exact_or_eof(fd, prefix, stop_fd, exit_fd); !ok) return util::fail(std::move(ok.error()));
    const std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) |
                                 (static_cast<std::uint32_t>(prefix[1]) << 8) |
                                 (static_cast<std::uint32_t>(prefix[2]) << 16) |
                                 (static_cast<std::uint32_t>(prefix[3]) << 24);
    const auto bound = frame_bound(limits);
    if (!bound) return util::fail(SidecarHostError{host_error::Protocol{bound.error()}});
    if (length > *bound) return util::fail(SidecarHostError{host_error::FrameTooLarge{}});

    std::vector<std::uint8_t> body(length);
    if (auto ok = read_exact_or_eof(fd, body, stop_fd, exit_fd); !ok) return util::fail(std::move(ok.error()));
    auto message = SidecarMessage::decode(body, limits);
    if (!message) return util::fail(SidecarHostError{host_error::Protocol{std::move(message.error())}});
    return std::move(*message);
}

util::Result<void, SidecarHostError> write_message(int fd, const SidecarMessage& message,
                                                   const SidecarLimits& limits, int stop_fd) {
    auto body = message.encode(limits);
    if (!body) return util::fail(SidecarHostError{host_error::Protocol{std::move(body.error())}});
    if (body->size() > std::numeric_limits<std::uint32_t>::max()) {
        return util::fail(SidecarHostError{host_error::FrameTooLarge{}});
    }
    const auto length = static_cast<std::uint32_t>(body->size());
    const std::uint8_t prefix[kSidecarLengthPrefixBytes] = {
        static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    if (auto ok = write_all(fd, prefix, stop_fd); !ok) return ok;
    return write_all(fd, *body, stop_fd);
}

}  // namespace tindervox::runtime::sidecar
