// Operator preparation in dependency order, the preparation task each operator runs on the host,
// the wiring of operator outputs, the operator-fed endpoints and the unwinding of operators.
#include "engine/session_engine/running/operator_runtimes.h"

#include <algorithm>
#include <map>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/graph/overloaded.h"
#include "engine/runtime/operators/race.h"
#include "engine/util/parker.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {
namespace {

namespace e = control::session_start_error;
namespace m = prepare::mappings;
namespace ops = runtime::operators;
using control::SessionStartError;
using events::SessionRollbackFailure;
using runtime::generated_audio::GeneratedAudioBridge;
using runtime::plan::EdgeTelemetrySnapshot;

// Brings up a session's operators so that one fed by another is prepared after its producer. A
// prepared operator's outputs become pending inputs of later operators, inputs kept for endpoints,
// or bridges back into audio, and the pending list is what makes the next operator runnable.
// Workers are spawned and ended through tasks on the operator host, with a time limit. A failure
// on the way unwinds the operators already running, last first, and later rollbacks use the same
// cancel path. Input observations are kept beside the workers for metrics.
constexpr std::string_view kCancelOperator = "cancel_operator";

// What a compiled typed input into an operator must look like; one per (operator, input port).
struct DownstreamInput {
    graph::RouteSettings route;
    graph::SignalSpec signal;
    graph::MediaCaps media;
    graph::EdgeId edge_id;
    std::size_t capacity = 0;
};
using DownstreamKey = std::pair<std::uint64_t, std::string>;
using DownstreamIndex = std::map<DownstreamKey, DownstreamInput>;

// The instance is part of the key because two operators may use the same port name.
DownstreamKey key_of(graph::OperatorInstanceId instance, const std::string& port) { return {instance.value(), port}; }

// What the preparation task hands back: the running worker and one receiver per output branch.
struct PreparedOperatorTask {
    // The caller matches `outputs` to its compiled routes by index, so their order matters.
    ops::AsyncOperatorWorker worker;
    std::vector<ops::AsyncOperatorNamedOutput> outputs;
};
using PreparedOperatorTaskResult = util::Result<PreparedOperatorTask, std::string>;

// Keeps the node alive for as long as its pending call may still run, also once the call lost its
// race and was left behind.
template <class T>
asio::awaitable<T> keep_node_alive([[maybe_unused]] std::shared_ptr<graph::operators::AsyncNode> node,
                                   asio::awaitable<T> work) {
    // The local is destroyed before the coroutine's parameters, so the call goes away before the
    // node it may still refer to.
    asio::awaitable<T> call = std::move(work);
    co_return co_await std::move(call);
}

// `first` carries a number for the kinds that report one, such as the limit in milliseconds of a
// timed-out prepare; the other use here leaves it at 0.
std::string worker_error_text(ops::AsyncOperatorWorkerError::Kind kind, std::string text, std::uint64_t first = 0) {
    return ops::AsyncOperatorWorkerError{kind, std::move(text), first}.to_string();
}

// Runs on the operator host. A node's `prepare` that is ready is taken as it is; a pending one is
// bounded by the resolved manifest's process timeout.
asio::awaitable<PreparedOperatorTaskResult> run_preparation_task(
    std::shared_ptr<graph::operators::AsyncOperatorFactory> factory, graph::NodeConfig config,
    std::vector<ops::SessionOperatorInput> inputs, std::vector<ops::NamedOutputBranchSpec> outputs) {
    using Kind = ops::AsyncOperatorWorkerError::Kind;
    // Checked before the factory is asked for anything, so an operator without inputs creates no
    // node.
    if (inputs.empty()) co_return util::fail(std::string("Session-composed async operator requires at least one input"));
    auto manifest = factory->resolve_manifest(config);
    if (!manifest) co_return util::fail(manifest.error().to_string());
    if (auto valid = manifest->validate(); !valid) co_return util::fail(std::string(to_string(valid.error())));
    // The context is built before the node is created, so inputs or outputs that do not fit the
    // manifest fail without a node.
    auto context = ops::session_composed_prepare_context(*manifest, inputs, outputs);
    if (!context) co_return util::fail(context.error().to_string());
    auto created = factory->create(config);
    if (!created) co_return util::fail(created.error().to_string());
    std::shared_ptr<graph::operators::AsyncNode> node = std::move(*created);

    const std::uint32_t timeout_ms = manifest->process_timeout_ms();
    graph::operators::AsyncCall<graph::operators::OperatorStatus> call = node->prepare(std::move(*context));
    std::optional<graph::operators::OperatorStatus> prepared;
    // A ready result is taken without suspending and without setting up a race, so no timeout
    // applies to it.
    if (call.is_ready()) {
        prepared.emplace(std::move(call).take_ready());
    } else {
        // The wrapper holds its own reference to the node, because this coroutine drops its
        // reference when it returns on a timeout. With a process timeout of 500, the race ends
        // without a value after about 500 ms and the error text is given 500.
        ops::RaceResult<graph::operators::OperatorStatus> raced =
            co_await ops::race_call(keep_node_alive(node, std::move(call).take_pending()),
                                    util::steady_deadline_after(std::chrono::milliseconds(timeout_ms)), nullptr);
        if (!raced.value) co_return util::fail(worker_error_text(Kind::PrepareTimedOut, {}, timeout_ms));
        prepared = std::move(raced.value);
    }
    // The optional is filled on both paths above; the inner status tells whether the node accepted
    // the preparation.
    if (!*prepared) co_return util::fail(worker_error_text(Kind::PrepareFailed, prepared->error().to_string()));

    // Branches are built only for a node that prepared successfully, and the receivers among them
    // go back to the caller.
    auto branches = ops::build_named_output_branches(*manifest, outputs);
    if (!branches) co_return util::fail(branches.error().to_string());
    std::vector<ops::AsyncOperatorWorkerSource> sources;
    sources.reserve(inputs.size());
    for (ops::SessionOperatorInput& input : inputs) sources.push_back(std::move(input).into_source());
    // The worker is spawned on the executor this task runs on, so it lives on the operator host
    // and outlasts the task.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // Spawning is the last step. The failures this task reports come before it, so none of them
    // leaves a running worker behind.
    ops::AsyncOperatorWorker worker = ops::AsyncOperatorWorker::prepare_and_spawn_session_composed(
        executor, std::move(*manifest), std::move(node), std::move(sources), std::move(branches->fanouts));
    co_return PreparedOperatorTask{std::move(worker), std::move(branches->outputs)};
}

// Cancels one operator: its bridges first, then its worker on the host.
void cancel_operator(ops::AsyncRuntimeHost& host, graph::OperatorInstanceId id,
                     std::vector<GeneratedAudioBridge>& bridges, std::optional<ops::AsyncOperatorWorker> worker,
                     std::chrono::milliseconds lifecycle_timeout, std::vector<SessionRollbackFailure>& failures) {
    // The results of the bridges are dropped; only the worker's end can add a failure record.
    for (GeneratedAudioBridge& bridge : bridges) (void)std::move(bridge).cancel_and_join();
    bridges.clear();
    // A running binding may no longer have its worker. Its bridges are still cancelled, and there
    // is nothing left to end.
    if (!worker) return;
    if (auto failure = end_operator_worker(host, std::move(*worker), lifecycle_timeout, true)) {
        failures.push_back({events::SessionControlFailure(events::session_component::Operator{id}, kCancelOperator,
                                                          std::move(*failure)),
                            events::SessionRollbackStage::CancelOperator});
    }
}

// The record a typed edge's statistics give, in a plan edge's terms.
EdgeTelemetrySnapshot typed_delivery(const graph::SignalEdgeStats& stats) noexcept {
    // The counters are read one by one without ordering between them, so a record taken while
    // signals flow may mix values of slightly different moments. Fields a typed edge has no
    // counterpart for keep their defaults.
    constexpr auto relaxed = std::memory_order_relaxed;
    EdgeTelemetrySnapshot record;
    record.queue_capacity_frames = stats.capacity_signals;
    record.queue_depth_frames = stats.depth_signals.load(relaxed);
    record.queue_peak_frames = stats.peak_depth_signals.load(relaxed);
    record.frames_enqueued_total = stats.enqueued_total.load(relaxed);
    record.frames_delivered_total = stats.received_total.load(relaxed);
    record.frames_dropped_total = stats.dropped_total.load(relaxed);
    return record;
}

// Adds `from` into `into`: counters saturating, maxima by the larger; percentiles stay as they are.
void accumulate(EdgeTelemetrySnapshot& into, const EdgeTelemetrySnapshot& from) noexcept {
    using S = EdgeTelemetrySnapshot;
    // Summing goes by this table, so a new counter has to be listed here to appear in totals.
    // Capacity and depth are added too: inputs with capacities 8 and 16 are reported as one of 24.
    static constexpr std::uint64_t S::*kCounters[] = {
        &S::queue_capacity_frames,
        &S::queue_depth_frames,
        &S::frames_enqueued_total,
        &S::frames_delivered_total,
        &S::frames_dropped_total,
        &S::overruns_total,
        &S::receiver_unavailable_drops_total,
        &S::queue_full_drops_total,
        &S::shared_reference_exhausted_drops_total,
        &S::branch_pool_exhausted_drops_total,
        &S::invalid_copy_policy_drops_total,
        &S::freeze_failed_drops_total,
        &S::discontinuities_total,
        &S::source_identity_discontinuities_total,
        &S::sequence_discontinuities_total,
        &S::timestamp_discontinuities_total,
        &S::lineage_epoch_discontinuities_total,
        &S::manually_reported_discontinuities_total,
        &S::enqueue_to_receive_samples_total,
        &S::enqueue_to_receive_invalid_order_total,
        &S::source_timestamp_to_receive_samples_total,
        &S::source_timestamp_to_receive_missing_total,
        &S::source_timestamp_to_receive_future_total,
        &S::worker_failures_total,
        &S::shutdown_discarded_total,
    };
    // Peaks of different inputs need not fall at the same time, so they are not added: peaks of 5
    // and 9 give 9.
    static constexpr std::uint64_t S::*kMaxima[] = {
        &S::queue_peak_frames,
        &S::enqueue_to_receive_max_ns,
        &S::source_timestamp_to_receive_max_ns,
    };
    // A sum that would overflow stays at the largest value instead of wrapping to a small one.
    for (auto field : kCounters) into.*field = util::saturating_add(into.*field, from.*field);
    for (auto field : kMaxima) into.*field = std::max(into.*field, from.*field);
}

}  // namespace

// Sets the edge and leaves the statistics null; the other methods tell the two kinds of input
// apart by which pointer is set.
OperatorInputObservationBinding OperatorInputObservationBinding::plan_edge(
    std::string port_name, std::shared_ptr<runtime::plan::EdgeTelemetry> edge, std::uint64_t stem_id) {
    return OperatorInputObservationBinding(std::move(port_name), std::move(edge), nullptr, stem_id, std::nullopt);
}

// The counterpart for typed inputs: statistics without an edge, no stem, and the producing
// operator when there is one.
OperatorInputObservationBinding OperatorInputObservationBinding::typed(
    std::string port_name, std::shared_ptr<const graph::SignalEdgeStats> stats,
    std::optional<graph::OperatorInstanceId> upstream_operator) {
    return OperatorInputObservationBinding(std::move(port_name), nullptr, std::move(stats), std::nullopt,
                                           upstream_operator);
}

// The plan edge wins if it is set. With neither pointer set the result is a default record, not an
// error.
EdgeTelemetrySnapshot OperatorInputObservationBinding::delivery() const noexcept {
    if (edge_) return edge_->snapshot();
    if (stats_) return typed_delivery(*stats_);
    return {};
}

runtime::plan::RouteFullSnapshot OperatorInputObservationBinding::full() const noexcept {
    // Only plan edges keep this record, so a typed input answers with an empty one.
    return edge_ ? edge_->full_snapshot() : runtime::plan::RouteFullSnapshot{};
}

EdgeTelemetrySnapshot OperatorInputObservationBinding::aggregate(
    std::span<const OperatorInputObservationBinding> inputs) noexcept {
    // A lone plan edge is returned whole because `accumulate` does not carry percentiles. With two
    // inputs, or a single typed one, the total is built from a default record instead.
    if (inputs.size() == 1 && inputs.front().is_plan_edge()) return inputs.front().delivery();
    EdgeTelemetrySnapshot total;
    for (const OperatorInputObservationBinding& input : inputs) accumulate(total, input.delivery());
    return total;
}

std::uint64_t OperatorInputObservationBinding::stale_total(
    std::span<const OperatorInputObservationBinding> inputs) noexcept {
    std::uint64_t total = 0;
    for (const OperatorInputObservationBinding& input : inputs) {
        // Typed inputs keep no stale count and add nothing.
        if (input.edge_) {
            total = util::saturating_add(total, input.edge_->stale_frames_total.load(std::memory_order_relaxed));
        }
    }
    return total;
}

std::vector<SessionOperatorInputMetrics> OperatorInputObservationBinding::per_port(
    std::span<const OperatorInputObservationBinding> inputs) {
    std::vector<SessionOperatorInputMetrics> out;
    out.reserve(inputs.size());
    for (const OperatorInputObservationBinding& input : inputs) {
        // Each input is reported unmerged and in the given order, so the percentiles that
        // `aggregate` loses are still found here.
        out.push_back({input.port_name(), input.delivery(), input.full()});
    }
    return out;
}

// `pending_endpoint_inputs` is not carried over. Endpoint inputs must be collected before this
// conversion, or their receivers are destroyed with `prepared`.
RunningOperatorBinding::RunningOperatorBinding(PreparedOperatorRuntime prepared)
    : inputs(std::move(prepared.inputs)),
      bridges(std::move(prepared.bridges)),
      lifecycle_timeout(prepared.lifecycle_timeout),
      worker(std::move(prepared.worker)),
      metrics(std::move(prepared.metrics)),
      operator_instance_id(prepared.operator_instance_id) {}

// Takes over the mappings and the inputs already produced. It repeatedly picks an operator whose
// typed inputs are pending, spawns it and adds its outputs for other operators to `pending`. It
// succeeds only when no mapping and no pending input is left.
util::Result<std::vector<PreparedOperatorRuntime>, OperatorSetupFailure> prepare_operator_runtimes(
    ops::AsyncRuntimeHost& host, std::uint64_t session_id, std::vector<m::PreparedOperatorMapping> mappings,
    std::vector<PendingOperatorTypedInput> pending) {
    std::vector<PreparedOperatorRuntime> prepared;
    // Room for every operator is reserved here, so the reference to the newest entry held while
    // its outputs are wired is not invalidated by growth.
    prepared.reserve(mappings.size());
    DownstreamIndex index;
    for (const m::PreparedOperatorMapping& mapping : mappings) {
        for (const m::PreparedOperatorInputMapping& input : mapping.inputs) {
            const auto* typed = std::get_if<m::PreparedTypedOperatorInput>(&input);
            if (typed == nullptr) continue;
            // Copied out now, since the mappings are moved and consumed one by one below while
            // producers still look up their consumers. If an operator lists a port twice, the
            // first entry is kept.
            index.try_emplace(key_of(mapping.operator_instance_id, typed->input_port),
                              DownstreamInput{typed->route, typed->signal, typed->media, typed->edge_id, typed->capacity});
        }
    }

    // Unwinds `unwound` (in preparation order, so the last is cancelled first) and fails with `error`.
    const auto fail = [&](SessionStartError error) {
        // Leaves `prepared` moved from, so a caller of this lambda has to return its result at
        // once.
        std::vector<SessionRollbackFailure> failures = rollback_operator_runtimes(host, std::move(prepared));
        return util::fail(OperatorSetupFailure{std::move(error), std::move(failures)});
    };
    const auto preparation = [](graph::OperatorInstanceId id, std::string message) {
        return SessionStartError{e::OperatorPreparation{id, std::move(message)}};
    };
    // The iterator is good only until `pending` changes. Both consuming an input and wiring an
    // output change it, so the lookup is repeated instead of kept.
    const auto is_pending = [&](graph::OperatorInstanceId id, const std::string& port) {
        return std::ranges::find_if(pending, [&](const PendingOperatorTypedInput& p) {
            return p.operator_instance_id == id && p.input.port_name == port;
        });
    };

    std::vector<m::PreparedOperatorMapping> remaining = std::move(mappings);
    while (!remaining.empty()) {
        // Plan-edge inputs are ready from the start; typed ones wait for their producer. If B is
        // listed first but reads A's output, the first pass skips B and picks A, wiring A makes
        // B's input pending, and the second pass picks B.
        auto chosen = std::ranges::find_if(remaining, [&](const m::PreparedOperatorMapping& mapping) {
            return std::ranges::all_of(mapping.inputs, [&](const m::PreparedOperatorInputMapping& input) {
                const auto* typed = std::get_if<m::PreparedTypedOperatorInput>(&input);
                return typed == nullptr || is_pending(mapping.operator_instance_id, typed->input_port) != pending.end();
            });
        });
        // Reached when the remaining operators wait for each other or for an input nobody
        // produced. The list is not empty here, so `front()` is valid, and its operator is the one
        // named in the error.
        if (chosen == remaining.end()) {
            return fail(preparation(remaining.front().operator_instance_id,
                                    "operator dependency topology produced no runnable instance"));
        }
        // The mapping is moved out before the erase, which would destroy it and invalidate
        // `chosen`.
        m::PreparedOperatorMapping mapping = std::move(*chosen);
        remaining.erase(chosen);
        const graph::OperatorInstanceId id = mapping.operator_instance_id;
        const graph::operators::AsyncOperatorManifest& manifest = mapping.factory->manifest();

        const auto declared_outputs = manifest.descriptor().outputs();
        const auto position = [&](const std::string& port) {
            const auto found = std::ranges::find_if(declared_outputs, [&](const auto& p) { return p.name() == port; });
            // A port the manifest does not declare gets the index one past the last and is sorted
            // behind the declared ones.
            return static_cast<std::size_t>(found - declared_outputs.begin());
        };
        // Puts the routes in the manifest's port order, which the matching by index below relies
        // on. The sort is stable, so routes of one port keep their order: with ports text and
        // audio declared, the routes audio, text 1, text 2 become text 1, text 2, audio.
        std::ranges::stable_sort(mapping.outputs, {}, [&](const m::PreparedOperatorOutputMapping& output) {
            return position(output.output_port);
        });

        std::vector<ops::SessionOperatorInput> inputs;
        std::vector<OperatorInputObservationBinding> observations;
        inputs.reserve(mapping.inputs.size());
        observations.reserve(mapping.inputs.size());
        for (m::PreparedOperatorInputMapping& input : mapping.inputs) {
            // The telemetry handle is taken for the observation before the receiver moves into the
            // input; afterwards the receiver is gone from the mapping.
            if (auto* plan = std::get_if<m::PreparedPlanEdgeOperatorInput>(&input)) {
                observations.push_back(OperatorInputObservationBinding::plan_edge(
                    plan->input_port, plan->receiver.telemetry(), plan->stem_id.value()));
                inputs.emplace_back(ops::CompiledOperatorInput{
                    std::move(plan->receiver),
                    ops::CompiledOperatorInputDetails{
                        .edge = plan->edge_id,
                        .node = mapping.node_id,
                        .port_name = plan->input_port,
                        .signal = plan->signal,
                        .route = plan->route,
                        .media = plan->media,
                        .queue_capacity = plan->capacity,
                        .stem = {.session_id = session_id, .stem_id = plan->stem_id.value(), .stream_id = plan->stream_id},
                    }});
                continue;
            }
            auto& typed = std::get<m::PreparedTypedOperatorInput>(input);
            // The choice above saw each port pending, but a mapping that names one port twice uses
            // the entry up the first time, and this check catches the second.
            auto entry = is_pending(id, typed.input_port);
            if (entry == pending.end()) {
                return fail(preparation(id, fmt::format("compiled typed input '{}' from {} was not produced",
                                                        typed.input_port, m::debug_form(typed.origin))));
            }
            // Taken out of the list for good, so one receiver feeds one input. If a check below
            // fails, the receiver is released with `taken`.
            PendingOperatorTypedInput taken = std::move(*entry);
            pending.erase(entry);
            const ops::TypedOperatorInput& offered = taken.input;
            // The producer's side must agree with what was compiled for this input. An offered
            // input without an edge id fails too, as an empty optional never equals a filled one.
            if (offered.edge != std::optional(typed.edge_id) || offered.signal != typed.signal ||
                offered.route != typed.route || offered.queue_capacity != typed.capacity) {
                return fail(preparation(id, fmt::format("typed input '{}' disagrees with compiled edge {} from {}",
                                                        typed.input_port, typed.edge_id, m::debug_form(typed.origin))));
            }
            // An upstream operator is recorded only when the input comes from an operator's
            // output; other origins leave it empty.
            const auto* from_operator = std::get_if<m::PreparedTypedInputOrigin::OperatorOutput>(&typed.origin.value);
            // `offered` refers into `taken`, so its statistics have to be read before the input is
            // moved into `inputs`.
            observations.push_back(OperatorInputObservationBinding::typed(
                typed.input_port, offered.receiver.stats(),
                from_operator != nullptr ? std::optional(from_operator->operator_instance_id) : std::nullopt));
            inputs.emplace_back(std::move(taken.input));
        }

        // The host's limit is longer than the process timeout by a margin, because the task does
        // more than the bounded prepare: it also creates the node and spawns the worker. The same
        // limit is kept for ending the operator later.
        const std::chrono::milliseconds lifecycle_timeout =
            std::chrono::milliseconds(manifest.process_timeout_ms()) + kOperatorLifecycleMargin;

        // A branch into another operator is cut from the same compiled input that operator is
        // checked against, so the two cannot disagree. The worker waits for room in the branches
        // into other operators and into re-entry bridges (the chain after it); other routes keep
        // their loss policy.
        std::vector<ops::NamedOutputBranchSpec> branches;
        branches.reserve(mapping.outputs.size());
        for (const m::PreparedOperatorOutputMapping& output : mapping.outputs) {
            // The last value makes the worker wait for room. It starts as true only for re-entry
            // bridges, and the operator case below sets it as well.
            runtime::typed::TypedEdgeBranchSpec branch{output.route, output.capacity,
                                                       std::holds_alternative<m::PreparedGeneratedAudioIngress>(output.target)};
            if (const auto* target = std::get_if<m::PreparedOperatorInputTarget>(&output.target)) {
                // Failing here happens before the worker exists. It also guarantees that the
                // lookup of the same key during wiring finds an entry.
                const auto found = index.find(key_of(target->operator_instance_id, target->input_port));
                if (found == index.end()) {
                    return fail(preparation(id, fmt::format("compiled downstream typed input '{}' has no route settings",
                                                            target->input_port)));
                }
                // The consumer's route and capacity replace those of the output mapping.
                branch = {found->second.route, found->second.capacity, true};
            }
            branches.push_back({output.output_port, std::move(branch)});
        }

        auto task = host.execute(lifecycle_timeout,
                                 run_preparation_task(mapping.factory, mapping.config, std::move(inputs), branches));
        // There are two layers of failure: the host could not complete the task, or the task
        // finished with an error of its own. In both cases this operator is not in `prepared` yet,
        // so only the earlier ones are unwound.
        if (!task) return fail(preparation(id, task.error().to_string()));
        if (!*task) return fail(preparation(id, std::move(task->error())));
        PreparedOperatorTask& spawned = **task;

        // Taken before the worker is moved into `prepared`, so metrics can be read without going
        // through the worker.
        std::shared_ptr<ops::AsyncOperatorObservationState> metrics = spawned.worker.observation_state();
        prepared.push_back(PreparedOperatorRuntime{
            .inputs = std::move(observations),
            .pending_endpoint_inputs = {},
            .bridges = {},
            .lifecycle_timeout = lifecycle_timeout,
            .worker = std::move(spawned.worker),
            .metrics = std::move(metrics),
            .operator_instance_id = id,
        });
        PreparedOperatorRuntime& runtime = prepared.back();

        // From here on this operator runs: a failure unwinds it with the ones before.
        if (spawned.outputs.size() != mapping.outputs.size()) {
            // Equal counts are what make the indexed access in the loop below valid.
            return fail(preparation(id, "operator output branch count did not match compiled routes"));
        }
        for (std::size_t i = 0; i < mapping.outputs.size(); ++i) {
            m::PreparedOperatorOutputMapping& output = mapping.outputs[i];
            ops::AsyncOperatorNamedOutput& named = spawned.outputs[i];
            // Confirms that the task's branches follow the sorted routes; otherwise a receiver
            // could be wired to the target of another port.
            if (named.port_name != output.output_port) {
                return fail(preparation(id, "operator output port order did not match compiled routes"));
            }
            std::optional<SessionStartError> failed = std::visit(
                graph::detail::Overloaded{
                    [&](m::PreparedOperatorInputTarget& target) -> std::optional<SessionStartError> {
                        // `at` does not throw here, since building the branches already found this
                        // key and the index has not changed since.
                        const DownstreamInput& compiled =
                            index.at(key_of(target.operator_instance_id, target.input_port));
                        // This entry is what makes the consuming operator eligible on a later
                        // pass. Its values come from the same compiled input they are compared
                        // with there.
                        pending.push_back(PendingOperatorTypedInput{
                            ops::TypedOperatorInput{
                                .port_name = target.input_port,
                                .signal = compiled.signal,
                                .media = compiled.media,
                                .route = compiled.route,
                                .edge = compiled.edge_id,
                                .queue_capacity = compiled.capacity,
                                .receiver = std::move(named.receiver),
                            },
                            target.operator_instance_id});
                        return std::nullopt;
                    },
                    [&](m::PreparedSignalRouteMapping& route) -> std::optional<SessionStartError> {
                        // The declared port gives the media; the route's own media is the fallback
                        // when the manifest has no such output.
                        const graph::PortSpec* port = manifest.descriptor().find_output(output.output_port);
                        runtime.pending_endpoint_inputs.push_back(PendingSignalEndpointInput{
                            .route = std::move(route),
                            .route_settings = output.route,
                            .media = port != nullptr ? port->media() : output.route.media,
                            .receiver = std::move(named.receiver),
                        });
                        return std::nullopt;
                    },
                    [&](m::PreparedGeneratedAudioIngress& ingress) -> std::optional<SessionStartError> {
                        // An operator's audio output is a stream of its own: nothing it emits
                        // takes the place of an earlier emission.
                        auto config = bridge_config(session_id, ingress);
                        config.own_timeline = true;
                        auto bridge = GeneratedAudioBridge::spawn(std::move(named.receiver), std::move(ingress.sender),
                                                                  config);
                        if (!bridge) {
                            return SessionStartError{e::GeneratedAudioReentry{
                                std::string(runtime::generated_audio::to_string(bridge.error()))}};
                        }
                        // Stored with the operator at once, so a failure at a later output cancels
                        // this bridge together with the worker.
                        runtime.bridges.push_back(std::move(*bridge));
                        return std::nullopt;
                    },
                },
                output.target);
            // The first target that fails ends the wiring. Receivers not handed out by then are
            // released with the task's result.
            if (failed) return fail(std::move(*failed));
        }
    }
    // A leftover is an input that no operator took, whether the caller supplied it or an operator
    // produced it. By now the operators are running, so the failure unwinds them all.
    if (!pending.empty()) {
        return fail(preparation(pending.front().operator_instance_id,
                                "Session retained an unconsumed operator input receiver"));
    }
    return prepared;
}

// Works on the operators by reference: it takes their endpoint inputs away but leaves their
// workers and bridges in place. On failure it cancels nothing, so unwinding the operators stays
// with the caller.
util::Result<OperatorFedEndpoints, endpoint_setup::EndpointSetupFailure> collect_and_prepare_operator_endpoint_inputs(
    const declaration::spec::SessionSpec& spec, std::vector<PreparedOperatorRuntime>& operators,
    const endpoint::EndpointDriverRegistry& registry, std::uint64_t started_at_ns) {
    OperatorFedEndpoints out;
    std::vector<endpoint_setup::PendingEndpointPortInput> pending;
    for (PreparedOperatorRuntime& op : operators) {
        for (PendingSignalEndpointInput& input : op.pending_endpoint_inputs) {
            const m::PreparedSignalRouteMapping& route = input.route;
            endpoint::EndpointPrepareContext context{
                .session_id = spec.session_id.value(),
                .endpoint_id = route.endpoint_id,
                .route_id = route.route_id,
                .origin = endpoint::EndpointOriginSignal{},
                .connector_id = route.connector_id,
                .session_timeline_origin_ns = started_at_ns,
                .configuration = route.config,
                .connector_binding = std::nullopt,
            };
            // The binding exists only for routes with a connector and ties that connector to
            // exactly this route and endpoint.
            if (route.connector_id) {
                context.connector_binding =
                    endpoint::TypedConnectorBinding{*route.connector_id, route.route_id, route.endpoint_id};
            }
            // The statistics are taken first because the conversion below consumes the receiver.
            // They let the route be observed after the endpoint owns it.
            out.derived_routes.push_back({route.route_id, route.endpoint_id, input.receiver.stats(), input.route_settings.loss});
            pending.push_back(endpoint_setup::PendingEndpointPortInput{
                .input =
                    endpoint::EndpointPortInput{
                        .route_settings = input.route_settings,
                        .context = std::move(context),
                        .receiver = std::move(input.receiver).into_endpoint_receiver(),
                        .media = input.media,
                        .port_name = route.input_port,
                        .signal = route.signal,
                    },
                .route_id = route.route_id,
                .endpoint_id = route.endpoint_id,
                .telemetry = nullptr,
            });
        }
        // The entries are spent once their receivers have moved, so none is left to be collected a
        // second time.
        op.pending_endpoint_inputs.clear();
    }
    // The inputs of all operators go into one call, so an endpoint fed by several operators is
    // presented with its inputs together.
    auto batches = endpoint_setup::prepare_endpoint_batches(spec, std::move(pending), registry);
    if (!batches) return util::fail(std::move(batches.error()));
    out.bindings = std::move(*batches);
    return out;
}

// Returns nothing on success and the error text otherwise. `cancel` chooses between discarding and
// draining, and both are bounded by `timeout`.
std::optional<std::string> end_operator_worker(ops::AsyncRuntimeHost& host, ops::AsyncOperatorWorker worker,
                                               std::chrono::milliseconds timeout, bool cancel) {
    // Must be fetched before the worker is moved into the task, as it is still needed if the host
    // gives up on it.
    const std::shared_ptr<ops::AsyncOperatorObservationState> state = worker.observation_state();
    auto ended = cancel ? host.execute(timeout, std::move(worker).cancel_and_join())
                        : host.execute(timeout, std::move(worker).drain_and_join());
    if (!ended) {
        // Given up on: what its inputs hold and the input of a call it is inside are lost here, and
        // counted as its input drops, whatever the call does when it returns.
        if (state) (void)state->give_up();
        return ended.error().to_string();
    }
    // Here the worker did end within the limit but reported an error, so its state is not given
    // up.
    if (!*ended) return ended->error().to_string();
    return std::nullopt;
}

// Only asks and does not wait, so it can be called for a whole list before the first join.
// Operators whose worker is gone are skipped.
void request_operator_cancels(std::span<const RunningOperatorBinding> operators) noexcept {
    for (const RunningOperatorBinding& op : operators) {
        if (op.worker) op.worker->request_cancel();
    }
}

std::vector<SessionRollbackFailure> rollback_operator_runtimes(ops::AsyncRuntimeHost& host,
                                                               std::vector<PreparedOperatorRuntime> operators) {
    std::vector<SessionRollbackFailure> failures;
    // Every worker is asked before the first is joined, so they wind down side by side. With three
    // operators, the last is joined first while the other two are already stopping.
    for (const PreparedOperatorRuntime& op : operators) op.worker.request_cancel();
    while (!operators.empty()) {
        PreparedOperatorRuntime op = std::move(operators.back());
        operators.pop_back();
        // Receivers that no endpoint took over are released before the operator is cancelled, so
        // nothing here still holds those outputs during the join.
        op.pending_endpoint_inputs.clear();
        cancel_operator(host, op.operator_instance_id, op.bridges, std::move(op.worker), op.lifecycle_timeout,
                        failures);
    }
    return failures;
}

std::vector<SessionRollbackFailure> rollback_running_operators(ops::AsyncRuntimeHost& host,
                                                               std::vector<RunningOperatorBinding> operators) {
    std::vector<SessionRollbackFailure> failures;
    // The same two passes as for prepared operators: ask everyone, then join from the back. Here a
    // worker may be missing, which both passes allow for.
    request_operator_cancels(operators);
    while (!operators.empty()) {
        RunningOperatorBinding op = std::move(operators.back());
        operators.pop_back();
        cancel_operator(host, op.operator_instance_id, op.bridges, std::move(op.worker), op.lifecycle_timeout,
                        failures);
    }
    return failures;
}

}  // namespace tindervox::session::lifecycle::running
