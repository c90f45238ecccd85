// EncoderWorker on its own: the packet level, stamping and latency accounting, drops that keep or
// skip RTP time, the encoder settings of both relay profiles, and packetizing without allocation.
#include "engine/relay/audio/opus_worker.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "codec/opus_test_support.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/relay/audio/encoder_profile.h"
#include "engine/relay/audio/pcm_packetizer.h"
#include "relay/relay_test_support.h"
#include "support/alloc_counter.h"

namespace tindervox_relay::audio {
namespace {

using tindervox::codec::testing::sine;
using tindervox::frame::OutputGeneration;

constexpr std::uint64_t one_ms = 1'000'000;

// Each call gives a fresh worker whose RTP time starts at 0, so the timestamps expected in one
// test do not depend on another.
EncoderWorker mono_worker() { return std::move(*EncoderWorker::create(encoder_config(RelayEncoderProfile::Mono))); }

// The expected level is -20 * log10(RMS), rounded and held between 0 and 127. A constant 0.5 gives
// 6.02 and so 6; a sine with peak 0.5 has a lower RMS and gives 9.03, so 9.
TEST(AudioLevel, IsTheRoundedRmsInMinusDbovFromFullScaleToSilence) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint8_t level;
    };
    std::vector<float> square(960);
    // Flipping between 1 and -1 keeps the RMS at exactly 1, the 0 dBov reference.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 == 0 ? 1.0F : -1.0F;
    for (const Case& c : {
             // Both ends of the range are clamped: 2.0 would be 6 dB above full scale and reads 0,
             // while 1e-8 would be -160 dBov and reads 127. An empty span has no mean to take and
             // counts as silence.
             Case{"no samples", {}, 127},
             Case{"digital silence", std::vector<float>(960, 0.0F), 127},
             Case{"below 1e-9", std::vector<float>(960, 1e-10F), 127},
             Case{"full-scale square", square, 0},
             Case{"above full scale", std::vector<float>(960, 2.0F), 0},
             Case{"half-scale constant", std::vector<float>(960, 0.5F), 6},
             Case{"half-scale sine", sine(440, 0.5, 960), 9},
             Case{"-20 dBov", std::vector<float>(960, 0.1F), 20},
             Case{"-100 dBov", std::vector<float>(960, 1e-5F), 100},
             Case{"beyond -127 dBov", std::vector<float>(960, 1e-8F), 127},
         }) {
        EXPECT_EQ(audio_level_of(c.samples), c.level) << c.name;
    }
}

TEST(EncoderWorker, StampsPacketsAndAccountsForTheirLatency) {
    EncoderWorker worker = mono_worker();
    EncoderCounters counters;
    // The engine's clock starts at its first use; capture times 100 ms back must lie after that.
    while (tindervox::timing::monotonic_timestamp_ns() < 150 * one_ms) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // All capture times derive from this one reading. The clock runs on until each packet is
    // encoded, so a latency can exceed its offset from here and is compared with a lower bound.
    const std::uint64_t now = tindervox::timing::monotonic_timestamp_ns();
    const std::vector<float> tone = sine(440, 0.5, 960);

    auto first = worker.encode_packet(tone, now - 5 * one_ms, std::nullopt, counters);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->rtp_timestamp, 0U);
    EXPECT_EQ(first->rtp_duration, 960U);
    EXPECT_EQ(first->clock_rate, 48000U);
    EXPECT_EQ(first->audio_level, std::optional<std::uint8_t>(9));
    EXPECT_EQ(first->capture_timestamp_ns, now - 5 * one_ms);
    EXPECT_GE(first->encode_latency_ns, 5 * one_ms);
    EXPECT_EQ(counters.encode_latency_samples_total.load(), 1U);
    // A packet 5 ms old is not late, but the one 100 ms old below is, so the limit lies somewhere
    // between the two.
    EXPECT_EQ(counters.late_packets_total.load(), 0U);

    auto late = worker.encode_packet(tone, now - 100 * one_ms, std::nullopt, counters);
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->rtp_timestamp, 960U);
    EXPECT_EQ(counters.late_packets_total.load(), 1U);
    // The maximum has to move up to the second packet's latency, while the total is the sum of
    // both.
    EXPECT_EQ(counters.encode_latency_max_ns.load(), late->encode_latency_ns);
    EXPECT_EQ(counters.encode_latency_ns_total.load(), first->encode_latency_ns + late->encode_latency_ns);

    // Unknown or future capture times have no latency and are not counted.
    for (const std::uint64_t capture : {std::uint64_t{0}, now + 60'000 * one_ms}) {
        // The two cases are 0, which means unknown, and a time 60 s ahead. In unsigned arithmetic
        // a future time subtracted from now would wrap to a huge latency, so it must be caught
        // before it reaches the maximum or the total.
        auto packet = worker.encode_packet(tone, capture, std::nullopt, counters);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->encode_latency_ns, 0U);
    }
    // Four packets were encoded but only the first two had a usable capture time. RTP time moves
    // by 960 for each of the four, whatever its latency.
    EXPECT_EQ(counters.encode_latency_samples_total.load(), 2U);
    EXPECT_EQ(counters.packets_encoded_total.load(), 4U);
    EXPECT_EQ(worker.next_rtp_timestamp(), 4 * 960U);
}

TEST(EncoderWorker, PacketsThatNeverReachTheEncoderTakeNoRtpTime) {
    EncoderWorker worker = mono_worker();
    EncoderCounters counters;
    // The generation is begun and then cancelled, so it is already stale when the worker first
    // sees it.
    const OutputGeneration cancelled = *OutputGeneration::begin(OutputGeneration::make_counter());
    (void)cancelled.cancel();
    EXPECT_FALSE(worker.encode_packet(sine(440, 0.5, 960), 1, cancelled, counters).has_value());
    // One sample short of the 960 the encoder takes, this counts as a processing failure, while
    // the cancelled generation above counts as a stale drop.
    EXPECT_FALSE(worker.encode_packet(sine(440, 0.5, 959), 1, std::nullopt, counters).has_value());
    EXPECT_EQ(counters.stale_drops_total.load(), 1U);
    EXPECT_EQ(counters.processing_failures_total.load(), 1U);
    EXPECT_EQ(counters.packets_encoded_total.load(), 0U);
    EXPECT_EQ(worker.next_rtp_timestamp(), 0U);
    // The first packet that is really encoded still gets timestamp 0, so the two refused ones
    // leave no hole in the stream.
    auto packet = worker.encode_packet(sine(440, 0.5, 960), 1, std::nullopt, counters);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->rtp_timestamp, 0U);
}

TEST(EncoderWorker, DeliveryReportsAGonePublisher) {
    for (const bool low_latency : {false, true}) {
        EncoderWorker worker = mono_worker();
        EncoderCounters counters;
        auto [tx, rx] = tindervox::util::make_bounded_channel<EncodedAudioFrame>(2);
        // A true result means the publisher is still there. The channel holds two packets, so this
        // one fits and a slot stays free.
        EXPECT_TRUE(worker.encode_and_deliver(sine(440, 0.5, 960), 1, std::nullopt, tx, low_latency, counters));
        { auto gone = std::move(rx); }
        // The receiver was destroyed at the end of the block above. As the queue still has room,
        // false can only mean that the publisher is gone, and that is not counted as a queue drop
        // in either latency mode.
        EXPECT_FALSE(worker.encode_and_deliver(sine(440, 0.5, 960), 1, std::nullopt, tx, low_latency, counters));
        EXPECT_EQ(counters.publisher_queue_drops_total.load(), 0U);
    }
}

TEST(RelayEncoderProfile, EncodersCarryTheProfileSettings) {
    struct Case {
        RelayEncoderProfile profile;
        int bitrate;
        int application;
        int complexity;
        int fec;
        int channels;
    };
    // The settings are read back from the live encoder through the Opus control calls, not from
    // the config, so a setting that was never applied would show.
    for (const Case c : {Case{RelayEncoderProfile::Mono, 48000, OPUS_APPLICATION_VOIP, 9, 1, 1},
                         Case{RelayEncoderProfile::Stereo, 160000, OPUS_APPLICATION_AUDIO, 10, 0, 2}}) {
        auto worker = EncoderWorker::create(encoder_config(c.profile));
        ASSERT_TRUE(worker.has_value());
        ::OpusEncoder* state = worker->encoder().native_handle();
        opus_int32 value = 0;
        ASSERT_EQ(opus_encoder_ctl(state, OPUS_GET_BITRATE(&value)), OPUS_OK);
        EXPECT_EQ(value, c.bitrate);
        ASSERT_EQ(opus_encoder_ctl(state, OPUS_GET_APPLICATION(&value)), OPUS_OK);
        EXPECT_EQ(value, c.application);
        ASSERT_EQ(opus_encoder_ctl(state, OPUS_GET_COMPLEXITY(&value)), OPUS_OK);
        EXPECT_EQ(value, c.complexity);
        ASSERT_EQ(opus_encoder_ctl(state, OPUS_GET_INBAND_FEC(&value)), OPUS_OK);
        EXPECT_EQ(value, c.fec);
        ASSERT_EQ(opus_encoder_ctl(state, OPUS_GET_DTX(&value)), OPUS_OK);
        EXPECT_EQ(value, 0);
        EXPECT_EQ(worker->encoder().channels(), static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(worker->encoder().frame_size(), 960U);
        // The profile must also be found again from its channel count; only 1 and 2 have one, so 0
        // and 3 give nothing below.
        EXPECT_EQ(profile_for_channels(static_cast<std::uint8_t>(c.channels)), c.profile);
    }
    EXPECT_EQ(profile_for_channels(0), std::nullopt);
    EXPECT_EQ(profile_for_channels(3), std::nullopt);
}

// Packetizing and encoding allocate only each packet's own copy of its bytes.
TEST(EncoderWorker, PacketizesAndEncodesWithOnlyThePacketCopyAllocated) {
    for (const RelayEncoderProfile profile : {RelayEncoderProfile::Mono, RelayEncoderProfile::Stereo}) {
        const std::uint8_t channels = channel_count(profile);
        EncoderWorker worker = std::move(*EncoderWorker::create(encoder_config(profile)));
        EncoderCounters counters;
        PcmPacketizer packetizer(channels, worker.encoder().samples_per_frame(), counters);
        testing::BusFrames bus;
        // 10 ms frames so that packets are joined from two frames.
        std::vector<testing::EndpointAudioFrame> frames;
        for (std::uint64_t k = 0; k < 40; ++k) {
            // The frames are built before counting starts, so their own allocations stay out of
            // the result. Capture times begin at 1 because 0 stands for unknown.
            frames.push_back(bus.make({.samples = sine(440, 0.5, 480, channels, k * 480), .sequence = k,
                                       .timestamp_ns = 1 + k * 10 * one_ms, .channels = channels}));
        }
        std::size_t packets = 0;
        // The callback returns true even when encoding fails, so the packetizer goes on and a
        // failure shows up as a packet missing from the count.
        const auto encode = [&](std::span<const float> samples, std::uint64_t timestamp_ns,
                                const std::optional<OutputGeneration>& generation) {
            packets += worker.encode_packet(samples, timestamp_ns, generation, counters).has_value() ? 1 : 0;
            return true;
        };
        // Four frames of 480 samples make exactly two packets, so the packetizer's buffer is empty
        // again when counting begins.
        for (std::size_t k = 0; k < 4; ++k) ASSERT_TRUE(packetizer.push(frames[k], encode));  // warm-up
        packets = 0;
        tindervox::test::AllocationScope scope;
        for (std::size_t k = 4; k < frames.size(); ++k) ASSERT_TRUE(packetizer.push(frames[k], encode));
        // The count is read before the EXPECT lines, which may allocate themselves.
        const std::size_t allocations = scope.allocations();
        // The remaining 36 frames of 10 ms join in pairs into 18 packets, and each may allocate
        // once.
        EXPECT_EQ(packets, 18U);
        EXPECT_EQ(allocations, packets);
    }
}

}  // namespace
}  // namespace tindervox_relay::audio
