// The operator worker: receiving in rotation, the operator loop with its timeouts and cancellation,
// checking and publishing emissions, and the task's spawn and join.
#include "engine/runtime/operators/async_operator_worker.h"

#include "engine/model/contract/operator/call_cancellation.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/util/saturating.h"

namespace tindervox::runtime::operators {

namespace {

using graph::SignalEnvelope;
using graph::operators::AsyncCall;
using graph::operators::AsyncNode;
using graph::operators::AsyncOperatorManifest;
using graph::operators::OperatorEmissions;
using graph::operators::OperatorStatus;
using Clock = std::chrono::steady_clock;
using Kind = AsyncOperatorWorkerError::Kind;

// How long the worker sleeps when no input has anything while a producer is still alive.
constexpr std::chrono::milliseconds kIdlePoll{1};
// How long, during a stop, the readers of a full required route may stand still before the worker
// stops waiting for them: long enough for a reader thread the machine was slow to run.
constexpr std::chrono::milliseconds kStalledRequiredReaders{250};
// Items handled through ready calls before the worker lets the other tasks of the host run: a
// ready call never suspends, so an operator whose inputs are never empty would otherwise hold the
// executor, and neither its peers nor a join would ever get a turn. (A cancel set through
// `request_cancel` needs none: the flag is looked at before every call.)
constexpr std::uint32_t kReadyItemsPerTurn = 32;

AsyncOperatorWorkerError worker_error(Kind kind, std::string text = {}, std::uint64_t first = 0,
                                      std::uint64_t second = 0, std::uint64_t third = 0) {
    return AsyncOperatorWorkerError{kind, std::move(text), first, second, third};
}

template <class Roles>
bool contains_role(const Roles& roles, const graph::SemanticRole& role) noexcept {
    for (const graph::SemanticRole& candidate : roles) {
        if (candidate == role) return true;
    }
    return false;
}

// The sole holder takes the envelope over; otherwise it is copied. Nobody keeps weak references to
// envelopes, so a use count of one cannot rise again, and the fan-out creates every shared envelope
// as a mutable object, so moving out of it is well defined.
//
// The use count is a relaxed read: it tells that the other branches' readers have dropped their
// shares, but does not order their reads of the envelope, on their own threads, before the move.
// Copying and dropping a share are acquire-release changes of that count (libstdc++), so taking and
// dropping one more share here acquires what each of them released when it let go of its own.
SignalEnvelope take_envelope(graph::SharedSignalEnvelope shared) {
    if (shared.use_count() != 1) return *shared;
    { const graph::SharedSignalEnvelope acquire = shared; }
    return std::move(const_cast<SignalEnvelope&>(*shared));
}

// An exclusive frame of the declared stem, as a PCM audio envelope. Its lineage carries the
// frame's identity (the stream id from the frame itself, the permission epoch as the policy
// epoch); its timing is the frame's own, seen by the session at `receive_ns`.
util::Result<SignalEnvelope, AsyncOperatorWorkerError> envelope_from_plan_frame(plan::PlanEdgeReceipt receipt,
                                                                                const CompiledInputStem& stem) {
    if (receipt.frame.is_shared()) return util::fail(worker_error(Kind::SharedPlanFrame, "shared"));
    const frame::FrameLineage lineage = receipt.frame.lineage();
    const frame::AudioFrameInfo info = receipt.frame.info();
    const auto mismatch = [] { return util::fail(worker_error(Kind::InputLineageMismatch)); };
    if (lineage.session_id != stem.session_id || lineage.stem_id != stem.stem_id ||
        (stem.stream_id && info.stream_id != *stem.stream_id)) {
        return mismatch();
    }
    // A frame whose lineage cannot describe a signal (no source generation, a range past the
    // clock's end) cannot belong to the declared stem either.
    auto signal_lineage = graph::SignalLineage::try_new({
        .session_id = lineage.session_id,
        .stream_id = info.stream_id,
        .source_id = lineage.source_id,
        .clock_id = lineage.clock_id,
        .sequence_number = lineage.sequence_number,
        .source_generation = lineage.source_generation,
        .discontinuity_epoch = lineage.discontinuity_epoch,
        .policy_epoch = lineage.permission_epoch,
    });
    if (!signal_lineage) return mismatch();
    auto timing = graph::SignalTiming::try_new({
        .source_timestamp_ns = lineage.timestamp_ns,
        .session_timestamp_ns = receipt.receive_ns,
        .observed_timestamp_ns = std::nullopt,
        .duration_ns = lineage.duration_ns == 0 ? std::nullopt : std::optional<std::uint64_t>(lineage.duration_ns),
    });
    if (!timing) return mismatch();
    auto exclusive = std::get<frame::LineagedAudioFrame>(std::move(receipt.frame).into_value());
    std::optional<frame::SharedLineagedAudioFrame> shared = std::move(exclusive).freeze();
    // Only a slot that someone else already shares refuses to freeze.
    if (!shared) return util::fail(worker_error(Kind::SharedPlanFrame, "shared"));
    return SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio()},
        .payload = graph::SignalPayload::audio(std::move(*shared)),
        .lineage = *signal_lineage,
        .timing = *timing,
        .derivation = std::nullopt,
    };
}

// The received item must fit the declared input port it arrives on.
AsyncOperatorWorkerResult check_input(const AsyncOperatorManifest& manifest, const ReceivedOperatorInput& item) {
    for (const graph::PortSpec& port : manifest.descriptor().inputs()) {
        if (port.name() != item.port_name) continue;
        if (!port.admits(item.envelope.signal)) return util::fail(worker_error(Kind::SignalMismatch));
        return {};
    }
    return util::fail(worker_error(Kind::UndeclaredInputPort, item.port_name));
}

// The declared output port an emission matches, and that port's fan-out: the first steps of
// publishing it.
util::Result<NamedOutputFanout*, AsyncOperatorWorkerError> match_output(const AsyncOperatorManifest& manifest,
                                                                        const SignalEnvelope& envelope,
                                                                        std::vector<NamedOutputFanout>& outputs) {
    const auto& signal = envelope.signal;
    const graph::PortSpec* matched = nullptr;
    std::size_t candidates = 0;
    for (const graph::PortSpec& port : manifest.descriptor().outputs()) {
        if (!port.admits(signal)) continue;
        if (++candidates == 1) matched = &port;
    }
    if (candidates == 0) return util::fail(worker_error(Kind::SignalMismatch));
    if (candidates > 1) {
        // Only the role can tell same-typed ports apart.
        matched = nullptr;
        std::size_t by_role = 0;
        for (const graph::PortSpec& port : manifest.descriptor().outputs()) {
            if (!port.admits(signal) || !port.signal().role || port.signal().role != signal.role) continue;
            ++by_role;
            matched = &port;
        }
        if (by_role != 1) return util::fail(worker_error(Kind::AmbiguousOutput));
    }

    const graph::operators::OperatorOutputRolePolicy& policy = manifest.role_policy();
    const bool role_allowed = policy.allowed_roles.empty()
                                  ? signal.role == matched->signal().role
                                  : signal.role && contains_role(policy.allowed_roles, *signal.role);
    if (!role_allowed) return util::fail(worker_error(Kind::UndeclaredRole));

    for (NamedOutputFanout& candidate : outputs) {
        if (candidate.port_name == matched->name()) return &candidate;
    }
    return util::fail(worker_error(Kind::NoRuntimeOutputPort));
}

// Publishes one envelope on the output it matched: the remaining steps of `fan_out_outputs`.
AsyncOperatorWorkerResult publish_matched(const AsyncOperatorManifest& manifest, SignalEnvelope envelope,
                                          NamedOutputFanout& output, AsyncOperatorObservationState& state) {
    const auto& signal = envelope.signal;
    const graph::operators::OperatorOutputRolePolicy& policy = manifest.role_policy();
    if (!envelope.derivation) return util::fail(worker_error(Kind::OutputWithoutDerivation));
    const graph::SignalDerivation& derivation = *envelope.derivation;
    if (derivation.operator_id() != manifest.operator_id() || derivation.operator_revision() != manifest.revision() ||
        derivation.operator_generation() != manifest.implementation_generation()) {
        return util::fail(worker_error(Kind::OutputLineageMismatch));
    }
    if (!envelope.validate()) return util::fail(worker_error(Kind::SignalMismatch));

    const bool terminal = signal.role && contains_role(policy.terminal_roles, *signal.role);
    util::atomic_saturating_add(terminal ? state.output_terminal_total : state.output_nonterminal_total);

    auto published = output.fanout.publish(std::move(envelope), terminal);
    if (published) {
        util::atomic_saturating_add(state.output_emitted_total, published->delivered);
        util::atomic_saturating_add(state.output_dropped_total, published->dropped);
        return {};
    }
    using Publish = typed::TypedEdgePublishError;
    const auto& error = published.error().value;
    if (const auto* too_large = std::get_if<Publish::PayloadTooLarge>(&error)) {
        util::atomic_saturating_add(state.output_dropped_total);
        return util::fail(worker_error(Kind::OutputPayloadTooLarge, {}, too_large->branch, too_large->payload_bytes,
                                       too_large->max_payload_bytes));
    }
    if (const auto* full = std::get_if<Publish::RequiredBranchFull>(&error)) {
        util::atomic_saturating_add(state.output_dropped_total);
        return util::fail(worker_error(Kind::TerminalOutputRejected, {}, full->branch));
    }
    if (std::holds_alternative<Publish::NoBranches>(error)) {
        return util::fail(worker_error(Kind::NoRuntimeOutputPort));
    }
    return util::fail(worker_error(Kind::SignalMismatch));
}

// Keeps the node alive for as long as a call it made may still run, also once detached.
template <class T>
asio::awaitable<T> keep_node_alive([[maybe_unused]] std::shared_ptr<AsyncNode> node, asio::awaitable<T> work) {
    // A local, so that the call's frame goes before the node it may refer to.
    asio::awaitable<T> call = std::move(work);
    co_return co_await std::move(call);
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) { return Clock::now() + timeout; }

// A ready call is taken as it is; a pending one is raced against the timeout and, when given, the
// notification.
template <class T>
asio::awaitable<RaceResult<T>> call_within(std::shared_ptr<AsyncNode> node, AsyncCall<T> call,
                                           std::chrono::nanoseconds timeout, Notification* notification) {
    if (call.is_ready()) co_return RaceResult<T>{RaceOutcome::Completed, std::move(call).take_ready()};
    co_return co_await race_call(keep_node_alive(std::move(node), std::move(call).take_pending()),
                                 deadline_after(timeout), notification);
}

// What the loop works with; owned by the task's frame.
struct WorkerParts {
    const AsyncOperatorManifest& manifest;
    const std::shared_ptr<AsyncNode>& node;
    AsyncOperatorWorkerInputs& inputs;
    std::vector<NamedOutputFanout>& outputs;
    const std::atomic<bool>& cancel_flag;
    Notification& cancel_notification;
    AsyncOperatorObservationState& state;
    std::chrono::nanoseconds timeout;

    [[nodiscard]] std::uint32_t timeout_ms() const noexcept { return manifest.process_timeout_ms(); }
    [[nodiscard]] bool cancel_requested() const noexcept { return cancel_flag.load(std::memory_order_acquire); }
};

asio::awaitable<AsyncOperatorWorkerResult> cancel_within(const WorkerParts& parts) {
    co_return co_await cancel_node(parts.node, parts.timeout, parts.timeout_ms());
}

// A process call that completed with an error. None: the loop goes on.
asio::awaitable<std::optional<AsyncOperatorWorkerResult>> settle_process_error(const WorkerParts& parts,
                                                                               graph::NodeError error) {
    const bool go_on = parts.manifest.continue_on_failure();
    if (const auto* deadline = std::get_if<graph::NodeError::DeadlineExceeded>(&error.value())) {
        util::atomic_saturating_add(parts.state.timeout_total);
        if (auto cancelled = co_await cancel_within(parts); !cancelled) co_return cancelled;
        if (go_on) co_return std::nullopt;
        co_return util::fail(worker_error(Kind::ProcessTimedOut, {}, deadline->deadline_ms));
    }
    util::atomic_saturating_add(parts.state.process_failure_total);
    if (go_on) co_return std::nullopt;
    co_return util::fail(worker_error(Kind::ProcessFailed, error.to_string()));
}

// A pending process call that lost its race. None: the loop goes on.
asio::awaitable<std::optional<AsyncOperatorWorkerResult>> settle_abandoned_process(const WorkerParts& parts,
                                                                                   RaceOutcome outcome) {
    // The input of a call given up on is lost, whatever the operator made of it: one input drop.
    // When the engine gave up on the worker meanwhile, it counted that drop, and the worker only
    // cancels the call and ends.
    if (!parts.state.release_input({&parts.state.input_dropped_total})) {
        (void)co_await cancel_within(parts);
        co_return AsyncOperatorWorkerResult{};
    }
    if (outcome == RaceOutcome::Notified) {
        util::atomic_saturating_add(parts.state.cancellation_total);
        co_return co_await cancel_within(parts);
    }
    util::atomic_saturating_add(parts.state.timeout_total);
    if (auto cancelled = co_await cancel_within(parts); !cancelled) co_return cancelled;
    if (parts.manifest.continue_on_failure()) co_return std::nullopt;
    co_return util::fail(worker_error(Kind::ProcessTimedOut, {}, parts.timeout_ms()));
}

asio::awaitable<AsyncOperatorWorkerResult> close_node(const WorkerParts& parts) {
    RaceResult<OperatorStatus> closed = co_await call_within(parts.node, parts.node->close(), parts.timeout, nullptr);
    if (!closed.value) co_return util::fail(worker_error(Kind::CloseTimedOut, {}, parts.timeout_ms()));
    if (!*closed.value) co_return util::fail(worker_error(Kind::CloseFailed, closed.value->error().to_string()));
    co_return AsyncOperatorWorkerResult{};
}

// Whether the host running this worker was told to stop: its thread leaves the executor at the
// next suspension and abandons the tasks still pending. The host's executor is an io_context.
bool host_stopped(const asio::any_io_executor& executor) noexcept {
    const auto* host = executor.target<asio::io_context::executor_type>();
    return host != nullptr && host->context().stopped();
}

// Waits while a paced branch of the fan-out is full: the operators and re-entry bridges after this
// one take what it emits at their own pace, and so do its required (must-deliver) routes. While the
// session runs, the wait lasts up to the process timeout. Once a stop drains, it lasts until the
// stop's drain deadline passes, and a required route's reader, which may be one that reads only
// after the stop, is waited for only while the readers keep taking items: once they stood still
// for `kStalledRequiredReaders`, not again. A cancel request or a stopping host ends the wait; a
// branch still full then drops, counted as before. Every look that finds no room suspends the
// task, so the other operators of the host run meanwhile.
asio::awaitable<void> wait_for_room(const WorkerParts& parts, NamedOutputFanout& output) {
    const auto full = [&](bool stopping) {
        return output.fanout.paced_branch_full(!stopping || !output.required_readers_stalled);
    };
    if (!full(parts.state.stop_drain() != nullptr)) co_return;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Clock::time_point deadline = deadline_after(parts.timeout);
    // Since the stop began: what the required readers had taken, and when that last changed.
    std::optional<Clock::time_point> read_at;
    std::uint64_t read = 0;
    while (!parts.cancel_requested() && !host_stopped(executor)) {
        const util::ProgressDeadline* drain = parts.state.stop_drain();
        const Clock::time_point now = Clock::now();
        if (drain) {
            if (drain->passed()) co_return;
            const std::uint64_t read_now = output.fanout.required_received_total();
            if (!read_at || read_now != read) {
                read_at = now;
                read = read_now;
            } else if (now - *read_at >= kStalledRequiredReaders) {
                output.required_readers_stalled = true;
            }
        } else if (now >= deadline) {
            co_return;
        }
        if (!full(drain != nullptr)) co_return;
        const Clock::time_point until = std::min(drain ? drain->deadline() : deadline, now + kIdlePoll);
        (void)co_await wait_notified_until(until, parts.cancel_notification);
    }
}

// `fan_out_outputs` with a wait for room before each emission.
asio::awaitable<AsyncOperatorWorkerResult> fan_out_paced(const WorkerParts& parts, std::vector<SignalEnvelope> emitted) {
    for (SignalEnvelope& envelope : emitted) {
        auto output = match_output(parts.manifest, envelope, parts.outputs);
        if (!output) co_return util::fail(std::move(output.error()));
        co_await wait_for_room(parts, **output);
        if (auto published = publish_matched(parts.manifest, std::move(envelope), **output, parts.state); !published) {
            co_return published;
        }
    }
    co_return AsyncOperatorWorkerResult{};
}

asio::awaitable<AsyncOperatorWorkerResult> flush_node(const WorkerParts& parts) {
    RaceResult<OperatorEmissions> flushed =
        co_await call_within(parts.node, parts.node->flush(), parts.timeout, nullptr);
    if (!flushed.value) {
        util::atomic_saturating_add(parts.state.timeout_total);
        if (auto cancelled = co_await cancel_within(parts); !cancelled) co_return cancelled;
        co_return util::fail(worker_error(Kind::ProcessTimedOut, {}, parts.timeout_ms()));
    }
    if (!*flushed.value) {
        util::atomic_saturating_add(parts.state.process_failure_total);
        co_return util::fail(worker_error(Kind::ProcessFailed, flushed.value->error().to_string()));
    }
    util::atomic_saturating_add(parts.state.graceful_finish_total);
    co_return co_await fan_out_paced(parts, std::move(**flushed.value));
}


asio::awaitable<AsyncOperatorWorkerResult> run_operator_loop(const WorkerParts& parts) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    bool cancel_taken = false;
    std::uint32_t ready_items = 0;
    for (;;) {
        // No further item once the host is stopping; the operator is still closed. Ready calls
        // never suspend, so without this a host whose shutdown gave up on its thread would go on
        // calling into the operator for as long as items keep arriving.
        if (host_stopped(executor)) co_return AsyncOperatorWorkerResult{};
        util::ProgressDeadline* drain = parts.state.stop_drain();
        // A stop whose drain deadline passed takes nothing more in; what is still queued is dropped
        // once the loop has ended.
        if (drain && drain->passed()) co_return AsyncOperatorWorkerResult{};
        std::optional<ReceivedOperatorInput> item;
        // Looked at before every call: a cancel requested from another thread stops the operator
        // before its next call, however long it has been since the task last let others run.
        if (parts.cancel_requested()) {
            if (!cancel_taken) {
                cancel_taken = true;
                // The wake-up that came with the request is spent: draining must not mistake it
                // for a second request.
                (void)parts.cancel_notification.take_permit();
                util::atomic_saturating_add(parts.state.cancellation_total);
                if (auto cancelled = co_await cancel_within(parts); !cancelled) co_return cancelled;
            }
            if (!parts.manifest.drain_queued()) co_return AsyncOperatorWorkerResult{};
            auto received = parts.state.take_input(parts.inputs, parts.manifest);
            if (!received) co_return util::fail(std::move(received.error()));
            if (!*received) co_return AsyncOperatorWorkerResult{};
            item = std::move(*received);
        } else {
            auto received = parts.state.take_input(parts.inputs, parts.manifest);
            if (!received) co_return util::fail(std::move(received.error()));
            if (!*received) {
                // The engine took the inputs over: nothing more comes in, and nothing is flushed.
                if (parts.state.given_up()) co_return AsyncOperatorWorkerResult{};
                if (parts.state.any_producer_alive(parts.inputs) &&
                    !parts.state.inputs_complete.load(std::memory_order_acquire)) {
                    util::atomic_saturating_add(parts.state.idle_poll_total);
                    (void)co_await wait_notified_until(deadline_after(kIdlePoll), parts.cancel_notification);
                    ready_items = 0;
                    continue;
                }
                // A producer may have placed a last item between the receive and its leaving.
                received = parts.state.take_input(parts.inputs, parts.manifest);
                if (!received) co_return util::fail(std::move(received.error()));
                if (!*received) {
                    if (parts.state.given_up()) co_return AsyncOperatorWorkerResult{};
                    co_return co_await flush_node(parts);
                }
            }
            item = std::move(*received);
        }

        // Until the cancel is taken up, a node may still decline the call once it finds a cancel on
        // its way that came while the call waited to begin: its input is lost, like that of a call
        // given up on, and counted as declined.
        const graph::operators::CancellableCall cancellable(cancel_taken ? nullptr : &parts.state.decline_calls);
        AsyncCall<OperatorEmissions> call =
            parts.node->process_port(std::move(item->port_name), std::move(item->envelope));
        item.reset();
        if (cancellable.declined()) {
            // Counted as declined only: a snapshot adds the declines to the drops it reads.
            if (!parts.state.release_input({&parts.state.input_declined_total})) co_return AsyncOperatorWorkerResult{};
            continue;
        }
        std::optional<OperatorEmissions> emissions;
        if (call.is_ready()) {
            emissions.emplace(std::move(call).take_ready());
        } else {
            // Once the cancel is taken up, a wake-up tells nothing new: the calls that drain the
            // inputs run to their end or their timeout.
            RaceResult<OperatorEmissions> raced =
                co_await race_call(keep_node_alive(parts.node, std::move(call).take_pending()),
                                   deadline_after(parts.timeout), cancel_taken ? nullptr : &parts.cancel_notification);
            ready_items = 0;
            if (!raced.value) {
                auto settled = co_await settle_abandoned_process(parts, raced.outcome);
                if (settled) co_return std::move(*settled);
                continue;
            }
            emissions = std::move(raced.value);
        }
        if (drain) drain->moved();
        // A call the engine gave up on meanwhile: its input is counted as dropped, and nothing it
        // made leaves.
        if (!parts.state.release_input({*emissions ? &parts.state.processed_total : nullptr})) {
            co_return AsyncOperatorWorkerResult{};
        }
        if (*emissions) {
            auto published = co_await fan_out_paced(parts, std::move(**emissions));
            if (!published) co_return published;
        } else {
            auto settled = co_await settle_process_error(parts, std::move(emissions->error()));
            if (settled) co_return std::move(*settled);
        }
        if (++ready_items >= kReadyItemsPerTurn) {
            ready_items = 0;
            co_await asio::post(executor, asio::use_awaitable);
        }
    }
}

// The loop and the close, owning everything the task touches; all of it is released when this
// frame ends, before the task reports that it has ended.
asio::awaitable<AsyncOperatorWorkerResult> operate(AsyncOperatorManifest manifest, std::shared_ptr<AsyncNode> node,
                                                   AsyncOperatorWorkerInputs inputs,
                                                   std::vector<NamedOutputFanout> outputs,
                                                   std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                   std::shared_ptr<Notification> cancel_notification,
                                                   std::shared_ptr<AsyncOperatorObservationState> state) {
    const WorkerParts parts{
        manifest, node, inputs, outputs, *cancel_flag, *cancel_notification, *state,
        std::chrono::milliseconds(manifest.process_timeout_ms()),
    };
    // The engine reaches the inputs while this frame holds them, also when the frame is destroyed
    // without ever resuming (a host whose shutdown gave up on its thread).
    state->attach_inputs(&inputs);
    struct Detach {
        AsyncOperatorObservationState& state;
        ~Detach() { state.attach_inputs(nullptr); }
    } detach{*state};
    AsyncOperatorWorkerResult looped = co_await run_operator_loop(parts);
    // However the loop ended, the operator takes nothing more in: what its inputs still hold is
    // dropped here and counted as its input drops, against the stems it would have reached (none
    // when the engine took them over: it counted what they held).
    state->close_inputs(inputs);
    AsyncOperatorWorkerResult closed = co_await close_node(parts);
    co_return looped ? closed : looped;
}

asio::awaitable<void> worker_task(AsyncOperatorManifest manifest, std::shared_ptr<AsyncNode> node,
                                  AsyncOperatorWorkerInputs inputs, std::vector<NamedOutputFanout> outputs,
                                  std::shared_ptr<std::atomic<bool>> cancel_flag,
                                  std::shared_ptr<Notification> cancel_notification,
                                  std::shared_ptr<AsyncOperatorObservationState> state,
                                  std::shared_ptr<detail::WorkerJoinSlot> join) {
    AsyncOperatorWorkerResult result =
        co_await run_prepared_worker(std::move(manifest), std::move(node), std::move(inputs), std::move(outputs),
                                     std::move(cancel_flag), std::move(cancel_notification), std::move(state));
    join->result.emplace(std::move(result));
    join->finished.notify_waiters();
}

asio::awaitable<AsyncOperatorWorkerResult> join_worker(std::shared_ptr<std::atomic<bool>> cancel_flag,
                                                       std::shared_ptr<Notification> cancel_notification,
                                                       std::shared_ptr<detail::WorkerJoinSlot> join, bool cancel) {
    if (!join) co_return util::fail(worker_error(Kind::WorkerTaskFailed, "task was already joined"));
    if (cancel) {
        cancel_flag->store(true, std::memory_order_release);
        // Also after `request_cancel`: the wake-up ends a pending call's race or an idle wait now.
        cancel_notification->notify_one();
    }
    while (!join->result) {
        (void)co_await wait_notified_until(Clock::time_point::max(), join->finished);
    }
    co_return std::move(*join->result);
}

}  // namespace

util::Result<std::optional<ReceivedOperatorInput>, AsyncOperatorWorkerError> AsyncOperatorWorkerInputs::recv(
    const AsyncOperatorManifest& manifest) {
    const std::size_t count = sources_.size();
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t index = (cursor_ + step) % count;
        std::optional<ReceivedOperatorInput> item;
        if (auto* typed = std::get_if<TypedWorkerSource>(&sources_[index])) {
            std::optional<graph::SharedSignalEnvelope> shared = typed->receiver.try_recv();
            if (!shared) continue;
            item.emplace(ReceivedOperatorInput{typed->port_name, take_envelope(std::move(*shared))});
        } else {
            auto& compiled = std::get<CompiledWorkerSource>(sources_[index]);
            std::optional<plan::PlanEdgeReceipt> receipt = compiled.receiver.try_recv_receipt();
            if (!receipt) continue;
            auto envelope = envelope_from_plan_frame(std::move(*receipt), compiled.details->stem);
            if (!envelope) return util::fail(std::move(envelope.error()));
            // Under the port its route binds: an operator with several audio inputs tells its
            // streams apart only by that name.
            item.emplace(ReceivedOperatorInput{compiled.details->port_name, std::move(*envelope)});
        }
        if (auto fits = check_input(manifest, *item); !fits) return util::fail(std::move(fits.error()));
        cursor_ = (index + 1) % count;
        return item;
    }
    return std::optional<ReceivedOperatorInput>{};
}

std::uint64_t AsyncOperatorWorkerInputs::close_and_discard() noexcept {
    std::uint64_t discarded = 0;
    for (AsyncOperatorWorkerSource& source : sources_) {
        if (auto* typed = std::get_if<TypedWorkerSource>(&source)) {
            while (typed->receiver.try_recv()) ++discarded;
        } else {
            // Closed rather than emptied: the plan may still be sending, and a frame it sends from
            // here on is a drop of the edge's own, while closing releases every frame queued
            // before, including one whose send was under way.
            auto& compiled = std::get<CompiledWorkerSource>(source);
            const std::shared_ptr<plan::EdgeTelemetry> telemetry = compiled.receiver.telemetry();
            const std::uint64_t before = telemetry->shutdown_discarded_total.load(std::memory_order_relaxed);
            { const plan::PlanEdgeReceiver closed = std::move(compiled.receiver); }
            discarded += telemetry->shutdown_discarded_total.load(std::memory_order_relaxed) - before;
        }
    }
    sources_.clear();
    cursor_ = 0;
    return discarded;
}

bool AsyncOperatorWorkerInputs::any_producer_alive() const noexcept {
    for (const AsyncOperatorWorkerSource& source : sources_) {
        const bool abandoned = std::visit([](const auto& s) { return s.receiver.is_abandoned(); }, source);
        if (!abandoned) return true;
    }
    return false;
}


AsyncOperatorObservations AsyncOperatorObservationState::snapshot() const noexcept {
    const auto read = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
    // A declined call is counted in one place and read once: the drops it adds to are those of this
    // very read, so one declined between two reads never passes for another drop.
    const std::uint64_t declined = read(input_declined_total);
    return AsyncOperatorObservations{
        .input_attempted_total = read(input_attempted_total),
        .input_dropped_total = util::saturating_add(read(input_dropped_total), declined),
        .input_declined_total = declined,
        .processed_total = read(processed_total),
        .output_emitted_total = read(output_emitted_total),
        .output_dropped_total = read(output_dropped_total),
        .output_nonterminal_total = read(output_nonterminal_total),
        .output_terminal_total = read(output_terminal_total),
        .process_failure_total = read(process_failure_total),
        .timeout_total = read(timeout_total),
        .cancellation_total = read(cancellation_total),
        .graceful_finish_total = read(graceful_finish_total),
        .idle_poll_total = read(idle_poll_total),
        .ready = ready.load(std::memory_order_acquire),
        .joined = joined.load(std::memory_order_acquire),
    };
}

std::uint64_t AsyncOperatorObservationState::give_up() noexcept {
    const std::lock_guard lock(inputs_mutex_);
    if (given_up_.exchange(true, std::memory_order_acq_rel)) return 0;
    std::uint64_t dropped = holding_ ? 1 : 0;
    holding_ = false;
    if (inputs_ != nullptr) dropped = util::saturating_add(dropped, inputs_->close_and_discard());
    util::atomic_saturating_add(input_dropped_total, dropped, std::memory_order_release);
    return dropped;
}

void AsyncOperatorObservationState::attach_inputs(AsyncOperatorWorkerInputs* inputs) noexcept {
    const std::lock_guard lock(inputs_mutex_);
    inputs_ = inputs;
    // A worker that ends leaves no item held: one it held is lost with it, as before the engine
    // counted such items.
    if (inputs == nullptr) holding_ = false;
}

util::Result<std::optional<ReceivedOperatorInput>, AsyncOperatorWorkerError> AsyncOperatorObservationState::take_input(
    AsyncOperatorWorkerInputs& inputs, const AsyncOperatorManifest& manifest) {
    const std::lock_guard lock(inputs_mutex_);
    if (given_up_.load(std::memory_order_relaxed)) return std::optional<ReceivedOperatorInput>{};
    auto received = inputs.recv(manifest);
    if (received && *received) holding_ = true;
    return received;
}

bool AsyncOperatorObservationState::release_input(std::initializer_list<std::atomic<std::uint64_t>*> counters) noexcept {
    const std::lock_guard lock(inputs_mutex_);
    if (given_up_.load(std::memory_order_relaxed)) return false;
    holding_ = false;
    for (std::atomic<std::uint64_t>* counter : counters) {
        if (counter != nullptr) util::atomic_saturating_add<std::uint64_t>(*counter, 1, std::memory_order_release);
    }
    return true;
}

bool AsyncOperatorObservationState::any_producer_alive(const AsyncOperatorWorkerInputs& inputs) noexcept {
    const std::lock_guard lock(inputs_mutex_);
    return inputs.any_producer_alive();
}

void AsyncOperatorObservationState::close_inputs(AsyncOperatorWorkerInputs& inputs) noexcept {
    const std::lock_guard lock(inputs_mutex_);
    util::atomic_saturating_add(input_dropped_total, inputs.close_and_discard(), std::memory_order_release);
}

AsyncOperatorWorkerResult fan_out_outputs(const AsyncOperatorManifest& manifest, std::vector<SignalEnvelope> emitted,
                                          std::vector<NamedOutputFanout>& outputs,
                                          AsyncOperatorObservationState& state) {
    for (SignalEnvelope& envelope : emitted) {
        auto output = match_output(manifest, envelope, outputs);
        if (!output) return util::fail(std::move(output.error()));
        if (auto published = publish_matched(manifest, std::move(envelope), **output, state); !published) {
            return published;
        }
    }
    return {};
}

asio::awaitable<AsyncOperatorWorkerResult> cancel_node(std::shared_ptr<AsyncNode> node,
                                                       std::chrono::nanoseconds process_timeout,
                                                       std::uint32_t timeout_ms) {
    AsyncCall<OperatorStatus> call = node->cancel();
    RaceResult<OperatorStatus> cancelled = co_await call_within(std::move(node), std::move(call), process_timeout, nullptr);
    if (!cancelled.value) co_return util::fail(worker_error(Kind::CancellationTimedOut, {}, timeout_ms));
    if (!*cancelled.value) {
        co_return util::fail(worker_error(Kind::CancellationFailed, cancelled.value->error().to_string()));
    }
    co_return AsyncOperatorWorkerResult{};
}

asio::awaitable<AsyncOperatorWorkerResult> run_prepared_worker(
    AsyncOperatorManifest manifest, std::shared_ptr<AsyncNode> node, AsyncOperatorWorkerInputs inputs,
    std::vector<NamedOutputFanout> outputs, std::shared_ptr<std::atomic<bool>> cancel_flag,
    std::shared_ptr<Notification> cancel_notification, std::shared_ptr<AsyncOperatorObservationState> state) {
    AsyncOperatorWorkerResult result;
    try {
        result = co_await operate(std::move(manifest), std::move(node), std::move(inputs), std::move(outputs),
                                  std::move(cancel_flag), std::move(cancel_notification), state);
    } catch (const std::exception& e) {
        result = util::fail(worker_error(Kind::WorkerTaskFailed, fmt::format("task panicked: {}", e.what())));
    } catch (...) {
        result = util::fail(worker_error(Kind::WorkerTaskFailed, "task panicked"));
    }
    state->joined.store(true, std::memory_order_release);
    state->ready_notification.notify_waiters();
    state->joined_notification.notify_waiters();
    co_return result;
}

AsyncOperatorWorker AsyncOperatorWorker::prepare_and_spawn_session_composed(
    const asio::any_io_executor& executor, AsyncOperatorManifest manifest, std::shared_ptr<AsyncNode> node,
    std::vector<AsyncOperatorWorkerSource> inputs, std::vector<NamedOutputFanout> outputs) {
    auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
    auto cancel_notification = std::make_shared<Notification>();
    auto state = std::make_shared<AsyncOperatorObservationState>();
    auto join = std::make_shared<detail::WorkerJoinSlot>();
    // Posted rather than started here, so that the task first runs after its preparer has returned.
    asio::post(executor, [executor, task = worker_task(std::move(manifest), std::move(node),
                                                       AsyncOperatorWorkerInputs(std::move(inputs)),
                                                       std::move(outputs), cancel_flag, cancel_notification, state,
                                                       join)]() mutable {
        asio::co_spawn(executor, std::move(task), asio::detached);
    });
    state->ready.store(true, std::memory_order_release);
    state->ready_notification.notify_waiters();
    return AsyncOperatorWorker(std::move(cancel_flag), std::move(cancel_notification), std::move(state),
                               std::move(join));
}

asio::awaitable<AsyncOperatorWorkerResult> AsyncOperatorWorker::finish_and_join() && {
    return join_worker(cancel_flag_, cancel_notification_, std::move(join_), false);
}

asio::awaitable<AsyncOperatorWorkerResult> AsyncOperatorWorker::drain_and_join() && {
    if (state_) state_->inputs_complete.store(true, std::memory_order_release);
    return join_worker(cancel_flag_, cancel_notification_, std::move(join_), false);
}

void AsyncOperatorWorker::request_cancel() const noexcept {
    if (state_) state_->decline_calls.store(true, std::memory_order_release);
    if (cancel_flag_) cancel_flag_->store(true, std::memory_order_release);
}

asio::awaitable<AsyncOperatorWorkerResult> AsyncOperatorWorker::cancel_and_join() && {
    return join_worker(cancel_flag_, cancel_notification_, std::move(join_), true);
}

}  // namespace tindervox::runtime::operators
