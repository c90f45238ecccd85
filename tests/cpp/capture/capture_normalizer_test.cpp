// The capture frame normalizer: fixed frames from chunks of any length, timestamps carried and
// extrapolated, malformed chunks refused, drops counted with sequence gaps, and no allocation.
#include "engine/capture/normalizer/frame_normalizer.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/sample_time.h"
#include "support/alloc_counter.h"

namespace tindervox::capture::frame_normalizer {
namespace {

constexpr std::uint64_t T = 5'000'000'000;
constexpr std::uint64_t kMs = 1'000'000;

// One reader's delivery context over an open ring, with the frames drained as they arrive.
class CaptureNormalizerTest : public ::testing::Test {
protected:
    explicit CaptureNormalizerTest(std::size_t slot_count = 8, std::uint32_t slot_size = 1920)
        : pool(frame::AudioBufferPool::create(slot_count, slot_size)) {}

    CaptureFrameDelivery delivery(std::uint8_t channels = 1, std::uint32_t rate = 48000) {
        return {sequence, *pool, observations, kSourceId, channels, rate, streams.first};
    }

    // Frames delivered so far, oldest first.
    std::vector<frame::AudioFrame> drain() {
        std::vector<frame::AudioFrame> frames;
        while (auto frame = streams.second.try_recv()) frames.push_back(std::move(*frame));
        return frames;
    }

    static constexpr std::uint64_t kSourceId = 0x604bdcc46e36b575;
    std::shared_ptr<frame::AudioBufferPool> pool;
    std::uint64_t sequence = 0;
    selection::CaptureBackendObservations observations;
    std::pair<frame_stream::CapturedFrameSender, frame_stream::CapturedFrameStream> streams =
        frame_stream::make_captured_frame_stream(64, frame_stream::CaptureDeliveryStartGate::already_open());
};

std::vector<float> ramp(std::size_t count, float start = 0.0f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = start + static_cast<float>(i);
    return samples;
}

TEST_F(CaptureNormalizerTest, LongChunkGivesFramesAtTAndTPlusDAndKeepsTheRestForTPlus2D) {
    CaptureFrameNormalizer normalizer(960, 1, 48000);
    const auto samples = ramp(2400);
    ASSERT_TRUE(normalizer.push(samples, T, delivery()));
    auto frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timestamp_ns(), T);
    EXPECT_EQ(frames[1].timestamp_ns(), T + 20 * kMs);
    EXPECT_EQ(frames[0].samples()[0], 0.0f);
    EXPECT_EQ(frames[1].samples()[0], 960.0f);
    EXPECT_EQ(normalizer.pending_samples(), 480u);
    EXPECT_EQ(normalizer.pending_timestamp_ns(), T + 40 * kMs);

    // The next chunk's own timestamp does not move the frame it completes.
    ASSERT_TRUE(normalizer.push(ramp(480, 2400.0f), T + 999 * kMs, delivery()));
    frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp_ns(), T + 40 * kMs);
    EXPECT_EQ(frames[0].samples()[0], 1920.0f);
    EXPECT_EQ(frames[0].samples()[959], 2879.0f);
    EXPECT_EQ(frames[0].sequence_number(), 2u);
    EXPECT_EQ(observations.capture_frames_enqueued_total.load(), 3u);
}

TEST_F(CaptureNormalizerTest, ExactFrameLeavesNothingPendingAndTheNextChunkStartsTheNextFrame) {
    CaptureFrameNormalizer normalizer(960, 1, 48000);
    ASSERT_TRUE(normalizer.push(ramp(960), T, delivery()));
    EXPECT_EQ(normalizer.pending_samples(), 0u);
    EXPECT_FALSE(normalizer.pending_timestamp_ns().has_value());
    ASSERT_TRUE(normalizer.push(ramp(960), T + 7 * kMs, delivery()));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timestamp_ns(), T);
    EXPECT_EQ(frames[1].timestamp_ns(), T + 7 * kMs);
}

TEST_F(CaptureNormalizerTest, MalformedChunksAreRefusedWithoutChangingState) {
    CaptureFrameNormalizer stereo(480, 2, 48000);
    ASSERT_TRUE(stereo.push(ramp(4), T, delivery(2)));
    EXPECT_FALSE(stereo.push(ramp(3), T + 1, delivery(2)));
    EXPECT_EQ(stereo.pending_samples(), 4u);
    EXPECT_EQ(stereo.pending_timestamp_ns(), T);

    struct Case {
        std::uint64_t frame_length;
        std::uint8_t channels;
        std::uint32_t rate;
    };
    const Case unusable[] = {{960, 1, 0}, {960, 0, 48000}, {0, 1, 48000}};
    for (const Case& c : unusable) {
        CaptureFrameNormalizer normalizer(c.frame_length, c.channels, c.rate);
        EXPECT_FALSE(normalizer.push(ramp(960), T, delivery()));
        EXPECT_FALSE(normalizer.pending_timestamp_ns().has_value());
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(sequence, 0u);
}

TEST_F(CaptureNormalizerTest, TimestampZeroIsStampedAsOneAndAnEmptyChunkStartsAFrame) {
    CaptureFrameNormalizer normalizer(960, 1, 48000);
    ASSERT_TRUE(normalizer.push({}, 0, delivery()));
    EXPECT_EQ(normalizer.pending_timestamp_ns(), 1u);
    ASSERT_TRUE(normalizer.push(ramp(960), 0, delivery()));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp_ns(), 1u);
}

TEST_F(CaptureNormalizerTest, GeneralFramesCarryTheContextsFormatMicrophoneFramesAreFixed) {
    CaptureFrameNormalizer tap(441, 2, 44100);
    ASSERT_TRUE(tap.push(ramp(882), T, delivery(2, 44100)));
    CaptureFrameNormalizer microphone(480, 1, 48000);
    ASSERT_TRUE(microphone.push_microphone(ramp(480), T, {sequence, *pool, observations, kSourceId, streams.first}));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info(), (frame::AudioFrameInfo{0, kSourceId, 0, T, 44100, 2}));
    EXPECT_EQ(frames[0].sample_count(), 882u);
    EXPECT_EQ(frames[1].info(), (frame::AudioFrameInfo{kSourceId, kSourceId, 1, T, 48000, 1}));
    EXPECT_EQ(frames[1].sample_count(), 480u);
}

// A microphone's frames are stamped from the device's own instants, and a gap is measured between
// two chunks on that clock, to the nearest sample; the silence it leaves begins in the frame being
// filled, which tells all of it, also the part past its end.
TEST_F(CaptureNormalizerTest, MicrophoneFramesFollowTheChunksInstantsAndTellTheirGaps) {
    CaptureFrameNormalizer normalizer(480, 1, 48000);
    const MicrophoneFrameDelivery mic{sequence, *pool, observations, kSourceId, streams.first};
    const auto at = [](std::uint64_t samples) { return T + util::time_of_samples(samples, 48000); };
    constexpr std::uint64_t kUs = 1'000;

    ASSERT_TRUE(normalizer.push_microphone(ramp(480), T, mic));
    // 15 us late: about 0.7 of a sample, no gap.
    ASSERT_TRUE(normalizer.push_microphone(ramp(480, 480.0f), at(480) + 15 * kUs, mic));
    // A gap of 99.95 samples inside a frame: 100 samples of silence at their place.
    ASSERT_TRUE(normalizer.push_microphone(ramp(200, 960.0f), at(960) + 9 * kUs, mic));
    normalizer.bridge_gap_microphone(at(1160) + util::time_of_samples(100, 48000) + 8 * kUs, mic);
    ASSERT_TRUE(normalizer.push_microphone(ramp(180, 2000.0f), at(1260) + 8 * kUs, mic));
    // A gap of 500.1 samples 200 into a frame: 280 complete it, and the frame tells the 220 beyond.
    ASSERT_TRUE(normalizer.push_microphone(ramp(200, 3000.0f), at(1440) - 3 * kUs, mic));
    normalizer.bridge_gap_microphone(at(2140), mic);
    ASSERT_TRUE(normalizer.push_microphone(ramp(480, 4000.0f), at(2140) + 10 * kUs, mic));

    const auto frames = drain();
    ASSERT_EQ(frames.size(), 5u);
    const std::uint64_t expected[] = {T, at(480) + 15 * kUs, at(960) + 9 * kUs, at(1440) - 3 * kUs,
                                      at(2140) + 10 * kUs};
    const std::vector<std::vector<frame::FrameGap>> gaps = {{}, {}, {{200, 100}}, {{200, 500}}, {}};
    for (std::size_t n = 0; n < frames.size(); ++n) {
        EXPECT_EQ(frames[n].timestamp_ns(), expected[n]) << n;
        EXPECT_EQ(frames[n].sequence_number(), n) << n;
        const auto told = frames[n].info().frame_gaps();
        EXPECT_EQ(std::vector<frame::FrameGap>(told.begin(), told.end()), gaps[n]) << n;
    }
    EXPECT_EQ(frames[3].info().gap_after(480), 220u);
    const auto third = frames[2].samples();
    EXPECT_EQ(third[199], 1159.0f);
    EXPECT_EQ(std::count(third.begin() + 200, third.begin() + 300, 0.0f), 100);
    EXPECT_EQ(third[300], 2000.0f);
    const auto fourth = frames[3].samples();
    EXPECT_EQ(fourth[199], 3199.0f);
    EXPECT_EQ(std::count(fourth.begin() + 200, fourth.end(), 0.0f), 280);
    EXPECT_EQ(frames[4].samples()[0], 4000.0f);

    // A reset forgets the last chunk: the next one begins anew at its own stamp, and no gap is
    // measured to it.
    normalizer.reset();
    normalizer.bridge_gap_microphone(at(9000), mic);
    ASSERT_TRUE(normalizer.push_microphone(ramp(480), at(9000) + 7 * kUs, mic));
    const auto after_reset = drain();
    ASSERT_EQ(after_reset.size(), 1u);
    EXPECT_EQ(after_reset[0].timestamp_ns(), at(9000) + 7 * kUs);
    EXPECT_EQ(after_reset[0].info().gap_count, 0u);
}

// A device whose clock runs off the session's by 20 or 100 ppm, ten minutes in 10 ms buffers, one
// of them lost near the end: exactly its 480 samples of silence where it was, told whole by one
// frame, every other sample in order, and every frame stamped within a buffer of the device's
// instant of its first sample.
TEST_F(CaptureNormalizerTest, ADriftingDeviceLosesExactlyItsLostBufferAfterALongRun) {
    struct Case {
        std::int64_t ppm;
        std::uint64_t lost;  // the buffer lost; odd: in a frame, even: between two
    };
    constexpr std::uint64_t buffer = 480;
    constexpr std::uint64_t buffers = 60'000;
    for (const Case c : {Case{100, 59'001}, Case{-100, 59'001}, Case{100, 59'000}, Case{-100, 59'000},
                         Case{20, 58'999}, Case{-20, 58'998}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, buffer " << c.lost << " lost");
        sequence = 0;
        CaptureFrameNormalizer normalizer(960, 1, 48000);
        const MicrophoneFrameDelivery mic{sequence, *pool, observations, kSourceId, streams.first};
        // The device's instant of its sample `n` on the session clock.
        const auto instant = [&](std::uint64_t n) {
            const auto per_second = static_cast<unsigned __int128>(48000) * (1'000'000 + c.ppm);
            return T + static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * 1'000'000'000 * 1'000'000 +
                                                   per_second / 2) / per_second);
        };
        std::vector<float> chunk(buffer);
        std::vector<float> got;
        got.reserve(buffers * buffer);
        std::uint64_t worst_ns = 0;
        // The gaps the frames tell, as (where the silence begins, its length).
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        // Laid out as a stem's writer lays them: a gap's silence before the frame that tells it so,
        // and what of a gap that begins in a frame lies past its end, after it.
        const auto take = [&] {
            for (const auto& frame : drain()) {
                const frame::AudioFrameInfo& info = frame.info();
                if (info.gap_before > 0) {
                    gaps.emplace_back(got.size(), info.gap_before);
                    got.insert(got.end(), info.gap_before, 0.0f);
                }
                const std::uint64_t first = got.size();
                const std::uint64_t device = instant(first);
                worst_ns = std::max(worst_ns, frame.timestamp_ns() > device ? frame.timestamp_ns() - device
                                                                            : device - frame.timestamp_ns());
                for (const frame::FrameGap& gap : info.frame_gaps()) gaps.emplace_back(first + gap.offset, gap.sample_frames);
                got.insert(got.end(), frame.samples().begin(), frame.samples().end());
                got.insert(got.end(), info.gap_after(frame.samples().size()), 0.0f);
            }
        };
        for (std::uint64_t k = 0; k < buffers; ++k) {
            if (k == c.lost) continue;
            if (k == c.lost + 1) normalizer.bridge_gap_microphone(instant(k * buffer), mic);
            // Exact in f32 and never 0: the sample's index in the run, modulo a million, plus 1.
            for (std::uint64_t i = 0; i < buffer; ++i) chunk[i] = static_cast<float>((k * buffer + i) % 1'000'000 + 1);
            ASSERT_TRUE(normalizer.push_microphone(chunk, instant(k * buffer), mic));
            take();
        }
        // All but a partial frame that the next buffer would complete.
        ASSERT_EQ(got.size() + normalizer.pending_samples(), buffers * buffer);
        for (std::uint64_t n = 0; n < got.size(); ++n) {
            const bool lost = n / buffer == c.lost;
            const float want = lost ? 0.0f : static_cast<float>(n % 1'000'000 + 1);
            if (got[n] != want) FAIL() << "sample " << n << " is " << got[n] << ", not " << want;
        }
        EXPECT_LE(worst_ns, util::time_of_samples(buffer, 48000));
        EXPECT_EQ(gaps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{c.lost * buffer, buffer}}));
    }
}

TEST_F(CaptureNormalizerTest, ResetDiscardsThePartialFrame) {
    CaptureFrameNormalizer normalizer(960, 1, 48000);
    ASSERT_TRUE(normalizer.push(ramp(500), T, delivery()));
    normalizer.reset();
    EXPECT_EQ(normalizer.pending_samples(), 0u);
    EXPECT_FALSE(normalizer.pending_timestamp_ns().has_value());
    ASSERT_TRUE(normalizer.push(ramp(960, 100.0f), T + 50 * kMs, delivery()));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp_ns(), T + 50 * kMs);
    EXPECT_EQ(frames[0].samples()[0], 100.0f);
}

class CaptureNormalizerSmallPoolTest : public CaptureNormalizerTest {
protected:
    CaptureNormalizerSmallPoolTest() : CaptureNormalizerTest(1, 960) {}
};

TEST_F(CaptureNormalizerSmallPoolTest, ExhaustedPoolDropsTheFrameAndLeavesASequenceGap) {
    CaptureFrameNormalizer normalizer(960, 1, 48000);
    {
        auto held = pool->acquire();
        ASSERT_TRUE(held.has_value());
        ASSERT_TRUE(normalizer.push(ramp(960), T, delivery()));
        EXPECT_EQ(observations.capture_pool_exhausted_total.load(), 1u);
        EXPECT_EQ(pool->failed_acquires(), 1u);
    }
    ASSERT_TRUE(normalizer.push(ramp(960), T + 20 * kMs, delivery()));
    const auto frames = drain();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sequence_number(), 1u) << "number 0 went with the dropped frame";
    EXPECT_EQ(observations.capture_frames_enqueued_total.load(), 1u);
}

TEST_F(CaptureNormalizerSmallPoolTest, FrameLargerThanASlotIsDroppedAndTheSlotReturned) {
    CaptureFrameNormalizer normalizer(961, 1, 48000);
    ASSERT_TRUE(normalizer.push(ramp(961), T, delivery()));
    EXPECT_EQ(observations.capture_oversized_buffer_total.load(), 1u);
    EXPECT_EQ(pool->free_mask(), 1u);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(sequence, 1u);
}

// Random chunk sizes in: every sample comes out once, in order, in frames with consecutive
// sequence numbers and the times of their first samples, without an allocation after creation;
// also at rates whose frames last no whole number of nanoseconds, where a long run of frames
// extrapolated from one chunk's time must not drift.
TEST_F(CaptureNormalizerTest, RandomChunksComeOutWholeInOrderWithSteadyTimesAndNoAllocation) {
    struct Case {
        std::uint8_t channels;
        std::uint64_t frame_length;
        std::uint32_t rate;
    };
    const Case cases[] = {{1, 960, 48000}, {2, 480, 48000}, {2, 441, 44100}, {1, 110, 11025}, {2, 256, 22050},
                          {1, 160, 8001},  {2, 440, 44099}};
    for (const Case& c : cases) {
        sequence = 0;
        CaptureFrameNormalizer normalizer(c.frame_length, c.channels, c.rate);
        const std::size_t frame_samples = c.frame_length * c.channels;
        std::mt19937 random(1234 + c.channels);
        std::uniform_int_distribution<std::size_t> chunk_frames(0, 3 * c.frame_length);
        const std::vector<float> source = ramp(200 * frame_samples + 7 * c.channels);
        std::vector<float> out;
        out.reserve(source.size());
        std::uint64_t expected_sequence = 0;
        // The time of the sample at `frame` samples per channel into the stream, to the nanosecond.
        const auto time_of = [&](std::uint64_t frame) { return T + frame * 1'000'000'000 / c.rate; };

        std::size_t position = 0;
        tindervox::test::AllocationScope scope;
        while (position < source.size()) {
            const std::size_t take = std::min(chunk_frames(random) * c.channels, source.size() - position);
            ASSERT_TRUE(normalizer.push(std::span(source).subspan(position, take), time_of(position / c.channels),
                                        delivery(c.channels, c.rate)));
            position += take;
            while (auto frame = streams.second.try_recv()) {
                const std::uint64_t index = expected_sequence++;
                ASSERT_EQ(frame->sequence_number(), index);
                // Chunk times are rounded down to the nanosecond, the frames after them to the
                // nearest one.
                ASSERT_NEAR(static_cast<double>(frame->timestamp_ns()),
                            static_cast<double>(time_of(index * c.frame_length)), 1.0);
                out.insert(out.end(), frame->samples().begin(), frame->samples().end());
            }
        }
        EXPECT_EQ(scope.allocations(), 0u) << "channels " << int{c.channels};
        ASSERT_EQ(out.size(), 200 * frame_samples);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], source[i]) << i;
        EXPECT_EQ(normalizer.pending_samples(), 7u * c.channels);
    }
}

}  // namespace
}  // namespace tindervox::capture::frame_normalizer
