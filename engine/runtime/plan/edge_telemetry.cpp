// Percentiles and snapshots of plan edge telemetry.
#include "engine/runtime/plan/edge_telemetry.h"

#include <algorithm>
#include <limits>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

namespace {

// Turns the live atomic counters of one edge into plain values that can be reported. A snapshot
// copies each histogram's buckets once and derives the sample total and the three percentiles from
// that copy, so these figures fit together even while the consumer keeps recording. Depth is not
// stored but worked out from counters that the two sides write separately. Pacing is tracked as
// spells through full_since_ns, which observe_pacing writes and full_snapshot reads. Atomic
// accesses are relaxed throughout, so values taken from different counters can belong to slightly
// different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Saturates instead of wrapping, since a wrapped total would give a small rank and pull the
// percentiles down.
std::uint64_t sum(std::span<const std::uint64_t, latency_bucket_count> buckets) noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t count : buckets) total = util::saturating_add(total, count);
    return total;
}

}  // namespace

std::uint64_t histogram_percentile_ns(std::span<const std::uint64_t, latency_bucket_count> buckets,
                                      std::uint64_t percentile) noexcept {
    const std::uint64_t total = sum(buckets);
    if (total == 0) return 0;
    const std::uint64_t product = util::saturating_mul(total, percentile);
    // Rounds up without floating point, so a fractional rank moves to the next sample: 10 samples
    // at percentile 95 give 950, hence 9 + 1 = 10, while 200 samples at percentile 50 give exactly
    // 100.
    const std::uint64_t rank = product / 100 + (product % 100 != 0 ? 1 : 0);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < latency_bucket_count; ++i) {
        running = util::saturating_add(running, buckets[i]);
        // With 3 samples in bucket 1 and 1 in bucket 11, percentile 50 has rank 2, reached at i =
        // 1, and returns 2 ns; percentile 99 has rank 4, reached at i = 11, and returns 2048 ns.
        // Bucket 0 holds nothing but 0 ns, so it answers 0 rather than 2^0.
        if (running >= rank) return i == 0 ? 0 : std::uint64_t{1} << i;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

LatencyHistogram::Buckets LatencyHistogram::load() const noexcept {
    Buckets out{};
    // The buckets are read one after another, so a sample recorded during the loop may or may not
    // be in the copy.
    for (std::size_t i = 0; i < latency_bucket_count; ++i) out[i] = buckets_[i].load(kRelaxed);
    return out;
}

std::uint64_t EdgeTelemetry::depth() const noexcept {
    const std::uint64_t left = util::saturating_add(
        util::saturating_add(frames_delivered_total.load(kRelaxed),
                             shutdown_discarded_total.load(kRelaxed)),
        stale_frames_total.load(kRelaxed));
    // The counters belong to two threads and are read at different moments, so the raw difference
    // can fall below zero or rise above the capacity; both bounds absorb that. With capacity 8, 20
    // enqueued, 13 delivered and 2 stale, left is 15 and the depth is 5.
    const std::uint64_t depth = util::saturating_sub(frames_enqueued_total.load(kRelaxed), left);
    return std::min(depth, queue_capacity_frames);
}

EdgeTelemetrySnapshot EdgeTelemetry::snapshot() const noexcept {
    const LatencyHistogram::Buckets queued = enqueue_to_receive.load();
    const LatencyHistogram::Buckets sourced = source_timestamp_to_receive.load();
    return EdgeTelemetrySnapshot{
        .queue_capacity_frames = queue_capacity_frames,
        .queue_depth_frames = depth(),
        .queue_peak_frames = queue_peak_frames.load(kRelaxed),
        .frames_enqueued_total = frames_enqueued_total.load(kRelaxed),
        .frames_delivered_total = frames_delivered_total.load(kRelaxed),
        .frames_dropped_total = frames_dropped_total.load(kRelaxed),
        .overruns_total = overruns_total.load(kRelaxed),
        .receiver_unavailable_drops_total = receiver_unavailable_drops_total.load(kRelaxed),
        .queue_full_drops_total = queue_full_drops_total.load(kRelaxed),
        .shared_reference_exhausted_drops_total =
            shared_reference_exhausted_drops_total.load(kRelaxed),
        .branch_pool_exhausted_drops_total = branch_pool_exhausted_drops_total.load(kRelaxed),
        .invalid_copy_policy_drops_total = invalid_copy_policy_drops_total.load(kRelaxed),
        .freeze_failed_drops_total = freeze_failed_drops_total.load(kRelaxed),
        .discontinuities_total = discontinuities_total.load(kRelaxed),
        .source_identity_discontinuities_total =
            source_identity_discontinuities_total.load(kRelaxed),
        .sequence_discontinuities_total = sequence_discontinuities_total.load(kRelaxed),
        .timestamp_discontinuities_total = timestamp_discontinuities_total.load(kRelaxed),
        .lineage_epoch_discontinuities_total = lineage_epoch_discontinuities_total.load(kRelaxed),
        .manually_reported_discontinuities_total =
            manually_reported_discontinuities_total.load(kRelaxed),
        .enqueue_to_receive_samples_total = sum(queued),
        .enqueue_to_receive_invalid_order_total =
            enqueue_to_receive_invalid_order_total.load(kRelaxed),
        .enqueue_to_receive_p50_ns = histogram_percentile_ns(queued, 50),
        .enqueue_to_receive_p95_ns = histogram_percentile_ns(queued, 95),
        .enqueue_to_receive_p99_ns = histogram_percentile_ns(queued, 99),
        .enqueue_to_receive_max_ns = enqueue_to_receive_max_ns.load(kRelaxed),
        .source_timestamp_to_receive_samples_total = sum(sourced),
        .source_timestamp_to_receive_missing_total =
            source_timestamp_to_receive_missing_total.load(kRelaxed),
        .source_timestamp_to_receive_future_total =
            source_timestamp_to_receive_future_total.load(kRelaxed),
        .source_timestamp_to_receive_p50_ns = histogram_percentile_ns(sourced, 50),
        .source_timestamp_to_receive_p95_ns = histogram_percentile_ns(sourced, 95),
        .source_timestamp_to_receive_p99_ns = histogram_percentile_ns(sourced, 99),
        .source_timestamp_to_receive_max_ns = source_timestamp_to_receive_max_ns.load(kRelaxed),
        .worker_failures_total = worker_failures_total.load(kRelaxed),
        .shutdown_discarded_total = shutdown_discarded_total.load(kRelaxed),
    };
}

void EdgeTelemetry::observe_pacing(bool full) noexcept {
    const std::uint64_t since = full_since_ns.load(kRelaxed);
    // Equal means the look confirms the stored state, so repeated looks at a full route neither
    // restart the spell nor count it again. It also makes a call with false do nothing on a route
    // that is not in a spell.
    if (full == (since != 0)) return;
    // 0 marks "has room", so a spell never begins at 0.
    const std::uint64_t now = std::max<std::uint64_t>(timing::monotonic_timestamp_ns(), 1);
    if (full) {
        full_since_ns.store(now, kRelaxed);
        single_writer_add(full_spells_total);
        return;
    }
    // A spell that began at 1000 and ends at 4500 adds 3500 to the ended time and replaces the
    // longest one only if that was shorter.
    const std::uint64_t spell = util::saturating_sub(now, since);
    single_writer_add(full_ended_ns, spell);
    single_writer_raise(full_longest_ended_ns, spell);
    full_since_ns.store(0, kRelaxed);
}

RouteFullSnapshot EdgeTelemetry::full_snapshot() const noexcept {
    const std::uint64_t since = full_since_ns.load(kRelaxed);
    // With no spell under way the clock is not read and the current time is 0. With 3500 ns ended
    // in one spell and a current one 2000 ns old, the total is 5500, the longest 3500 and the
    // current 2000.
    const std::uint64_t now_ns =
        since == 0 ? 0 : util::saturating_sub(timing::monotonic_timestamp_ns(), since);
    const std::uint64_t ended = full_ended_ns.load(kRelaxed);
    return RouteFullSnapshot{
        .queue_full_total = full_spells_total.load(kRelaxed),
        .queue_full_ns = util::saturating_add(ended, now_ns),
        .queue_full_longest_ns = std::max(full_longest_ended_ns.load(kRelaxed), now_ns),
        .queue_full_now_ns = now_ns,
    };
}

}  // namespace tindervox::runtime::plan
