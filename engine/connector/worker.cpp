// The connector worker runtime: preparation into the observation store, the worker and readiness
// threads, and stop, join and finalization.
#include "engine/connector/worker.h"

#include <cxxabi.h>

#include <algorithm>
#include <string>
#include <utility>

#include "engine/util/saturating.h"

namespace tindervox::connector::worker {

namespace {

using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;
using error::ConnectorStage;
using namespace std::chrono_literals;

// How long a thread waiting for the start gate sleeps on the stop token between two looks.
constexpr std::chrono::nanoseconds gate_poll_interval = 1ms;

// The worker between `start` and its thread: emptied by whichever takes it first.
struct WorkerSlot {
    // Guards `worker` between the new thread, which takes it in run_worker_thread, and the
    // failed-spawn path of `start`, which cancels it.
    std::mutex mutex;
    std::unique_ptr<ConnectorWorker> worker;

    // Moving out under the lock leaves null behind, so exactly one caller gets the worker and a
    // later one gets null.
    std::unique_ptr<ConnectorWorker> take() {
        std::lock_guard lock(mutex);
        return std::move(worker);
    }
};

// Whether the gate opened before a stop or abort was requested.
bool wait_for_gate(const endpoint::EndpointStartGate& gate, ConnectorStopToken& stop) {
    // The gate is looked at before the token, so an open gate wins over a stop that is already
    // requested; the worker then runs and learns of the stop through its context.
    while (!gate.is_open()) {
        if (stop.wait_timeout(gate_poll_interval)) return false;
    }
    return true;
}

// Body of the worker thread. It takes the worker, waits for the gate, then either cancels the
// preparation or calls `run` once, and turns each failed outcome into a terminal error. `state`,
// `stop` and `probe` are shared with the context given to the connector, so what the connector
// reports reaches the supervisor and the running driver.
void run_worker_thread(WorkerSlot& slot, const ConnectorWorkerState& state,
                       const std::shared_ptr<ConnectorStopToken>& stop, const endpoint::EndpointStartGate& gate,
                       const ConnectorReadinessPolicy& policy, const std::shared_ptr<ReadinessProbeState>& probe) {
    std::unique_ptr<ConnectorWorker> worker = slot.take();
    if (!worker) {
        state.record_terminal(
            core::failure(core::worker_missing, ConnectorStage::Startup, "connector worker ownership was unavailable"));
        // Wakes the supervisor, which would otherwise keep polling for a readiness that no worker
        // can report.
        stop->request_abort();
        return;
    }
    // Nothing has run yet when the wait ends on a stop, so the worker is owed `cancel_preparation`
    // instead of `run`. Its error needs no handling here because cancel_worker records it.
    if (!wait_for_gate(gate, *stop)) {
        // A start that never committed: the connector delivers nothing.
        static_cast<void>(cancel_worker(*worker, state));
        return;
    }
    try {
        auto ran = worker->run(ConnectorContext(policy, stop, state, probe));
        if (!ran) {
            // An error from `run` is terminal even when a stop was requested.
            state.record_terminal(ran.error());
        } else if (stop->state() == ConnectorStopToken::State::Running) {
            // A clean return counts as a failure only while the token is still Running. After a
            // Stop or Abort it is the expected end and nothing is recorded.
            state.record_terminal(core::failure(core::worker_exited, ConnectorStage::Delivery,
                                                "connector worker exited before stop was requested"));
        }
    } catch (const abi::__forced_unwind&) {
        // Thread cancellation and pthread_exit unwind the stack with this exception. The C++
        // runtime ends the process if a handler swallows it, so it must be caught before the
        // catch-all and rethrown.
        throw;
    } catch (...) {
        // Contains what the connector throws: an exception leaving `run` becomes a terminal error
        // and the thread goes on to its normal end.
        state.record_terminal(core::failure(core::worker_panic, ConnectorStage::Join, "connector worker panicked"));
    }
    // The supervisor ends with the worker.
    stop->request_abort();
}

}  // namespace

ConnectorError core::failure(std::string_view code, error::ConnectorStage stage, std::string_view message) {
    return ConnectorError::internal_with_retryability(code, stage, error::ConnectorRetryability::Never, message);
}

// Keeps just the error's text. The external details and the retry disposition of the result stay
// absent.
endpoint::EndpointFailure configuration_endpoint_failure(const configuration::ConnectorConfigurationError& error) {
    return EndpointFailure(EndpointFailureStage::Prepare, error.to_string());
}

ConnectorContext::ConnectorContext(ConnectorReadinessPolicy policy, std::shared_ptr<ConnectorStopToken> stop,
                                   ConnectorWorkerState state, std::shared_ptr<ReadinessProbeState> probe)
    : policy_(policy), stop_(std::move(stop)), state_(std::move(state)), probe_(std::move(probe)) {}

bool ConnectorContext::set_ready() const {
    // The setters here are const because they write through the shared handle and not into this
    // object. The startup supervisor polls the same observations, so it sees the change at its
    // next look.
    return state_.handle().set_delivery_readiness(observations::DeliveryReadiness::Ready, std::nullopt);
}
bool ConnectorContext::set_not_ready(std::optional<ConnectorErrorCode> reason) const {
    return state_.handle().set_delivery_readiness(observations::DeliveryReadiness::NotReady, std::move(reason));
}
bool ConnectorContext::set_healthy() const {
    return state_.handle().set_health(observations::ConnectorHealth::Healthy, std::nullopt);
}
bool ConnectorContext::set_degraded(ConnectorErrorCode reason) const {
    return state_.handle().set_health(observations::ConnectorHealth::Degraded, std::move(reason));
}
bool ConnectorContext::set_connected() const {
    return state_.handle().set_recovery(observations::ConnectorRecovery::Idle, std::nullopt);
}
bool ConnectorContext::set_reconnecting(ConnectorErrorCode reason) const {
    return state_.handle().set_recovery(observations::ConnectorRecovery::Reconnecting, std::move(reason));
}

void ConnectorContext::record_retry() const noexcept { state_.handle().record_retry(); }
// The four frame and discontinuity counters add with saturation: a total that reaches its maximum
// stays there instead of wrapping to a small number.
void ConnectorContext::record_frame_received(std::uint64_t n) const noexcept {
    util::atomic_saturating_add(state_.counters().frames_received_total, n);
}
void ConnectorContext::record_frame_delivered(std::uint64_t n) const noexcept {
    util::atomic_saturating_add(state_.counters().frames_delivered_total, n);
}
void ConnectorContext::record_frame_dropped(std::uint64_t n) const noexcept {
    util::atomic_saturating_add(state_.counters().frames_dropped_total, n);
}
void ConnectorContext::record_discontinuity(std::uint64_t n) const noexcept {
    util::atomic_saturating_add(state_.counters().discontinuities_total, n);
}

// Counts a streak and acts on it once it is long enough. With a threshold of 3, the first two
// calls return false without touching the status and the third sets healthy and ready. A fourth
// sets both again and returns whether readiness changed that time.
bool ConnectorContext::report_readiness_success() const {
    std::uint32_t successes = 0;
    {
        // A lock abandoned by a fatal error still guards two plain counts.
        auto guard = probe_->mutex.lock();
        // A success ends any streak of failures, so the two counts are never both above zero after
        // this block.
        probe_->consecutive_failures = 0;
        // Saturating, because a wrap to 0 would drop a long-running connector back under the
        // threshold.
        probe_->consecutive_successes = util::saturating_add<std::uint32_t>(probe_->consecutive_successes, 1);
        // Copied out so that the status updates below run without holding the probe lock.
        successes = probe_->consecutive_successes;
    }
    if (successes < policy_.success_threshold()) return false;
    state_.handle().set_health(observations::ConnectorHealth::Healthy, std::nullopt);
    return state_.handle().set_delivery_readiness(observations::DeliveryReadiness::Ready, std::nullopt);
}

// Shared by the cancellation paths: a gate that never opened, a worker thread that did not spawn,
// and a prepared driver that is cancelled.
util::Result<void, ConnectorError> cancel_worker(ConnectorWorker& worker, const ConnectorWorkerState& state) {
    util::Result<void, ConnectorError> cancelled;
    try {
        cancelled = worker.cancel_preparation();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // An escaped exception becomes an ordinary error result, so callers handle a throwing
        // connector and a failing one alike.
        cancelled = util::fail(core::failure(core::preparation_cancel_panic, ConnectorStage::Prepare,
                                             "connector preparation cancellation panicked"));
    }
    // Recorded here, which is why callers that have no use for the result may discard it.
    if (!cancelled) state.record_terminal(cancelled.error());
    return cancelled;
}

// Checks the whole batch, installs the observations, then makes the worker. Three inputs of one
// session with endpoint ids 4, 4 and 7 give the id list {4, 7}, one set of counters and one
// worker. A refused batch returns before anything is installed in the store.
endpoint::PreparedDriverResult prepare_connector_worker(std::vector<endpoint::EndpointPortInput> inputs,
                                                        const ConnectorReadinessPolicy& policy,
                                                        ConnectorObservationStore& store,
                                                        const MakeWorker& make_worker) {
    if (inputs.empty()) {
        return util::fail(EndpointFailure(EndpointFailureStage::Prepare, std::string(empty_batch_message)));
    }
    // Reading the front needs the empty check above. The first input's session is the one the
    // others are compared with.
    const std::uint64_t session_id = inputs.front().context.session_id;
    std::vector<graph::EndpointId> endpoint_ids;
    for (const endpoint::EndpointPortInput& input : inputs) {
        if (input.context.session_id != session_id) {
            return util::fail(EndpointFailure(EndpointFailureStage::Prepare, std::string(mixed_sessions_message)));
        }
        // A batch may hold several inputs for one endpoint. Each id is kept once, in order of
        // first appearance.
        if (std::ranges::find(endpoint_ids, input.context.endpoint_id) == endpoint_ids.end()) {
            endpoint_ids.push_back(input.context.endpoint_id);
        }
    }
    // Installed before the connector runs, so that a failed preparation is observable too.
    auto ids = std::make_shared<const std::vector<graph::EndpointId>>(std::move(endpoint_ids));
    // The same counters go to the worker state and to the store, so what the connector counts can
    // be read through the store.
    auto counters = std::make_shared<ConnectorRuntimeCounters>();
    ConnectorWorkerState state(ConnectorObservationHandle::create(), counters);
    store.install(ids, state.handle(), counters);

    // `inputs` is spent here, so the session and endpoint ids had to be read from it before.
    auto worker = make_worker(std::move(inputs));
    if (!worker) {
        if (auto* failure = std::get_if<ConnectorError>(&worker.error())) {
            state.record_terminal(*failure);
            // Converting to an endpoint failure consumes the error, so a copy is converted and the
            // one held in the result is left alone.
            return util::fail(ConnectorError(*failure).into_endpoint_failure());
        }
        // The variant has two alternatives and the other was ruled out above, so this `get` cannot
        // throw. This failure goes to the caller without being recorded as a terminal error.
        return util::fail(std::get<EndpointFailure>(std::move(worker.error())));
    }
    return std::make_unique<PreparedConnectorWorker>(policy, std::move(state), std::move(*worker));
}

// Polls until the connector accepts delivery. With a timeout of 1000 ms and an interval of 300 ms
// it looks at about 0, 300, 600 and 900 ms, then waits only the remaining 100 ms for a last look
// before giving up.
void supervise_startup_readiness(ConnectorStopToken& stop, const ConnectorObservationHandle& handle,
                                 const endpoint::EndpointStartGate& gate, const ConnectorReadinessPolicy& policy,
                                 const ConnectorWorkerState& state) {
    if (!wait_for_gate(gate, stop)) return;
    // The clock starts when the gate opens, so time spent waiting for the session to commit does
    // not count against the connector.
    const auto deadline = std::chrono::steady_clock::now() + policy.startup_timeout();
    while (!stop.is_stop_requested()) {
        auto observed = handle.snapshot();
        if (!observed) {
            state.record_terminal(core::failure(core::observation_unavailable, ConnectorStage::Readiness,
                                                "connector observation state is unavailable"));
            // The token is shared with the worker, so this also asks the connector to end.
            stop.request_abort();
            return;
        }
        // Tested before the deadline, so a connector that is ready at the last look still passes.
        // Supervision ends for good here; a later loss of readiness is not watched by this thread.
        if (observed->service_status.accepts_delivery()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            state.record_terminal(core::failure(core::readiness_timeout, ConnectorStage::Readiness,
                                                "connector did not become ready before its declared startup deadline"));
            stop.request_abort();
            return;
        }
        // Above zero, because the check above returned when `now` had reached the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        if (stop.wait_timeout(std::min(left, policy.probe_interval()))) return;
    }
}

PreparedConnectorWorker::PreparedConnectorWorker(ConnectorReadinessPolicy policy, ConnectorWorkerState state,
                                                 std::unique_ptr<ConnectorWorker> worker)
    : policy_(policy), state_(std::move(state)), worker_(std::move(worker)) {}

// Hands the worker to its thread, then starts the supervisor beside it. Both threads must exist
// for a running driver to be returned; if either spawn fails, the worker is cancelled or aborted
// before the failure is reported.
util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, endpoint::EndpointFailure> PreparedConnectorWorker::start(
    const endpoint::EndpointStartGate& gate) && {
    if (!worker_) return util::fail(EndpointFailure(EndpointFailureStage::Start, std::string(worker_consumed_message)));
    // Held by this call as well as by the thread's callable, so a failed spawn does not destroy
    // the worker before it can be cancelled.
    auto slot = std::make_shared<WorkerSlot>();
    slot->worker = std::move(worker_);
    auto stop = std::make_shared<ConnectorStopToken>();
    auto probe = std::make_shared<ReadinessProbeState>();

    // Everything is captured by value: the thread outlives this call and may outlive the prepared
    // driver.
    auto worker_thread = util::NamedThread::spawn(
        std::string(worker_thread_name), [slot, state = state_, stop, gate, policy = policy_, probe] {
            run_worker_thread(*slot, state, stop, gate, policy, probe);
        });
    if (!worker_thread) {
        ConnectorError failure = core::failure(core::worker_spawn, ConnectorStage::Startup, worker_thread.error());
        {
            std::lock_guard lock(slot->mutex);
            if (slot->worker) {
                std::unique_ptr<ConnectorWorker> never_started = std::move(slot->worker);
                static_cast<void>(cancel_worker(*never_started, state_));
            }
        }
        // If the cancellation failed too, its error was recorded first and remains the terminal
        // one, while the caller gets the spawn failure.
        state_.record_terminal(failure);
        return util::fail(std::move(failure).into_endpoint_failure());
    }

    auto supervisor = util::NamedThread::spawn(
        std::string(readiness_thread_name), [stop, state = state_, gate, policy = policy_] {
            supervise_startup_readiness(*stop, state.handle(), gate, policy, state);
        });
    if (!supervisor) {
        // Must come before the join. The worker may be waiting at a gate that is still closed, and
        // only the token ends that wait; its thread then cancels the preparation itself.
        stop->request_abort();
        static_cast<void>(worker_thread->join());
        ConnectorError failure =
            core::failure(core::readiness_supervisor_spawn, ConnectorStage::Startup, supervisor.error());
        state_.record_terminal(failure);
        return util::fail(std::move(failure).into_endpoint_failure());
    }
    return std::make_unique<RunningConnectorWorker>(std::move(stop), state_, std::move(*worker_thread),
                                                    std::move(*supervisor));
}

// With no worker left, after a start or an earlier cancellation, this succeeds and still returns
// the counters. Otherwise the worker is cancelled and then destroyed at the end of the block.
endpoint::EndpointFinalizationOutcome PreparedConnectorWorker::cancel_preparation_with_observations() {
    state_.mark_stopping();
    endpoint::EndpointResult result;
    if (std::unique_ptr<ConnectorWorker> worker = std::move(worker_)) {
        auto cancelled = cancel_worker(*worker, state_);
        if (!cancelled) result = util::fail(std::move(cancelled.error()).into_endpoint_failure());
    }
    return endpoint::EndpointFinalizationOutcome{std::move(result), state_.counters().snapshot()};
}

endpoint::EndpointResult PreparedConnectorWorker::cancel_preparation() && {
    return cancel_preparation_with_observations().result;
}

RunningConnectorWorker::RunningConnectorWorker(std::shared_ptr<ConnectorStopToken> stop, ConnectorWorkerState state,
                                               util::NamedThread worker, util::NamedThread supervisor)
    : stop_(std::move(stop)), state_(std::move(state)), worker_(std::move(worker)), supervisor_(std::move(supervisor)) {}

RunningConnectorWorker::~RunningConnectorWorker() {
    // Both are empty once stop_and_join has run, so a finalized driver does nothing here. One
    // dropped early must join, as its threads would otherwise be left without an owner.
    if (worker_ || supervisor_) stop_and_join();
}

endpoint::EndpointDriverObservations RunningConnectorWorker::observations() const {
    return state_.counters().snapshot();
}

// Only raises the token and returns at once with success. Waiting for the worker is left to
// join_and_finalize.
endpoint::EndpointResult RunningConnectorWorker::request_stop() {
    state_.mark_stopping();
    stop_->request_stop();
    return {};
}

endpoint::EndpointResult RunningConnectorWorker::request_shutdown(endpoint::EndpointShutdownMode mode) {
    state_.mark_stopping();
    // Any mode other than Abort is raised as a Stop. As the token never falls, a graceful request
    // after an abort leaves it at Abort.
    stop_->raise(mode == endpoint::EndpointShutdownMode::Abort ? ConnectorStopToken::State::Abort
                                                               : ConnectorStopToken::State::Stop);
    return {};
}

void RunningConnectorWorker::stop_and_join() {
    state_.mark_stopping();
    // Finalizing without an earlier request aborts; an earlier drain is left to finish.
    stop_->abort_if_running();
    // The supervisor waits only on the token and so ends soon after it is raised, while the worker
    // may still be draining. Emptying each optional after its join lets this method run again
    // without joining twice.
    if (supervisor_) {
        if (!supervisor_->join()) {
            state_.record_terminal(core::failure(core::readiness_supervisor_panic, ConnectorStage::Join,
                                                 "connector readiness supervisor panicked"));
        }
        supervisor_.reset();
    }
    if (worker_) {
        // What `run` throws is already caught on the thread, so a failed join means that something
        // escaped outside that call.
        if (!worker_->join()) {
            state_.record_terminal(core::failure(core::worker_join_panic, ConnectorStage::Join,
                                                 "connector worker thread panicked outside its contained run callback"));
        }
        worker_.reset();
    }
}

endpoint::EndpointFinalizationOutcome RunningConnectorWorker::join_and_finalize() && {
    stop_and_join();
    endpoint::EndpointDriverObservations counters = state_.counters().snapshot();
    endpoint::EndpointResult result;
    // Read after the joins, since the worker can record an error up to its end and the joins can
    // add their own.
    if (std::optional<ConnectorError> terminal = state_.terminal_error()) {
        result = util::fail(std::move(*terminal).into_endpoint_failure());
    }
    return endpoint::EndpointFinalizationOutcome{std::move(result), counters};
}

ConnectorEndpointAdapter::ConnectorEndpointAdapter(std::shared_ptr<ConnectorFactory> factory,
                                                   ConnectorReadinessPolicy policy,
                                                   std::shared_ptr<ConnectorObservationStore> store)
    : factory_(std::move(factory)), policy_(policy), store_(std::move(store)) {}

// Delegates to the connector's factory and translates its error. A factory that does not override
// the grouping gets one group per route.
util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> ConnectorEndpointAdapter::preparation_group(
    graph::RouteId route, const endpoint::EndpointPrepareContext& context) const {
    auto key = factory_->preparation_group(route, context.configuration);
    if (!key) return util::fail(std::move(key.error()).into_endpoint_failure());
    return std::move(*key);
}

endpoint::PreparedDriverResult ConnectorEndpointAdapter::prepare(std::vector<endpoint::EndpointPortInput> inputs) {
    // The lambda may capture `this` because it is called before prepare_connector_worker returns
    // and is not kept.
    return prepare_connector_worker(
        std::move(inputs), policy_, *store_,
        [this](std::vector<endpoint::EndpointPortInput> batch)
            -> util::Result<std::unique_ptr<ConnectorWorker>, PreparationFailure> {
            auto worker = factory_->prepare(std::move(batch));
            // Wrapped as a connector error, so the shared preparation records it as terminal
            // before converting it.
            if (!worker) return util::fail(PreparationFailure(std::move(worker.error())));
            return std::move(*worker);
        });
}

}  // namespace tindervox::connector::worker
