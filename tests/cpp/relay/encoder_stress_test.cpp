// Encoder threads of several buses under load: feeders, a publish-loop stand-in that takes packets
// when it gets round to it, and counter readers all running at once; every packet is accounted for.
// The feeders pause now and then, so that the encoders fall asleep on their frame channels and are
// woken by the next frame or by the channel's close: a lost wake-up would hang a bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "codec/opus_test_support.h"
#include "engine/relay/audio/encoder_profile.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::audio {
namespace {

using tindervox::codec::testing::sine;

TEST(EncoderThreadStress, EveryEncodedPacketIsDeliveredOrCountedAsDropped) {
    struct Bus {
        RelayEncoderProfile profile;
        bool standard_latency;
    };
    const std::vector<Bus> buses = {{RelayEncoderProfile::Mono, false},
                                    {RelayEncoderProfile::Stereo, false},
                                    {RelayEncoderProfile::Mono, true},
                                    {RelayEncoderProfile::Stereo, true}};
    constexpr std::size_t frames = 200;  // 10 ms each: 100 packets per bus
    std::vector<std::unique_ptr<testing::EncoderRun>> runs;
    for (const Bus& bus : buses) {
        runs.push_back(std::make_unique<testing::EncoderRun>(encoder_config(bus.profile), !bus.standard_latency,
                                                             packet_queue_capacity(bus.standard_latency),
                                                             frame_queue_capacity(bus.standard_latency)));
    }

    std::atomic<bool> done{false};
    // Reads every bus's counters while they move; the maximum latency never falls.
    std::thread observer([&] {
        std::vector<std::uint64_t> max_seen(runs.size(), 0);
        while (!done.load()) {
            for (std::size_t i = 0; i < runs.size(); ++i) {
                const auto snapshot = runs[i]->counters->snapshot();
                EXPECT_GE(snapshot.encode_latency_max_ns, max_seen[i]);
                max_seen[i] = snapshot.encode_latency_max_ns;
            }
            std::this_thread::yield();
        }
    });

    std::vector<std::thread> feeders;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        feeders.emplace_back([&, i] {
            const std::uint8_t channels = channel_count(buses[i].profile);
            for (std::size_t k = 0; k < frames; ++k) {
                // A low-latency feeder drops rather than waits, like the real one.
                auto frame = runs[i]->bus_frames.make({.samples = sine(440, 0.5, 480, channels, k * 480),
                                                       .sequence = k, .timestamp_ns = 1 + k * 10'000'000,
                                                       .channels = channels});
                if (buses[i].standard_latency) {
                    ASSERT_TRUE(testing::send_waiting(*runs[i]->frames, std::move(frame)));
                } else {
                    (void)runs[i]->frames->try_send(std::move(frame));
                }
                if (k % (3 + i) == 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * (k % 11)));
            }
            runs[i]->frames.reset();
        });
    }

    // The publish-loop stand-in: round robin over the buses, never waiting on one.
    std::vector<std::vector<EncodedAudioFrame>> received(runs.size());
    std::vector<bool> finished(runs.size(), false);
    std::size_t open = runs.size();
    std::uint64_t turn = 0;
    while (open > 0) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (finished[i]) continue;
            auto packet = runs[i]->packets->try_recv();
            if (packet) {
                received[i].push_back(std::move(*packet));
            } else if (packet.error() == tindervox::util::TryRecvError::Disconnected) {
                finished[i] = true;
                --open;
            }
        }
        if (++turn % 7 == 0) std::this_thread::yield();
    }
    for (auto& feeder : feeders) feeder.join();
    done.store(true);
    observer.join();

    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(runs[i]->thread->join().has_value());
        const auto counters = runs[i]->counters->snapshot();
        EXPECT_EQ(counters.packets_encoded_total, received[i].size() + counters.publisher_queue_drops_total);
        EXPECT_EQ(counters.processing_failures_total, 0U);
        if (buses[i].standard_latency) {
            EXPECT_EQ(received[i].size(), frames / 2);
            EXPECT_EQ(counters.publisher_queue_drops_total, 0U);
        }
        // RTP time rises by whole packets, with gaps only where packets were dropped.
        for (std::size_t k = 1; k < received[i].size(); ++k) {
            const std::uint64_t step = received[i][k].rtp_timestamp - received[i][k - 1].rtp_timestamp;
            EXPECT_TRUE(step > 0 && step % 960 == 0) << step;
        }
    }
}

}  // namespace
}  // namespace tindervox_relay::audio
