// The ordered stop of a running session and the order in which its parts are released.
#include "engine/session_engine/running/running_session.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "engine/session_engine/limits.h"
#include "engine/session_engine/running/stem_ledger.h"
#include "engine/util/progress_deadline.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {

namespace {

using events::SessionFinalizationStage;
using events::SessionLifecycleState;
namespace component = events::session_component;

constexpr std::string_view kStopCapture = "stop_capture";
constexpr std::string_view kFinishRuntime = "finish_runtime";
constexpr std::string_view kDrainRuntime = "drain_runtime";
constexpr std::string_view kAccountStems = "account_stems";
constexpr std::string_view kValidateLineage = "validate_lineage";
constexpr std::string_view kRouteSourceFrame = "route_source_frame";
constexpr std::string_view kJoinRuntimeWorker = "join_runtime_worker";
constexpr std::string_view kJoinTypedSource = "join_typed_source";
constexpr std::string_view kRequestEndpointStop = "request_endpoint_stop";
constexpr std::string_view kFinalizeEndpoint = "finalize_endpoint";
constexpr std::string_view kCloseAndReapSidecar = "close_and_reap_sidecar";
constexpr std::string_view kSpawnSidecar = "spawn_sidecar";
constexpr std::string_view kFinishOperator = "finish_operator";
constexpr std::string_view kShutdownOperatorRuntime = "shutdown_operator_runtime";
constexpr std::string_view kDeliverRoute = "deliver_route";

// The least a settle of the staged drain waits for the runtime worker's answer.
constexpr std::chrono::milliseconds kLateSettleWait{100};

using Drain = std::shared_ptr<util::ProgressDeadline>;

void add(std::uint64_t& to, std::uint64_t value) noexcept { to = util::saturating_add(to, value); }

// A bridge's hop: what entered its edge, against what the plan's ring took from it and what it
// lost: what its edge refused, what it found invalid or could not place, and, once it has ended,
// what its edge still held. Its ring: what the bridge handed in, against what the runner ran and
// discarded.
LedgerBridge ledger_bridge(std::optional<graph::OperatorInstanceId> operator_instance_id,
                           const runtime::generated_audio::GeneratedAudioBridgeObservation& bridge,
                           const std::optional<runtime::plan::PlanSourceObservationHandle>& ring, bool ended,
                           std::uint64_t abandoned) {
    std::uint64_t lost = util::saturating_add(bridge.queue.dropped_total, bridge.counts.invalid_total);
    add(lost, util::saturating_add(bridge.counts.pool_exhausted_total, bridge.counts.ingress_rejected_total));
    if (ended) add(lost, bridge.queue.depth_signals);
    LedgerBridge out{
        .operator_instance_id = operator_instance_id,
        .stem_id = bridge.identity.stem_id,
        .hop = {.offered = util::saturating_add(bridge.queue.enqueued_total, bridge.queue.dropped_total),
                .passed_on = bridge.counts.enqueued_total,
                .lost = lost},
        .ring = std::nullopt,
        .abandoned = abandoned,
    };
    if (ring) {
        const runtime::plan::PlanSourceSnapshot taken = ring->snapshot();
        out.ring = LedgerRing{.stem_id = out.stem_id,
                              .hop = {.offered = bridge.counts.enqueued_total,
                                      .passed_on = taken.delivered_total,
                                      .lost = taken.discarded_total}};
    }
    return out;
}

// An operator's hop: what its inputs' edges took or refused, against what it processed, the frames
// of cancelled output generations its plan inputs passed over, and what it lost: what its edges
// refused, what it dropped, and, once every operator has ended, what its inputs still held. While
// it runs, the calls it declined are left out: they are a cancel's, however early it was asked
// for, so the account taken as a cancel begins does not hold them.
LedgerOperator ledger_operator(graph::OperatorInstanceId id, const runtime::plan::EdgeTelemetrySnapshot& delivery,
                               std::uint64_t stale, const runtime::operators::AsyncOperatorObservations& worker,
                               std::vector<std::uint64_t> stems, std::vector<graph::OperatorInstanceId> upstream,
                               std::vector<std::uint64_t> stem_attempts, bool ended) {
    return LedgerOperator{
        .operator_instance_id = id,
        .offered = util::saturating_add(delivery.frames_enqueued_total, delivery.frames_dropped_total),
        .processed = util::saturating_add(worker.processed_total, stale),
        .refused = delivery.frames_dropped_total,
        .dropped = ended ? util::saturating_add(worker.input_dropped_total, delivery.queue_depth_frames)
                         : util::saturating_sub(worker.input_dropped_total, worker.input_declined_total),
        .input_stems = std::move(stems),
        .input_operators = std::move(upstream),
        .input_stem_attempts = std::move(stem_attempts),
    };
}

// A stem's source ring: what was offered to it, against what the runner ran, what it discarded
// and what the ring refused.
LedgerRing ledger_ring(const SourceObservationBinding& source) {
    const runtime::plan::PlanSourceSnapshot ring = source.ingress.snapshot();
    const std::uint64_t refused = util::saturating_add(ring.rejected_full_total, ring.rejected_closed_total);
    return {.stem_id = source.stem_id.value(),
            .hop = {.offered = util::saturating_add(ring.enqueued_total, refused),
                    .passed_on = ring.delivered_total,
                    .lost = util::saturating_add(ring.discarded_total, refused)}};
}

// The captures a stem has had, from the device's callback to the offer into the stem's ring.
LedgerCapture ledger_capture(const SourceObservationBinding& source) {
    const capture::capture_owner::CaptureLedgerCounts c = source.capture.capture_ledger();
    const runtime::plan::PlanSourceSnapshot ring = source.ingress.snapshot();
    const std::uint64_t offered =
        util::saturating_add(ring.enqueued_total, util::saturating_add(ring.rejected_full_total, ring.rejected_closed_total));
    const std::uint64_t placed = util::saturating_add(c.frames_placed, c.frames_before_start);
    const std::uint64_t lost = util::saturating_add(c.frames_unmade, c.frames_ring_full);
    return {.stem_id = source.stem_id.value(),
            .device = {.offered = c.buffers_taken, .passed_on = c.buffers_handed_on, .lost = c.buffers_lost},
            .frames_lost_in_buffers = c.frames_lost_in_buffers,
            // A backend that cuts no frames of its own (they reach the ring as it was given them)
            // has nothing to check there; one whose reader takes the device's buffers always has,
            // also when it made none.
            .reader = {.offered = c.frames_made > 0 || c.buffers_taken > 0 ? c.frames_made
                                                                             : util::saturating_add(placed, lost),
                       .passed_on = placed,
                       .lost = lost},
            .ring = {.offered = c.frames_placed, .passed_on = c.frames_taken, .lost = c.frames_left},
            .into_plan = {.offered = c.frames_taken, .passed_on = offered, .lost = 0}};
}

// What a source failure event says happened, for the endpoints that recorded the stem.
std::string source_failure_text(const capture::events::SourceRuntimeEvent& event) {
    if (event.kind == capture::events::source_runtime_event_application_ended) {
        return "the selected application ended";
    }
    return fmt::format("{} failed ({})", event.operation, event.code.value_or("no code"));
}

// A stop finishes a bridge: it hands on what it holds, waiting for room in the plan while the
// drain makes progress; a cancel, given no drain, cancels it.
runtime::generated_audio::GeneratedAudioBridgeObservation end_bridge(runtime::generated_audio::GeneratedAudioBridge& bridge,
                                                                     const Drain& drain) {
    if (!drain) return std::move(bridge).cancel_and_join();
    return std::move(bridge).finish_and_join(drain.get());
}

struct EndpointStopResult {
    std::vector<endpoint_setup::EndpointRoute> routes;
    std::optional<endpoint::EndpointFailure> request_failure;
    std::optional<endpoint::EndpointFailure> finalize_failure;
};

struct OperatorStopResult {
    graph::OperatorInstanceId operator_instance_id;
    std::optional<std::string> failure;
};

struct OperatorsStopResult {
    std::vector<OperatorStopResult> operators;
    std::optional<std::string> host_failure;
};

// A route that must deliver or fail and lost something on the way to its endpoint.
struct UndeliveredRoute {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    std::uint64_t dropped = 0;
};

struct SidecarStopResult {
    std::uint64_t sidecar_id = 0;
    std::optional<std::string> failure;
    std::string_view operation = kCloseAndReapSidecar;
};

struct TypedSourcesStopResult {
    std::vector<std::string> failures;
    std::uint64_t join_failures = 0;
    // What cancelled sources still held that they had accepted, by source id.
    std::map<std::uint64_t, std::uint64_t> abandoned;
    // A stop gave up waiting for them to end by themselves.
    bool given_up = false;
};

// What ending everything upstream of the endpoints left: the stems' account as the ending began and
// once all of it had ended, how the ending went, and how each part ended.
struct StopAccounts {
    StemLedger before;
    StemLedger after;
    LedgerEnding ending = LedgerEnding::Stop;
    std::optional<RuntimeWorkerOutcome> worker;
    TypedSourcesStopResult typed_sources;
    std::vector<SidecarStopResult> sidecars;
    OperatorsStopResult operators;
};

// What the terminal outcome lists, in the order the stop published it.
struct StopFailures {
    std::vector<events::SessionFinalizationFailure> finalization;
    std::vector<events::SessionEndpointFailure> endpoints;
    std::vector<events::SessionSourceFailure> sources;
};

}  // namespace

// Members are declared in the reverse of their release order, so that destruction releases the
// worker's stop flag and join handle first and the plain values last.
struct RunningSession::State {

    explicit State(RunningSessionParts parts)
        : session_id(parts.session_id),
          capture_frame_capacity_frames(parts.capture_frame_capacity_frames),
          capture_runtime_event_capacity(parts.capture_runtime_event_capacity),
          runtime_ready_timeout_ms(parts.runtime_ready_timeout_ms),
          capture_timeline(parts.capture_timeline),
          derived_route_observations(std::move(parts.derived_route_observations)),
          route_observations(std::move(parts.route_observations)),
          bridges(std::move(parts.bridges)),
          typed_sources(std::move(parts.typed_sources)),
          source_observations(std::move(parts.source_observations)),
          event_receiver(std::move(parts.event_receiver)),
          event_sender(std::move(parts.event_sender)),
          endpoints(std::move(parts.endpoints)),
          operators(std::move(parts.operators)),
          operator_host(std::move(parts.operator_host)),
          builtin_sources(std::move(parts.builtin_sources)),
          control(std::move(parts.control)),
          worker(std::move(parts.worker)),
          worker_stop(std::move(parts.worker_stop)) {}

    // 17 to 19: plain values.
    std::uint64_t session_id;
    std::uint64_t capture_frame_capacity_frames;
    std::uint64_t capture_runtime_event_capacity;
    std::uint64_t runtime_ready_timeout_ms;
    capture::timeline::CaptureTimeline capture_timeline;
    // Shared, so that a reader on any thread can keep it past the session.
    std::shared_ptr<std::atomic<std::uint8_t>> lifecycle_state =
        std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(SessionLifecycleState::Running));
    // 16
    SessionFinalObservations final_observations;
    std::optional<SessionStopOutcome> stop_outcome;
    // 15, 14
    std::vector<DerivedRouteObservationBinding> derived_route_observations;
    std::vector<endpoint_setup::RouteObservationBinding> route_observations;
    // 13
    std::vector<runtime::sidecar::SidecarHost> sidecars;
    std::vector<SidecarStopResult> sidecar_spawn_failures;
    // 12, 11, 10
    std::vector<runtime::generated_audio::GeneratedAudioBridge> bridges;
    std::vector<RunningExternalRuntimeBinding> typed_sources;
    std::vector<SourceObservationBinding> source_observations;
    // 9, 8
    std::optional<events::SessionEventReceiver> event_receiver;
    events::SessionEventSender event_sender;
    // 7
    std::vector<endpoint_setup::RunningEndpointBinding> endpoints;
    // 6, 5
    std::vector<RunningOperatorBinding> operators;
    // Those the stop has ended, in the order of their final metrics, for reading them again.
    std::vector<RunningOperatorBinding> ended_operators;
    std::optional<runtime::operators::AsyncRuntimeHost> operator_host;
    // 4, 3
    std::vector<declaration::spec::StemSpec> builtin_sources;
    util::Sender<SourceControlCommand> control;
    // 2, 1
    std::optional<RuntimeWorkerThread> worker;
    SharedRuntimeStopFlag worker_stop;

    void publish(SessionLifecycleState state) { (void)event_sender.try_send({session_id, state}); }

    // No drain from a cancel: it cancels the typed sources instead of waiting for them.
    TypedSourcesStopResult stop_typed_sources(const Drain& drain);
    void stop_bridges(const Drain& drain);
    std::vector<SidecarStopResult> stop_sidecars(bool cancel);
    void settle_plan(util::ProgressDeadline& drain) const;
    // With a drain (a stop), the plan settles after each operator and its bridges.
    OperatorsStopResult stop_operators(const Drain& drain);
    // Reads the ended operators' counters and inputs again into their final metrics: once all of
    // them have ended, what an operator emitted while the one after it was already ending (a cancel
    // ends them last to first) is still in that one's input, lost; and once the runtime worker has
    // been joined, what its drain ran into an operator that had ended is in that one's input's
    // drops.
    void read_ended_operators();
    // The hops of the stems' paths while they run; a live read, so they need not add up.
    LedgerHops live_hops() const;
    // The same once they have ended and the runtime worker with them: each stem also misses what
    // the runner discarded from its source ring and, fed by a typed source, what that source
    // abandoned (`abandoned`, by source id; their own totals count them). `cancelled`: the
    // operators' records are last to first.
    LedgerHops final_hops(const std::map<std::uint64_t, std::uint64_t>& abandoned, bool cancelled) const;
    // Tells every endpoint of `lost_sources` before it asks them all to stop.
    std::vector<EndpointStopResult> stop_endpoints(bool cancel, std::span<const endpoint::EndpointSourceLoss> lost_sources);
    // The must-deliver routes into endpoints that dropped anything, in route-observation order
    // (plan-fed routes first, then typed ones).
    std::vector<UndeliveredRoute> undelivered_routes() const;
    std::optional<RuntimeWorkerOutcome> join_worker();

    // The stop in three steps: take the accounts (end everything upstream of the endpoints, a stop
    // draining it, a cancel dropping it), decide the verdict on them (`StemLedger::verdict`), and
    // publish the failures and the outcome (the endpoints told what their stems missed and stopped
    // first).
    SessionStopOutcome stop_once(bool cancel);
    StopAccounts take_accounts(bool cancel);
    void drain_upstream(StopAccounts& accounts);
    void cancel_upstream(StopAccounts& accounts);
    SessionStopOutcome publish_outcome(StopAccounts accounts, const LedgerVerdict& verdict);
    StopFailures publish_failures(StopAccounts& accounts, const LedgerVerdict& verdict,
                                  std::span<const EndpointStopResult> endpoint_results,
                                  std::span<const UndeliveredRoute> undelivered);
};

void push_finalization_failure(std::uint64_t session_id, events::SessionEventSender& sender,
                               std::vector<events::SessionFinalizationFailure>& failures,
                               events::SessionFinalizationStage stage, events::SessionComponentId component,
                               std::string_view operation, std::string message) {
    events::SessionFinalizationFailure failure{
        events::SessionControlFailure(std::move(component), operation, std::move(message)), stage};
    (void)sender.try_send({session_id, failure});
    failures.push_back(std::move(failure));
}

void push_finalization_failure(std::uint64_t session_id, events::SessionEventSender& sender,
                               std::vector<events::SessionFinalizationFailure>& failures,
                               events::SessionFinalizationStage stage, events::SessionComponentId component,
                               std::string_view operation, std::string_view fixed_message) {
    push_finalization_failure(session_id, sender, failures, stage, std::move(component), operation,
                              std::string(fixed_message));
}

EndpointOutcomeFailures publish_endpoint_outcome_failures(std::uint64_t session_id, events::SessionEventSender& sender,
                                                          std::span<const endpoint_setup::EndpointRoute> routes,
                                                          const std::optional<endpoint::EndpointFailure>& failure,
                                                          events::SessionFinalizationStage stage,
                                                          std::string_view operation) {
    EndpointOutcomeFailures out;
    if (!failure) return out;
    const std::string message = endpoint_setup::endpoint_failure_text(*failure);
    for (const endpoint_setup::EndpointRoute& route : routes) {
        events::SessionEndpointFailure endpoint_failure{route.route_id, route.endpoint_id, *failure};
        (void)sender.try_send({session_id, endpoint_failure});
        out.endpoint_failures.push_back(std::move(endpoint_failure));
        push_finalization_failure(session_id, sender, out.finalization_failures, stage,
                                  component::Endpoint{route.route_id, route.endpoint_id}, operation, message);
    }
    return out;
}

// Typed sources. A stop asks each to finish and gives them, together, the drain deadline to end by
// themselves before cancelling the rest. The deadline counts from the stop and again from each
// item a source hands on that it had accepted before it was asked (a pushed input's queue): what
// one still makes after being asked entered no earlier than the stop and is not waited for. What
// they hand on also moves the stop's drain. Once the deadline passes, the routes that held them
// back are let go and they get it once more, so a source that never ends holds the stop no longer
// than twice the deadline. A cancel has already cancelled them.
TypedSourcesStopResult RunningSession::State::stop_typed_sources(const Drain& drain) {
    std::vector<RunningExternalRuntimeBinding> sources = std::move(typed_sources);
    typed_sources.clear();
    TypedSourcesStopResult result;
    if (drain) {
        const auto all_ended = [&] {
            for (const auto& source : sources) {
                if (!source.runtime.counters()->joined.load(std::memory_order_acquire)) return false;
            }
            return true;
        };
        const auto handed_on = [&] {
            std::uint64_t total = 0;
            for (const auto& source : sources) {
                add(total, source.runtime.counters()->handed_on_after_finish_total.load(std::memory_order_relaxed));
            }
            return total;
        };
        // What the sources hand on also moves the stop's drain, for the stages that wait on it.
        std::uint64_t reported = handed_on();
        const auto handed_on_reported = [&] {
            drain->watch(reported, handed_on());
            return reported;
        };
        util::ProgressDeadline ended_by{std::chrono::milliseconds(runtime_stop_drain_deadline_ms)};
        if (!ended_by.wait_until(all_ended, handed_on_reported)) {
            result.given_up = true;
            // Given up on what holds them back: the plan's full routes into operators pace them no
            // more, so that what they still hold reaches every path with room, and the slow ones
            // count what they miss. They get the deadline once more to hand it on.
            worker_stop->give_up_pacing();
            util::ProgressDeadline rest{std::chrono::milliseconds(runtime_stop_drain_deadline_ms)};
            (void)rest.wait_until(all_ended, handed_on_reported);
        }
        for (const auto& source : sources) source.runtime.cancellation().cancel();
    }
    final_observations.typed_sources.clear();
    for (RunningExternalRuntimeBinding& source : sources) {
        auto joined = source.runtime.join();
        if (!joined) {
            add(result.join_failures, 1);
            result.failures.push_back(joined.error().to_string());
        }
        add(result.abandoned[source.source_id],
            source.runtime.counters()->abandoned_total.load(std::memory_order_relaxed));
        final_observations.typed_sources.push_back(typed_source_metrics(source));
    }
    return result;
}

// A stop finishes the bridges, so that what the typed sources handed on still enters the plan (as
// far as the drain moves); a cancel drops it.
void RunningSession::State::stop_bridges(const Drain& drain) {
    std::vector<runtime::generated_audio::GeneratedAudioBridge> taken = std::move(bridges);
    bridges.clear();
    final_observations.audio_reentry.clear();
    for (auto& bridge : taken) {
        final_observations.audio_reentry.push_back({std::nullopt, end_bridge(bridge, drain), bridge.plan_ring()});
    }
}

std::vector<SidecarStopResult> RunningSession::State::stop_sidecars(bool cancel) {
    std::vector<runtime::sidecar::SidecarHost> taken = std::move(sidecars);
    sidecars.clear();
    std::vector<SidecarStopResult> results;
    final_observations.sidecars.clear();
    // Close (or Cancel) goes to every sidecar before any is waited for: the sidecars wind down
    // together, and the stop waits about one shutdown timeout, not one per sidecar.
    auto statuses = runtime::sidecar::SidecarHost::shutdown_all(
        taken, cancel ? runtime::sidecar::SidecarShutdownMode::Cancel : runtime::sidecar::SidecarShutdownMode::Close);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const runtime::sidecar::SidecarHost& host = taken[i];
        const auto& status = statuses[i];
        SidecarStopResult result{host.id(), std::nullopt};
        SidecarFinalMetrics metrics{host.snapshot()};
        if (!status) {
            // A sidecar whose output ended before it was asked to close died (or was killed): say how.
            const std::string ending = host.ending();
            result.failure = status.error().is<runtime::sidecar::host_error::UnexpectedEof>() && !ending.empty()
                                 ? fmt::format("{}; {}", status.error().to_string(), ending)
                                 : status.error().to_string();
        } else if (status->known() ? !status->success() : metrics.snapshot.forced_kills_total > 0) {
            // An unknown status is that of a child someone else reaped: a failure only when the
            // engine had killed it.
            result.failure = host.ending();
        }
        if (static_cast<std::uint8_t>(metrics.snapshot.state) > 10) {
            metrics.snapshot.state = static_cast<runtime::sidecar::SidecarHostState>(10);
        }
        final_observations.sidecars.push_back(metrics);
        results.push_back(std::move(result));
    }
    for (SidecarStopResult& failure : sidecar_spawn_failures) results.push_back(std::move(failure));
    sidecar_spawn_failures.clear();
    return results;
}

// Waits until the runtime worker has run everything its source rings hold now, or the drain
// deadline passes (every turn that runs frames moves it). A settle asked once the deadline has
// passed still gets a short wait from the ask, so that a worker that answers promptly is not cut
// off. An ended
// worker answers at once. What the rings still hold is the final drain's; what it cannot run is
// counted there.
void RunningSession::State::settle_plan(util::ProgressDeadline& drain) const {
    const std::uint64_t ticket = worker_stop->request_settle();
    util::ProgressDeadline late{kLateSettleWait};
    const auto settled = [&] { return worker_stop->settled(ticket); };
    if (!drain.wait_until(settled)) (void)late.wait_until(settled);
}

namespace {

std::vector<std::uint64_t> input_stems(std::span<const OperatorInputObservationBinding> inputs) {
    std::vector<std::uint64_t> stems;
    for (const OperatorInputObservationBinding& input : inputs) {
        if (const auto stem_id = input.stem_id()) stems.push_back(*stem_id);
    }
    return stems;
}

std::vector<graph::OperatorInstanceId> input_operators(std::span<const OperatorInputObservationBinding> inputs) {
    std::vector<graph::OperatorInstanceId> out;
    for (const OperatorInputObservationBinding& input : inputs) {
        if (const auto from = input.upstream_operator()) out.push_back(*from);
    }
    return out;
}

// What each plan input's edge took or refused, in the order of `input_stems`.
std::vector<std::uint64_t> plan_input_attempts(std::span<const OperatorInputObservationBinding> inputs) {
    std::vector<std::uint64_t> out;
    for (const OperatorInputObservationBinding& input : inputs) {
        if (!input.stem_id()) continue;
        const runtime::plan::EdgeTelemetrySnapshot delivery = input.delivery();
        out.push_back(util::saturating_add(delivery.frames_enqueued_total, delivery.frames_dropped_total));
    }
    return out;
}

}  // namespace

// Both list the operators in the order they depend on each other, so that the walk reads what the
// stems and operators upstream of each one have missed before it.
LedgerHops RunningSession::State::live_hops() const {
    LedgerHops hops;
    for (const SourceObservationBinding& source : source_observations) {
        hops.captures.push_back(ledger_capture(source));
        hops.rings.push_back(ledger_ring(source));
    }
    for (const auto& bridge : bridges) {
        hops.bridges.push_back(ledger_bridge(std::nullopt, bridge.observe(), bridge.plan_ring(), false, 0));
    }
    for (const RunningOperatorBinding& op : operators) {
        hops.operators.push_back(ledger_operator(
            op.operator_instance_id, OperatorInputObservationBinding::aggregate(op.inputs),
            OperatorInputObservationBinding::stale_total(op.inputs), op.metrics->snapshot(), input_stems(op.inputs),
            input_operators(op.inputs), plan_input_attempts(op.inputs), false));
        for (const auto& bridge : op.bridges) {
            hops.bridges.push_back(
                ledger_bridge(op.operator_instance_id, bridge.observe(), bridge.plan_ring(), false, 0));
        }
    }
    return hops;
}

LedgerHops RunningSession::State::final_hops(const std::map<std::uint64_t, std::uint64_t>& abandoned,
                                             bool cancelled) const {
    LedgerHops hops;
    for (const SourceObservationBinding& source : source_observations) {
        hops.captures.push_back(ledger_capture(source));
        hops.rings.push_back(ledger_ring(source));
    }
    for (const AudioReentryFinalMetrics& bridge : final_observations.audio_reentry) {
        const auto source = bridge.operator_instance_id ? abandoned.end()
                                                        : abandoned.find(bridge.observation.identity.source_id);
        hops.bridges.push_back(ledger_bridge(bridge.operator_instance_id, bridge.observation, bridge.ring, true,
                                             source != abandoned.end() ? source->second : 0));
    }
    for (const OperatorFinalMetrics& op : final_observations.operators) {
        hops.operators.push_back(ledger_operator(op.operator_instance_id, op.input_delivery, op.inputs_stale_total,
                                                 op.observations, op.input_stems, op.input_operators,
                                                 op.plan_input_attempts, true));
    }
    if (cancelled) std::reverse(hops.operators.begin(), hops.operators.end());
    return hops;
}

// A stop finishes the operators first to last while the runtime worker still runs the plan: each
// one is told its inputs are complete once everything upstream has been run, ends when they are
// empty, and its bridges hand what it emitted on into the plan, which settles before the next one.
// A cancel cancels them last to first. Each one's bridges end after it, and the host after all of
// them, given the longest lifecycle timeout among them to let its thread go.
OperatorsStopResult RunningSession::State::stop_operators(const Drain& drain) {
    const bool cancel = !drain;
    OperatorsStopResult result;
    if (!operator_host) return result;
    std::vector<RunningOperatorBinding> taken = std::move(operators);
    operators.clear();
    if (cancel) std::reverse(taken.begin(), taken.end());
    final_observations.operators.clear();
    std::chrono::milliseconds join_timeout{0};
    for (RunningOperatorBinding& op : taken) {
        join_timeout = std::max(join_timeout, op.lifecycle_timeout);
        std::optional<std::string> failure;
        if (op.worker) {
            failure = end_operator_worker(*operator_host, std::move(*op.worker), op.lifecycle_timeout, cancel);
            op.worker.reset();
        }
        for (auto& bridge : op.bridges) {
            final_observations.audio_reentry.push_back(
                {op.operator_instance_id, end_bridge(bridge, drain), bridge.plan_ring()});
        }
        op.bridges.clear();
        if (drain) settle_plan(*drain);
        // Read once the operator has ended, so that the records hold everything it took in.
        final_observations.operators.push_back(OperatorFinalMetrics{
            .operator_instance_id = op.operator_instance_id,
            .input_delivery = OperatorInputObservationBinding::aggregate(op.inputs),
            .input_ports = OperatorInputObservationBinding::per_port(op.inputs),
            .observations = op.metrics->snapshot(),
            .finalization_failures_total = failure ? 1u : 0u,
            .input_stems = input_stems(op.inputs),
            .input_operators = input_operators(op.inputs),
            .inputs_stale_total = OperatorInputObservationBinding::stale_total(op.inputs),
        });
        result.operators.push_back({op.operator_instance_id, std::move(failure)});
    }
    ended_operators = std::move(taken);
    read_ended_operators();
    auto shut = std::move(*operator_host).shutdown(join_timeout);
    operator_host.reset();
    if (!shut) result.host_failure = shut.error().to_string();
    return result;
}

void RunningSession::State::read_ended_operators() {
    for (std::size_t i = 0; i < ended_operators.size() && i < final_observations.operators.size(); ++i) {
        const RunningOperatorBinding& op = ended_operators[i];
        OperatorFinalMetrics& metrics = final_observations.operators[i];
        metrics.input_delivery = OperatorInputObservationBinding::aggregate(op.inputs);
        metrics.input_ports = OperatorInputObservationBinding::per_port(op.inputs);
        metrics.inputs_stale_total = OperatorInputObservationBinding::stale_total(op.inputs);
        metrics.plan_input_attempts = plan_input_attempts(op.inputs);
        metrics.observations = op.metrics->snapshot();
    }
}

std::vector<EndpointStopResult> RunningSession::State::stop_endpoints(
    bool cancel, std::span<const endpoint::EndpointSourceLoss> lost_sources) {
    const auto mode = cancel ? endpoint::EndpointShutdownMode::Abort : endpoint::EndpointShutdownMode::Graceful;
    std::vector<endpoint::EndpointResult> requested;
    requested.reserve(endpoints.size());
    if (!lost_sources.empty()) {
        for (auto& binding : endpoints) binding.endpoint.note_source_losses(lost_sources);
    }
    for (auto& binding : endpoints) requested.push_back(binding.endpoint.request_shutdown(mode));
    std::vector<endpoint_setup::RunningEndpointBinding> taken = std::move(endpoints);
    endpoints.clear();
    std::vector<EndpointStopResult> results;
    final_observations.endpoints.clear();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        endpoint::EndpointFinalizationOutcome outcome = std::move(taken[i].endpoint).join_and_finalize();
        EndpointStopResult result{taken[i].routes, std::nullopt, std::nullopt};
        if (!requested[i]) result.request_failure = requested[i].error();
        if (!outcome.result) result.finalize_failure = outcome.result.error();
        final_observations.endpoints.push_back({taken[i].routes, outcome.observations,
                                                (result.request_failure || result.finalize_failure) ? 1u : 0u});
        results.push_back(std::move(result));
    }
    return results;
}

std::vector<UndeliveredRoute> RunningSession::State::undelivered_routes() const {
    std::vector<UndeliveredRoute> out;
    for (const endpoint_setup::RouteObservationBinding& route : route_observations) {
        if (route.loss != graph::LossPolicy::MustDeliverOrFail || !route.telemetry) continue;
        const std::uint64_t dropped = route.telemetry->frames_dropped_total.load(std::memory_order_acquire);
        if (dropped > 0) out.push_back({route.route_id, route.endpoint_id, dropped});
    }
    for (const DerivedRouteObservationBinding& route : derived_route_observations) {
        if (route.loss != graph::LossPolicy::MustDeliverOrFail || !route.stats) continue;
        const std::uint64_t dropped = route.stats->dropped_total.load(std::memory_order_acquire);
        if (dropped > 0) out.push_back({route.route_id, route.endpoint_id, dropped});
    }
    return out;
}

std::optional<RuntimeWorkerOutcome> RunningSession::State::join_worker() {
    std::optional<RuntimeWorkerOutcome> outcome;
    if (worker) {
        outcome = worker->join();
        worker.reset();
    }
    return outcome;
}

// A stop drains in stages while the runtime worker still runs the plan: the typed sources finish
// and the bridges hand on what they carry, the captures end with their last frames, each operator
// finishes once everything upstream of it has been run and its bridges hand on what it emitted;
// only then is the worker asked to drain. The drain goes on for as long as something moves; once
// nothing has for the drain deadline, every stage gives up, and what each drops is counted where
// it was dropped.
void RunningSession::State::drain_upstream(StopAccounts& accounts) {
    const Drain drain =
        std::make_shared<util::ProgressDeadline>(std::chrono::milliseconds(runtime_stop_drain_deadline_ms));
    // Every operator, not only the one being finished, and every route into an endpoint waits for
    // its readers only while they read.
    for (const RunningOperatorBinding& op : operators) op.metrics->begin_stop(drain);
    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> endpoint_routes;
    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> stem_routes;
    for (const auto& route : route_observations) {
        if (!route.telemetry) continue;
        endpoint_routes.push_back(route.telemetry);
        if (route.stem_writer) stem_routes.push_back(route.telemetry);
    }
    worker_stop->begin_stop(std::move(endpoint_routes), std::move(stem_routes), drain);
    for (const auto& source : typed_sources) source.runtime.cancellation().request_finish();

    accounts.typed_sources = stop_typed_sources(drain);
    stop_bridges(drain);
    worker_stop->begin_drain(drain);
    accounts.sidecars = stop_sidecars(false);
    settle_plan(*drain);
    accounts.operators = stop_operators(drain);
    worker_stop->request(RuntimeStopMode::Drain);
    accounts.worker = join_worker();
    read_ended_operators();
    // Asked once nothing looks at the drain any more: whether a stage gave up on it, not whether a
    // second has passed since.
    accounts.ending =
        drain->found_passed() || accounts.typed_sources.given_up ? LedgerEnding::StopGivenUp : LedgerEnding::Stop;
}

// A cancel winds everything down at once: the operators are asked first, so that no call begins
// once it has been asked; the typed sources are cancelled and the runtime worker discards what the
// rings hold; the operators end last to first once the worker has been joined.
void RunningSession::State::cancel_upstream(StopAccounts& accounts) {
    request_operator_cancels(operators);
    for (const auto& source : typed_sources) source.runtime.cancellation().cancel();
    worker_stop->request(RuntimeStopMode::Discard);

    accounts.typed_sources = stop_typed_sources(nullptr);
    stop_bridges(nullptr);
    accounts.sidecars = stop_sidecars(true);
    accounts.worker = join_worker();
    accounts.operators = stop_operators(nullptr);
    accounts.ending = LedgerEnding::Cancel;
}

// Ends everything upstream of the endpoints, reading the stems' account as the ending begins and
// once all of it has ended: what the captures, the bridges and operator inputs, cancelled typed
// sources and the runner's source rings lost on the way, and whatever no counter accounts for.
// Routes into endpoints count their own losses.
StopAccounts RunningSession::State::take_accounts(bool cancel) {
    StopAccounts accounts;
    accounts.before = StemLedger::walk(live_hops(), false);
    if (cancel) {
        cancel_upstream(accounts);
    } else {
        drain_upstream(accounts);
    }
    accounts.after = StemLedger::walk(final_hops(accounts.typed_sources.abandoned, cancel), true);
    return accounts;
}

namespace {

SessionStopOutcome count_outcome(const StopAccounts& accounts, const LedgerVerdict& verdict,
                                 std::span<const EndpointStopResult> endpoint_results,
                                 std::span<const UndeliveredRoute> undelivered) {
    SessionStopOutcome outcome;
    outcome.frames_discarded_total = verdict.frames_discarded;
    add(outcome.endpoint_finalization_failures_total, undelivered.size());
    for (const EndpointStopResult& result : endpoint_results) {
        if (result.request_failure || result.finalize_failure) add(outcome.endpoint_finalization_failures_total, 1);
    }
    for (const OperatorStopResult& result : accounts.operators.operators) {
        if (result.failure) add(outcome.operator_finalization_failures_total, 1);
    }
    if (accounts.operators.host_failure) add(outcome.operator_finalization_failures_total, 1);
    if (const std::optional<RuntimeWorkerOutcome>& worker = accounts.worker) {
        for (const StoppedCapture& stopped : worker->stopped_captures) {
            if (!stopped.result) add(outcome.capture_finalization_failures_total, 1);
        }
        outcome.runtime_failures_total = worker->failures_total;
        if (!worker->runner_summary) add(outcome.runtime_failures_total, 1);
        if (verdict.drain) add(outcome.runtime_failures_total, 1);
        outcome.lineage_failures_total = worker->lineage_failures_total;
        outcome.source_send_rejections_total = worker->source_send_rejections_total;
        outcome.runtime_events_total = worker->runtime_events_total;
    } else {
        outcome.capture_finalization_failures_total = 1;
        outcome.runtime_failures_total = 1;
        outcome.runtime_worker_panicked = true;
    }
    if (verdict.paths) add(outcome.runtime_failures_total, 1);
    add(outcome.runtime_failures_total, accounts.typed_sources.join_failures);
    for (const SidecarStopResult& result : accounts.sidecars) {
        if (result.failure) add(outcome.runtime_failures_total, 1);
    }
    return outcome;
}

bool stop_failed(const SessionStopOutcome& o) {
    return o.runtime_worker_panicked || o.capture_finalization_failures_total > 0 ||
           o.operator_finalization_failures_total > 0 || o.endpoint_finalization_failures_total > 0 ||
           o.runtime_failures_total > 0 || o.lineage_failures_total > 0 || o.source_send_rejections_total > 0;
}

}  // namespace

// Publishes each failure as it is collected, in the order the terminal outcome lists them.
StopFailures RunningSession::State::publish_failures(StopAccounts& accounts, const LedgerVerdict& verdict,
                                                     std::span<const EndpointStopResult> endpoint_results,
                                                     std::span<const UndeliveredRoute> undelivered) {
    StopFailures out;
    std::vector<events::SessionFinalizationFailure>& failures = out.finalization;
    const auto runtime_failure = [&](std::string_view operation, std::string message) {
        push_finalization_failure(session_id, event_sender, failures, SessionFinalizationStage::DrainRuntime,
                                  component::Runtime{}, operation, std::move(message));
    };
    if (std::optional<RuntimeWorkerOutcome>& worker = accounts.worker) {
        for (const StoppedCapture& stopped : worker->stopped_captures) {
            if (stopped.result) continue;
            push_finalization_failure(session_id, event_sender, failures, SessionFinalizationStage::StopCapture,
                                      component::Source{stopped.stem_id}, kStopCapture,
                                      stopped.result.error().to_string());
        }
        // Published by the worker when it happened; listed here so the terminal outcome holds it.
        if (worker->plan_failure) failures.push_back(std::move(*worker->plan_failure));
        if (!worker->runner_summary) runtime_failure(kFinishRuntime, worker->runner_summary.error().to_string());
        if (verdict.drain) runtime_failure(kDrainRuntime, verdict.drain->text);
        if (verdict.paths) runtime_failure(kAccountStems, verdict.paths->text);
        if (worker->lineage_failures_total > 0) runtime_failure(kValidateLineage, "capture lineage validation failed");
        if (worker->source_send_rejections_total > 0) {
            runtime_failure(kRouteSourceFrame, "runtime source input rejected a frame");
        }
        out.sources = std::move(worker->source_failures);
    } else {
        runtime_failure(kJoinRuntimeWorker, "runtime worker did not return an outcome");
    }
    for (std::string& text : accounts.typed_sources.failures) runtime_failure(kJoinTypedSource, std::move(text));
    for (OperatorStopResult& result : accounts.operators.operators) {
        if (!result.failure) continue;
        push_finalization_failure(session_id, event_sender, failures, SessionFinalizationStage::DrainOperator,
                                  component::Operator{result.operator_instance_id}, kFinishOperator,
                                  std::move(*result.failure));
    }
    if (accounts.operators.host_failure) {
        push_finalization_failure(session_id, event_sender, failures, SessionFinalizationStage::DrainOperator,
                                  component::Runtime{}, kShutdownOperatorRuntime,
                                  std::move(*accounts.operators.host_failure));
    }
    for (const EndpointStopResult& result : endpoint_results) {
        for (const auto& [failure, stage, operation] :
             {std::tuple{&result.request_failure, SessionFinalizationStage::RequestEndpointStop, kRequestEndpointStop},
              std::tuple{&result.finalize_failure, SessionFinalizationStage::FinalizeEndpoint, kFinalizeEndpoint}}) {
            EndpointOutcomeFailures published =
                publish_endpoint_outcome_failures(session_id, event_sender, result.routes, *failure, stage, operation);
            for (auto& f : published.endpoint_failures) out.endpoints.push_back(std::move(f));
            for (auto& f : published.finalization_failures) failures.push_back(std::move(f));
        }
    }
    for (const UndeliveredRoute& route : undelivered) {
        push_finalization_failure(
            session_id, event_sender, failures, SessionFinalizationStage::FinalizeEndpoint,
            component::Endpoint{route.route_id, route.endpoint_id}, kDeliverRoute,
            fmt::format("route {} to endpoint {} must deliver or fail and dropped {} of what it carried",
                        route.route_id, route.endpoint_id, route.dropped));
    }
    for (SidecarStopResult& result : accounts.sidecars) {
        if (!result.failure) continue;
        push_finalization_failure(session_id, event_sender, failures, SessionFinalizationStage::DrainSidecar,
                                  component::Sidecar{result.sidecar_id}, result.operation,
                                  std::move(*result.failure));
    }
    return out;
}

// The endpoints hear of every source lost while the session ran, and of every stem that missed
// frames, before they are asked to stop, so that a recording's manifest can say so. Then every
// failure is counted and published, and the final state and the terminal outcome end the events.
SessionStopOutcome RunningSession::State::publish_outcome(StopAccounts accounts, const LedgerVerdict& verdict) {
    const bool cancel = accounts.ending == LedgerEnding::Cancel;
    std::vector<endpoint::EndpointSourceLoss> losses = verdict.misses;
    if (accounts.worker) {
        for (const events::SessionSourceFailure& failure : accounts.worker->source_failures) {
            losses.push_back({.stem_id = failure.stem_id.value(), .reason = source_failure_text(failure.event)});
        }
    }
    const std::vector<EndpointStopResult> endpoint_results = stop_endpoints(cancel, losses);
    // A stop owes every must-deliver route all it carried: one that dropped anything fails it. A
    // cancel gives up on delivery by asking.
    const std::vector<UndeliveredRoute> undelivered = cancel ? std::vector<UndeliveredRoute>{} : undelivered_routes();

    const SessionStopOutcome outcome = count_outcome(accounts, verdict, endpoint_results, undelivered);
    StopFailures failures = publish_failures(accounts, verdict, endpoint_results, undelivered);
    const bool failed = stop_failed(outcome);
    const SessionLifecycleState final_state = failed ? SessionLifecycleState::Failed : SessionLifecycleState::Stopped;
    (void)event_sender.try_send_final({session_id, final_state});
    (void)event_sender.try_send_final({session_id, events::SessionTerminalOutcome::with_failed_flag(
                                                       session_id, failed, std::move(failures.sources),
                                                       std::move(failures.endpoints), {},
                                                       std::move(failures.finalization))});
    lifecycle_state->store(static_cast<std::uint8_t>(final_state), std::memory_order_release);
    // Every other sender has ended with its thread by now; this was the last.
    event_sender.close();
    return outcome;
}

SessionStopOutcome RunningSession::State::stop_once(bool cancel) {
    lifecycle_state->store(static_cast<std::uint8_t>(SessionLifecycleState::Stopping), std::memory_order_release);
    publish(SessionLifecycleState::Stopping);
    StopAccounts accounts = take_accounts(cancel);
    const LedgerVerdict verdict = accounts.after.verdict(accounts.before, accounts.ending);
    return publish_outcome(std::move(accounts), verdict);
}

RunningSession::RunningSession(RunningSessionParts parts) : state_(std::make_unique<State>(std::move(parts))) {}

RunningSession::RunningSession(RunningSession&&) noexcept = default;

RunningSession::~RunningSession() {
    if (state_ && !state_->stop_outcome) state_->stop_outcome = state_->stop_once(false);
}

SessionStopOutcome RunningSession::stop_once(bool cancel) { return state_->stop_once(cancel); }

const std::optional<SessionStopOutcome>& RunningSession::stop_outcome() const noexcept { return state_->stop_outcome; }

void RunningSession::set_stop_outcome(SessionStopOutcome outcome) noexcept { state_->stop_outcome = outcome; }

std::uint64_t RunningSession::session_id() const noexcept { return state_->session_id; }

std::vector<std::shared_ptr<std::atomic<bool>>> RunningSession::operator_cancel_flags() const {
    std::vector<std::shared_ptr<std::atomic<bool>>> flags;
    for (const RunningOperatorBinding& op : state_->operators) {
        if (auto flag = op.worker ? op.worker->decline_flag() : nullptr) flags.push_back(std::move(flag));
    }
    return flags;
}

events::SessionLifecycleState RunningSession::lifecycle_state() const noexcept {
    return static_cast<SessionLifecycleState>(state_->lifecycle_state->load(std::memory_order_acquire));
}

std::shared_ptr<const std::atomic<std::uint8_t>> RunningSession::lifecycle_state_handle() const {
    return state_->lifecycle_state;
}

std::optional<events::SessionEventReceiver> RunningSession::take_event_receiver() noexcept {
    return std::exchange(state_->event_receiver, std::nullopt);
}

void RunningSession::add_sidecar(runtime::sidecar::SidecarHost host) { state_->sidecars.push_back(std::move(host)); }

void RunningSession::record_sidecar_spawn_failure(std::uint64_t sidecar_id, std::string message) {
    state_->sidecar_spawn_failures.push_back({sidecar_id, std::move(message), kSpawnSidecar});
}

runtime::sidecar::SidecarHost* RunningSession::sidecar(std::uint64_t sidecar_id) noexcept {
    for (auto& host : state_->sidecars) {
        if (host.id() == sidecar_id) return &host;
    }
    return nullptr;
}

const SessionFinalObservations& RunningSession::final_observations() const noexcept {
    return state_->final_observations;
}

std::span<const SourceObservationBinding> RunningSession::source_observations() const noexcept {
    return state_->source_observations;
}

std::span<const endpoint_setup::RouteObservationBinding> RunningSession::route_observations() const noexcept {
    return state_->route_observations;
}

std::span<const DerivedRouteObservationBinding> RunningSession::derived_route_observations() const noexcept {
    return state_->derived_route_observations;
}

std::span<const declaration::spec::StemSpec> RunningSession::builtin_sources() const noexcept {
    return state_->builtin_sources;
}

const util::Sender<SourceControlCommand>& RunningSession::control() const noexcept { return state_->control; }

std::span<const RunningOperatorBinding> RunningSession::operators() const noexcept { return state_->operators; }

std::span<const RunningExternalRuntimeBinding> RunningSession::typed_sources() const noexcept {
    return state_->typed_sources;
}

std::span<const runtime::generated_audio::GeneratedAudioBridge> RunningSession::bridges() const noexcept {
    return state_->bridges;
}

std::span<const runtime::sidecar::SidecarHost> RunningSession::sidecars() const noexcept { return state_->sidecars; }

std::span<const endpoint_setup::RunningEndpointBinding> RunningSession::endpoints() const noexcept {
    return state_->endpoints;
}

RunningSession::ReplacementSettings RunningSession::replacement_settings() const noexcept {
    return {state_->capture_frame_capacity_frames, state_->capture_runtime_event_capacity,
            state_->runtime_ready_timeout_ms, state_->capture_timeline};
}

}  // namespace tindervox::session::lifecycle::running
