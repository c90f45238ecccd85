// Sample frames and nanoseconds: the one rounding rule, stamps that never drift, and what a
// timeline counted from a later frame agrees on, at rates whose frames last no whole number of
// nanoseconds.
#include "engine/util/sample_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tindervox::util {
namespace {

struct FrameShape {
    std::uint32_t rate_hz;
    std::uint64_t frame_samples;
};

// Each rate with a frame length whose duration is no whole number of nanoseconds.
constexpr FrameShape shapes[] = {{11'025, 110}, {22'050, 256}, {8'001, 160}, {44'099, 440}};

// Whether `ns` is `sample_frames` × 10^9 / `rate_hz` rounded to the nearest nanosecond, a half up:
// in exact integers, ns × rate lies within rate / 2 of frames × 10^9, and a tie lies below it.
bool is_nearest(std::uint64_t ns, std::uint64_t sample_frames, std::uint32_t rate_hz) {
    const __int128 scaled = static_cast<__int128>(ns) * rate_hz;
    const __int128 exact = static_cast<__int128>(sample_frames) * 1'000'000'000;
    const __int128 twice_error = 2 * (scaled - exact);
    return twice_error <= rate_hz && twice_error > -static_cast<__int128>(rate_hz);
}

TEST(SampleTime, EveryCountOfSamplesLastsItsExactTimeRoundedToTheNearestNanosecond) {
    for (const FrameShape& shape : shapes) {
        for (std::uint64_t frames = 0; frames < 20'000; ++frames) {
            const std::uint64_t samples = frames * shape.frame_samples;
            const std::uint64_t ns = time_of_samples(samples, shape.rate_hz);
            ASSERT_TRUE(is_nearest(ns, samples, shape.rate_hz)) << shape.rate_hz << " Hz, " << samples;
            ASSERT_EQ(time_after_samples(1'000, samples, shape.rate_hz), 1'000 + ns);
            // Back to sample frames, also from a time 1 ns off.
            ASSERT_EQ(samples_in_time(ns, shape.rate_hz), samples);
            ASSERT_EQ(samples_in_time(ns + 1, shape.rate_hz), samples);
            if (ns > 0) {
                ASSERT_EQ(samples_in_time(ns - 1, shape.rate_hz), samples);
            }
            const auto offset = static_cast<__int128>(samples);
            ASSERT_EQ(time_of_sample_offset(offset, shape.rate_hz), static_cast<__int128>(ns));
            ASSERT_EQ(time_of_sample_offset(-offset, shape.rate_hz), -static_cast<__int128>(ns));
        }
    }
    // A half rounds up: one sample at 2 GHz is half a nanosecond, three are one and a half.
    EXPECT_EQ(time_of_samples(1, 2'000'000'000), 1u);
    EXPECT_EQ(time_of_samples(3, 2'000'000'000), 2u);
    EXPECT_EQ(time_of_sample_offset(-1, 2'000'000'000), -1);
}

// An hour of frames stamped from the first one stays on the samples: the last stamp is the exact
// time of all the samples before it, to the nearest nanosecond, where adding up rounded frame
// durations would have drifted by a fraction of a nanosecond per frame.
TEST(SampleTime, StampsCountedFromTheFirstNeverDrift) {
    constexpr std::uint64_t first_ns = 5'000'000'000;
    for (const FrameShape& shape : shapes) {
        const std::uint64_t frames = std::uint64_t{3600} * shape.rate_hz / shape.frame_samples;
        const std::uint64_t samples = frames * shape.frame_samples;
        const std::uint64_t last = time_after_samples(first_ns, samples, shape.rate_hz).value();
        EXPECT_TRUE(is_nearest(last - first_ns, samples, shape.rate_hz)) << shape.rate_hz;
        const std::uint64_t summed = first_ns + frames * time_of_samples(shape.frame_samples, shape.rate_hz);
        EXPECT_NE(summed, last) << shape.rate_hz << " Hz: the frame durations alone drift";
    }
}

// A source stamps its frames from its first stamp; a stem whose first frame is the source's frame
// `start` places every later frame from that frame's stamp by the samples it wrote. From the first
// frame on the two agree to the nanosecond; from a later one they differ by at most 1 ns, and at
// each of these rates some later starts do differ.
TEST(SampleTime, ATimelineCountedFromALaterFrameIsWithinOneNanosecond) {
    constexpr std::uint64_t first_ns = 7'000'000'123;
    for (const FrameShape& shape : shapes) {
        const auto stamp = [&](std::uint64_t frame) {
            return time_after_samples(first_ns, frame * shape.frame_samples, shape.rate_hz).value();
        };
        std::uint64_t starts_off = 0;
        for (std::uint64_t start = 0; start < 200; ++start) {
            bool off = false;
            for (std::uint64_t frame = start; frame < start + 400; ++frame) {
                const std::uint64_t placed =
                    time_after_samples(stamp(start), (frame - start) * shape.frame_samples, shape.rate_hz).value();
                const std::int64_t difference = static_cast<std::int64_t>(placed - stamp(frame));
                if (start == 0) {
                    ASSERT_EQ(difference, 0) << shape.rate_hz << " Hz, frame " << frame;
                }
                ASSERT_LE(difference, 1) << shape.rate_hz << " Hz, start " << start << ", frame " << frame;
                ASSERT_GE(difference, -1) << shape.rate_hz << " Hz, start " << start << ", frame " << frame;
                off = off || difference != 0;
            }
            starts_off += off ? 1 : 0;
        }
        EXPECT_GT(starts_off, 0u) << shape.rate_hz;
    }
}

TEST(SampleTime, AZeroRateLastsNothingAndTimePastTheRangeSaturatesOrIsNone) {
    EXPECT_EQ(time_of_samples(48'000, 0), 0u);
    EXPECT_EQ(time_of_sample_offset(-48'000, 0), 0);
    constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(time_of_samples(u64_max, 1), u64_max);
    EXPECT_EQ(time_after_samples(u64_max, 1, 48'000), std::nullopt);
    EXPECT_EQ(time_after_samples(u64_max - 20'833, 1, 48'000), u64_max);
    EXPECT_EQ(time_after_samples(u64_max - 20'832, 1, 48'000), std::nullopt);
}

}  // namespace
}  // namespace tindervox::util
