// The native adapters: a source driver that numbers and stamps what the extension emits, an operator
// that keeps its input's lineage and records the derivation, and an endpoint that feeds the
// extension from its own worker thread.
#include "engine/abi/extension/foreign_nodes.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>

#include "engine/abi/guard.h"
#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/named_thread.h"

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

// What the worker and the running endpoint share.
struct EndpointCounters {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> failures{0};
    // Written by the worker before it ends, read after the join.
    std::optional<std::string> failure;
    bool panicked = false;
};

CallResult consume(const ForeignCallbacks& callbacks, const graph::SignalEnvelope& envelope) {
    if (callbacks.functions().endpoint_consume == nullptr) {
        return util::fail(std::string("endpoint_consume callback is missing"));
    }
    auto record = input_record(envelope);
    if (!record) return util::fail(std::move(record.error()));
    return callbacks.endpoint_consume(*record);
}

CallResult run_worker(const endpoint::EndpointStartGate& gate, endpoint::EndpointSignalReceiver& receiver,
                      EndpointCounters& counters, const ForeignCallbacks& callbacks) {
    const auto stopping = [&] { return counters.stop.load(std::memory_order_acquire); };
    while (!gate.is_open()) {
        if (stopping()) return {};
        std::this_thread::sleep_for(idle_poll);
    }
    for (;;) {
        auto next = receiver.recv_or_end();
        if (next.status == util::PopStatus::Ended) return {};
        if (next.status != util::PopStatus::Item) {
            std::this_thread::sleep_for(idle_poll);
            if (stopping()) return {};
            continue;
        }
        counters.received.fetch_add(1, std::memory_order_relaxed);
        graph::SharedSignalEnvelope envelope = std::move(*next.item);
        if (auto consumed = consume(callbacks, *envelope); !consumed) {
            counters.failures.fetch_add(1, std::memory_order_relaxed);
            return consumed;
        }
        counters.delivered.fetch_add(1, std::memory_order_relaxed);
        envelope.reset();
        if (stopping()) return {};
    }
}

class ForeignRunningEndpoint final : public endpoint::RunningEndpointDriver {
public:
    ForeignRunningEndpoint(ForeignCallbacks callbacks, std::shared_ptr<EndpointCounters> counters, util::NamedThread worker)
        : callbacks_(std::move(callbacks)), counters_(std::move(counters)), worker_(std::move(worker)) {}

    ~ForeignRunningEndpoint() override {
        counters_->stop.store(true, std::memory_order_release);
    }

    [[nodiscard]] endpoint::EndpointDriverObservations observations() const override {
        return {counters_->received.load(std::memory_order_relaxed), counters_->delivered.load(std::memory_order_relaxed),
                0, 0, counters_->failures.load(std::memory_order_relaxed)};
    }

    [[nodiscard]] endpoint::EndpointResult request_stop() override {
        counters_->stop.store(true, std::memory_order_release);
        if (auto stopped = callbacks_.stop(); !stopped) {
            return util::fail(failure(EndpointFailureStage::RequestStop, std::move(stopped.error())));
        }
        return {};
    }

    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override {
        counters_->stop.store(true, std::memory_order_release);
        const auto joined = worker_.join();
        endpoint::EndpointResult result;
        if (!joined || counters_->panicked) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, "C endpoint worker panicked"));
        } else if (counters_->failure) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, *counters_->failure));
        } else if (auto finished = callbacks_.finish(); !finished) {
            result = util::fail(failure(EndpointFailureStage::JoinFinalize, std::move(finished.error())));
        }
        return {std::move(result), observations()};
    }

private:
    ForeignCallbacks callbacks_;
    std::shared_ptr<EndpointCounters> counters_;
    util::NamedThread worker_;
};

class ForeignPreparedEndpoint final : public endpoint::PreparedEndpointDriver {
public:
    ForeignPreparedEndpoint(ForeignCallbacks callbacks, endpoint::EndpointSignalReceiver receiver)
        : callbacks_(std::move(callbacks)), receiver_(std::move(receiver)) {}

    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override {
        auto counters = std::make_shared<EndpointCounters>();
        auto spawned = util::NamedThread::spawn(
            std::string(endpoint_worker_name),
            [gate, counters, callbacks = callbacks_, receiver = std::move(receiver_)]() mutable {
                run_guarded(gate, receiver, *counters, callbacks);
            });
        if (!spawned) return util::fail(failure(EndpointFailureStage::Start, std::move(spawned.error())));
        return std::unique_ptr<endpoint::RunningEndpointDriver>(
            std::make_unique<ForeignRunningEndpoint>(callbacks_, std::move(counters), std::move(*spawned)));
    }

    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override {
        if (auto closed = stop_then_finish(callbacks_); !closed) {
            return util::fail(failure(EndpointFailureStage::CancelPreparation, std::move(closed.error())));
        }
        return {};
    }

private:
    // Whatever escapes the worker's body is a panic of the worker, reported at the join.
    static TDV_FORCED_UNWIND_HANDLER void run_guarded(const endpoint::EndpointStartGate& gate,
                                                      endpoint::EndpointSignalReceiver& receiver,
                                                      EndpointCounters& counters, const ForeignCallbacks& callbacks) {
        try {
            if (auto ran = run_worker(gate, receiver, counters, callbacks); !ran) counters.failure = std::move(ran.error());
        } catch (const ::abi::__forced_unwind&) {
            throw;
        } catch (...) {
            counters.panicked = true;
        }
    }

    ForeignCallbacks callbacks_;
    endpoint::EndpointSignalReceiver receiver_;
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
