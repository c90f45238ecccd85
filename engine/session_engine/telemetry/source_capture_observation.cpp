// The capture observation state under its lock.
#include "engine/session_engine/telemetry/source_capture_observation.h"

#include <utility>

#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::telemetry {

// Holds the receipt of the currently attached capture, the receipts of earlier ones and the
// counters of source replacements, all in one state guarded by one mutex. A replacement may first
// detach the old receipt and later attach a new one through replace; either step moves the old
// receipt to the earlier list, so its ledger still counts. The receipt given here is stored
// without counting as a completed replacement.
SourceCaptureObservationHandle::SourceCaptureObservationHandle(
    std::optional<capture::capture_owner::CaptureObservationReceipt> receipt)
    : state_(std::make_shared<State>()) {
    state_->receipt = std::move(receipt);
}

// Covers the current receipt only, so the result is default-valued while nothing is attached, as
// between detach and replace.
SourceCaptureObservations SourceCaptureObservationHandle::observations() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receipt) return {};
    return {state_->receipt->backend_observations(), state_->receipt->delivery(), state_->receipt->runtime_events()};
}

std::optional<capture::capture_owner::CaptureNativeFormat> SourceCaptureObservationHandle::opened_native_format()
    const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receipt) return std::nullopt;
    return state_->receipt->native_format();
}

// Copies the fields under one lock, so the source id, generation and epoch belong to the same
// detach or replace.
SourceReplacementObservations SourceCaptureObservationHandle::replacement_observations(
    std::uint64_t observed_at_ns) const {
    std::lock_guard lock(state_->mutex);
    const State& s = *state_;
    return {
        .attached_source_id = s.attached_source_id,
        .latest_completed_at_ns = s.latest_completed_at_ns,
        .observed_at_ns = observed_at_ns,
        .attempts_total = s.attempts_total,
        .completed_total = s.completed_total,
        .failed_before_attach_total = s.failed_before_attach_total,
        .response_timeouts_total = s.response_timeouts_total,
        .discontinuity_epoch = s.discontinuity_epoch,
        .source_generation = s.source_generation,
    };
}

// Sums the ledgers of earlier receipts and the current one, so the totals carry on across a
// replacement instead of restarting with the new capture.
capture::capture_owner::CaptureLedgerCounts SourceCaptureObservationHandle::capture_ledger() const {
    std::lock_guard lock(state_->mutex);
    capture::capture_owner::CaptureLedgerCounts total;
    for (const auto& receipt : state_->earlier) total += receipt.ledger();
    if (state_->receipt) total += state_->receipt->ledger();
    return total;
}

// Attempts and outcomes are counted in separate calls, so a reader can see an attempt that has no
// outcome yet. At the 64-bit maximum the count stays there instead of wrapping to 0.
void SourceCaptureObservationHandle::observe_attempt() {
    std::lock_guard lock(state_->mutex);
    state_->attempts_total = util::saturating_add<std::uint64_t>(state_->attempts_total, 1);
}

void SourceCaptureObservationHandle::observe_response_timeout() {
    std::lock_guard lock(state_->mutex);
    state_->response_timeouts_total = util::saturating_add<std::uint64_t>(state_->response_timeouts_total, 1);
}

// Only counts; the attached receipt, if any, stays as it is.
void SourceCaptureObservationHandle::observe_failed_before_attach() {
    std::lock_guard lock(state_->mutex);
    state_->failed_before_attach_total = util::saturating_add<std::uint64_t>(state_->failed_before_attach_total, 1);
}

// Generation and epoch come from the caller and are stored as given. The completed count and its
// time stay untouched.
void SourceCaptureObservationHandle::detach(std::uint32_t source_generation, std::uint64_t discontinuity_epoch) {
    std::lock_guard lock(state_->mutex);
    // The exchange leaves the optional empty; merely moving from it would leave it engaged with a
    // moved-from receipt.
    auto previous = std::exchange(state_->receipt, std::nullopt);
    if (previous) state_->earlier.push_back(std::move(*previous));
    state_->attached_source_id.reset();
    state_->source_generation = source_generation;
    state_->discontinuity_epoch = discontinuity_epoch;
}

void SourceCaptureObservationHandle::replace(capture::capture_owner::CaptureObservationReceipt receipt,
                                             SourceCaptureReplacementOutcome outcome, std::uint64_t now_ns) {
    std::lock_guard lock(state_->mutex);
    // After a detach there is no previous receipt, so nothing is archived twice.
    auto previous = std::exchange(state_->receipt, std::move(receipt));
    if (previous) state_->earlier.push_back(std::move(*previous));
    state_->completed_total = util::saturating_add<std::uint64_t>(state_->completed_total, 1);
    state_->attached_source_id = outcome.source_id;
    state_->latest_completed_at_ns = now_ns;
    state_->source_generation = outcome.source_generation;
    state_->discontinuity_epoch = outcome.discontinuity_epoch;
}

}  // namespace tindervox::session::lifecycle::telemetry
