// The worker task that drives one asynchronous operator on the operator host: it takes the
// operator's inputs in rotation, calls the node under the process timeout, checks and publishes
// what the node emits, and answers finish and cancel requests from the session engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/operators/async_operator_worker_error.h"
#include "engine/runtime/operators/race.h"
#include "engine/util/progress_deadline.h"
#include "engine/util/result.h"

namespace tindervox::runtime::operators {

using AsyncOperatorWorkerResult = util::Result<void, AsyncOperatorWorkerError>;

// One input signal and the declared input port it is handed to the node on.
struct ReceivedOperatorInput {
    std::string port_name;
    graph::SignalEnvelope envelope;
};

// The operator's inputs and the rotation cursor: the index of the input tried first by the next
// receive. Executor thread only (the worker is the one consumer of every input).
class AsyncOperatorWorkerInputs {
public:
    AsyncOperatorWorkerInputs() = default;
    explicit AsyncOperatorWorkerInputs(std::vector<AsyncOperatorWorkerSource> sources)
        : sources_(std::move(sources)) {}

    // One item from the first input, starting at the cursor, that has one; none when every input
    // is empty right now. Never waits. A typed envelope is moved out when the worker holds its only
    // reference and copied otherwise. A compiled frame becomes a PCM audio envelope on the manifest's
    // first declared input port; it must be an exclusive frame of the declared Session stem. Every
    // item must fit the declared input port it arrives on.
    [[nodiscard]] util::Result<std::optional<ReceivedOperatorInput>, AsyncOperatorWorkerError> recv(
        const graph::operators::AsyncOperatorManifest& manifest);

    // Closes every input and releases what they hold; how many items that was. A compiled input's
    // edge counts what its producer sends from then on as its own drops. Leaves no inputs.
    std::uint64_t close_and_discard() noexcept;

    // Whether the producer side of any input still exists.
    [[nodiscard]] bool any_producer_alive() const noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return sources_.size(); }
    [[nodiscard]] std::size_t cursor() const noexcept { return cursor_; }

private:
    std::vector<AsyncOperatorWorkerSource> sources_;
    std::size_t cursor_ = 0;
};

// The worker's counters and flags, read at one moment.
struct AsyncOperatorObservations {
    std::uint64_t input_attempted_total = 0;
    std::uint64_t input_dropped_total = 0;
    // Of those, the inputs of calls declined because a cancel was on its way when they began.
    std::uint64_t input_declined_total = 0;
    std::uint64_t processed_total = 0;
    std::uint64_t output_emitted_total = 0;
    std::uint64_t output_dropped_total = 0;
    std::uint64_t output_nonterminal_total = 0;
    std::uint64_t output_terminal_total = 0;
    std::uint64_t process_failure_total = 0;
    std::uint64_t timeout_total = 0;
    std::uint64_t cancellation_total = 0;
    std::uint64_t graceful_finish_total = 0;
    std::uint64_t idle_poll_total = 0;
    bool ready = false;
    bool joined = false;

    friend bool operator==(const AsyncOperatorObservations&, const AsyncOperatorObservations&) = default;
};

// Shared by the worker task and the session engine. The counters and flags may be read from any
// thread; the notifications belong to the executor thread, like every `Notification`.
struct AsyncOperatorObservationState {
    // Counted by the inputs' own edges, not by the worker.
    std::atomic<std::uint64_t> input_attempted_total{0};
    // What the worker dropped from its inputs when it ended (after a cancel, once a stop's drain
    // deadline passed, on an error), and the inputs of calls given up on; the inputs' own edges
    // count what they refused. Declined calls are not among them.
    std::atomic<std::uint64_t> input_dropped_total{0};
    // The inputs of calls a node declined, counted here only (`release_input`); a snapshot adds
    // them to its drops. Only a cancel declines calls, so everything counted here is the cancel's,
    // however early it was asked for.
    std::atomic<std::uint64_t> input_declined_total{0};
    std::atomic<std::uint64_t> processed_total{0};
    std::atomic<std::uint64_t> output_emitted_total{0};
    std::atomic<std::uint64_t> output_dropped_total{0};
    std::atomic<std::uint64_t> output_nonterminal_total{0};
    std::atomic<std::uint64_t> output_terminal_total{0};
    std::atomic<std::uint64_t> process_failure_total{0};
    std::atomic<std::uint64_t> timeout_total{0};
    std::atomic<std::uint64_t> cancellation_total{0};
    std::atomic<std::uint64_t> graceful_finish_total{0};
    std::atomic<std::uint64_t> idle_poll_total{0};

    // Set once a cancel is on its way, before the cancel flag and possibly well before it (by a
    // caller that hands the cancel to another thread): a node may decline every call that begins
    // from then on. Unlike the cancel flag, it does not end the worker's loop.
    std::atomic<bool> decline_calls{false};

    // Woken when the operator is marked ready, and (with the other) when the task has ended.
    Notification ready_notification;
    Notification joined_notification;

    // Set once the operator is prepared and its worker spawned.
    std::atomic<bool> ready{false};
    // Set by the worker task as its last act.
    std::atomic<bool> joined{false};
    // Set by the session engine once nothing more will reach the inputs: the worker then ends as
    // soon as they are empty, even while a producer of one is still there.
    std::atomic<bool> inputs_complete{false};

    // Called once by the session engine when a stop begins to drain, before any operator is
    // finished: from then on the worker waits for required readers only while they keep reading,
    // says when it moved something, and gives up once `drain` has passed.
    void begin_stop(std::shared_ptr<util::ProgressDeadline> drain) noexcept {
        stop_drain_ = std::move(drain);
        stopping_.store(true, std::memory_order_release);
    }
    // The stop's drain deadline; null while no stop drains.
    [[nodiscard]] util::ProgressDeadline* stop_drain() const noexcept {
        return stopping_.load(std::memory_order_acquire) ? stop_drain_.get() : nullptr;
    }

    // The counters at one moment; `input_dropped_total` holds the declined calls of this same read.
    [[nodiscard]] AsyncOperatorObservations snapshot() const noexcept;

    // Called by the session engine once it stops waiting for the worker (its end did not come within
    // the operator's lifecycle timeout): the engine takes the operator's inputs over. From then on
    // the worker takes nothing more from them, and what the call in progress makes of its input is
    // dropped when it returns; what the inputs hold and the input of that call are dropped here,
    // counted in `input_dropped_total`, and their edges count later sends as their own drops.
    // Returns how many; none once the worker has ended, and none a second time.
    std::uint64_t give_up() noexcept;
    [[nodiscard]] bool given_up() const noexcept { return given_up_.load(std::memory_order_acquire); }

    // The worker's side of that hand-over, on the worker's thread: it reaches its inputs only
    // through these, so that the engine can take them over at any moment.
    // Lets `give_up` reach `inputs` (null: no more).
    void attach_inputs(AsyncOperatorWorkerInputs* inputs) noexcept;
    // `AsyncOperatorWorkerInputs::recv`, holding the item taken until `release_input`; none once
    // given up.
    [[nodiscard]] util::Result<std::optional<ReceivedOperatorInput>, AsyncOperatorWorkerError> take_input(
        AsyncOperatorWorkerInputs& inputs, const graph::operators::AsyncOperatorManifest& manifest);
    // The item taken last is accounted for: adds one to each of `counters` and ends the hold. False
    // when given up meanwhile: the engine counted the item, and the worker drops what it made of it.
    [[nodiscard]] bool release_input(std::initializer_list<std::atomic<std::uint64_t>*> counters) noexcept;
    [[nodiscard]] bool any_producer_alive(const AsyncOperatorWorkerInputs& inputs) noexcept;
    // `AsyncOperatorWorkerInputs::close_and_discard`, counted in `input_dropped_total`.
    void close_inputs(AsyncOperatorWorkerInputs& inputs) noexcept;

private:
    // Written once, before `stopping_` is set; read only after it was seen set.
    std::shared_ptr<util::ProgressDeadline> stop_drain_;
    std::atomic<bool> stopping_{false};

    // Guards the worker's inputs and the two fields below between the worker and `give_up`.
    std::mutex inputs_mutex_;
    AsyncOperatorWorkerInputs* inputs_ = nullptr;
    // Whether the worker holds an item it took and has not accounted for yet.
    bool holding_ = false;
    // Set under the mutex.
    std::atomic<bool> given_up_{false};
};

// Publishes the envelopes of one call in emission order, each on the one declared output port it
// matches; the first failure ends the call and drops the envelopes not yet handled. Called by the
// one producer of the fan-outs (the worker, on the operator thread).
[[nodiscard]] AsyncOperatorWorkerResult fan_out_outputs(const graph::operators::AsyncOperatorManifest& manifest,
                                                        std::vector<graph::SignalEnvelope> emitted,
                                                        std::vector<NamedOutputFanout>& outputs,
                                                        AsyncOperatorObservationState& state);

// Calls the node's `cancel` under the process timeout; `timeout_ms` names that timeout in the error.
[[nodiscard]] asio::awaitable<AsyncOperatorWorkerResult> cancel_node(std::shared_ptr<graph::operators::AsyncNode> node,
                                                                     std::chrono::nanoseconds process_timeout,
                                                                     std::uint32_t timeout_ms);

// The worker task: the operator loop, then the closing of its inputs (what they still hold counts
// in `input_dropped_total`), then `close` in every case; then it releases the node, its fan-outs
// (so downstream receivers see their producer gone) and the control handles,
// sets `joined` and wakes both notifications of `state`. The loop's error wins over a close error.
// An exception that escapes the node ends the task with "operator worker task failed: {}".
//
// A node call that returns a ready result has already run to completion on this thread: it cannot
// be pre-empted, and its result is taken whatever time it took, so the process timeout bounds only
// calls that are pending. A synchronous call that overruns stalls every operator of the host; only
// the session engine's deadline on the host observes it.
[[nodiscard]] asio::awaitable<AsyncOperatorWorkerResult> run_prepared_worker(
    graph::operators::AsyncOperatorManifest manifest, std::shared_ptr<graph::operators::AsyncNode> node,
    AsyncOperatorWorkerInputs inputs, std::vector<NamedOutputFanout> outputs,
    std::shared_ptr<std::atomic<bool>> cancel_flag, std::shared_ptr<Notification> cancel_notification,
    std::shared_ptr<AsyncOperatorObservationState> state);

namespace detail {
// Where the task leaves its result for the one join operation.
struct WorkerJoinSlot {
    std::optional<AsyncOperatorWorkerResult> result;
    Notification finished;
};
}  // namespace detail

// The session engine's handle on one running operator. Move-only. Its join operations are
// awaitables run on the operator host through `AsyncRuntimeHost::execute`, which bounds the wait.
// Dropping the handle without joining leaves the task running until its inputs end or the host
// goes away.
class AsyncOperatorWorker {
public:
    // Spawns the worker task on `executor` and marks the operator ready. Call it on that executor's
    // thread, after the node has been prepared and the fan-outs built.
    [[nodiscard]] static AsyncOperatorWorker prepare_and_spawn_session_composed(
        const asio::any_io_executor& executor, graph::operators::AsyncOperatorManifest manifest,
        std::shared_ptr<graph::operators::AsyncNode> node, std::vector<AsyncOperatorWorkerSource> inputs,
        std::vector<NamedOutputFanout> outputs);

    AsyncOperatorWorker(AsyncOperatorWorker&&) noexcept = default;
    AsyncOperatorWorker& operator=(AsyncOperatorWorker&&) noexcept = default;
    AsyncOperatorWorker(const AsyncOperatorWorker&) = delete;
    AsyncOperatorWorker& operator=(const AsyncOperatorWorker&) = delete;
    ~AsyncOperatorWorker() = default;

    // Waits for the task to end by itself (once every producer of its inputs is gone) and returns
    // its result. Leaves this handle without its task.
    [[nodiscard]] asio::awaitable<AsyncOperatorWorkerResult> finish_and_join() &&;
    // The same, for inputs whose producers outlive what they send (the realtime plan runs on while
    // operators finish): tells the task that everything bound for it has been queued, so that it ends
    // once its inputs are empty.
    [[nodiscard]] asio::awaitable<AsyncOperatorWorkerResult> drain_and_join() &&;
    // Sets the cancel flag, wakes the task, waits for it to end and returns its result. Leaves this
    // handle without its task.
    [[nodiscard]] asio::awaitable<AsyncOperatorWorkerResult> cancel_and_join() &&;
    // Sets the cancel flag, from any thread and without waiting for the host: the task looks at it
    // before every call and at least every millisecond while it waits for input or room, so the
    // operator begins no further call and is cancelled as soon as the call under way (if any) has
    // returned, whatever else the host thread has queued. A pending call is abandoned only once
    // `cancel_and_join` wakes the task. The handle keeps its task.
    // The joins leave the flag with the handle, so this may run while one of them runs on another
    // thread, or after it (when it changes nothing); only moving the handle itself must not overlap.
    void request_cancel() const noexcept;
    // The flag that has the node decline every call from then on, which `request_cancel` sets
    // first: to be set from elsewhere ahead of the cancel itself (it outlives the handle). What the
    // declined calls carried is counted apart, so that the cancel's account holds it however early
    // the flag was set.
    [[nodiscard]] std::shared_ptr<std::atomic<bool>> decline_flag() const noexcept {
        if (!state_) return nullptr;
        return {state_, &state_->decline_calls};
    }

    // Stays readable after a join, for the operator's final metrics.
    [[nodiscard]] const std::shared_ptr<AsyncOperatorObservationState>& observation_state() const noexcept {
        return state_;
    }

private:
    AsyncOperatorWorker(std::shared_ptr<std::atomic<bool>> cancel_flag, std::shared_ptr<Notification> cancel_notification,
                        std::shared_ptr<AsyncOperatorObservationState> state,
                        std::shared_ptr<detail::WorkerJoinSlot> join)
        : cancel_flag_(std::move(cancel_flag)),
          cancel_notification_(std::move(cancel_notification)),
          state_(std::move(state)),
          join_(std::move(join)) {}

    // Set once, and kept by the joins, which take copies: `request_cancel` reads them unguarded.
    std::shared_ptr<std::atomic<bool>> cancel_flag_;
    std::shared_ptr<Notification> cancel_notification_;
    std::shared_ptr<AsyncOperatorObservationState> state_;
    std::shared_ptr<detail::WorkerJoinSlot> join_;
};

}  // namespace tindervox::runtime::operators
