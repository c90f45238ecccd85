// Edge telemetry: latency buckets at their power-of-two borders, percentile ranks, the depth rule,
// and the snapshot's field order that metrics, recording and connectors rely on.
#include "engine/runtime/plan/edge_telemetry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tindervox::runtime::plan {
namespace {

// Exercises the latency histogram, the derived queue depth and the snapshot layout on plain
// telemetry objects, with no edge and no second thread. The histogram tests follow a latency into
// its bucket, bucket counts into a percentile, and then both steps together through record() and
// snapshot(). The depth and layout tests store straight into the atomic counters, which lets them
// set up combinations such as more frames gone than enqueued. kMax serves as the extreme input and
// also as the answer when no bucket reaches the requested rank.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The bucket is the number of bits the latency needs: 1023 takes 10 bits and 1024 takes 11, while
// 0 takes none. kMax needs 64 bits but must land in 63, the last bucket, or the index would run
// past the array.
TEST(EdgeTelemetryHistogram, BucketsArePowersOfTwo) {
    const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
        {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {1023, 10}, {1024, 11},
        {(std::uint64_t{1} << 62) - 1, 62}, {std::uint64_t{1} << 62, 63}, {kMax, 63},
    };
    for (const auto& [latency, bucket] : cases) {
        EXPECT_EQ(latency_bucket(latency), bucket) << latency;
    }
}

// Buckets that counts does not name stay at zero samples.
struct PercentileCase {
    std::string name;
    std::vector<std::pair<std::size_t, std::uint64_t>> counts;  // (bucket, samples)
    std::uint64_t percentile;
    std::uint64_t expected;
};

// The rank is the percentile of the total, rounded up, and the answer is 2^bucket for the first
// bucket whose running sum reaches it. In the spread of 50, 45 and 5 samples, rank 95 is reached
// exactly in bucket 5, giving 32, and rank 99 only in bucket 9, giving 512. With three samples,
// p50 is 1.5, rounded up to rank 2, hence 4. Bucket 0 answers 0.
TEST(EdgeTelemetryHistogram, PercentileIsTheUpperBoundOfTheBucketReachingTheRank) {
    const std::vector<PercentileCase> cases = {
        {"empty", {}, 50, 0},
        {"all in bucket 0", {{0, 10}}, 99, 0},
        {"p50 of a spread", {{3, 50}, {5, 45}, {9, 5}}, 50, 8},
        {"p95 of a spread", {{3, 50}, {5, 45}, {9, 5}}, 95, 32},
        {"p99 of a spread", {{3, 50}, {5, 45}, {9, 5}}, 99, 512},
        {"rank rounds up", {{1, 1}, {2, 1}, {3, 1}}, 50, 4},
        {"exact rank stays", {{1, 1}, {2, 1}}, 50, 2},
        {"top bucket", {{63, 1}}, 50, std::uint64_t{1} << 63},
        {"rank beyond every bucket", {{4, 100}}, 101, kMax},
        {"saturating product", {{5, kMax}}, 99, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint64_t, latency_bucket_count> buckets{};
        for (const auto& [bucket, samples] : c.counts) buckets[bucket] = samples;
        EXPECT_EQ(histogram_percentile_ns(buckets, c.percentile), c.expected);
    }
}

TEST(EdgeTelemetryHistogram, RecordsIntoTheSnapshotPercentiles) {
    EdgeTelemetry telemetry(8);
    for (int i = 0; i < 90; ++i) telemetry.enqueue_to_receive.record(1000);   // bucket 10
    for (int i = 0; i < 10; ++i) telemetry.enqueue_to_receive.record(70000);  // bucket 17
    // A latency of zero still counts as a sample, though its percentiles read 0 just as an empty
    // histogram's do.
    telemetry.source_timestamp_to_receive.record(0);
    const auto s = telemetry.snapshot();
    EXPECT_EQ(s.enqueue_to_receive_samples_total, 100U);
    EXPECT_EQ(s.enqueue_to_receive_p50_ns, 1024U);
    // Rank 95 lies beyond the 90 fast samples, so p95 already reports the slow bucket's bound,
    // 2^17.
    EXPECT_EQ(s.enqueue_to_receive_p95_ns, 131072U);
    EXPECT_EQ(s.enqueue_to_receive_p99_ns, 131072U);
    EXPECT_EQ(s.source_timestamp_to_receive_samples_total, 1U);
    EXPECT_EQ(s.source_timestamp_to_receive_p99_ns, 0U);
}

TEST(EdgeTelemetryDepth, EnqueuedLessEverythingThatLeftFlooredAndCapped) {
    struct Case {
        std::uint64_t enqueued, delivered, discarded, stale, depth;
    };
    // In the last row a wrapping sum of the three departures would be 2^64 - 3 and leave a depth
    // of 2 instead of 0.
    const std::vector<Case> cases = {
        {5, 1, 1, 1, 2},
        {3, 2, 2, 0, 0},     // floored at 0 while counters are read mid-update
        {20, 1, 0, 0, 4},    // capped at the capacity
        {kMax, kMax, kMax, kMax, 0},  // the sum saturates
    };
    for (const auto& c : cases) {
        EdgeTelemetry telemetry(4);
        telemetry.frames_enqueued_total = c.enqueued;
        telemetry.frames_delivered_total = c.delivered;
        telemetry.shutdown_discarded_total = c.discarded;
        telemetry.stale_frames_total = c.stale;
        EXPECT_EQ(telemetry.depth(), c.depth);
        EXPECT_EQ(telemetry.snapshot().queue_depth_frames, c.depth);
    }
}

// Reports list the snapshot's fields by position; each counter must land in its own place.
TEST(EdgeTelemetrySnapshot, FieldsKeepTheirOrder) {
    EdgeTelemetry t(1);
    std::uint64_t next = 100;
    // Each counter gets a different value, so two swapped fields cannot cancel out.
    const auto set = [&next](std::atomic<std::uint64_t>& counter) { counter = next++; };
    set(t.queue_peak_frames);
    set(t.frames_enqueued_total);
    set(t.frames_delivered_total);
    set(t.frames_dropped_total);
    set(t.overruns_total);
    set(t.receiver_unavailable_drops_total);
    set(t.queue_full_drops_total);
    set(t.shared_reference_exhausted_drops_total);
    set(t.branch_pool_exhausted_drops_total);
    set(t.invalid_copy_policy_drops_total);
    set(t.freeze_failed_drops_total);
    set(t.discontinuities_total);
    set(t.source_identity_discontinuities_total);
    set(t.sequence_discontinuities_total);
    set(t.timestamp_discontinuities_total);
    set(t.lineage_epoch_discontinuities_total);
    set(t.manually_reported_discontinuities_total);
    set(t.enqueue_to_receive_invalid_order_total);
    set(t.enqueue_to_receive_max_ns);
    set(t.source_timestamp_to_receive_missing_total);
    set(t.source_timestamp_to_receive_future_total);
    set(t.source_timestamp_to_receive_max_ns);
    set(t.worker_failures_total);
    set(t.shutdown_discarded_total);

    const EdgeTelemetrySnapshot s = t.snapshot();
    // The leading 1 is the capacity, and the 0 after it the depth, floored because 102 delivered
    // exceeds 101 enqueued. The later zeros are sample counts and percentiles, as nothing was
    // recorded.
    const std::vector<std::uint64_t> expected = {
        1, 0, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116,
        0, 117, 0, 0, 0, 118, 0, 119, 120, 0, 0, 0, 121, 122, 123,
    };
    std::array<std::uint64_t, 34> fields{};
    // A field added or removed changes the size and stops the build here, before the copy could
    // read a wrong layout.
    static_assert(sizeof(fields) == sizeof(s));
    std::memcpy(fields.data(), &s, sizeof(s));
    EXPECT_EQ(std::vector<std::uint64_t>(fields.begin(), fields.end()), expected);
}

}  // namespace
}  // namespace tindervox::runtime::plan
