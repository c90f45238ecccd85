// The tap ring under two threads: the simulated device's IO thread on the real clock feeding a
// reader, and an IO proc called flat out that laps a slow reader again and again. Every frame a
// read hands on must be the one written at its position, and every frame written is either read or
// counted as a drop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "process_tap_support.h"
#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;

using ProcessTapStress = VirtualHostTest;

TEST_F(ProcessTapStress, TheDeviceThreadsRampArrivesWholeWithConsistentCallbackTimes) {
    ProcessConfig player;
    player.signal = RampSignal{};
    const std::int32_t pid = *host().add_process(player);
    // Small buffers: many callbacks, and many publications for the reader to meet halfway.
    ASSERT_TRUE(host().set_tap_device_settings({.buffer_frames = 32, .buffer_size_range = {15, 4096}}));
    const std::int32_t pids[] = {pid};
    Created created = create_tap(pids);
    ASSERT_NE(created.tap, nullptr);
    ASSERT_EQ(start_tap(created.tap.get(), 1).result, 0);
    tdv_process_tap* tap = created.tap.get();

    constexpr std::uint64_t wanted_frames = 24000;  // half a second
    std::vector<float> stereo(2 * 1024);
    std::uint64_t next = 0;
    std::uint64_t read_frames = 0;
    std::optional<std::int64_t> time_offset_ns;  // host time − the callback position's duration
    std::uint64_t last_host_time = 0;
    std::uint32_t max_frames = 1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (read_frames < wanted_frames && std::chrono::steady_clock::now() < deadline) {
        std::uint64_t first = 0, callback_position = 0, host_time = 0;
        max_frames = (max_frames * 7 + 37) % 1024 + 1;
        const std::uint32_t n =
            tdv_tap_read_frames_timed(tap, stereo.data(), max_frames, &first, &callback_position, &host_time);
        if (n == 0) {
            std::this_thread::sleep_for(200us);
            continue;
        }
        ASSERT_GE(first, next) << "positions never go back";
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(stereo[2 * i], expected_ramp(2 * (first + i))) << "left at " << first + i;
            ASSERT_EQ(stereo[2 * i + 1], expected_ramp(2 * (first + i) + 1)) << "right at " << first + i;
        }
        // The device stamps each callback at its start plus the frames before it, so a pair read
        // whole keeps a fixed offset (to a nanosecond of rounding either way).
        const auto offset = static_cast<std::int64_t>(host_time) -
                            static_cast<std::int64_t>(callback_position * 1'000'000'000 / 48000);
        if (!time_offset_ns) time_offset_ns = offset;
        ASSERT_LE(std::abs(offset - *time_offset_ns), 2) << "callback position and time from different callbacks";
        ASSERT_GE(host_time, last_host_time);
        last_host_time = host_time;
        read_frames += n;
        next = first + n;
    }
    EXPECT_GE(read_frames, wanted_frames);
    EXPECT_EQ(next - read_frames, tdv_tap_drop_count(tap)) << "every frame not read is counted as dropped";
}

TEST_F(ProcessTapStress, ALappedReaderNeverHandsOnAFrameFromAnotherLap) {
    Created created = create_tap(nullptr, 0);
    ASSERT_NE(created.tap, nullptr);
    tdv_process_tap* tap = created.tap.get();

    // Pre-made callbacks for each of the 16 chunk offsets of the pattern's period, so that the
    // writer does nothing but call the IO proc.
    constexpr std::uint64_t chunk = 4096;
    constexpr std::uint64_t period = std::uint64_t{1} << 22;
    std::vector<CallbackBuffers> chunks;
    for (std::uint64_t first = 0; first < period; first += chunk) {
        chunks.push_back(CallbackBuffers::interleaved(2, stereo_pattern(first, chunk)));
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0};
    std::thread writer([&] {
        std::uint64_t position = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            chunks[(position % period) / chunk].deliver(tap, position + 1);
            position += chunk;
            written.store(position, std::memory_order_relaxed);
        }
    });

    std::vector<float> stereo(2 * 65536);
    std::uint64_t next = 0, read_frames = 0, reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    bool all_match = true;
    while (std::chrono::steady_clock::now() < deadline && all_match) {
        std::uint64_t first = 0;
        const std::uint32_t n = tdv_tap_read_frames_timed(tap, stereo.data(), 65536, &first, nullptr, nullptr);
        ++reads;
        if (n > 0) {
            all_match = first >= next;
            for (std::uint32_t i = 0; i < n && all_match; ++i) {
                all_match = stereo[2 * i] == pattern_left(first + i) && stereo[2 * i + 1] == pattern_right(first + i);
            }
            EXPECT_TRUE(all_match) << "a frame of another lap in the read at " << first;
            read_frames += n;
            next = first + n;
        }
        // Now and then fall a ring behind.
        if (reads % 8 == 0) std::this_thread::sleep_for(5ms);
    }
    stop.store(true);
    writer.join();
    std::uint64_t first = 0;
    while (const std::uint32_t n = tdv_tap_read_frames_timed(tap, stereo.data(), 65536, &first, nullptr, nullptr)) {
        read_frames += n;
        next = first + n;
    }
    EXPECT_EQ(next, written.load());
    EXPECT_EQ(read_frames + tdv_tap_drop_count(tap), written.load()) << "each frame read or counted, once";
    EXPECT_GT(tdv_tap_drop_count(tap), 0u) << "the reader was lapped";
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
