// WakeFd: an event descriptor (eventfd) that one thread sleeps on in epoll beside its sockets and
// other threads signal. Watched edge-triggered, each signal ends one sleep and nothing is ever
// read from it (its count would take centuries of signals to fill). Signalling is one write
// system call: for worker threads, never for a realtime one.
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

    // Readable (EPOLLIN) from the first signal on.
    [[nodiscard]] int fd() const noexcept { return fd_; }
    // Any thread: an edge for the sleeper; several signals while it is awake end one sleep.
    void signal() const noexcept;

private:
    explicit WakeFd(int fd) noexcept : fd_(fd) {}

    int fd_ = -1;
};

}  // namespace tindervox::util
