// WakeFd: an event descriptor (eventfd) that one thread sleeps on in poll() beside its sockets and
// other threads signal. Signalling is one write system call: for worker threads, never for a
// realtime one.
#pragma once

#include <expected>

namespace tindervox::util {

// Never copied or moved once shared: the sleeper may be polling its descriptor.
class WakeFd {
public:
    // Fails with the operating system's error number.
    [[nodiscard]] static std::expected<WakeFd, int> create();

    WakeFd(WakeFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    WakeFd& operator=(WakeFd&&) = delete;
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd();

    // Readable (POLLIN) from a signal until the next clear.
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Any thread: makes the descriptor readable; several signals before a clear count as one.
    void signal() const noexcept;
    // The sleeper: takes every signal so far; the descriptor is not readable until the next one.
    void clear() const noexcept;

private:
    explicit WakeFd(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace tindervox::util
