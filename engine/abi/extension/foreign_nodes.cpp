// The native adapters: a source driver that numbers and stamps what the extension emits, an operator
// that keeps its input's lineage and records the derivation, and an endpoint that feeds the
// extension from its own worker thread.
#include "engine/abi/extension/foreign_nodes.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/abi/guard.h"
#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/session_engine/limits.h"
#include "engine/util/named_thread.h"
#include "engine/util/progress_deadline.h"

namespace tindervox::abi::extension {

namespace {

namespace src = session::extensions::source;
using graph::operators::AsyncCall;
using graph::operators::OperatorEmissions;
using graph::operators::OperatorStatus;
using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;

constexpr auto idle_poll = std::chrono::milliseconds(1);

// stop, then finish even when stop failed: stop's failure first, else finish's.
CallResult stop_then_finish(const ForeignCallbacks& callbacks) {
    CallResult stopped = callbacks.stop();
    CallResult finished = callbacks.finish();
    return stopped ? finished : stopped;
}

// A session timestamp of 0 asks the engine to stamp the signal.
std::uint64_t stamped(std::uint64_t session_timestamp_ns) {
    return session_timestamp_ns != 0 ? session_timestamp_ns : timing::monotonic_timestamp_ns();
}

class ForeignOperator final : public graph::operators::AsyncNode {
public:
    ForeignOperator(const graph::operators::AsyncOperatorManifest& manifest, ForeignCallbacks callbacks)
        : operator_id_(manifest.operator_id()),
          output_(manifest.descriptor().outputs().front().signal()),
          callbacks_(std::move(callbacks)),
          revision_(manifest.revision()),
          generation_(manifest.implementation_generation()) {}

    AsyncCall<OperatorStatus> prepare(graph::operators::AsyncOperatorPrepareContext) override {
        auto prepared = callbacks_.prepare();
        if (!prepared) return AsyncCall<OperatorStatus>::ready(util::fail(graph::NodeError::prepare_failed(prepared.error())));
        return AsyncCall<OperatorStatus>::ready(OperatorStatus{});
    }

    AsyncCall<OperatorEmissions> process(graph::SignalEnvelope envelope) override {
        auto emitted = process_one(envelope);
        if (!emitted) return AsyncCall<OperatorEmissions>::ready(util::fail(graph::NodeError::process_failed(emitted.error())));
        std::vector<graph::SignalEnvelope> out;
        out.push_back(std::move(*emitted));
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    }

    AsyncCall<OperatorStatus> close() override {
        auto closed = stop_then_finish(callbacks_);
        if (!closed) return AsyncCall<OperatorStatus>::ready(util::fail(graph::NodeError::process_failed(closed.error())));
        return AsyncCall<OperatorStatus>::ready(OperatorStatus{});
    }

private:
    util::Result<graph::SignalEnvelope, std::string> process_one(const graph::SignalEnvelope& input) {
        if (!input.lineage) return util::fail(std::string("foreign operator input lacks lineage"));
        if (callbacks_.functions().operator_process == nullptr) {
            return util::fail(std::string("operator_process callback is missing"));
        }
        auto record = input_record(input);
        if (!record) return util::fail(std::move(record.error()));
        auto parsed = callbacks_.operator_process(*record);
        if (!parsed) return util::fail(std::move(parsed.error()));
        auto* output = std::get_if<ForeignOutput>(&*parsed);
        if (output == nullptr) return util::fail(std::string("operator returned end-of-stream instead of one output"));

        const auto& upstream = input.timing;
        auto timing = graph::SignalTiming::try_new({
            .source_timestamp_ns = output->source_timestamp_ns ? output->source_timestamp_ns : upstream.source_timestamp_ns(),
            .session_timestamp_ns = stamped(output->session_timestamp_ns),
            .observed_timestamp_ns = upstream.observed_timestamp_ns(),
            .duration_ns = output->duration_ns ? output->duration_ns : upstream.duration_ns(),
        });
        if (!timing) return util::fail(std::string(to_string(timing.error())));
        auto derivation =
            graph::SignalDerivation::try_new(*input.lineage, upstream, operator_id_, revision_, generation_, std::nullopt);
        if (!derivation) return util::fail(std::string(to_string(derivation.error())));
        return graph::SignalEnvelope{output_, graph::SignalPayload::bytes(std::move(output->payload)), input.lineage,
                                     *timing, std::move(*derivation)};
    }

    std::string operator_id_;
    graph::SignalSpec output_;
    ForeignCallbacks callbacks_;
    std::uint32_t revision_;
    std::uint32_t generation_;
};

EndpointFailure failure(EndpointFailureStage stage, std::string message) {
    return EndpointFailure(stage, std::move(message));
}

// How the worker ends: at once (a cancel, or an endpoint released unstopped), or once it has
// handed the extension everything its input still holds (a stop).
enum class EndpointStop : std::uint8_t { Running = 0, Drain = 1, Abort = 2 };

// Where the worker stands with endpoint_consume. The input is the worker's except while it is
// inside a call: a stop whose drain gave up takes it over then (Calling becomes GivenUp), and the
// worker, once the call has returned, finds it gone and touches it no more.
enum class ConsumePhase : std::uint8_t { Idle, Calling, GivenUp };

// What the worker and the running endpoint share.
struct EndpointShared {
    explicit EndpointShared(endpoint::EndpointSignalReceiver receiver) : input(std::move(receiver)) {}

    std::atomic<EndpointStop> stop{EndpointStop::Running};
    // A stop's drain gives up once the extension has taken nothing for the stop drain deadline.
    // Made before `stop` turns Drain, read only after it was seen so.
    std::unique_ptr<util::ProgressDeadline> drain;
    std::atomic<ConsumePhase> phase{ConsumePhase::Idle};
    // Read by the worker; by a stop that gave up on its call from then on.
    endpoint::EndpointSignalReceiver input;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> failures{0};
    // What was left in the input once the worker ended, or when a stop gave up on its call: what a
    // cancel, a drain that gave up, or a failed call discarded.
    std::atomic<std::uint64_t> dropped{0};
    // Written by the worker before it ends, read after the join.
    std::optional<std::string> failure;
    bool panicked = false;

    [[nodiscard]] EndpointStop stopping() const noexcept { return stop.load(std::memory_order_acquire); }

    // Only rises: an abort after a drain wins, a drain after an abort changes nothing.
    void request(EndpointStop mode) noexcept {
        if (mode == EndpointStop::Drain && !drain) {
            if (stopping() != EndpointStop::Running) return;
            drain = std::make_unique<util::ProgressDeadline>(
                std::chrono::milliseconds(session::lifecycle::runtime_stop_drain_deadline_ms));
        }
        EndpointStop now = stopping();
        while (now < mode && !stop.compare_exchange_weak(now, mode, std::memory_order_acq_rel)) {
        }
    }

    // Whether the worker ends now: at an abort, or once a drain gave up.
    [[nodiscard]] bool ends_now() const noexcept {
        const EndpointStop now = stopping();
        return now == EndpointStop::Abort || (now == EndpointStop::Drain && drain->passed());
    }

    // The worker, around each call: false when a stop gave up on the call meanwhile.
    void begin_call() noexcept { phase.store(ConsumePhase::Calling, std::memory_order_release); }
    [[nodiscard]] bool end_call() noexcept {
        ConsumePhase calling = ConsumePhase::Calling;
        return phase.compare_exchange_strong(calling, ConsumePhase::Idle, std::memory_order_acq_rel);
    }
    // The stop: true when it took the input over from a call in progress.
    [[nodiscard]] bool give_up_call() noexcept {
        ConsumePhase calling = ConsumePhase::Calling;
        return phase.compare_exchange_strong(calling, ConsumePhase::GivenUp, std::memory_order_acq_rel);
    }
    [[nodiscard]] bool given_up() const noexcept {
        return phase.load(std::memory_order_acquire) == ConsumePhase::GivenUp;
    }
};

CallResult consume(const ForeignCallbacks& callbacks, const graph::SignalEnvelope& envelope) {
    if (callbacks.functions().endpoint_consume == nullptr) {
        return util::fail(std::string("endpoint_consume callback is missing"));
    }
    auto record = input_record(envelope);
    if (!record) return util::fail(std::move(record.error()));
    return callbacks.endpoint_consume(*record);
}

// Hands the extension everything that arrives until the input ends. While it runs, and once a stop
// drains, an empty input is looked at again every `idle_poll`; a stop's drain ends when the input
// has ended (its producers finished before the endpoints are asked to stop) or gives up once the
// extension took nothing for the drain deadline; an abort ends it after the item in progress. A
// stop that gave up on the call in progress ends it as that call returns, the input no longer its.
CallResult run_worker(const endpoint::EndpointStartGate& gate, EndpointShared& shared,
                      const ForeignCallbacks& callbacks) {
    while (!gate.is_open()) {
        if (shared.stopping() != EndpointStop::Running) return {};
        std::this_thread::sleep_for(idle_poll);
    }
    for (;;) {
        auto next = shared.input.recv_or_end();
        if (next.status == util::PopStatus::Ended) return {};
        if (next.status != util::PopStatus::Item) {
            // A stop that finds the input empty with its producer still there waits, within the
            // drain deadline, for what the producer still sends.
            if (shared.ends_now()) return {};
            std::this_thread::sleep_for(idle_poll);
            continue;
        }
        shared.received.fetch_add(1, std::memory_order_relaxed);
        graph::SharedSignalEnvelope envelope = std::move(*next.item);
        shared.begin_call();
        CallResult consumed = consume(callbacks, *envelope);
        const bool kept = shared.end_call();
        envelope.reset();
        if (!consumed) {
            shared.failures.fetch_add(1, std::memory_order_relaxed);
            return consumed;
        }
        shared.delivered.fetch_add(1, std::memory_order_relaxed);
        if (!kept) return {};
        if (shared.stopping() == EndpointStop::Drain) shared.drain->moved();
        if (shared.ends_now()) return {};
    }
}

class ForeignRunningEndpoint final : public endpoint::RunningEndpointDriver {
public:
    ForeignRunningEndpoint(ForeignCallbacks callbacks, std::shared_ptr<EndpointShared> shared, util::NamedThread worker)
        : callbacks_(std::move(callbacks)), shared_(std::move(shared)), worker_(std::move(worker)) {}

    ~ForeignRunningEndpoint() override { shared_->request(EndpointStop::Abort); }

    [[nodiscard]] endpoint::EndpointDriverObservations observations() const override {
        return {shared_->received.load(std::memory_order_relaxed), shared_->delivered.load(std::memory_order_relaxed),
                shared_->dropped.load(std::memory_order_relaxed), 0,
                shared_->failures.load(std::memory_order_relaxed)};
    }

    // An abort: the worker ends after the item in progress and the extension is told to stop.
    [[nodiscard]] endpoint::EndpointResult request_stop() override {
        return request_shutdown(endpoint::EndpointShutdownMode::Abort);
    }

    // A stop (graceful) lets the worker hand the extension what its input still holds first; the
    // extension's stop follows at the join, once that is done. An abort stops it now.
    [[nodiscard]] endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override {
        if (mode == endpoint::EndpointShutdownMode::Graceful) {
            shared_->request(EndpointStop::Drain);
            return {};
        }
        shared_->request(EndpointStop::Abort);
        return stop_extension(EndpointFailureStage::RequestStop);
    }

    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override {
        // Without a request the endpoint ends at once; a stop's drain is waited for, up to its
        // deadline also while the extension is inside a call.
        if (shared_->stopping() == EndpointStop::Running) shared_->request(EndpointStop::Abort);
        const bool drained = shared_->stopping() == EndpointStop::Drain;
        if (drained && !wait_for_drain()) return given_up();
        const auto joined = worker_.join();
        // However the worker ended (a stop, a cancel, a failed call), what it left in its input is
        // lost: dropped, counted on the route and by the endpoint.
        if (joined) shared_->dropped.fetch_add(shared_->input.drop_queued(), std::memory_order_relaxed);
        endpoint::EndpointResult result;
        if (!joined || shared_->panicked) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, "C endpoint worker panicked"));
        } else if (shared_->failure) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, *shared_->failure));
        } else if (auto stopped = drained ? stop_extension(EndpointFailureStage::RequestStop) : endpoint::EndpointResult{};
                   !stopped) {
            result = std::move(stopped);
        } else if (auto finished = callbacks_.finish(); !finished) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, std::move(finished.error())));
        } else if (const std::uint64_t dropped = shared_->dropped.load(std::memory_order_relaxed);
                   dropped > 0 && drained) {
            result = util::fail(failure(
                EndpointFailureStage::JoinFinalize,
                fmt::format("C endpoint stop drain deadline passed with {} items undelivered", dropped)));
        }
        return {std::move(result), observations()};
    }

private:
    endpoint::EndpointResult stop_extension(EndpointFailureStage stage) {
        if (auto stopped = callbacks_.stop(); !stopped) return util::fail(failure(stage, std::move(stopped.error())));
        return {};
    }

    // Waits for a draining worker to end: true once it has; false when the drain deadline passed
    // with the worker inside a call of endpoint_consume, which this stop then gives up on.
    bool wait_for_drain() {
        util::ProgressDeadline& drain = *shared_->drain;
        const auto ended = [&] { return worker_.is_finished(); };
        const auto progress = [&] { return shared_->delivered.load(std::memory_order_relaxed); };
        if (drain.wait_until(ended, progress)) return true;
        // The deadline has passed: a worker between calls ends at its next look, one inside a call
        // is given up on.
        for (;;) {
            if (ended()) return true;
            if (shared_->give_up_call()) return false;
            std::this_thread::sleep_for(idle_poll);
        }
    }

    // The stop that gave up on a call in progress: what the input still holds is discarded and
    // counted as dropped, and the worker is left to end on its own once the call returns (it then
    // stops and finishes the extension itself). The engine's destruction waits for it.
    endpoint::EndpointFinalizationOutcome given_up() {
        const std::uint64_t left = shared_->input.drop_queued();
        shared_->dropped.store(left, std::memory_order_relaxed);
        if (const auto& keeper = callbacks_.abandoned_threads()) {
            keeper->keep(std::move(worker_));
        } else {
            worker_.detach();
        }
        return {util::fail(failure(EndpointFailureStage::JoinFinalize,
                                   fmt::format("C endpoint stop drain deadline passed inside endpoint_consume with {} "
                                               "items undelivered",
                                               left))),
                observations()};
    }

    ForeignCallbacks callbacks_;
    std::shared_ptr<EndpointShared> shared_;
    util::NamedThread worker_;
};

class ForeignPreparedEndpoint final : public endpoint::PreparedEndpointDriver {
public:
    ForeignPreparedEndpoint(ForeignCallbacks callbacks, endpoint::EndpointSignalReceiver receiver)
        : callbacks_(std::move(callbacks)), receiver_(std::move(receiver)) {}

    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override {
        auto shared = std::make_shared<EndpointShared>(std::move(*receiver_));
        receiver_.reset();
        auto spawned = util::NamedThread::spawn(std::string(endpoint_worker_name),
                                                [gate, shared, callbacks = callbacks_]() mutable {
                                                    run_guarded(gate, *shared, callbacks);
                                                });
        if (!spawned) return util::fail(failure(EndpointFailureStage::Start, std::move(spawned.error())));
        return std::unique_ptr<endpoint::RunningEndpointDriver>(
            std::make_unique<ForeignRunningEndpoint>(callbacks_, std::move(shared), std::move(*spawned)));
    }

    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override {
        if (auto closed = stop_then_finish(callbacks_); !closed) {
            return util::fail(failure(EndpointFailureStage::CancelPreparation, std::move(closed.error())));
        }
        return {};
    }

private:
    // Whatever escapes the worker's body is a panic of the worker, reported at the join. A worker
    // whose call a stop gave up on stops and finishes the extension once that call has returned,
    // as the join would have (neither after a failed call); the stop has reported already.
    static TDV_FORCED_UNWIND_HANDLER void run_guarded(const endpoint::EndpointStartGate& gate, EndpointShared& shared,
                                                      const ForeignCallbacks& callbacks) {
        try {
            auto ran = run_worker(gate, shared, callbacks);
            if (shared.given_up()) {
                if (ran) (void)stop_then_finish(callbacks);
            } else if (!ran) {
                shared.failure = std::move(ran.error());
            }
        } catch (const ::abi::__forced_unwind&) {
            throw;
        } catch (...) {
            shared.panicked = true;
        }
    }

    ForeignCallbacks callbacks_;
    std::optional<endpoint::EndpointSignalReceiver> receiver_;
};

}  // namespace

util::Result<void, graph::ConfigError> ForeignSourceFactory::validate_config(const src::SourceConfig&) const {
    return {};
}

util::Result<std::unique_ptr<src::SourceDriver>, std::string> ForeignSourceFactory::create(const src::SourceConfig&) const {
    return std::unique_ptr<src::SourceDriver>(std::make_unique<ForeignSourceDriver>(manifest_.outputs().front(), callbacks_));
}

util::Result<void, std::string> ForeignSourceDriver::prepare(const src::SourcePrepareContext& context) {
    if (context.session) session_ = context.session;
    return callbacks_.prepare();
}

util::Result<src::SourceNext, std::string> ForeignSourceDriver::next(const src::SourceCancellation& cancellation) {
    // One flag for "stop producing": a finish request and a cancellation alike.
    const bool cancelled = cancellation.is_finish_requested();
    if (callbacks_.functions().source_next == nullptr) return util::fail(std::string("source_next callback is missing"));
    auto parsed = callbacks_.source_next(cancelled);
    if (!parsed) return util::fail(std::move(parsed.error()));
    auto* output = std::get_if<ForeignOutput>(&*parsed);
    if (output == nullptr) return src::SourceNext(src::SourceEnd{});

    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
    if (!session_) return util::fail(std::string("foreign source missing Session prepare context"));
    const src::SourceOutputIdentity* identity = session_->output(output_.name());
    if (identity == nullptr) return util::fail(std::string("foreign source output identity is missing"));

    auto timing = graph::SignalTiming::try_new({
        .source_timestamp_ns = output->source_timestamp_ns,
        .session_timestamp_ns = stamped(output->session_timestamp_ns),
        .observed_timestamp_ns = output->source_timestamp_ns,
        .duration_ns = output->duration_ns,
    });
    if (!timing) return util::fail(std::string(to_string(timing.error())));
    auto lineage = graph::SignalLineage::try_new({
        .session_id = session_->session_id,
        .stream_id = identity->stream_id,
        .source_id = session_->source_id,
        .clock_id = 1,
        .sequence_number = sequence_,
        .source_generation = 1,
        .discontinuity_epoch = 0,
        .policy_epoch = 0,
    });
    if (!lineage) return util::fail(std::string(to_string(lineage.error())));
    return src::SourceNext(src::SourceEmission{
        output_.name(),
        graph::SignalEnvelope{output_.signal(), graph::SignalPayload::bytes(std::move(output->payload)), *lineage,
                              *timing, std::nullopt},
        output->terminal});
}

util::Result<void, std::string> ForeignSourceDriver::close() { return stop_then_finish(callbacks_); }

util::Result<void, graph::ConfigError> ForeignOperatorFactory::validate_config(const graph::NodeConfig&) const {
    return {};
}

util::Result<std::unique_ptr<graph::operators::AsyncNode>, graph::NodeError> ForeignOperatorFactory::create(
    const graph::NodeConfig&) const {
    return std::unique_ptr<graph::operators::AsyncNode>(std::make_unique<ForeignOperator>(manifest_, callbacks_));
}

util::Result<void, graph::ConfigError> ForeignEndpointDefinition::validate_config(const graph::NodeConfig&) const {
    return {};
}

endpoint::PreparedDriverResult ForeignEndpointFactory::prepare(std::vector<endpoint::EndpointPortInput> inputs) {
    if (inputs.size() != 1) {
        return util::fail(failure(EndpointFailureStage::Prepare, "C endpoint v1 requires exactly one typed signal input"));
    }
    if (auto prepared = callbacks_.prepare(); !prepared) {
        return util::fail(failure(EndpointFailureStage::Prepare, std::move(prepared.error())));
    }
    auto* receiver = std::get_if<endpoint::EndpointSignalReceiver>(&inputs.front().receiver);
    if (receiver == nullptr) {
        return util::fail(failure(EndpointFailureStage::Prepare, "C endpoint v1 rejects realtime audio receivers"));
    }
    return std::unique_ptr<endpoint::PreparedEndpointDriver>(
        std::make_unique<ForeignPreparedEndpoint>(callbacks_, std::move(*receiver)));
}

}  // namespace tindervox::abi::extension
