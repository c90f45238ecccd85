// The bus encoder thread end to end: frames in, stamped Opus packets out, with every way a frame or
// packet can be joined, cut, padded, discarded or dropped, and how the thread ends.
#include <gtest/gtest.h>
#include <opus.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "codec/opus_test_support.h"
#include "engine/model/frame/output_generation.h"
#include "engine/relay/audio/encoder_profile.h"
#include "engine/util/named_thread.h"
#include "relay/relay_test_support.h"

namespace tindervox_relay::audio {
namespace {

using testing::EncoderRun;
using testing::eventually;
using testing::FrameSpec;
using tindervox::codec::testing::sine;
using tindervox::frame::OutputGeneration;

// Capture times start from a fixed base, so each expected stamp is an exact sum. The tests here
// check stamps and not latency, so the base need not match the real clock.
constexpr std::uint64_t t0 = 5'000'000'000;
constexpr std::uint64_t ms = 1'000'000;

// Each call has a counter of its own, so cancelling one generation leaves the others alone. The
// initial value gives two generations different numbers, without which a comparison by number
// could not tell them apart.
OutputGeneration begin_generation(std::uint64_t initial = 0) {
    return *OutputGeneration::begin(OutputGeneration::make_counter(initial));
}

// Comparing the whole list at once also checks the number of packets and their order.
std::vector<std::uint64_t> rtp_times(const std::vector<EncodedAudioFrame>& packets) {
    std::vector<std::uint64_t> out;
    for (const auto& p : packets) out.push_back(p.rtp_timestamp);
    return out;
}

std::vector<std::uint64_t> capture_times(const std::vector<EncodedAudioFrame>& packets) {
    std::vector<std::uint64_t> out;
    for (const auto& p : packets) out.push_back(p.capture_timestamp_ns);
    return out;
}

TEST(EncoderThread, RunsUnderItsNameAndCutsTwentyMillisecondPacketsForBothProfiles) {
    for (const RelayEncoderProfile profile : {RelayEncoderProfile::Mono, RelayEncoderProfile::Stereo}) {
        const std::uint8_t channels = channel_count(profile);
        EncoderRun run(encoder_config(profile), false);
        EXPECT_EQ(run.thread->name(), "tdv-encoder");
        for (std::uint64_t k = 0; k < 4; ++k) {
            // Every frame holds exactly one packet of 960 samples per channel, so nothing is
            // joined or padded and the packet stamps equal the frame stamps.
            ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960, channels, k * 960), .sequence = k,
                                  .timestamp_ns = t0 + k * 20 * ms, .channels = channels}));
        }
        const auto packets = run.close_and_collect();
        ASSERT_EQ(packets.size(), 4U);
        EXPECT_EQ(rtp_times(packets), (std::vector<std::uint64_t>{0, 960, 1920, 2880}));
        EXPECT_EQ(capture_times(packets), (std::vector<std::uint64_t>{t0, t0 + 20 * ms, t0 + 40 * ms, t0 + 60 * ms}));
        for (const auto& p : packets) {
            // Duration and channel count are read from the Opus bytes themselves, so they check
            // the encoded packet and not only the fields stamped beside it.
            EXPECT_EQ(opus_packet_get_nb_samples(p.payload.data(), static_cast<opus_int32>(p.payload.size()), 48000),
                      960);
            EXPECT_EQ(opus_packet_get_nb_channels(p.payload.data()), channels);
            EXPECT_EQ(p.clock_rate, 48000U);
            EXPECT_EQ(p.rtp_duration, 960U);
            EXPECT_LE(p.payload.size(), 4000U);
            // The frames were sent without a generation, and the packets must not gain one.
            EXPECT_FALSE(p.generation.has_value());
        }
        const EncoderCountersSnapshot counters = run.counters->snapshot();
        EXPECT_EQ(counters.packets_encoded_total, 4U);
        EXPECT_EQ(counters.flush_padding_samples_total, 0U);
        EXPECT_EQ(counters.processing_failures_total, 0U);
    }
}

TEST(EncoderThread, JoinsTenMillisecondFramesStampedWithTheirFirstSample) {
    EncoderRun run(encoder_config(RelayEncoderProfile::Stereo), false);
    for (std::uint64_t k = 0; k < 6; ++k) {
        // Numbering from 10 shows that a stream may begin at any sequence number; only the step
        // between frames matters.
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 480, 2, k * 480), .sequence = 10 + k,
                              .timestamp_ns = t0 + k * 10 * ms, .channels = 2}));
    }
    const auto packets = run.close_and_collect();
    // Six frames of 480 samples give three packets. Each takes the stamp of the earlier frame of
    // its pair, so the stamps of frames 1, 3 and 5 do not appear.
    EXPECT_EQ(capture_times(packets), (std::vector<std::uint64_t>{t0, t0 + 20 * ms, t0 + 40 * ms}));
    EXPECT_EQ(rtp_times(packets), (std::vector<std::uint64_t>{0, 960, 1920}));
}

TEST(EncoderThread, CarriesTheRestOfALongFrameIntoTheNextPacket) {
    EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 1000), .sequence = 0, .timestamp_ns = t0}));
    // 1000 - 960 = 40 samples wait for the next frame, which completes the packet exactly; the
    // packet is stamped with the 961st sample of the first frame.
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 920, 1, 1000), .sequence = 1, .timestamp_ns = t0 + 20'833'333}));
    const auto packets = run.close_and_collect();
    // The second packet begins 960 samples into the first frame, exactly 20 ms after t0, and not
    // at the second frame's 20.83 ms. A truncated 20833 ns per sample would give 19,999,680, so
    // the offset has to be multiplied out before it is divided.
    EXPECT_EQ(capture_times(packets), (std::vector<std::uint64_t>{t0, t0 + 20'000'000}));
    EXPECT_EQ(run.counters->flush_padding_samples_total.load(), 0U);
}

TEST(EncoderThread, DiscardsAPartialPacketOnAGapOrAGenerationChange) {
    const OutputGeneration a = begin_generation();
    const OutputGeneration b = begin_generation(41);
    struct Case {
        const char* name;
        std::uint64_t second_sequence;
        std::optional<OutputGeneration> first_generation;
        std::optional<OutputGeneration> second_generation;
        // At most one of the two counts is nonzero in each case, as the discarded samples are
        // charged to a single cause.
        std::uint64_t gap_dropped;
        std::uint64_t generation_dropped;
    };
    for (const Case& c : {
             // The first frame always has number 7, so only 8 follows it; a skipped number and a
             // step back are both gaps. When the generation changes as well, the 300 samples count
             // under the generation and not under the gap.
             Case{"following frame", 8, std::nullopt, std::nullopt, 0, 0},
             Case{"sequence gap", 9, std::nullopt, std::nullopt, 300, 0},
             Case{"sequence going back", 3, a, a, 300, 0},
             Case{"generation begins", 8, std::nullopt, a, 0, 300},
             Case{"generation ends", 8, a, std::nullopt, 0, 300},
             Case{"another generation", 8, a, b, 0, 300},
             Case{"gap and another generation", 12, a, b, 0, 300},
         }) {
        SCOPED_TRACE(c.name);
        EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
        // The first frame never counts as a gap, whatever its number.
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 300), .sequence = 7, .timestamp_ns = t0,
                              .generation = c.first_generation}));
        // The second frame fills a packet by itself. If the 300 waiting samples are discarded it
        // gives one packet with nothing left over, and if they are kept the total runs into a
        // second packet.
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960), .sequence = c.second_sequence,
                              .timestamp_ns = t0 + 100 * ms, .generation = c.second_generation}));
        const auto packets = run.close_and_collect();
        const bool discarded = c.gap_dropped + c.generation_dropped != 0;
        // Kept: one packet from the start of the first frame plus a padded rest; discarded: the
        // second frame alone makes the one packet.
        ASSERT_EQ(packets.size(), discarded ? 1U : 2U);
        // After a discard the stamp must come from the second frame; the first frame's time would
        // place the audio 100 ms too early.
        EXPECT_EQ(packets[0].capture_timestamp_ns, discarded ? t0 + 100 * ms : t0);
        ASSERT_EQ(packets[0].generation.has_value(), c.second_generation.has_value());
        if (c.second_generation) {
            // The packet carries the generation of the frame it was made from, so after a change
            // it must show the new number and not the old one.
            EXPECT_EQ(packets[0].generation->generation(), c.second_generation->generation());
        }
        const EncoderCountersSnapshot counters = run.counters->snapshot();
        EXPECT_EQ(counters.gap_dropped_samples_total, c.gap_dropped);
        EXPECT_EQ(counters.generation_dropped_samples_total, c.generation_dropped);
        // Kept, the frames hold 300 + 960 = 1260 samples, and two packets need 1920, so closing
        // adds 660 zeros.
        EXPECT_EQ(counters.flush_padding_samples_total, discarded ? 0U : 2 * 960U - 1260U);
    }
}

TEST(EncoderThread, ClosingPadsTheLastPartialPacketWithZerosAndAnEmptyBufferSendsNothing) {
    {
        EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
        // 200 samples wait in the buffer until the input closes, then 760 zeros complete the
        // packet. It keeps the stamp of its first real sample.
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 200), .sequence = 0, .timestamp_ns = t0}));
        const auto packets = run.close_and_collect();
        ASSERT_EQ(packets.size(), 1U);
        EXPECT_EQ(packets[0].capture_timestamp_ns, t0);
        EXPECT_EQ(run.counters->flush_padding_samples_total.load(), 760U);
    }
    {
        EncoderRun run(encoder_config(RelayEncoderProfile::Stereo), false);
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960, 2), .sequence = 0, .timestamp_ns = t0, .channels = 2}));
        // The frame ends exactly on a packet border, so closing must not add a second packet made
        // of nothing but zeros.
        EXPECT_EQ(run.close_and_collect().size(), 1U);
        EXPECT_EQ(run.counters->flush_padding_samples_total.load(), 0U);
    }
    {
        EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
        EXPECT_TRUE(run.close_and_collect().empty());
        // Opening and closing without a frame leaves every counter at its initial value, so an
        // empty run does not count as a failure.
        EXPECT_EQ(run.counters->snapshot(), EncoderCountersSnapshot{});
    }
}

TEST(EncoderThread, LevelsSilenceAt127AndAFullScaleSquareAt0) {
    std::vector<float> square(960);
    // The sign flips every 24 samples, a 1 kHz square at 48 kHz. Its RMS is 1, which is level 0.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 == 0 ? 1.0F : -1.0F;
    EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
    ASSERT_TRUE(run.send({.samples = std::vector<float>(960, 0.0F), .sequence = 0, .timestamp_ns = t0}));
    ASSERT_TRUE(run.send({.samples = square, .sequence = 1, .timestamp_ns = t0 + 20 * ms}));
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960), .sequence = 2, .timestamp_ns = t0 + 40 * ms}));
    const auto packets = run.close_and_collect();
    ASSERT_EQ(packets.size(), 3U);
    EXPECT_EQ(packets[0].audio_level, std::optional<std::uint8_t>(127));
    EXPECT_EQ(packets[1].audio_level, std::optional<std::uint8_t>(0));
    // The tone reads 9 directly after silence and a full-scale square, so each level comes from
    // its own packet alone, with no smoothing over earlier ones.
    EXPECT_EQ(packets[2].audio_level, std::optional<std::uint8_t>(9));
}

TEST(EncoderThread, LowLatencyDropsOnAFullQueueWhileRtpTimeAdvances) {
    EncoderRun run(encoder_config(RelayEncoderProfile::Mono), true, packet_queue_capacity(false));
    for (std::uint64_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960, 1, k * 960), .sequence = k, .timestamp_ns = t0 + k * 20 * ms}));
    }
    // Nothing is taken from the queue until all five packets are encoded, so the later ones are
    // sure to meet a full queue.
    ASSERT_TRUE(eventually([&] { return run.counters->packets_encoded_total.load() == 5; }));
    // The queue holds two packets, so three of the five are dropped. In this mode the thread goes
    // on instead of waiting for room.
    EXPECT_EQ(run.counters->publisher_queue_drops_total.load(), 3U);
    // The queue held the first two; once they are taken the sixth finds room.
    std::vector<EncodedAudioFrame> packets;
    for (int i = 0; i < 2; ++i) packets.push_back(std::move(*run.packets->recv()));
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960, 1, 5 * 960), .sequence = 5, .timestamp_ns = t0 + 100 * ms}));
    auto rest = run.close_and_collect();
    for (auto& p : rest) packets.push_back(std::move(p));
    // The sixth packet is stamped 5 * 960 = 4800. The jump from 960 keeps the place of the three
    // dropped packets, so the receiver sees missing time and not a shortened stream.
    EXPECT_EQ(rtp_times(packets), (std::vector<std::uint64_t>{0, 960, 4800}));
    // Dropped packets count as encoded too, since the drop comes after encoding.
    EXPECT_EQ(run.counters->packets_encoded_total.load(), 6U);
}

TEST(EncoderThread, SkipsFramesOfAStaleGeneration) {
    const OutputGeneration cancelled = begin_generation();
    ASSERT_EQ(cancelled.cancel(), tindervox::frame::OutputGenerationCancel::Cancelled);
    EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960), .sequence = 0, .timestamp_ns = t0, .generation = cancelled}));
    // Half a packet of stale audio must not stay in the buffer, where it would mix with or shift
    // the frame that follows.
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 480), .sequence = 1, .timestamp_ns = t0, .generation = cancelled}));
    ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960), .sequence = 2, .timestamp_ns = t0 + 40 * ms}));
    const auto packets = run.close_and_collect();
    EXPECT_EQ(capture_times(packets), std::vector<std::uint64_t>{t0 + 40 * ms});
    // Stale frames are skipped before encoding and take no RTP time, unlike packets dropped on a
    // full queue, so the first packet sent starts at 0.
    EXPECT_EQ(rtp_times(packets), std::vector<std::uint64_t>{0});
    EXPECT_EQ(run.counters->stale_drops_total.load(), 2U);
}

TEST(EncoderThread, CountsFramesOfTheWrongFormatAndGoesOn) {
    struct Case {
        const char* name;
        std::uint8_t channels;
        std::uint32_t rate;
        std::size_t samples;
    };
    // Each frame lasts 20 ms in its own format, for example 882 samples at 44.1 kHz, so it is
    // refused for its rate or channels and not for its length.
    for (const Case& c : {Case{"44.1 kHz", 1, 44100, 882}, Case{"stereo on a mono bus", 2, 48000, 1920},
                          Case{"96 kHz", 1, 96000, 1920}}) {
        SCOPED_TRACE(c.name);
        EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false);
        ASSERT_TRUE(run.send({.samples = std::vector<float>(c.samples, 0.25F), .sequence = 0, .timestamp_ns = t0,
                              .channels = c.channels, .sample_rate_hz = c.rate}));
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960), .sequence = 1, .timestamp_ns = t0 + 20 * ms}));
        const auto packets = run.close_and_collect();
        // The refused frame is neither converted nor buffered. The next good one starts a packet
        // at its own capture time, and the failure is counted once.
        EXPECT_EQ(capture_times(packets), std::vector<std::uint64_t>{t0 + 20 * ms});
        EXPECT_EQ(run.counters->processing_failures_total.load(), 1U);
    }
}

TEST(EncoderThread, EncoderThatCannotBeCreatedCountsOneFailureAndClosesItsOutput) {
    auto config = encoder_config(RelayEncoderProfile::Mono);
    // Opus accepts a complexity from 0 to 10, so 11 makes the creation of the encoder fail.
    config.complexity = 11;
    EncoderRun run(config, false);
    // The input is not closed here, so collecting can end only because the thread closes its
    // output after the failure.
    EXPECT_TRUE(run.collect().empty());
    EXPECT_EQ(run.counters->processing_failures_total.load(), 1U);
    // Its input is gone too, so the feeder stops.
    EXPECT_FALSE(run.send({.samples = sine(440, 0.5, 960), .sequence = 0, .timestamp_ns = t0}));
}

TEST(EncoderThread, StandardLatencyWaitsForRoomAndEndsWhenThePublisherGoes) {
    EncoderRun run(encoder_config(RelayEncoderProfile::Mono), false, packet_queue_capacity(true));
    // Ten frames are one more than the thread can work off: eight packets fill the queue, the
    // ninth is held by the waiting thread and the tenth frame stays in the input.
    for (std::uint64_t k = 0; k < 10; ++k) {
        ASSERT_TRUE(run.send({.samples = sine(440, 0.5, 960, 1, k * 960), .sequence = k, .timestamp_ns = t0 + k * 20 * ms}));
    }
    // Eight packets queued and the ninth waiting for room; nothing dropped.
    ASSERT_TRUE(eventually([&] { return run.counters->packets_encoded_total.load() == 9; }));
    // The thread must still be alive here, which shows that it waits for room and has neither
    // dropped the packet nor given up.
    EXPECT_FALSE(run.thread->is_finished());
    EXPECT_EQ(run.counters->publisher_queue_drops_total.load(), 0U);
    // Destroying the receiver has to wake the waiting send with a failure; otherwise the thread
    // would block for good and the join below would hang.
    run.packets.reset();
    // The input is still open: only the publisher's departure can end the thread.
    EXPECT_TRUE(eventually([&] { return run.thread->is_finished(); }, std::chrono::seconds(5)));
    // A departed publisher is a normal end, so the join returns a value and not an error.
    EXPECT_TRUE(run.thread->join().has_value());
}

}  // namespace
}  // namespace tindervox_relay::audio
