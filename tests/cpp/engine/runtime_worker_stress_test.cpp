// The signal handle's sequence lock under a writer and readers on other threads: every snapshot a
// reader takes describes one frame, never a mix of two.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capture/capture_test_support.h"
#include "engine/session_engine/telemetry/source_signal_observation.h"

namespace tindervox::session::lifecycle::telemetry {
namespace {

// Runs one writer, the test's own thread, against two readers of the same handle, with each
// frame's fields computed from its number k. A reader takes the sequence number from a snapshot,
// recomputes the other fields and counts a mismatch, which would mean parts of two frames were
// joined. Readers only bump atomics; the verdict is given after they are joined.
TEST(SourceSignalObservationStress, ReadersNeverMixTwoFrames) {
    constexpr std::uint64_t kFrames = 20'000;
    auto pool = frame::AudioBufferPool::create(4, 8);
    SourceSignalObservationHandle handle;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> mixed{0};
    std::atomic<std::uint64_t> reads{0};

    // Frame k carries k in every window field; its sample count and zero count follow from k.
    auto reader = [&] {
        while (!done.load(std::memory_order_acquire)) {
            const auto o = handle.observations(0);
            reads.fetch_add(1, std::memory_order_relaxed);
            // Before the first frame there is no window to check, though the snapshot still counts
            // as a read.
            if (!o.window_sequence_number) continue;
            const std::uint64_t k = *o.window_sequence_number;
            const std::uint64_t samples = k % 7 + 1;
            // For k = 10 a whole snapshot has start 1010, duration 20, observed time 30, and 4
            // samples that are all zero, since 10 % 7 + 1 = 4 and 10 is even.
            const bool consistent = o.window_timestamp_start_ns == 1000 + k && o.window_duration_ns == 2 * k &&
                                    o.window_observed_at_ns == 3 * k && o.window_discontinuity_epoch == k &&
                                    o.window_source_generation == static_cast<std::uint32_t>(k) &&
                                    o.window_samples_total == samples &&
                                    o.window_exact_zero_samples_total == (k % 2 == 0 ? samples : 0) &&
                                    o.window_nonzero_samples_total == (k % 2 == 0 ? 0 : samples);
            if (!consistent) mixed.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) readers.emplace_back(reader);

    // At least kFrames frames, and on until the readers have overlapped the writer many times.
    std::uint64_t k = 0;
    // Without the second condition a fast writer could finish before the readers were scheduled,
    // and the test would pass having checked almost nothing.
    for (; k < kFrames || reads.load(std::memory_order_relaxed) < 10'000; ++k) {
        const std::vector<float> samples(k % 7 + 1, k % 2 == 0 ? 0.0f : 0.25f);
        auto made = capture::test::make_frame(*pool,
                                              {.source_id = 1, .sequence_number = k, .timestamp_ns = 1000 + k,
                                               .sample_rate_hz = 48000, .channels = 1},
                                              samples);
        // Breaks instead of asserting, because an early return would destroy joinable threads and
        // terminate the process.
        if (!made) {
            ADD_FAILURE() << "pool exhausted";
            break;
        }
        const frame::FrameLineage lineage{.source_id = 1, .sequence_number = k, .timestamp_ns = 1000 + k,
                                          .duration_ns = 2 * k, .discontinuity_epoch = k, .clock_id = 1,
                                          .source_generation = static_cast<std::uint32_t>(k)};
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*made), lineage);
        if (!lineaged) {
            ADD_FAILURE() << "lineage refused";
            break;
        }
        handle.observe_frame(3 * k, *lineaged);
    }
    // The release store pairs with the readers' acquire load and ends their loops, so it must
    // precede the joins.
    done.store(true, std::memory_order_release);
    for (auto& t : readers) t.join();

    EXPECT_EQ(mixed.load(), 0U);
    EXPECT_GT(reads.load(), 0U);
    // The loop steps k once past the last frame written.
    EXPECT_EQ(handle.observations(0).window_sequence_number, k - 1);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::telemetry
