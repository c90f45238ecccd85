// The connector stop token, the observation state and store, and the worker's terminal error.
#include "engine/connector/observations.h"

#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "engine/util/futex.h"
#include "engine/util/parker.h"
#include "engine/util/saturating.h"

namespace tindervox::connector::observations {

// Worker threads, the connector and readers meet here through shared state: an atomic stop word
// that waiters sleep on, a lock-guarded status and last error beside atomic counters, a map from
// endpoint ids to these, and a slot for one terminal error. A terminal error goes into the slot
// first, then to the endpoint failure counter, the status and the last error. Readers get copies
// through the snapshots. Where locks nest, the store's or the terminal slot's is taken before
// those of the observation state, so that order must be kept.
std::string_view to_string(ConnectorShutdownMode mode) noexcept {
    return mode == ConnectorShutdownMode::Drain ? "Drain" : "Abort";
}

std::optional<ConnectorShutdownMode> ConnectorStopToken::shutdown_mode() const noexcept {
    switch (state()) {
        case State::Running: return std::nullopt;
        case State::Stop: return ConnectorShutdownMode::Drain;
        case State::Abort: return ConnectorShutdownMode::Abort;
    }
    return std::nullopt;
}

// Requests compare as numbers, so abort (2) rises over stop (1), while a stop after an abort
// changes nothing. When two threads request a stop together, one exchange succeeds and returns
// true; the other finds 1, and 1 < 1 ends its loop with false.
bool ConnectorStopToken::raise(State target) {
    const auto wanted = static_cast<std::uint32_t>(target);
    std::uint32_t current = state_.load(std::memory_order_relaxed);
    while (current < wanted) {
        // A failed exchange reloads `current`, so the loop condition judges the newest state: a
        // stop that loses to an abort sees 2 and gives up. The weak form may also fail with the
        // word unchanged, and then simply tries again.
        if (state_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            // The wake follows the store; a waiter woken earlier could still read running and go
            // back to sleep.
            util::futex::wake_all(state_);
            return true;
        }
    }
    return false;
}

bool ConnectorStopToken::abort_if_running() {
    auto running = static_cast<std::uint32_t>(State::Running);
    // There is a single attempt and no loop, so this needs the strong form: a spurious failure
    // would pass for a stop already requested.
    if (!state_.compare_exchange_strong(running, static_cast<std::uint32_t>(State::Abort), std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
        return false;
    }
    util::futex::wake_all(state_);
    return true;
}

bool ConnectorStopToken::wait_timeout(std::chrono::nanoseconds timeout) {
    if (is_stop_requested()) return true;
    // A zero or negative timeout makes the call a plain poll.
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    // The deadline is fixed once, outside the loop, so early wakes do not lengthen the wait: with
    // 100 ms asked, a wake at 30 ms leaves at most 70 ms of sleep.
    const std::timespec deadline = util::futex::to_timespec(util::steady_deadline_after(timeout));
    for (;;) {
        // A rise between the look above and the sleep changes the word, and the kernel then
        // refuses to sleep.
        const bool in_time = util::futex::wait(state_, static_cast<std::uint32_t>(State::Running), &deadline);
        // Looked at before the timeout result, so a request that arrives right at the deadline is
        // still reported.
        if (is_stop_requested()) return true;
        if (!in_time) return false;
    }
}

// The five loads are separate and relaxed, so the result need not match one moment: a frame
// arriving during the call can show as delivered but not yet as received.
endpoint::EndpointDriverObservations ConnectorRuntimeCounters::snapshot() const noexcept {
    return endpoint::EndpointDriverObservations{
        .frames_received_total = frames_received_total.load(std::memory_order_relaxed),
        .frames_delivered_total = frames_delivered_total.load(std::memory_order_relaxed),
        .frames_dropped_total = frames_dropped_total.load(std::memory_order_relaxed),
        .discontinuities_total = discontinuities_total.load(std::memory_order_relaxed),
        .failures_total = endpoint_failures_total.load(std::memory_order_relaxed),
    };
}

std::string_view to_string(DeliveryReadiness value) noexcept {
    return value == DeliveryReadiness::Ready ? "ready" : "not-ready";
}
std::string_view to_string(ConnectorHealth value) noexcept {
    return value == ConnectorHealth::Degraded ? "degraded" : "healthy";
}
std::string_view to_string(ConnectorRecovery value) noexcept {
    return value == ConnectorRecovery::Reconnecting ? "reconnecting" : "idle";
}

std::string_view to_string(ConnectorObservationError) noexcept { return "connector observation state is unavailable"; }

struct ConnectorObservationHandle::State {
    State() : created(std::chrono::steady_clock::now()) {}

    util::PoisonableMutex status_mutex;
    ConnectorServiceStatus status;
    util::PoisonableMutex last_error_mutex;
    std::optional<ConnectorError> last_error;
    std::atomic<std::uint64_t> status_transitions_total{0};
    std::atomic<std::uint64_t> retry_attempts_total{0};
    std::atomic<std::uint64_t> reconnects_total{0};
    std::atomic<std::uint64_t> failures_total{0};
    const std::chrono::steady_clock::time_point created;

    // Stores the value and reason unless both are as they were; the status lock is held.
    template <class Value>
    bool change(Value& current, std::optional<ConnectorErrorCode>& current_reason, Value value,
                std::optional<ConnectorErrorCode>& reason) {
        // Value and reason count as one: degraded again with another code is a change, while
        // degraded with the same code is not.
        if (current == value && current_reason == reason) return false;
        current = value;
        current_reason = std::move(reason);
        return true;
    }

    // Counts the change just made; the status lock is held.
    void stamp() {
        status.revision = util::saturating_add<std::uint64_t>(status.revision, 1);
        // Read under the status lock from a steady clock, so later changes never carry a smaller
        // elapsed time.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                  created)
                                 .count();
        // The clamp guards the unsigned cast, where -1 would become 18446744073709551615.
        status.last_transition_elapsed_ns = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
        util::atomic_saturating_add(status_transitions_total);
    }
};

ConnectorObservationHandle ConnectorObservationHandle::create() {
    return ConnectorObservationHandle(std::make_shared<State>());
}

// A lock abandoned by a fatal internal error is used as it is: the status is plain values.
bool ConnectorObservationHandle::set_delivery_readiness(DeliveryReadiness value,
                                                        std::optional<ConnectorErrorCode> reason) const {
    auto guard = state_->status_mutex.lock();
    ConnectorServiceStatus& status = state_->status;
    if (!state_->change(status.delivery_readiness, status.delivery_readiness_reason, value, reason)) return false;
    // Runs under the same guard as the change, so no snapshot sees the new value with the old
    // revision.
    state_->stamp();
    return true;
}

// Touches neither readiness nor recovery, so a degraded worker can still accept delivery.
bool ConnectorObservationHandle::set_health(ConnectorHealth value, std::optional<ConnectorErrorCode> reason) const {
    auto guard = state_->status_mutex.lock();
    ConnectorServiceStatus& status = state_->status;
    if (!state_->change(status.health, status.health_reason, value, reason)) return false;
    state_->stamp();
    return true;
}

bool ConnectorObservationHandle::set_recovery(ConnectorRecovery value, std::optional<ConnectorErrorCode> reason) const {
    auto guard = state_->status_mutex.lock();
    ConnectorServiceStatus& status = state_->status;
    // Compared here rather than through `change` because reconnecting alters readiness in the same
    // step. From ready and idle at revision 4, one call gives reconnecting and not-ready at
    // revision 5, as one transition.
    if (status.recovery == value && status.recovery_reason == reason) return false;
    // Also entered when already reconnecting and only the reason differs, which counts another
    // reconnect.
    if (value == ConnectorRecovery::Reconnecting) {
        util::atomic_saturating_add(state_->reconnects_total);
        // Going back to idle does not undo this; delivery resumes only after readiness is set to
        // ready again.
        status.delivery_readiness = DeliveryReadiness::NotReady;
    }
    status.recovery = value;
    status.recovery_reason = std::move(reason);
    state_->stamp();
    return true;
}

void ConnectorObservationHandle::record_retry() const noexcept { util::atomic_saturating_add(state_->retry_attempts_total); }

util::Result<void, ConnectorObservationError> ConnectorObservationHandle::record_failure(ConnectorError error) const {
    auto guard = state_->last_error_mutex.lock();
    // Unlike the status setters, this refuses an abandoned lock before storing or counting
    // anything.
    if (guard.poisoned()) return util::fail(ConnectorObservationError::Unavailable);
    state_->last_error = std::move(error);
    util::atomic_saturating_add(state_->failures_total);
    return {};
}

// The two locks are taken in turn, never together, so status and last error may come from
// different moments. During `record_terminal` a reader can see a degraded status before the error
// that caused it.
util::Result<ConnectorObservations, ConnectorObservationError> ConnectorObservationHandle::snapshot() const {
    ConnectorObservations snapshot;
    {
        auto guard = state_->status_mutex.lock();
        if (guard.poisoned()) return util::fail(ConnectorObservationError::Unavailable);
        snapshot.service_status = state_->status;
    }
    {
        auto guard = state_->last_error_mutex.lock();
        if (guard.poisoned()) return util::fail(ConnectorObservationError::Unavailable);
        snapshot.last_error = state_->last_error;
    }
    // Read after both locks are released, so totals may already include changes newer than the
    // copied status and error.
    snapshot.status_transitions_total = state_->status_transitions_total.load(std::memory_order_relaxed);
    snapshot.retry_attempts_total = state_->retry_attempts_total.load(std::memory_order_relaxed);
    snapshot.reconnects_total = state_->reconnects_total.load(std::memory_order_relaxed);
    snapshot.failures_total = state_->failures_total.load(std::memory_order_relaxed);
    return snapshot;
}

void ConnectorObservationHandle::poison_status_lock_for_testing() const {
    try {
        auto guard = state_->status_mutex.lock();
        // Unwinding destroys the guard while the exception is in flight, which abandons the lock.
        // Afterwards `snapshot` fails, while the setters still work.
        throw std::runtime_error("abandoned while holding the status lock");
    } catch (const std::runtime_error&) {
    }
}

void ConnectorObservationHandle::seed_counters_for_testing(std::uint64_t value) const noexcept {
    state_->status_transitions_total.store(value, std::memory_order_relaxed);
    state_->retry_attempts_total.store(value, std::memory_order_relaxed);
    state_->reconnects_total.store(value, std::memory_order_relaxed);
    state_->failures_total.store(value, std::memory_order_relaxed);
}

void ConnectorObservationStore::install(const SharedEndpointIds& endpoint_ids, const ConnectorObservationHandle& handle,
                                        const std::shared_ptr<ConnectorRuntimeCounters>& counters) {
    auto guard = mutex_.lock();
    // Every entry holds the same list pointer, which `snapshots` uses as the worker's identity. An
    // empty list installs nothing.
    for (graph::EndpointId id : *endpoint_ids) {
        entries_.insert_or_assign(id.value(), ConnectorObservationEntry{endpoint_ids, handle, counters});
    }
}

std::optional<ConnectorObservationHandle> ConnectorObservationStore::observation(graph::EndpointId endpoint) const {
    auto guard = mutex_.lock();
    const auto found = entries_.find(endpoint.value());
    if (found == entries_.end()) return std::nullopt;
    // The copy shares the state, so it stays usable after the entry is replaced.
    return found->second.handle;
}

util::Result<std::vector<ConnectorRuntimeObservations>, ConnectorObservationError> ConnectorObservationStore::snapshots()
    const {
    // Held for the whole walk, so no install can change the map or free a list whose address is in
    // `seen`.
    auto guard = mutex_.lock();
    if (guard.poisoned()) return util::fail(ConnectorObservationError::Unavailable);
    std::unordered_set<const std::vector<graph::EndpointId>*> seen;
    std::vector<ConnectorRuntimeObservations> all;
    for (const auto& [id, entry] : entries_) {
        // A worker serving ids 1, 2 and 3 has three entries with one list pointer; the first met
        // is reported and the other two are skipped. Addresses are compared, not contents, so
        // separate lists with equal ids stay separate.
        if (!seen.insert(entry.endpoint_ids.get()).second) continue;
        auto connector = entry.handle.snapshot();
        // Reports already gathered are dropped; the caller gets all workers or an error.
        if (!connector) return util::fail(connector.error());
        const endpoint::EndpointDriverObservations counters = entry.counters->snapshot();
        all.push_back(ConnectorRuntimeObservations{
            .endpoint_ids = *entry.endpoint_ids,
            .connector = std::move(*connector),
            .frames_received_total = counters.frames_received_total,
            .frames_delivered_total = counters.frames_delivered_total,
            .frames_dropped_total = counters.frames_dropped_total,
            .discontinuities_total = counters.discontinuities_total,
            .endpoint_failures_total = counters.failures_total,
        });
    }
    return all;
}

ConnectorWorkerState::ConnectorWorkerState(ConnectorObservationHandle handle,
                                           std::shared_ptr<ConnectorRuntimeCounters> counters)
    : handle_(std::move(handle)), counters_(std::move(counters)), terminal_(std::make_shared<Terminal>()) {}

void ConnectorWorkerState::record_terminal(const ConnectorError& error) const {
    {
        std::lock_guard lock(terminal_->mutex);
        // Check and store share one lock, so of two threads failing at once only one goes on, and
        // the failure is counted once.
        if (terminal_->error) return;
        terminal_->error = error;
    }
    // One lock at a time from here: the terminal slot's is released before the status's.
    util::atomic_saturating_add(counters_->endpoint_failures_total);
    // On a fresh state the revision goes from 0 to 2: not-ready gains a reason here, then health
    // turns degraded.
    handle_.set_delivery_readiness(DeliveryReadiness::NotReady, error.code());
    handle_.set_health(ConnectorHealth::Degraded, error.code());
    // An abandoned last-error lock leaves the failure counted and the status degraded; the error
    // itself still reaches the session through the terminal slot.
    static_cast<void>(handle_.record_failure(error));
}

std::optional<ConnectorError> ConnectorWorkerState::terminal_error() const {
    std::lock_guard lock(terminal_->mutex);
    return terminal_->error;
}

void ConnectorWorkerState::mark_stopping() const {
    {
        // Held across the status change so that a terminal error recorded meanwhile keeps its reason.
        std::lock_guard lock(terminal_->mutex);
        // Either order ends with the error's code as reason: an error stored first skips this
        // call, and one that comes later waits for the slot, then overwrites the empty reason.
        if (!terminal_->error) handle_.set_delivery_readiness(DeliveryReadiness::NotReady, std::nullopt);
    }
    // Needs no slot lock, since recording a terminal error leaves recovery alone.
    handle_.set_recovery(ConnectorRecovery::Idle, std::nullopt);
}

}  // namespace tindervox::connector::observations
