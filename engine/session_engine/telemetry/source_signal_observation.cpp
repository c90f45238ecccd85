// The per-frame statistics pass and the sequence-locked publication and read.
//
// Publication order: the odd increment is an acquire-release read-modify-write, so no field store
// can become visible before it; every field is stored with release and loaded with acquire, so a
// reader that sees any field of a newer update also sees the odd sequence that preceded it, and
// its final sequence check fails.
#include "engine/session_engine/telemetry/source_signal_observation.h"

#include <cmath>

#include "engine/util/saturating.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tindervox::session::lifecycle::telemetry {
namespace {

// Keeps running totals and last-frame statistics of an audio stream in one shared record that a
// single thread writes and others read without a lock. The writer scans a frame into locals, works
// out the current exact-zero run from the window still in the record, then stores everything
// between two increments of the sequence. The reader copies the fields into a snapshot and starts
// again if the sequence was odd or has moved. Three small templates fix the memory order: release
// to publish, acquire for the reader, relaxed for the writer's look at its own values.
void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <class T>
void publish(std::atomic<T>& field, T value) noexcept {
    field.store(value, std::memory_order_release);
}

template <class T>
T read(const std::atomic<T>& field) noexcept {
    return field.load(std::memory_order_acquire);
}

// Relaxed is enough because the calling thread made the last store itself. A second writer would
// break this: two load-add-publish steps could overlap and lose counts.
template <class T>
T own(const std::atomic<T>& field) noexcept {
    return field.load(std::memory_order_relaxed);
}

}  // namespace

// The scan finishes before the sequence turns odd, so the time in which readers have to retry
// covers the stores and not the pass over the samples.
void SourceSignalObservationHandle::observe_frame(std::uint64_t now_ns,
                                                  const frame::LineagedAudioFrame& frame) noexcept {
    std::uint64_t zeros = 0;
    std::uint64_t nonzeros = 0;
    std::uint64_t nonfinite = 0;
    float peak = 0.0f;
    double sum_of_squares = 0.0;
    for (const float x : frame.frame().samples()) {
        const float magnitude = std::fabs(x);
        // NaN and infinities are counted and then skipped, since a single one would make the sum,
        // and with it the mean square, non-finite.
        if (!std::isfinite(magnitude)) {
            ++nonfinite;
            continue;
        }
        // Negative zero compares equal and counts as an exact zero. There is no threshold, so even
        // the smallest nonzero sample ends a zero run.
        if (x == 0.0f) {
            ++zeros;
        } else {
            ++nonzeros;
        }
        if (magnitude > peak) peak = magnitude;
        const double wide = x;
        sum_of_squares += wide * wide;
    }
    const std::uint64_t samples = zeros + nonzeros + nonfinite;
    const std::uint64_t finite = zeros + nonzeros;
    // Only finite samples divide the sum. For 0, 0.5, -0.5 and NaN, finite is 3 and the sum is
    // 0.5, giving about 0.167; a frame with no finite sample gives 0.
    const double mean_square = finite == 0 ? 0.0 : sum_of_squares / static_cast<double>(finite);

    SourceSignalStatistics& s = *statistics_;
    const frame::FrameLineage& lineage = frame.lineage();
    std::uint64_t run = 0;
    // The run stays 0 for an empty frame or one with any nonzero or non-finite sample. This has to
    // come before the stores below, which overwrite the previous frame's generation and epoch.
    if (samples > 0 && zeros == samples) {
        const bool continues = own(s.samples_observed_total) > 0 &&
                               own(s.window_source_generation) == lineage.source_generation &&
                               own(s.window_discontinuity_epoch) == lineage.discontinuity_epoch;
        // Two all-zero frames of 10 ms in the same generation and epoch give 20 ms; a third in a
        // new epoch starts again at 10 ms.
        run = continues ? util::saturating_add(own(s.consecutive_exact_zero_duration_ns), lineage.duration_ns)
                        : lineage.duration_ns;
    }

    s.sequence.fetch_add(1, std::memory_order_acq_rel);
    publish(s.samples_observed_total, util::saturating_add(own(s.samples_observed_total), samples));
    publish(s.exact_zero_samples_observed_total, util::saturating_add(own(s.exact_zero_samples_observed_total), zeros));
    publish(s.nonzero_samples_observed_total, util::saturating_add(own(s.nonzero_samples_observed_total), nonzeros));
    publish(s.nonfinite_samples_observed_total,
            util::saturating_add(own(s.nonfinite_samples_observed_total), nonfinite));
    publish(s.window_timestamp_start_ns, lineage.timestamp_ns);
    publish(s.window_duration_ns, lineage.duration_ns);
    publish(s.window_observed_at_ns, now_ns);
    publish(s.window_sequence_number, lineage.sequence_number);
    publish(s.window_discontinuity_epoch, lineage.discontinuity_epoch);
    publish(s.window_source_generation, lineage.source_generation);
    publish(s.window_samples_total, samples);
    publish(s.window_exact_zero_samples_total, zeros);
    publish(s.window_nonzero_samples_total, nonzeros);
    publish(s.window_nonfinite_samples_total, nonfinite);
    publish(s.window_mean_square, mean_square);
    publish(s.window_peak, peak);
    publish(s.consecutive_exact_zero_duration_ns, run);
    // Makes the sequence even again, for example 4, 5, 6 over one update. A reader that loads the
    // 6 with acquire sees all the stores made before it.
    s.sequence.fetch_add(1, std::memory_order_release);
}

observations::SessionSourceSignalObservations SourceSignalObservationHandle::observations(
    std::uint64_t observed_at_ns) const noexcept {
    const SourceSignalStatistics& s = *statistics_;
    for (;;) {
        const std::uint64_t before = s.sequence.load(std::memory_order_acquire);
        if (before % 2 != 0) {
            pause();
            continue;
        }
        observations::SessionSourceSignalObservations o;
        o.observed_at_ns = observed_at_ns;
        o.samples_observed_total = read(s.samples_observed_total);
        o.exact_zero_samples_observed_total = read(s.exact_zero_samples_observed_total);
        o.nonzero_samples_observed_total = read(s.nonzero_samples_observed_total);
        o.nonfinite_samples_observed_total = read(s.nonfinite_samples_observed_total);
        const std::uint64_t timestamp_start = read(s.window_timestamp_start_ns);
        o.window_duration_ns = read(s.window_duration_ns);
        const std::uint64_t window_observed_at = read(s.window_observed_at_ns);
        const std::uint64_t sequence_number = read(s.window_sequence_number);
        o.window_discontinuity_epoch = read(s.window_discontinuity_epoch);
        o.window_source_generation = read(s.window_source_generation);
        o.window_samples_total = read(s.window_samples_total);
        o.window_exact_zero_samples_total = read(s.window_exact_zero_samples_total);
        o.window_nonzero_samples_total = read(s.window_nonzero_samples_total);
        o.window_nonfinite_samples_total = read(s.window_nonfinite_samples_total);
        o.window_mean_square = read(s.window_mean_square);
        o.window_peak = read(s.window_peak);
        o.consecutive_exact_zero_duration_ns = read(s.consecutive_exact_zero_duration_ns);
        // The acquire loads above keep this check after them. A reader that began at 4 and now
        // finds 5 or 6 drops its copy and starts over.
        if (s.sequence.load(std::memory_order_acquire) != before) continue;
        // Until a sample has been counted, these three keep the snapshot's defaults, so the
        // record's initial zeros are not reported as a real time or sequence number.
        if (o.samples_observed_total > 0) {
            o.window_timestamp_start_ns = timestamp_start;
            o.window_observed_at_ns = window_observed_at;
            o.window_sequence_number = sequence_number;
        }
        return o;
    }
}

}  // namespace tindervox::session::lifecycle::telemetry
