// Frame arrival times of one capture source.
#include "engine/session_engine/telemetry/source_activity_observation.h"

#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::telemetry {

// Keeps the first and latest arrival times and the frame count of a source in one shared record,
// without a lock. The constructor fills the plain fields before any copy of the handle exists, and
// they are not written again, so readers need no atomics for them. The writer stores times before
// the count; readers load the count before the times.
SourceActivityObservationHandle::SourceActivityObservationHandle(graph::StemId stem_id,
                                                                 std::uint64_t session_started_at_ns)
    : record_(std::make_shared<Record>()) {
    record_->stem_id = stem_id;
    record_->session_started_at_ns = session_started_at_ns;
}

void SourceActivityObservationHandle::record_frame(std::uint64_t now_ns) noexcept {
    Record& r = *record_;
    // A zero count, not a zero time, marks the first frame. Relaxed order suffices because only
    // the single writer changes the count.
    if (r.frames_received_total.load(std::memory_order_relaxed) == 0) {
        r.first_frame_received_at_ns.store(now_ns, std::memory_order_relaxed);
    }
    r.latest_frame_received_at_ns.store(now_ns, std::memory_order_relaxed);
    // Release: a reader that sees the count also sees the times stored before it.
    util::atomic_saturating_add<std::uint64_t>(r.frames_received_total, 1, std::memory_order_release);
}

SourceActivityObservations SourceActivityObservationHandle::observations(std::uint64_t observed_at_ns) const noexcept {
    const Record& r = *record_;
    // Acquire pairs with the writer's release. Loading the times first could return a count of 1
    // with a first arrival of 0.
    const std::uint64_t frames = r.frames_received_total.load(std::memory_order_acquire);
    return {
        .stem_id = r.stem_id,
        .session_started_at_ns = r.session_started_at_ns,
        .observed_at_ns = observed_at_ns,
        .first_frame_received_at_ns = r.first_frame_received_at_ns.load(std::memory_order_relaxed),
        .latest_frame_received_at_ns = r.latest_frame_received_at_ns.load(std::memory_order_relaxed),
        .frames_received_total = frames,
    };
}

}  // namespace tindervox::session::lifecycle::telemetry
