// The runtime worker's turns, its command handling and its two exits.
#include "engine/session_engine/runtime_worker/runtime_worker.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/session_engine/limits.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {
namespace {

using runtime::plan::PlanRunnerError;
using runtime::plan::RealtimePlanRunner;
using runtime::plan::RunnerFinishReport;

constexpr std::string_view kPlanOperation = "process_realtime_plan";

bool is_microphone(const declaration::selector::Source& selector) noexcept {
    return std::holds_alternative<declaration::selector::Microphone>(selector.variant());
}

CaptureError text_error(std::string_view text) {
    return CaptureError{CaptureError::LoopbackBackendError{std::string(text)}};
}

void bump(std::uint64_t& counter) noexcept { counter = util::saturating_add<std::uint64_t>(counter, 1); }

std::uint32_t next_generation(std::uint32_t generation) noexcept {
    return util::saturating_add<std::uint32_t>(generation, 1);
}

// The worker's state for one run, so that the turn's steps share it without long argument lists.
class Worker {
public:
    Worker(std::vector<RuntimeSource> sources, RealtimePlanRunner runner, SharedRuntimeStopFlag stop,
           SessionRuntimeOptions options, std::uint64_t session_id, events::SessionEventSender event_sender,
           util::Receiver<SourceControlCommand> control)
        : runner_(std::move(runner)),
          stop_(std::move(stop)),
          options_(options),
          session_id_(session_id),
          event_sender_(std::move(event_sender)),
          control_(std::move(control)) {
        sources_.reserve(sources.size());
        for (RuntimeSource& source : sources) sources_.emplace_back(std::move(source));
        outcome_.stopped_captures.reserve(sources_.size());
    }

    RuntimeWorkerOutcome run() && {
        std::optional<RuntimeStopMode> mode = stop_->requested();
        bool plan_failed = false;
        while (!mode) {
            if (!turn()) {
                plan_failed = true;
                break;
            }
            mode = stop_->requested();
        }
        if (!plan_failed && mode == RuntimeStopMode::Drain) {
            exit_draining();
        } else {
            exit_discarding();
        }
        return std::move(outcome_);
    }

private:
    // One turn; false when the plan failed.
    bool turn() {
        // Read first: whatever the source rings held when it was asked is run by this turn or a later one.
        const std::uint64_t settle = stop_->settle_requested();
        bool worked = serve_commands();
        pace_captures();
        if (stop_->drain_begun()) end_captures();
        if (stop_->stopping()) release_stalled_endpoint_routes();
        if (stop_->pacing_given_up()) release_full_inner_routes();
        for (RuntimeSourceState& source : sources_) {
            if (!source.capture) continue;
            if (pull_frames(source)) worked = true;
            if (source.capture) take_runtime_event(source);
        }
        if (!runner_.is_finished()) {
            auto step = runner_.process_ready_with_clock(options_.runtime_work_budget_frames);
            if (!step) {
                record_plan_failure(step.error());
                return false;
            }
            if (step->frames_processed > 0) {
                if (util::ProgressDeadline* drain = stop_->drain()) drain->moved();
            }
        }
        // Settled once the rings are empty and, at a drain, the ending captures have handed on all.
        if (settle > 0 && ring_depth_and_capacity().first == 0 && !(stop_->drain_begun() && captures_ending())) {
            stop_->acknowledge_settle(settle);
        }
        if (!worked) std::this_thread::sleep_for(util::saturating_milliseconds(options_.runtime_idle_poll_interval_ms));
        return true;
    }

    // Follows the session's say on the captured stems once a turn, off the path of each frame. Once
    // the session runs they stay held back until what waited for it has run, so that the start's
    // backlog does not reach all at once queues that only just began to consume, unless holding
    // them back makes a capture lose what its device delivers (behind an operator slower than
    // real time, say).
    void pace_captures() noexcept {
        const bool asked = stop_->captures_paced();
        if (!asked && captures_paced_ && !catch_up_begun_) {
            catch_up_begun_ = true;
            for (RuntimeSourceState& source : sources_) {
                if (source.capture) source.buffers_lost_at_catch_up = buffers_lost(source);
            }
        }
        const bool paced = asked || (captures_paced_ && catching_up());
        if (paced == captures_paced_) return;
        captures_paced_ = paced;
        runner_.pace_on_request(paced);
    }

    static std::uint64_t buffers_lost(const RuntimeSourceState& source) noexcept {
        return source.capture->observation_receipt().backend_observations().capture_buffers_lost_total;
    }

    // Whether captured frames still wait in a capture's ring or its stem's plan ring, no capture
    // having lost a buffer since the session began to run.
    bool catching_up() const noexcept {
        bool waiting = false;
        for (const RuntimeSourceState& source : sources_) {
            if (!source.capture) continue;
            if (buffers_lost(source) > source.buffers_lost_at_catch_up) return false;
            const auto delivery = source.capture->observation_receipt().delivery();
            const std::uint64_t taken = delivery.frames_taken_total + delivery.frames_left_total;
            if (delivery.frame_stream_delivered_frames_total > taken || !source.sender.empty()) waiting = true;
        }
        return waiting;
    }

    bool serve_commands() {
        bool served = false;
        for (;;) {
            auto command = control_.try_recv();
            if (!command) return served;
            served = true;
            std::visit([this](auto& c) { handle(std::move(c)); }, command->value);
        }
    }

    RuntimeSourceState* microphone_source(graph::StemId stem_id) noexcept {
        for (RuntimeSourceState& source : sources_) {
            if (source.stem_id == stem_id && is_microphone(source.selector)) return &source;
        }
        return nullptr;
    }

    void handle(SourceControlCommand::Detach command) {
        RuntimeSourceState* source = microphone_source(command.stem_id);
        if (source == nullptr) {
            (void)std::move(command.reply).send(util::fail(text_error("reopen target is not a microphone stem")));
            return;
        }
        if (!source->capture) {
            (void)std::move(command.reply)
                .send(util::fail(text_error("microphone stem has no attached capture to reopen")));
            return;
        }
        const CaptureOwner& capture = *source->capture;
        source->saved = SavedCaptureContinuity{
            .previous_source_id = capture.source_id(),
            .discontinuity_epoch = util::saturating_add<std::uint64_t>(capture.discontinuity_epoch(), 1),
            .source_generation = next_generation(capture.source_generation()),
        };
        source->capture_observation.detach(source->saved.source_generation, source->saved.discontinuity_epoch);
        stop_capture(*source);
        (void)std::move(command.reply)
            .send(DetachedCaptureContinuity{source->saved.discontinuity_epoch, source->saved.source_generation});
    }

    void handle(SourceControlCommand::Replace command) {
        RuntimeSourceState* source = microphone_source(command.stem_id);
        if (source == nullptr) {
            (void)std::move(command.capture).stop_and_join();
            (void)std::move(command.reply).send(util::fail(text_error("replacement target is not a microphone stem")));
            return;
        }
        SavedCaptureContinuity continuity = source->saved;
        if (source->capture) {
            continuity = SavedCaptureContinuity{
                .previous_source_id = source->capture->source_id(),
                .discontinuity_epoch = util::saturating_add<std::uint64_t>(source->capture->discontinuity_epoch(), 1),
                .source_generation = next_generation(source->capture->source_generation()),
            };
        }
        CaptureOwner& incoming = command.capture;
        // The new capture opened with its own first continuity; its frames must carry the stem's on.
        incoming.raise_source_generation(continuity.source_generation);
        incoming.raise_discontinuity_epoch(continuity.discontinuity_epoch);
        const std::uint64_t source_id = incoming.source_id();
        const auto format = incoming.observation_receipt().native_format();
        source->capture_observation.replace(
            incoming.observation_receipt(),
            {.source_id = source_id,
             .discontinuity_epoch = continuity.discontinuity_epoch,
             .source_generation = continuity.source_generation},
            timing::monotonic_timestamp_ns());

        // What the previous capture handed on before it stopped goes first.
        if (source->capture) stop_and_take_rest(*source);
        std::optional<CaptureOwner> previous = std::exchange(source->capture, std::move(incoming));
        source->saved = SavedCaptureContinuity{source_id, continuity.discontinuity_epoch, continuity.source_generation};
        (void)std::move(command.reply)
            .send(SessionSourceReplacement{
                .stem_id = source->stem_id,
                .previous_source_id = continuity.previous_source_id,
                .source_id = source_id,
                .discontinuity_epoch = continuity.discontinuity_epoch,
                .source_generation = continuity.source_generation,
                .opened_native_format = format,
            });
        if (previous) {
            outcome_.stopped_captures.push_back({source->stem_id, std::move(*previous).stop_and_join()});
        }
    }

    // True when at least one frame was taken. A lineage failure detaches the capture without an
    // event: only a faulty backend can cause it. A capture that is ending hands its frames on as
    // the plan's ring makes room, and is let go once its ring is empty.
    bool pull_frames(RuntimeSourceState& source) {
        const bool ending = source.capture->backend_stopped();
        const FramePull pull = pull_ready_frames(source, ending || captures_paced_);
        outcome_.source_send_rejections_total =
            util::saturating_add(outcome_.source_send_rejections_total, pull.send_rejections);
        if (pull.lineage_failed) {
            bump(outcome_.lineage_failures_total);
            save_continuity(source, util::saturating_add<std::uint64_t>(source.capture->discontinuity_epoch(), 1));
            source.capture_observation.detach(source.saved.source_generation, source.saved.discontinuity_epoch);
            let_go(source);
        } else if (ending && pull.emptied) {
            let_go(source);
        }
        return pull.frames_taken > 0;
    }

    void take_runtime_event(RuntimeSourceState& source) {
        if (source.capture->backend_stopped()) return;
        auto received = source.capture->runtime_events().try_recv();
        if (!received) return;
        CaptureOwner& capture = *source.capture;
        capture.raise_source_generation(received->source_generation);
        capture.advance_discontinuity_epoch();
        bump(outcome_.runtime_events_total);
        bump(outcome_.failures_total);

        events::SessionSourceFailure failure{source.stem_id, std::move(*received)};
        (void)event_sender_.try_send(events::SessionEvent{session_id_, failure});
        outcome_.source_failures.push_back(std::move(failure));

        save_continuity(source, capture.discontinuity_epoch());
        stop_capture(source);
    }

    void save_continuity(RuntimeSourceState& source, std::uint64_t epoch) noexcept {
        source.saved = SavedCaptureContinuity{
            .previous_source_id = source.capture->source_id(),
            .discontinuity_epoch = epoch,
            .source_generation = next_generation(source.capture->source_generation()),
        };
    }

    // Stops the capture's backend and takes what it handed on before it stopped into the plan.
    void stop_and_take_rest(RuntimeSourceState& source) {
        source.capture->stop_backend();
        const FramePull pull = pull_ready_frames(source);
        outcome_.source_send_rejections_total =
            util::saturating_add(outcome_.source_send_rejections_total, pull.send_rejections);
        if (pull.lineage_failed) bump(outcome_.lineage_failures_total);
    }

    void stop_capture(RuntimeSourceState& source) {
        stop_and_take_rest(source);
        let_go(source);
    }

    // Releases the capture; what its ring still holds is counted as left there.
    void let_go(RuntimeSourceState& source) {
        CaptureOwner capture = std::move(*source.capture);
        source.capture.reset();
        outcome_.stopped_captures.push_back({source.stem_id, std::move(capture).stop_and_join()});
    }

    void record_plan_failure(const PlanRunnerError& error) {
        bump(outcome_.failures_total);
        events::SessionFinalizationFailure failure{
            events::SessionControlFailure(events::session_component::Runtime{}, kPlanOperation, error.to_string()),
            events::SessionFinalizationStage::DrainRuntime};
        (void)event_sender_.try_send(events::SessionEvent{session_id_, failure});
        outcome_.plan_failure = std::move(failure);
    }

    // Without taking what their rings hold: it is counted as left there.
    void let_go_of_captures() {
        for (RuntimeSourceState& source : sources_) {
            if (source.capture) let_go(source);
        }
    }

    bool captures_ending() const noexcept {
        return std::ranges::any_of(sources_, [](const RuntimeSourceState& source) { return source.capture.has_value(); });
    }

    void exit_discarding() {
        let_go_of_captures();
        outcome_.runner_summary = runner_.finish(true, options_.runtime_work_budget_frames);
    }

    // Frames queued in the source rings, and what the rings hold at most.
    std::pair<std::uint64_t, std::uint64_t> ring_depth_and_capacity() const noexcept {
        std::uint64_t depth = 0;
        std::uint64_t capacity = 0;
        for (const runtime::plan::PlanSourceInput& input : runner_.inputs()) {
            depth = util::saturating_add(depth, input.counters().depth());
            capacity = util::saturating_add(capacity, input.counters().capacity);
        }
        return {depth, capacity};
    }

    // Stops each capture's device and lets its reader hand on everything the device delivered,
    // taking the frames into the plan meanwhile as the plan's rings make room (a reader left to
    // fill a ring nobody reads would drop them); once the reader has ended it is joined, and the
    // capture is let go when its ring is empty. True when frames were taken.
    bool end_captures() {
        bool pulled = false;
        for (RuntimeSourceState& source : sources_) {
            if (!source.capture) continue;
            (void)source.capture->advance_stop();
            if (pull_frames(source)) pulled = true;
        }
        return pulled;
    }

    void exit_draining() {
        // What a drain runs waits for room wherever it goes, the captured stems' frames included.
        captures_paced_ = true;
        runner_.pace_on_request(true);
        end_captures();

        // A drain asked without its stages (a released session) gets a deadline of its own.
        util::ProgressDeadline own{std::chrono::milliseconds(runtime_stop_drain_deadline_ms)};
        util::ProgressDeadline* drain = stop_->drain() ? stop_->drain() : &own;
        // Once the drain has given up, what the rings still hold goes on along every path with
        // room, the full routes into operators no longer pacing it, within a quiet limit of its own.
        std::optional<util::ProgressDeadline> rest;
        while (ring_depth_and_capacity().first > 0 || captures_ending()) {
            if (!rest && (drain->passed() || stop_->pacing_given_up())) {
                rest.emplace(std::chrono::milliseconds(runtime_stop_drain_deadline_ms));
                drain = &*rest;
            }
            if (rest) {
                if (rest->passed()) break;
                release_full_inner_routes();
            }
            if (stop_->stopping()) release_stalled_endpoint_routes();
            const bool pulled = end_captures();
            auto step = runner_.process_ready_with_clock(options_.runtime_work_budget_frames);
            if (!step) {
                record_plan_failure(step.error());
                let_go_of_captures();
                outcome_.runner_summary = runner_.finish(true, options_.runtime_work_budget_frames);
                return;
            }
            if (step->frames_processed == 0 && !pulled) {
                std::this_thread::sleep_for(util::saturating_milliseconds(options_.runtime_idle_poll_interval_ms));
            } else {
                drain->moved();
            }
        }
        // What the plan never made room for before the drain gave up.
        let_go_of_captures();
        outcome_.runner_summary = runner_.finish(false, ring_depth_and_capacity().second);
    }

    // During a stop: an endpoint route that stays full while its reader takes nothing for
    // `stalled_reader_wait` paces the plan no more; what it misses it drops, counted on the route.
    // A route into a stem's writer is let go only once the stop's drain has passed, and every frame
    // its writer takes moves the drain.
    void release_stalled_endpoint_routes() {
        const auto now = std::chrono::steady_clock::now();
        if (!stall_watches_) {
            stall_watches_.emplace();
            const auto routes = runner_.executor().router().routes();
            for (std::uint32_t i = 0; i < routes.size(); ++i) {
                for (const auto& endpoint_route : stop_->stop_endpoint_routes()) {
                    if (endpoint_route.get() != &routes[i].sender.telemetry()) continue;
                    const bool stem = std::ranges::any_of(stop_->stop_stem_routes(),
                                                          [&](const auto& route) { return route == endpoint_route; });
                    stall_watches_->push_back({i, endpoint_route.get(), 0, now, false, stem});
                }
            }
        }
        for (StallWatch& watch : *stall_watches_) {
            if (watch.released) continue;
            const std::uint64_t delivered = watch.telemetry->frames_delivered_total.load(std::memory_order_acquire);
            if (watch.stem) {
                util::ProgressDeadline& drain = stop_->stop_drain();
                drain.watch(watch.delivered, delivered);
                if (!runner_.executor().router().has_room(watch.route) && drain.passed()) {
                    runner_.release_paced_route(watch.route);
                    watch.released = true;
                }
                continue;
            }
            if (delivered != watch.delivered || runner_.executor().router().has_room(watch.route)) {
                watch.delivered = delivered;
                watch.since = now;
            } else if (now - watch.since >= stalled_reader_wait) {
                runner_.release_paced_route(watch.route);
                watch.released = true;
            }
        }
    }

    // Once the stop gave up on its slow stages: each full route that does not lead into an endpoint
    // (endpoints have their stalled-reader watch) paces no source any more.
    void release_full_inner_routes() {
        const auto routes = runner_.executor().router().routes();
        for (std::uint32_t i = 0; i < routes.size(); ++i) {
            if (runner_.executor().router().has_room(i)) continue;
            const bool into_endpoint =
                stop_->stopping() &&
                std::ranges::any_of(stop_->stop_endpoint_routes(),
                                    [&](const auto& route) { return route.get() == &routes[i].sender.telemetry(); });
            if (!into_endpoint) runner_.release_paced_route(i);
        }
    }

    // One endpoint route watched for a reader that stopped reading.
    struct StallWatch {
        std::uint32_t route = 0;
        const runtime::plan::EdgeTelemetry* telemetry = nullptr;
        std::uint64_t delivered = 0;
        std::chrono::steady_clock::time_point since;
        bool released = false;
        // Read by a stem's writer: waited for by the drain deadline's rule.
        bool stem = false;
    };

    std::vector<RuntimeSourceState> sources_;
    RealtimePlanRunner runner_;
    SharedRuntimeStopFlag stop_;
    SessionRuntimeOptions options_;
    std::uint64_t session_id_;
    events::SessionEventSender event_sender_;
    util::Receiver<SourceControlCommand> control_;
    // Built at the drain's first turn.
    std::optional<std::vector<StallWatch>> stall_watches_;
    // Whether the runner holds the captured stems back by their full paced routes now, and whether
    // it has begun to catch up with what waited for the session to run.
    bool captures_paced_ = false;
    bool catch_up_begun_ = false;
    RuntimeWorkerOutcome outcome_{
        .stopped_captures = {},
        .source_failures = {},
        .runner_summary = util::fail(PlanRunnerError{PlanRunnerError::AlreadyFinished{}}),
        .plan_failure = std::nullopt,
    };
};

// An ended worker answers every settle, also one that ended with a fatal error, so that nobody
// waits for it.
struct AnswerEverySettle {
    ~AnswerEverySettle() { flag->acknowledge_settle(std::numeric_limits<std::uint64_t>::max()); }

    SharedRuntimeStopFlag flag;
};

}  // namespace

void RuntimeStopFlag::request(RuntimeStopMode mode) noexcept {
    util::atomic_fetch_max(state_, static_cast<std::uint8_t>(mode), std::memory_order_release);
}

std::optional<RuntimeStopMode> RuntimeStopFlag::requested() const noexcept {
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state == 0) return std::nullopt;
    return static_cast<RuntimeStopMode>(state);
}

void RuntimeStopFlag::begin_stop(std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> endpoint_routes,
                                 std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> stem_routes,
                                 std::shared_ptr<util::ProgressDeadline> drain) noexcept {
    stop_endpoint_routes_ = std::move(endpoint_routes);
    stop_stem_routes_ = std::move(stem_routes);
    stop_drain_ = std::move(drain);
    stopping_.store(true, std::memory_order_release);
}

void RuntimeStopFlag::begin_drain(std::shared_ptr<util::ProgressDeadline> drain) noexcept {
    drain_ = std::move(drain);
    drain_begun_.store(true, std::memory_order_release);
}

bool RuntimeStopFlag::pacing_given_up() const noexcept {
    if (pacing_given_up_.load(std::memory_order_acquire)) return true;
    const util::ProgressDeadline* deadline = drain();
    return deadline != nullptr && deadline->passed();
}

std::uint64_t RuntimeStopFlag::request_settle() noexcept {
    return settle_requested_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool RuntimeStopFlag::settled(std::uint64_t ticket) const noexcept {
    return settle_acknowledged_.load(std::memory_order_acquire) >= ticket;
}

std::uint64_t RuntimeStopFlag::settle_requested() const noexcept {
    return settle_requested_.load(std::memory_order_acquire);
}

void RuntimeStopFlag::acknowledge_settle(std::uint64_t ticket) noexcept {
    util::atomic_fetch_max(settle_acknowledged_, ticket, std::memory_order_release);
}

RuntimeSourceState::RuntimeSourceState(RuntimeSource source)
    : capture(std::move(source.capture)),
      selector(std::move(source.selector)),
      sender(std::move(source.sender)),
      activity(std::move(source.activity)),
      signal(std::move(source.signal)),
      capture_observation(std::move(source.capture_observation)),
      stem_id(source.stem_id) {}

FramePull pull_ready_frames(RuntimeSourceState& source, bool paced) noexcept {
    FramePull pull;
    for (;;) {
        if (paced && !source.sender.has_room()) return pull;
        auto next = source.capture->try_next_lineaged_frame();
        if (!next) {
            pull.lineage_failed = true;
            return pull;
        }
        if (!next->has_value()) {
            pull.emptied = true;
            return pull;
        }
        ++pull.frames_taken;
        const std::uint64_t now = timing::monotonic_timestamp_ns();
        source.activity.record_frame(now);
        source.signal.observe_frame(now, **next);
        if (!source.sender.try_send(std::move(**next))) ++pull.send_rejections;
    }
}

RuntimeWorkerOutcome run_runtime_worker(std::vector<RuntimeSource> sources, RealtimePlanRunner runner,
                                        SharedRuntimeStopFlag stop, SessionRuntimeOptions options,
                                        std::uint64_t session_id, events::SessionEventSender event_sender,
                                        util::Receiver<SourceControlCommand> control) {
    return Worker(std::move(sources), std::move(runner), std::move(stop), options, session_id, std::move(event_sender),
                  std::move(control))
        .run();
}

std::optional<RuntimeWorkerOutcome> runtime_worker_thread_body(util::Receiver<RuntimeWorkerStart> start,
                                                               util::OneShotSender<RuntimeWorkerReady> ready,
                                                               util::Receiver<SourceControlCommand> control,
                                                               SharedRuntimeStopFlag stop) {
    auto command = start.recv();
    if (!command) return std::nullopt;
    (void)std::move(ready).send(RuntimeWorkerReady{});
    return run_runtime_worker(std::move(command->sources), std::move(command->runner), std::move(stop),
                              command->options, command->session_id, std::move(command->event_sender),
                              std::move(control));
}

std::expected<RuntimeWorkerThread, std::string> RuntimeWorkerThread::spawn(
    util::Receiver<RuntimeWorkerStart> start, util::OneShotSender<RuntimeWorkerReady> ready,
    util::Receiver<SourceControlCommand> control, SharedRuntimeStopFlag stop) {
    auto outcome = std::make_shared<std::optional<RuntimeWorkerOutcome>>();
    auto [running_tx, running_rx] = util::make_oneshot<RuntimeWorkerRunning>();
    auto thread = util::NamedThread::spawn(
        std::string(thread_name),
        [slot = outcome, running = std::move(running_tx), start = std::move(start), ready = std::move(ready),
         control = std::move(control), stop = std::move(stop)]() mutable {
            const AnswerEverySettle ended{stop};
            (void)std::move(running).send(RuntimeWorkerRunning{});
            *slot = runtime_worker_thread_body(std::move(start), std::move(ready), std::move(control), std::move(stop));
        });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return RuntimeWorkerThread(std::move(*thread), std::move(outcome), std::move(running_rx));
}

bool RuntimeWorkerThread::wait_until_running() {
    if (!ran_) ran_ = running_.recv().has_value();
    return *ran_;
}

std::optional<RuntimeWorkerOutcome> RuntimeWorkerThread::join() {
    if (!thread_.joinable()) return std::nullopt;
    if (!thread_.join()) return std::nullopt;
    return std::exchange(*outcome_, std::nullopt);
}

}  // namespace tindervox::session::lifecycle::running
