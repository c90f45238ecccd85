// Snapshots and saturating increments of the shared capture observation counters.
#include "engine/capture/selection/backend_observations.h"

#include "engine/util/saturating.h"

namespace tindervox::capture::selection {

// Copies the shared atomic counters into plain values and raises them without wrapping around.
// Both writers go through a saturating add, so a counter at its largest value stays there instead
// of restarting near zero. Readers call snapshot() first and then values() on the copy, which
// picks out the eight reported counters. Their order must match capture_backend_observation_keys
// index by index, or a number is reported under another counter's key.
std::array<std::uint64_t, 8> CaptureBackendObservationsSnapshot::values() const noexcept {
    return {callback_buffers_total,       capture_frames_enqueued_total,
            capture_pool_exhausted_total, capture_dispatch_queue_full_total,
            capture_invalid_buffer_total, capture_oversized_buffer_total,
            capture_stream_errors_total,  capture_timestamp_epoch_clamps_total};
}

void CaptureBackendObservations::increment(std::atomic<std::uint64_t>& counter) noexcept {
    util::atomic_saturating_add(counter, std::uint64_t{1}, std::memory_order_seq_cst);
}

// The two adds are separate, so a concurrent snapshot can show the buffer before its samples.
// capture_frames_lost_total is left untouched. Two lost buffers of 960 samples add 2 and 1920.
void CaptureBackendObservations::lose_buffer(std::uint64_t samples) noexcept {
    increment(capture_buffers_lost_total);
    util::atomic_saturating_add(capture_samples_lost_total, samples, std::memory_order_seq_cst);
}

CaptureBackendObservationsSnapshot CaptureBackendObservations::snapshot() const noexcept {
    // Initialised by position: the loads must follow the snapshot's field order, and since all
    // fields have one type, a swapped pair would still compile.
    return {
        callback_buffers_total.load(),
        capture_frames_enqueued_total.load(),
        capture_pool_exhausted_total.load(),
        capture_dispatch_queue_full_total.load(),
        capture_invalid_buffer_total.load(),
        capture_oversized_buffer_total.load(),
        capture_stream_errors_total.load(),
        capture_timestamp_epoch_clamps_total.load(),
        capture_buffers_handed_on_total.load(),
        capture_buffers_lost_total.load(),
        capture_samples_lost_total.load(),
        capture_frames_lost_total.load(),
        capture_frames_made_total.load(),
        capture_frames_unmade_total.load(),
        capture_frame_samples.load(),
    };
}

}  // namespace tindervox::capture::selection
