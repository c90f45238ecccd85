// The runtime worker: the one thread of a running session ("tindervox-session-runtime") that owns
// every open capture and the realtime plan runner. Each turn it serves microphone replacement
// commands, moves the frames each capture has ready into the plan's source rings, turns capture
// runtime events into source failures and runs the plan within the work budget; at stop it stops
// its captures, finishes the runner and returns what happened.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/owner/capture_owner.h"
#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/selector.h"
#include "engine/runtime/plan/runner.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/runtime_options.h"
#include "engine/session_engine/telemetry/source_activity_observation.h"
#include "engine/session_engine/telemetry/source_capture_observation.h"
#include "engine/session_engine/telemetry/source_signal_observation.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/progress_deadline.h"
#include "engine/util/result.h"

namespace tindervox::session::lifecycle::running {

using capture::authorization::CaptureError;
using capture::capture_owner::CaptureOwner;

// How the worker ends. Discard (cancel, start rollback): stop the captures and throw away what the
// source rings hold. Drain (the ordered stop): take the captures' last frames and run the plan over
// everything queued, within the stop drain deadline, before finishing.
enum class RuntimeStopMode : std::uint8_t { Drain = 1, Discard = 2 };

// The worker's stop request, shared by the session and the worker. It only rises: a discard asked
// after a drain wins, a drain asked after a discard changes nothing. Never waited on.
//
// An ordered stop drains in stages before it asks for the drain: it ends the captures (their last
// frames still enter the plan) while the worker keeps running turns, so that what operators still
// hold can re-enter the plan; and it asks the worker, as often as it needs, to settle: to say once
// the plan has run everything its source rings held when it was asked.
class RuntimeStopFlag {
public:
    void request(RuntimeStopMode mode) noexcept;
    // None while no stop is requested.
    [[nodiscard]] std::optional<RuntimeStopMode> requested() const noexcept;

    // A stop has begun: from the worker's next turn on, an edge of `endpoint_routes` (the routes
    // into endpoints) that stays full while its reader takes nothing for `stalled_reader_wait` paces
    // the plan no more, so that a reader that stopped reading holds back none of the stop's stages.
    // The edges of `stem_routes` (those of them a recording's stem writers read, which read until
    // their producer is gone) are waited for instead, however slow their writer, as long as the
    // stop's `drain` moves: every frame a stem's writer takes is a move of it, and a full one paces
    // the plan until `drain` has passed. A slow disk makes a stop slower, not lossy. Called once,
    // before `begin_drain`.
    void begin_stop(std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> endpoint_routes,
                    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> stem_routes,
                    std::shared_ptr<util::ProgressDeadline> drain) noexcept;
    [[nodiscard]] bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }
    // The routes into endpoints given to `begin_stop`; read only once `stopping`.
    [[nodiscard]] const std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>>& stop_endpoint_routes() const noexcept {
        return stop_endpoint_routes_;
    }
    // The routes into stem writers given to `begin_stop`, and the stop's drain; read only once
    // `stopping`.
    [[nodiscard]] const std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>>& stop_stem_routes() const noexcept {
        return stop_stem_routes_;
    }
    [[nodiscard]] util::ProgressDeadline& stop_drain() const noexcept { return *stop_drain_; }
    // Ends the captures at the worker's next turn; `drain` bounds the whole drain, the final one
    // included, and every turn that runs frames from then on counts as its progress. Called once.
    void begin_drain(std::shared_ptr<util::ProgressDeadline> drain) noexcept;
    [[nodiscard]] bool drain_begun() const noexcept { return drain_begun_.load(std::memory_order_acquire); }
    // The drain's deadline; null before `begin_drain`.
    [[nodiscard]] util::ProgressDeadline* drain() const noexcept {
        return drain_begun() ? drain_.get() : nullptr;
    }

    // The stop gave up waiting for its slowest stages: from the worker's next turn on, every route
    // out of the plan into something other than an endpoint (an operator's input, a re-entry) that
    // is full paces nothing any more; it drops what it misses, counted on the route. The paths with
    // room then still get everything queued. A drain whose deadline passed does the same. Only rises.
    void give_up_pacing() noexcept { pacing_given_up_.store(true, std::memory_order_release); }
    [[nodiscard]] bool pacing_given_up() const noexcept;

    // The start's side: from the worker's first turn until `running`, the session's captured stems
    // are held back by their full paced routes like every other source, so that what the devices
    // deliver while the start goes on waits in the plan's queues for destinations not consuming
    // yet instead of being dropped at them. Once the session runs and what waited has run, they are
    // fed in real time again, until a stop begins: a stop then holds them back too, waiting for room
    // within its drain rather than dropping at a full operator input. Called before the worker is
    // started.
    void hold_captures_until_running() noexcept { captures_held_.store(true, std::memory_order_release); }
    void running() noexcept { captures_held_.store(false, std::memory_order_release); }
    // Whether the captured stems are held back by full paced routes now.
    [[nodiscard]] bool captures_paced() const noexcept {
        return captures_held_.load(std::memory_order_acquire) || stopping();
    }

    // The ticket that `settled` answers for.
    [[nodiscard]] std::uint64_t request_settle() noexcept;
    [[nodiscard]] bool settled(std::uint64_t ticket) const noexcept;
    // The worker's side: the latest ticket asked for, and the answer for it. An ended worker answers
    // every ticket, so that nobody waits for it.
    [[nodiscard]] std::uint64_t settle_requested() const noexcept;
    void acknowledge_settle(std::uint64_t ticket) noexcept;

private:
    std::atomic<std::uint8_t> state_{0};
    // Written once, before `stopping_` is set.
    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> stop_endpoint_routes_;
    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> stop_stem_routes_;
    std::shared_ptr<util::ProgressDeadline> stop_drain_;
    std::atomic<bool> stopping_{false};
    // Written once, before `drain_begun_` is set.
    std::shared_ptr<util::ProgressDeadline> drain_;
    std::atomic<bool> drain_begun_{false};
    std::atomic<bool> pacing_given_up_{false};
    std::atomic<bool> captures_held_{false};
    std::atomic<std::uint64_t> settle_requested_{0};
    std::atomic<std::uint64_t> settle_acknowledged_{0};
};

using SharedRuntimeStopFlag = std::shared_ptr<RuntimeStopFlag>;

// How long, during a stop, a full edge's reader may take nothing before the edge holds nobody
// back: long enough for a reader thread the machine was slow to run.
inline constexpr std::chrono::milliseconds stalled_reader_wait{250};

// One opened capture with everything the worker needs to feed its stem into the plan.
struct RuntimeSource {
    CaptureOwner capture;
    // Tells whether the stem is a microphone stem, the only kind that can be replaced.
    declaration::selector::Source selector;
    runtime::plan::PlanSourceSender sender;
    telemetry::SourceActivityObservationHandle activity;
    telemetry::SourceSignalObservationHandle signal;
    telemetry::SourceCaptureObservationHandle capture_observation;
    graph::StemId stem_id;
};

// The continuity the next capture of a stem starts from.
struct SavedCaptureContinuity {
    std::uint64_t previous_source_id = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;

    friend bool operator==(const SavedCaptureContinuity&, const SavedCaptureContinuity&) = default;
};

// The worker's record of one source: the capture is absent while the stem is detached.
struct RuntimeSourceState {
    explicit RuntimeSourceState(RuntimeSource source);

    std::optional<CaptureOwner> capture;
    declaration::selector::Source selector;
    runtime::plan::PlanSourceSender sender;
    telemetry::SourceActivityObservationHandle activity;
    telemetry::SourceSignalObservationHandle signal;
    telemetry::SourceCaptureObservationHandle capture_observation;
    graph::StemId stem_id;
    SavedCaptureContinuity saved;
    // The buffers its capture had lost when the session began to run.
    std::uint64_t buffers_lost_at_catch_up = 0;
};

// What one pull of a source's ready frames did.
struct FramePull {
    std::uint64_t frames_taken = 0;
    std::uint64_t send_rejections = 0;
    // A frame of another source ended the pull; the capture is still attached.
    bool lineage_failed = false;
    // The capture's ring was found empty.
    bool emptied = false;
};

// The per-frame path of the worker. Realtime-safe: moves every frame the attached capture has
// ready into the stem's plan source ring, recording its arrival and its signal first; a refused
// frame is released at once. `paced`: only while the plan's ring has room, the rest left in the
// capture's ring (a capture that is ending hands on everything it holds as the plan takes it).
[[nodiscard]] FramePull pull_ready_frames(RuntimeSourceState& source, bool paced = false) noexcept;

// Reply to a detach: what the reopened capture must start with.
struct DetachedCaptureContinuity {
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;

    friend bool operator==(const DetachedCaptureContinuity&, const DetachedCaptureContinuity&) = default;
};

// Reply to a replacement.
struct SessionSourceReplacement {
    graph::StemId stem_id;
    // The capture that left the stem.
    std::uint64_t previous_source_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;
    std::optional<capture::capture_owner::CaptureNativeFormat> opened_native_format;

    friend bool operator==(const SessionSourceReplacement&, const SessionSourceReplacement&) = default;
};

using ReplaceReply = util::Result<SessionSourceReplacement, CaptureError>;
using DetachReply = util::Result<DetachedCaptureContinuity, CaptureError>;

// Microphone replacement commands, served between the worker's turns. Each carries its own
// one-slot reply channel, so a requester that gave up never blocks the worker.
struct SourceControlCommand {
    // Attach an already opened capture to the stem in place of its current one, if any.
    struct Replace {
        CaptureOwner capture;
        graph::StemId stem_id;
        util::OneShotSender<ReplaceReply> reply;
    };
    // Stop the stem's capture so that it can be reopened, keeping its continuity.
    struct Detach {
        graph::StemId stem_id;
        util::OneShotSender<DetachReply> reply;
    };

    std::variant<Replace, Detach> value;
};

// A capture the worker stopped and what its stop returned.
struct StoppedCapture {
    graph::StemId stem_id;
    util::Result<capture::capture_owner::CaptureStopOutcome, CaptureError> result;
};

// What the worker returns at its end. Counters saturate.
struct RuntimeWorkerOutcome {
    // In stop order.
    std::vector<StoppedCapture> stopped_captures;
    // The source failures published, in order.
    std::vector<events::SessionSourceFailure> source_failures;
    util::Result<runtime::plan::RunnerFinishReport, runtime::plan::PlanRunnerError> runner_summary;
    // A plan failure that ended the worker early; already published when it happened.
    std::optional<events::SessionFinalizationFailure> plan_failure;
    std::uint64_t runtime_events_total = 0;
    // Capture runtime events plus plan processing failures.
    std::uint64_t failures_total = 0;
    std::uint64_t lineage_failures_total = 0;
    std::uint64_t source_send_rejections_total = 0;
};

// The start command, sent once over a channel of capacity 1.
struct RuntimeWorkerStart {
    events::SessionEventSender event_sender;
    // One per opened capture, in the order the start opened them.
    std::vector<RuntimeSource> sources;
    runtime::plan::RealtimePlanRunner runner;
    // The worker reads the work budget and the idle poll interval.
    SessionRuntimeOptions options;
    std::uint64_t session_id = 0;
};

// The worker's ready reply carries nothing.
struct RuntimeWorkerReady {};

// Sent by the worker's thread as the first thing it does, before it waits for its start command.
struct RuntimeWorkerRunning {};

// Runs turns until a stop is requested or the plan fails, then ends as the stop asks (a discard
// after a plan failure). All arguments are moved in; the stop flag is only read.
[[nodiscard]] RuntimeWorkerOutcome run_runtime_worker(std::vector<RuntimeSource> sources,
                                                      runtime::plan::RealtimePlanRunner runner,
                                                      SharedRuntimeStopFlag stop, SessionRuntimeOptions options,
                                                      std::uint64_t session_id, events::SessionEventSender event_sender,
                                                      util::Receiver<SourceControlCommand> control);

// The body of "tindervox-session-runtime": waits for the start command (none when its channel
// closes first, and then no ready reply), replies ready, runs the worker.
[[nodiscard]] std::optional<RuntimeWorkerOutcome> runtime_worker_thread_body(
    util::Receiver<RuntimeWorkerStart> start, util::OneShotSender<RuntimeWorkerReady> ready,
    util::Receiver<SourceControlCommand> control, SharedRuntimeStopFlag stop);

// The running thread; its outcome is read by join.
class RuntimeWorkerThread {
public:
    inline static constexpr std::string_view thread_name = "tindervox-session-runtime";

    // Fails with the system's text when the thread cannot be created.
    [[nodiscard]] static std::expected<RuntimeWorkerThread, std::string> spawn(
        util::Receiver<RuntimeWorkerStart> start, util::OneShotSender<RuntimeWorkerReady> ready,
        util::Receiver<SourceControlCommand> control, SharedRuntimeStopFlag stop);

    // Waits, without a time limit, until the thread runs: true once its body has begun, false when
    // it ended without running it (a fatal internal error before it). Bringing a new thread up (the
    // system creating and first scheduling it, the sanitizers' and the thread registry's set-up) is
    // the system's work, which a busy machine can hold back for any time; the worker's own
    // readiness is only what comes after, and that is what the start bounds. Answers at once once
    // known.
    [[nodiscard]] bool wait_until_running();

    // Waits for the thread. None when it got no start command or ended with a fatal internal
    // error; a second join also gives none.
    [[nodiscard]] std::optional<RuntimeWorkerOutcome> join();

private:
    RuntimeWorkerThread(util::NamedThread thread, std::shared_ptr<std::optional<RuntimeWorkerOutcome>> outcome,
                        util::OneShotReceiver<RuntimeWorkerRunning> running)
        : thread_(std::move(thread)), outcome_(std::move(outcome)), running_(std::move(running)) {}

    util::NamedThread thread_;
    std::shared_ptr<std::optional<RuntimeWorkerOutcome>> outcome_;
    util::OneShotReceiver<RuntimeWorkerRunning> running_;
    std::optional<bool> ran_;
};

}  // namespace tindervox::session::lifecycle::running
