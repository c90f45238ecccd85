// A flood of stray datagrams at one of our loopback UDP ports, sent from a thread and a socket of
// its own: 40-byte datagrams whose first bytes take turns between the STUN, DTLS and RTP ranges
// and one no connection reads. It stops by itself after `max_datagrams` or `max_duration`,
// whichever comes first, or when stopped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace tindervox_relay::testing {

struct DatagramFloodOptions {
    // Datagrams a second, kept on average whatever the sender's own pauses; 0 sends as fast as it can.
    std::uint64_t per_second = 0;
    std::uint64_t max_datagrams = std::numeric_limits<std::uint64_t>::max();
    std::chrono::milliseconds max_duration{60'000};
};

class DatagramFlood {
public:
    // `port` is asked on the flood's own thread (it may wait for the port to be known); none sends
    // nothing.
    DatagramFlood(std::function<std::optional<std::uint16_t>()> port, DatagramFloodOptions options)
        : thread_([this, port = std::move(port), options] { run(port(), options); }) {}
    DatagramFlood(std::uint16_t port, DatagramFloodOptions options)
        : DatagramFlood([port]() -> std::optional<std::uint16_t> { return port; }, options) {}
    DatagramFlood(const DatagramFlood&) = delete;
    DatagramFlood& operator=(const DatagramFlood&) = delete;
    ~DatagramFlood() { stop(); }

    // Ends the flood; the datagrams sent.
    std::uint64_t stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return sent_.load();
    }

private:
    void run(std::optional<std::uint16_t> port, const DatagramFloodOptions& options) {
        if (!port) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(*port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::array<std::uint8_t, 40> datagram{};
        constexpr std::array<std::uint8_t, 4> first_bytes{0x00, 0x16, 0x80, 0x41};
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + options.max_duration;
        std::uint64_t n = 0;
        while (n < options.max_datagrams && !stop_.load(std::memory_order_relaxed)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            if (options.per_second != 0) {
                const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
                const auto due = static_cast<std::uint64_t>(elapsed_us) * options.per_second / 1'000'000;
                if (n >= due) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    continue;
                }
            }
            datagram[0] = first_bytes[n % first_bytes.size()];
            datagram[1] = static_cast<std::uint8_t>(n);
            ++n;
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(datagram.size())) {
                sent_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        ::close(fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

}  // namespace tindervox_relay::testing
