// The transaction of a session start: a flat run of steps ending in the commit, and one unwinding
// walk that undoes, for each failure point, what already exists in the fixed reverse order.
#include "engine/session_engine/running/start_transaction.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/model/graph/overloaded.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/session_engine/rollback/startup_rollback.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {
namespace {

namespace e = control::session_start_error;
namespace m = prepare::mappings;
using control::SessionStartError;
using control::SessionStartFailure;
using endpoint_setup::PreparedEndpointBinding;
using endpoint_setup::RunningEndpointBinding;
using events::SessionRollbackFailure;
using runtime::generated_audio::GeneratedAudioBridge;

// A typed source between its preparation in step 5 and its start in step 19. The ids sit next to
// the runtime because starting consumes the runtime, while the running binding made afterwards
// still needs them.
struct PreparedExternalRuntimeBinding {
    extensions::PreparedSourceRuntime runtime;
    graph::SourceInstanceId source_instance_id;
    std::uint64_t source_id = 0;
};

// Where a start failed; each names one row of the unwinding table.
enum class FailurePoint : std::uint8_t {
    // Can strike after earlier source mappings succeeded, so its row has to release the endpoints,
    // bridges and source runtimes those left behind.
    ExternalSources,
    PlanFedEndpoints,
    // Serves two polls: the one right after the Starting event, when no endpoint is prepared yet
    // and the row undoes nothing, and the one in step 7.
    CancelledAfterPreparation,
    CancelledBeforeEndpointStart,
    EndpointStart,
    Captures,
    CancelledAfterCaptures,
    RunnerPreparation,
    WorkerSpawn,
    // The refused command comes back with its sources and runner, so the transaction rolls them
    // back itself. With WorkerNotReady the worker already owns them, and the row has to go through
    // the worker.
    WorkerRefusedStart,
    WorkerNotReady,
    OperatorHost,
    Operators,
    OperatorFedEndpoints,
    CancelledBeforeOperatorFedEndpointStart,
    OperatorFedEndpointStart,
    TypedSourceStart,
    CancelledBeforeCommit,
};

// The members double as the record of what exists. A step stores its result in a member once it
// succeeds, and unwinding reads only those members, so anything taken out of them must be consumed
// by the call it goes to or put back before a failure is raised. The registries, capture backends
// and thread starters are held by reference and must outlive the transaction.
class StartTransaction {
public:
    // The session id is read from the member prepared_, since the parameter has been moved from by
    // then. That works because members are initialized in declaration order and prepared_ is
    // declared before session_id_.
    StartTransaction(prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
                     const endpoint::EndpointDriverRegistry& endpoints,
                     const extensions::source::SourceRegistry& sources, const SessionRuntimeOptions& options,
                     control::SessionStartCancellation cancellation,
                     std::optional<trace::SessionTraceRecorderHandle> trace, const StartThreads& threads)
        : prepared_(std::move(prepared)),
          captures_backends_(captures),
          endpoint_registry_(endpoints),
          source_registry_(sources),
          options_(options),
          cancellation_(std::move(cancellation)),
          trace_(std::move(trace)),
          threads_(threads),
          session_id_(prepared_.spec.session_id.value()) {}

    // Callable only on an rvalue: the steps move the members out one after another, so a
    // transaction can run once.
    util::Result<RunningSession, SessionStartFailure> run() &&;

private:
    using Outcome = util::Result<RunningSession, SessionStartFailure>;

    // Cancellation is polled, not delivered. After step 10 the next poll comes before each
    // operator-fed endpoint start, or in step 20 if there are none, so a cancel that arrives while
    // the worker gets ready is acted on only then.
    [[nodiscard]] bool cancelled() const noexcept { return cancellation_.is_cancelled(); }

    // Failures before the event queue exists: nothing to unwind, nothing published.
    static Outcome fail_early(SessionStartError error) {
        return util::fail(SessionStartFailure{std::nullopt, std::move(error), {}});
    }
    // Unwinds the row of `point` behind the failures the failing step already collected, then
    // publishes the failure.
    Outcome fail(FailurePoint point, SessionStartError error, std::vector<SessionRollbackFailure> own = {});
    // Appends its own rollback failures to those already in the rollback, and expects the members
    // to be in the state the failing step left them in.
    void unwind(FailurePoint point, rollback::StartupRollback& rollback);
    void stop_and_join_typed_sources();

    // For this and the next three methods an empty optional means success. A returned error has
    // undone nothing in the members; the caller picks the failure point, and with it the
    // unwinding.
    std::optional<SessionStartError> check_options() const;
    std::optional<SessionStartError> prepare_external_sources();
    std::optional<SessionStartError> prepare_external_source(m::PreparedExternalSourceMapping& mapping);
    std::optional<SessionStartError> build_runtime_sources();
    // Steps 15 to 18; none of them runs for a session without operators.
    std::optional<Outcome> start_operators();
    // Runs after the last poll and has no failure path, so a cancel arriving from here on no
    // longer stops the start.
    Outcome commit();

    // Inputs.
    prepare::prepared::PreparedSession prepared_;
    const CaptureBackends& captures_backends_;
    const endpoint::EndpointDriverRegistry& endpoint_registry_;
    const extensions::source::SourceRegistry& source_registry_;
    SessionRuntimeOptions options_;
    control::SessionStartCancellation cancellation_;
    std::optional<trace::SessionTraceRecorderHandle> trace_;
    const StartThreads& threads_;
    std::uint64_t session_id_;

    // Made by the steps, in step order; the working lists are unwound or move into the session.
    std::optional<events::SessionEventSender> event_sender_;
    // Leaves the transaction exactly once, either inside the failure built by fail or inside the
    // running session.
    std::optional<events::SessionEventReceiver> event_receiver_;
    // Zero until step 4 sets it. Source contexts, endpoint preparation and the activity
    // observations all take it as their time origin, so none of them may move ahead of that step.
    std::uint64_t started_at_ns_ = 0;
    std::optional<capture::timeline::CaptureTimeline> capture_timeline_;
    // Shared by the endpoint starts of steps 8 and 17 and opened once, in the commit.
    endpoint::EndpointStartGate endpoint_gate_;
    // The half that opens the gate stays here until the commit; the other half, capture_gate_, is
    // what step 9 passes to the captures.
    std::optional<capture::frame_stream::CaptureDeliveryStartGate> capture_gate_opener_;
    std::optional<capture::frame_stream::CaptureDeliveryStartGate> capture_gate_;
    // Filled in step 5 and kept apart from prepared_endpoints_ until step 6 succeeds, because a
    // failure in either of these steps unwinds this list alone.
    std::vector<PreparedEndpointBinding> source_fed_endpoints_;
    std::vector<GeneratedAudioBridge> bridges_;
    std::vector<PreparedExternalRuntimeBinding> prepared_sources_;
    // Receivers that step 5 set aside for operators. Step 15 hands them over; a session without
    // operator mappings must find this list empty.
    std::vector<PendingOperatorTypedInput> pending_operator_inputs_;
    // Gathers from two places: the typed routes of external sources in step 5 and the operator-fed
    // routes in step 16.
    std::vector<DerivedRouteObservationBinding> derived_route_observations_;
    std::vector<endpoint_setup::RouteObservationBinding> route_observations_;
    std::vector<PreparedEndpointBinding> prepared_endpoints_;
    // Running part A (step 8) and the operator-fed part B (step 17), which joins behind it.
    std::vector<RunningEndpointBinding> running_endpoints_;
    // Kept separate until the commit, so that unwinding can stop these before the operators that
    // feed them, and part A only after the runtime worker.
    std::vector<RunningEndpointBinding> running_operator_fed_;
    // A capture is owned by this list, then by runtime_sources_, then by the worker. The row of
    // each failure point relies on knowing which of the three holds it.
    std::vector<OpenedCapture> opened_captures_;
    std::vector<SourceObservationBinding> source_observations_;
    std::vector<RuntimeSource> runtime_sources_;
    std::optional<runtime::plan::RealtimePlanRunner> runner_;
    SharedRuntimeStopFlag worker_stop_;
    std::optional<util::Sender<SourceControlCommand>> control_;
    std::optional<RuntimeWorkerThread> worker_;
    // Declared ahead of the operator lists. Members are destroyed in reverse order, so whatever is
    // left in those lists goes before the host does.
    std::optional<runtime::operators::AsyncRuntimeHost> operator_host_;
    std::vector<PreparedOperatorRuntime> prepared_operators_;
    std::vector<PreparedEndpointBinding> operator_fed_endpoints_;
    std::vector<RunningOperatorBinding> running_operators_;
    std::vector<RunningExternalRuntimeBinding> running_sources_;
};

std::optional<SessionStartError> StartTransaction::check_options() const {
    // The order decides which problem is reported when several options are zero: with both the
    // frame capacity and the ready timeout at 0, the caller hears only of the frame capacity.
    const std::pair<std::uint64_t, std::string_view> checks[] = {
        {options_.capture_frame_capacity_frames, "capture frame capacity must be greater than zero"},
        {options_.capture_runtime_event_capacity, "capture runtime-event capacity must be greater than zero"},
        {options_.runtime_work_budget_frames, "runtime work budget must be greater than zero"},
        {options_.runtime_idle_poll_interval_ms, "runtime idle poll interval must be greater than zero"},
        {options_.runtime_ready_timeout_ms, "runtime ready timeout must be greater than zero"},
        {options_.session_event_capacity, "session event capacity must be greater than zero"},
    };
    for (const auto& [value, reason] : checks) {
        if (value == 0) return SessionStartError{e::InvalidOptions{reason}};
    }
    return std::nullopt;
}

std::optional<SessionStartError> StartTransaction::prepare_external_sources() {
    for (m::PreparedExternalSourceMapping& mapping : prepared_.external_source_mappings) {
        // Stops at the first mapping that fails. What earlier mappings produced stays in the
        // members for the ExternalSources row to undo.
        if (auto failed = prepare_external_source(mapping)) return failed;
    }
    return std::nullopt;
}

// Prepares one source, pairs its receivers with the compiled branches and hands each receiver to
// the kind of target its branch has. If it fails midway, the local source runtime is released on
// return, while bridges, endpoints and operator inputs already stored wait for the transaction to
// unwind or release them.
std::optional<SessionStartError> StartTransaction::prepare_external_source(m::PreparedExternalSourceMapping& mapping) {
    std::vector<extensions::source::SourceOutputIdentity> identities;
    std::vector<extensions::SourceOutputBranchSpec> branch_specs;
    for (const m::PreparedExternalSourceBranch& branch : mapping.branches) {
        const bool known = std::any_of(identities.begin(), identities.end(),
                                       [&](const auto& identity) { return identity.output_name == branch.output; });
        // One identity per output, but one spec per branch: branches on outputs a, a and b give
        // two identities and three specs. The first branch of an output supplies the stream id for
        // it.
        if (!known) identities.push_back({branch.output, branch.stream_id});
        branch_specs.push_back({branch.output, branch.branch});
    }
    extensions::source::SourceConfig config;
    for (const auto& [key, value] : mapping.configuration) config.emplace(key, util::SecretString(value));
    auto prepared = extensions::prepare_session(
        source_registry_, mapping.source_type_id, config, branch_specs,
        extensions::source::SourceSessionContext{session_id_, mapping.source_id, std::move(identities),
                                                 started_at_ns_});
    if (!prepared) return SessionStartError{e::ExternalSourcePreparation{prepared.error().to_string()}};

    // Receivers come in manifest-output order; each branch takes the next receiver of its own output.
    constexpr std::string_view kTopology = "prepared source receiver topology does not match compiled branches";
    // Equal totals alone do not prove a match, since two receivers for a and none for b would pass
    // with one branch on each. Together with the check per output below, every branch gets a
    // receiver of its own and none is left over.
    if (prepared->receivers.size() != mapping.branches.size()) {
        return SessionStartError{e::ExternalSourcePreparation{std::string(kTopology)}};
    }
    // Maps an output name to the positions of its receivers. Receivers for a, a, b give a → 0, 1
    // and b → 2; branches in the order a, b, a are then paired with 0, 2, 1.
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_output;
    for (std::size_t i = 0; i < prepared->receivers.size(); ++i) by_output[prepared->receivers[i].output].push_back(i);
    std::map<std::string, std::size_t, std::less<>> taken;
    std::vector<std::size_t> paired;
    for (const m::PreparedExternalSourceBranch& branch : mapping.branches) {
        auto found = by_output.find(branch.output);
        // Starts at zero for an output seen for the first time and is held by reference, so the
        // increment below makes the next branch of the same output take the next receiver.
        std::size_t& index = taken[branch.output];
        if (found == by_output.end() || index >= found->second.size()) {
            return SessionStartError{e::ExternalSourcePreparation{std::string(kTopology)}};
        }
        paired.push_back(found->second[index++]);
    }

    // Pairing is finished before this loop starts, so a mismatch is reported before any bridge is
    // spawned or endpoint prepared for this source.
    for (std::size_t b = 0; b < mapping.branches.size(); ++b) {
        m::PreparedExternalSourceBranch& branch = mapping.branches[b];
        extensions::SourceOutputReceiver& receiver = prepared->receivers[paired[b]];
        std::optional<SessionStartError> failed = std::visit(
            graph::detail::Overloaded{
                [&](m::PreparedExternalAudioIngress& ingress) -> std::optional<SessionStartError> {
                    // Computed in a statement of its own because it reads the ingress whose sender
                    // the next call moves away.
                    const auto config = bridge_config(session_id_, ingress);
                    auto bridge = GeneratedAudioBridge::spawn(std::move(receiver.receiver), std::move(ingress.sender),
                                                              config);
                    if (!bridge) {
                        return SessionStartError{
                            e::ExternalSourceAudioIngress{std::string(runtime::generated_audio::to_string(bridge.error()))}};
                    }
                    // The bridge already exists at this point, long before its source starts. If a
                    // later step fails, it is released either by the ExternalSources row or with
                    // the transaction.
                    bridges_.push_back(std::move(*bridge));
                    return std::nullopt;
                },
                [&](m::PreparedExternalTypedRoute& route) -> std::optional<SessionStartError> {
                    endpoint::EndpointPrepareContext context{
                        .session_id = session_id_,
                        .endpoint_id = route.endpoint_id,
                        .route_id = route.route_id,
                        .origin = endpoint::EndpointOriginSource{mapping.source_id, branch.stream_id, std::nullopt},
                        .connector_id = route.connector_id,
                        .session_timeline_origin_ns = started_at_ns_,
                        .configuration = route.config,
                        .connector_binding = std::nullopt,
                    };
                    // The binding repeats the connector, route and endpoint ids, and is set only
                    // for a route that names a connector; otherwise it stays empty.
                    if (route.connector_id) {
                        context.connector_binding =
                            endpoint::TypedConnectorBinding{*route.connector_id, route.route_id, route.endpoint_id};
                    }
                    // Taken before the receiver is converted for the endpoint below, which
                    // consumes it. The statistics are needed afterwards for the route observation.
                    std::shared_ptr<const graph::SignalEdgeStats> stats = receiver.receiver.stats();
                    std::vector<endpoint::EndpointPortInput> inputs;
                    inputs.push_back(endpoint::EndpointPortInput{
                        .route_settings = route.route,
                        .context = std::move(context),
                        .receiver = std::move(receiver.receiver).into_endpoint_receiver(),
                        .media = route.media,
                        .port_name = route.input_port,
                        .signal = route.signal,
                    });
                    // A batch of one: each typed route of an external source gets a driver of its
                    // own and therefore a binding with a single route.
                    auto driver = endpoint_registry_.prepare_batch(route.operator_id, route.node_type_id,
                                                                   std::move(inputs));
                    if (!driver) return SessionStartError{e::EndpointPreparation{std::move(driver.error())}};
                    source_fed_endpoints_.push_back(
                        {{{route.route_id, route.endpoint_id}}, endpoint::PreparedEndpoint(std::move(*driver))});
                    derived_route_observations_.push_back({route.route_id, route.endpoint_id, std::move(stats), route.route.loss});
                    return std::nullopt;
                },
                // The branch the source runtime built and the input the operator is handed come
                // from the one branch spec.
                [&](m::PreparedExternalOperatorInput& input) -> std::optional<SessionStartError> {
                    pending_operator_inputs_.push_back(PendingOperatorTypedInput{
                        runtime::operators::TypedOperatorInput{
                            .port_name = std::move(input.input_port),
                            .signal = std::move(input.signal),
                            .media = std::move(input.media),
                            .route = branch.branch.route,
                            .edge = input.edge_id,
                            .queue_capacity = branch.branch.capacity,
                            .receiver = std::move(receiver.receiver),
                        },
                        input.operator_instance_id});
                    return std::nullopt;
                },
            },
            branch.target);
        if (failed) return failed;
    }
    // Reached only when every branch has been connected, so step 19 never starts a source with an
    // unclaimed receiver.
    prepared_sources_.push_back({std::move(prepared->runtime), mapping.source_instance_id, mapping.source_id});
    return std::nullopt;
}

// One runtime source per opened capture, fed into its stem's source ring, and the plan runner. The
// captures move into runtime sources only once nothing here can fail any more.
std::optional<SessionStartError> StartTransaction::build_runtime_sources() {
    // Points into prepared_.source_mappings, one entry per opened capture at the same index. The
    // mappings must not be added to or removed until the second loop has used these pointers.
    std::vector<m::PreparedSourceMapping*> rings;
    for (const OpenedCapture& opened : opened_captures_) {
        auto mapping = std::find_if(prepared_.source_mappings.begin(), prepared_.source_mappings.end(),
                                    [&](const m::PreparedSourceMapping& s) { return s.stem_id == opened.stem_id; });
        if (mapping == prepared_.source_mappings.end()) {
            return SessionStartError{e::RuntimeWorkerNotReady{
                fmt::format("no source ring was prepared for {}", graph::debug_form(opened.stem_id))}};
        }
        rings.push_back(&*mapping);
    }
    // Consumes the executor and the source inputs even though it can fail, but leaves the captures
    // alone. On failure they are still in opened_captures_, where the RunnerPreparation row looks
    // for them.
    auto runner = runtime::plan::RealtimePlanRunner::create(std::move(prepared_.executor),
                                                            std::move(prepared_.source_inputs),
                                                            prepared_.inputs_closed);
    if (!runner) return SessionStartError{e::RuntimeRunnerPreparation{std::move(runner.error())}};
    runner_.emplace(std::move(*runner));
    for (std::size_t i = 0; i < opened_captures_.size(); ++i) {
        OpenedCapture& opened = opened_captures_[i];
        telemetry::SourceActivityObservationHandle activity(opened.stem_id, started_at_ns_);
        telemetry::SourceSignalObservationHandle signal;
        // The receipt here, and the ring observations below, have to be read before the owner and
        // the ring's sender are moved into the runtime source.
        telemetry::SourceCaptureObservationHandle capture_observation(opened.owner.observation_receipt());
        // The observation handles are copied here and moved into the runtime source below: one set
        // ends up in the running session, the other goes with the source to the worker.
        source_observations_.push_back(
            {opened.stem_id, activity, signal, capture_observation, rings[i]->sender.observations()});
        runtime_sources_.push_back(RuntimeSource{std::move(opened.owner), std::move(opened.selector),
                                                 std::move(rings[i]->sender), std::move(activity), std::move(signal),
                                                 std::move(capture_observation), opened.stem_id});
    }
    // Its elements have been moved from; clearing the list records that the runtime sources own
    // the captures now.
    opened_captures_.clear();
    return std::nullopt;
}

util::Result<RunningSession, SessionStartFailure> StartTransaction::run() && {
    // Steps 1 and 2 publish nothing: the event queue does not exist yet.
    if (auto invalid = check_options()) return fail_early(std::move(*invalid));
    // Either built-in stems or source instances are enough; only a session with neither is
    // refused.
    if (prepared_.spec.stems.empty() && prepared_.spec.source_instances.empty()) {
        return fail_early(SessionStartError{e::NoSource{}});
    }

    // Step 3.
    auto [sender, receiver] = events::session_event_channel(options_.session_event_capacity, std::move(trace_));
    // From here on failures go through fail, which needs both halves of the queue to publish the
    // outcome.
    event_sender_.emplace(std::move(sender));
    event_receiver_.emplace(std::move(receiver));
    (void)event_sender_->try_send({session_id_, events::SessionLifecycleState::Starting});
    // Nothing has been prepared yet, so this only publishes the failure. It reuses the failure
    // point of step 7, whose row finds an empty list.
    if (cancelled()) return fail(FailurePoint::CancelledAfterPreparation, SessionStartError{e::Cancelled{}});

    // Step 4: the session's origin, where its capture timeline begins and from which its captures
    // deliver: what a device delivers while the later steps take their time waits on the session's
    // queues, whatever the commit's moment.
    capture_timeline_.emplace(capture::timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    started_at_ns_ = capture_timeline_->started_at_ns();
    auto [opener, handle] = capture::frame_stream::capture_delivery_start_gate(started_at_ns_);
    capture_gate_opener_.emplace(std::move(opener));
    capture_gate_.emplace(std::move(handle));

    // Step 5.
    if (auto failed = prepare_external_sources()) return fail(FailurePoint::ExternalSources, std::move(*failed));

    // Step 6.
    auto plan_fed = endpoint_setup::prepare_endpoints(prepared_.spec, std::move(prepared_.worker_mappings),
                                                      endpoint_registry_, started_at_ns_);
    // Endpoints this call had prepared before failing are not in the members, so the failure
    // carries their rollback results along. The row then has only the source-fed endpoints left to
    // undo.
    if (!plan_fed) {
        return fail(FailurePoint::PlanFedEndpoints, std::move(plan_fed.error().error),
                    std::move(plan_fed.error().rollback_failures));
    }
    prepared_endpoints_ = std::move(plan_fed->bindings);
    route_observations_ = std::move(plan_fed->route_observations);
    // Joining them behind the plan-fed ones means they start first in step 8, which works from the
    // back of the list.
    for (auto& binding : source_fed_endpoints_) prepared_endpoints_.push_back(std::move(binding));
    source_fed_endpoints_.clear();

    // Step 7: C2.
    if (cancelled()) return fail(FailurePoint::CancelledAfterPreparation, SessionStartError{e::Cancelled{}});

    // Step 8: started from the last prepared to the first, then listed in preparation order.
    while (!prepared_endpoints_.empty()) {
        if (cancelled()) return fail(FailurePoint::CancelledBeforeEndpointStart, SessionStartError{e::Cancelled{}});
        // Taken off the list before the start, which consumes it. If the start fails, the row sees
        // only endpoints that are running or still untouched, and this one is not rolled back a
        // second time.
        PreparedEndpointBinding next = std::move(prepared_endpoints_.back());
        prepared_endpoints_.pop_back();
        auto started = std::move(next.endpoint).start(endpoint_gate_);
        if (!started) {
            return fail(FailurePoint::EndpointStart, SessionStartError{e::EndpointStart{std::move(started.error())}});
        }
        running_endpoints_.push_back({std::move(next.routes), std::move(*started)});
    }
    // Prepared as A, B, C, the endpoints start as C, B, A and are listed as A, B, C again. A
    // failure inside the loop comes before this line, so unwinding then gets them in start order.
    std::reverse(running_endpoints_.begin(), running_endpoints_.end());

    // Step 9.
    auto opened = prepare_and_open_captures(prepared_.spec, captures_backends_, options_.capture_frame_capacity_frames,
                                            options_.capture_runtime_event_capacity, *capture_gate_,
                                            *capture_timeline_);
    if (!opened) {
        // The error holds the captures that did open and takes the running endpoints too, so both
        // are undone in one pass. That is why the Captures row is empty; an operation added there
        // would find nothing left.
        auto unwound = std::move(opened.error()).rollback(std::move(running_endpoints_));
        running_endpoints_.clear();
        return fail(FailurePoint::Captures, std::move(unwound.error), std::move(unwound.rollback_failures));
    }
    opened_captures_ = std::move(*opened);

    // Step 10: C4.
    if (cancelled()) return fail(FailurePoint::CancelledAfterCaptures, SessionStartError{e::Cancelled{}});

    // Step 11.
    if (auto failed = build_runtime_sources()) return fail(FailurePoint::RunnerPreparation, std::move(*failed));

    // Steps 12 and 13.
    worker_stop_ = std::make_shared<RuntimeStopFlag>();
    // Must precede the spawn, so that the worker's thread cannot see the flag without the hold.
    // The commit lifts it by calling running().
    worker_stop_->hold_captures_until_running();
    // One slot is enough, because the worker receives a single start command; it waits there until
    // the worker's thread takes it.
    auto [start_tx, start_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
    auto [control_tx, control_rx] = util::make_bounded_channel<SourceControlCommand>(1);
    auto [ready_tx, ready_rx] = util::make_oneshot<RuntimeWorkerReady>();
    // The sending half is not used during the start. It is kept for the running session, while the
    // worker gets the receiving half at the spawn.
    control_.emplace(std::move(control_tx));
    auto spawned = threads_.runtime_worker(std::move(start_rx), std::move(ready_tx), std::move(control_rx),
                                           worker_stop_);
    if (!spawned) {
        return fail(FailurePoint::WorkerSpawn, SessionStartError{e::RuntimeWorkerSpawn{std::move(spawned.error())}});
    }
    worker_.emplace(std::move(*spawned));

    // Step 14.
    auto sent = start_tx.send(RuntimeWorkerStart{*event_sender_, std::move(runtime_sources_), std::move(*runner_),
                                                 options_, session_id_});
    // An optional still counts as filled after its value was moved out. Emptying it, and the list
    // below, shows that the worker holds them unless the send failed.
    runner_.reset();
    runtime_sources_.clear();
    if (!sent) {
        // A refused send gives the command back. Sources and runner must return to the members,
        // because the WorkerRefusedStart row dereferences runner_ and rolls back runtime_sources_.
        runtime_sources_ = std::move(sent.error().item.sources);
        runner_.emplace(std::move(sent.error().item.runner));
        return fail(FailurePoint::WorkerRefusedStart,
                    SessionStartError{e::RuntimeWorkerNotReady{"runtime worker rejected its bounded Start command"}});
    }
    // The ready timeout bounds the worker, not the system: it counts from the moment the worker's
    // thread runs, which on a busy machine can come long after the spawn. From then on the worker
    // only takes the command already waiting for it and answers.
    (void)worker_->wait_until_running();
    // The conversion saturates, so a very large configured timeout becomes the longest wait
    // possible and does not wrap around to a short one.
    auto ready = ready_rx.recv_timeout(util::saturating_milliseconds(options_.runtime_ready_timeout_ms));
    if (!ready) {
        // A ready channel closed unanswered reads as the empty channel whose sending half is gone.
        std::string why = ready.error() == util::RecvTimeoutError::Timeout
                              ? fmt::format("no ready reply within the {} ms ready timeout after its thread began to run",
                                            options_.runtime_ready_timeout_ms)
                              : std::string("channel is empty and sending half is closed");
        return fail(FailurePoint::WorkerNotReady, SessionStartError{e::RuntimeWorkerNotReady{std::move(why)}});
    }

    // Steps 15 to 18.
    if (auto failed = start_operators()) return std::move(*failed);

    // Step 19: the typed sources, last prepared first.
    while (!prepared_sources_.empty()) {
        // As with the endpoints, the source leaves the list before it starts. Those still in the
        // list when a start fails are released with the transaction, while the ones already
        // running are cancelled and joined by the row.
        PreparedExternalRuntimeBinding next = std::move(prepared_sources_.back());
        prepared_sources_.pop_back();
        auto started = threads_.typed_source(std::move(next.runtime));
        if (!started) {
            return fail(FailurePoint::TypedSourceStart,
                        SessionStartError{e::ExternalSourceStart{started.error().to_string()}});
        }
        running_sources_.push_back({std::move(*started), next.source_instance_id, next.source_id});
    }

    // Step 20: C6.
    if (cancelled()) return fail(FailurePoint::CancelledBeforeCommit, SessionStartError{e::Cancelled{}});

    return commit();
}

// An empty result means carry on. A filled one is a finished failure that has already been unwound
// and published, because the steps in here have different failure points; the caller must return
// it as it is and not call fail again.
std::optional<StartTransaction::Outcome> StartTransaction::start_operators() {
    if (prepared_.operator_mappings.empty()) {
        // A typed-source branch bound for an operator that is not there must not vanish unread.
        if (pending_operator_inputs_.empty()) return std::nullopt;
        // Names the operator of the first waiting input; further unclaimed inputs are not
        // reported. The worker is running by now, so the failure still needs a full row.
        const graph::OperatorInstanceId target = pending_operator_inputs_.front().operator_instance_id;
        return fail(FailurePoint::Operators,
                    SessionStartError{e::OperatorPreparation{target, "Session retained an unconsumed operator input receiver"}});
    }

    // Step 15.
    auto host = threads_.operator_host(std::string(runtime::operators::kSessionOperatorsThreadName));
    if (!host) return fail(FailurePoint::OperatorHost, SessionStartError{e::OperatorRuntimeHost{host.error().to_string()}});
    operator_host_.emplace(std::move(*host));
    // Takes the mappings and the waiting inputs by move. If it fails, its operators have been
    // undone inside, and their rollback failures arrive with the error.
    auto operators = prepare_operator_runtimes(*operator_host_, session_id_, std::move(prepared_.operator_mappings),
                                               std::move(pending_operator_inputs_));
    pending_operator_inputs_.clear();
    if (!operators) {
        return fail(FailurePoint::Operators, std::move(operators.error().error),
                    std::move(operators.error().rollback_failures));
    }
    prepared_operators_ = std::move(*operators);

    // Step 16.
    auto endpoints = collect_and_prepare_operator_endpoint_inputs(prepared_.spec, prepared_operators_,
                                                                  endpoint_registry_, started_at_ns_);
    if (!endpoints) {
        return fail(FailurePoint::OperatorFedEndpoints, std::move(endpoints.error().error),
                    std::move(endpoints.error().rollback_failures));
    }
    operator_fed_endpoints_ = std::move(endpoints->bindings);
    for (auto& route : endpoints->derived_routes) derived_route_observations_.push_back(std::move(route));

    // Step 17: from the last prepared to the first, listed in start order.
    while (!operator_fed_endpoints_.empty()) {
        if (cancelled()) {
            return fail(FailurePoint::CancelledBeforeOperatorFedEndpointStart, SessionStartError{e::Cancelled{}});
        }
        // Same order as in step 8, but without the reversal afterwards: prepared as A, B, C, these
        // end up listed as C, B, A, and the commit appends them to part A in that order.
        PreparedEndpointBinding next = std::move(operator_fed_endpoints_.back());
        operator_fed_endpoints_.pop_back();
        auto started = std::move(next.endpoint).start(endpoint_gate_);
        if (!started) {
            return fail(FailurePoint::OperatorFedEndpointStart,
                        SessionStartError{e::EndpointStart{std::move(started.error())}});
        }
        running_operator_fed_.push_back({std::move(next.routes), std::move(*started)});
    }

    // Step 18.
    for (PreparedOperatorRuntime& prepared : prepared_operators_) running_operators_.emplace_back(std::move(prepared));
    prepared_operators_.clear();
    return std::nullopt;
}

StartTransaction::Outcome StartTransaction::commit() {
    // The endpoints first, so that nothing a capture delivers once its gate is open can reach an
    // endpoint that is not yet consuming; what it delivered from the origin on waits on the
    // endpoints' queues.
    endpoint_gate_.open();
    capture_gate_opener_->open();
    // Lifts the hold set before the worker was spawned. It comes last of the three, when endpoints
    // and captures have already been let go.
    worker_stop_->running();
    (void)event_sender_->try_send({session_id_, events::SessionLifecycleState::Running});
    for (auto& binding : running_operator_fed_) running_endpoints_.push_back(std::move(binding));
    // Everything the session needs is moved out, so the transaction's destructor has nothing of
    // the running session left to stop. The stems and the capture timeline are copied.
    return RunningSession(RunningSessionParts{
        .worker_stop = std::move(worker_stop_),
        .worker = std::move(*worker_),
        .control = std::move(*control_),
        .builtin_sources = prepared_.spec.stems,
        .endpoints = std::move(running_endpoints_),
        .event_sender = std::move(*event_sender_),
        .event_receiver = std::move(*event_receiver_),
        .source_observations = std::move(source_observations_),
        .typed_sources = std::move(running_sources_),
        .bridges = std::move(bridges_),
        .route_observations = std::move(route_observations_),
        .derived_route_observations = std::move(derived_route_observations_),
        .operator_host = std::move(operator_host_),
        .operators = std::move(running_operators_),
        .session_id = session_id_,
        .capture_frame_capacity_frames = options_.capture_frame_capacity_frames,
        .capture_runtime_event_capacity = options_.capture_runtime_event_capacity,
        .runtime_ready_timeout_ms = options_.runtime_ready_timeout_ms,
        .capture_timeline = *capture_timeline_,
    });
}

// Must be called at most once, and only after step 3: it takes the receiver out of its optional,
// and a second call would dereference an empty one. The failing step's own rollback failures come
// first in the report, then those of the row. The row has run to its end before the failure is
// published.
StartTransaction::Outcome StartTransaction::fail(FailurePoint point, SessionStartError error,
                                                 std::vector<SessionRollbackFailure> own) {
    rollback::StartupRollback rollback;
    rollback.append(std::move(own));
    unwind(point, rollback);
    events::SessionEventReceiver receiver = std::move(*event_receiver_);
    event_receiver_.reset();
    return util::fail(rollback::complete_start_failure(session_id_, *event_sender_, std::move(receiver),
                                                       std::move(error), std::move(rollback)));
}

void StartTransaction::stop_and_join_typed_sources() {
    // All sources are cancelled before the first join, so they wind down side by side. Three
    // sources that each need a second to stop take about one second in total, where cancelling and
    // joining one by one would take three.
    for (const auto& source : running_sources_) source.runtime.cancellation().cancel();
    for (auto& source : running_sources_) (void)source.runtime.join();
    running_sources_.clear();
}

// The unwinding table. Each row lists its operations in the order they run; resources a row does
// not name (bridges, unstarted typed sources, pending inputs, observation bindings, gate handles)
// are released with the transaction after the failure events.
void StartTransaction::unwind(FailurePoint point, rollback::StartupRollback& rollback) {
    const auto source_fed = [&] {
        rollback.append(endpoint_setup::rollback_prepared_endpoints(std::move(source_fed_endpoints_)));
        source_fed_endpoints_.clear();
    };
    const auto prepared = [&] {
        rollback.append(endpoint_setup::rollback_prepared_endpoints(std::move(prepared_endpoints_)));
        prepared_endpoints_.clear();
    };
    const auto running_a = [&] {
        rollback.append(rollback_running_endpoints(std::move(running_endpoints_)));
        running_endpoints_.clear();
    };
    const auto captures = [&] {
        rollback.append(rollback_captures(std::move(opened_captures_)));
        opened_captures_.clear();
    };
    // Needs a filled runner_, so it fits only the rows in which step 11 succeeded and the worker
    // has not kept the start command.
    const auto runtime_resources = [&] {
        rollback.append(rollback_runtime_resources(std::move(runtime_sources_), std::move(*runner_)));
        runtime_sources_.clear();
        runner_.reset();
    };
    // Needs a worker that was spawned and accepted its command; sources and runner are no longer
    // in the members at that stage.
    const auto started_runtime = [&] {
        rollback.append(rollback_started_runtime(worker_stop_, std::move(*worker_)));
        worker_.reset();
    };
    const auto operator_fed = [&] {
        rollback.append(endpoint_setup::rollback_prepared_endpoints(std::move(operator_fed_endpoints_)));
        operator_fed_endpoints_.clear();
    };
    const auto running_b = [&] {
        rollback.append(rollback_running_endpoints(std::move(running_operator_fed_)));
        running_operator_fed_.clear();
    };
    const auto prepared_operators = [&] {
        // Rolling operators back needs the host they were prepared on; without one there is
        // nothing to run the rollback with, and the list is just emptied.
        if (operator_host_) rollback.append(rollback_operator_runtimes(*operator_host_, std::move(prepared_operators_)));
        prepared_operators_.clear();
    };
    const auto running_operators = [&] {
        if (operator_host_) rollback.append(rollback_running_operators(*operator_host_, std::move(running_operators_)));
        running_operators_.clear();
    };
    // Signals its shutdown and joins its thread.
    const auto release_host = [&] { operator_host_.reset(); };

    switch (point) {
        // Endpoints are rolled back first so that their failures reach the report; bridges and
        // source runtimes are merely dropped and add nothing to it.
        case FailurePoint::ExternalSources:
            source_fed();
            bridges_.clear();
            prepared_sources_.clear();
            return;
        case FailurePoint::PlanFedEndpoints: source_fed(); return;
        case FailurePoint::CancelledAfterPreparation: prepared(); return;
        case FailurePoint::CancelledBeforeEndpointStart:
        case FailurePoint::EndpointStart:
            // Both lists may be filled, since the loop was interrupted halfway. With A, B, C
            // prepared and B failing, C is running, A is still prepared and B is in neither list.
            running_a();
            prepared();
            return;
        case FailurePoint::Captures:
            // Unwound by the capture error itself (its captures, then running part A).
            return;
        case FailurePoint::CancelledAfterCaptures:
        case FailurePoint::RunnerPreparation:
            // Captures go before the endpoints, so nothing is left to deliver to an endpoint that
            // has been stopped. The later rows keep this order by ending with part A.
            captures();
            running_a();
            return;
        case FailurePoint::WorkerSpawn:
            runtime_resources();
            running_a();
            return;
        case FailurePoint::WorkerRefusedStart:
            runtime_resources();
            (void)worker_->join();
            // The thread is joined without rollback_started_runtime, because sources and runner
            // were handed back and have just been rolled back from the members.
            worker_.reset();
            running_a();
            return;
        case FailurePoint::WorkerNotReady:
            started_runtime();
            running_a();
            return;
        case FailurePoint::OperatorHost:
            started_runtime();
            running_a();
            return;
        case FailurePoint::Operators:
            // The operators already unwound themselves.
            started_runtime();
            running_a();
            release_host();
            return;
        case FailurePoint::OperatorFedEndpoints:
            prepared_operators();
            started_runtime();
            running_a();
            return;
        case FailurePoint::CancelledBeforeOperatorFedEndpointStart:
        case FailurePoint::OperatorFedEndpointStart:
            // Works from the consumers back to the producers: operator-fed endpoints, then the
            // operators, then the runtime worker, then part A.
            operator_fed();
            running_b();
            prepared_operators();
            started_runtime();
            running_a();
            return;
        case FailurePoint::TypedSourceStart:
            // Typed sources were started last and are stopped first, before the endpoints and
            // operators behind them are taken down.
            stop_and_join_typed_sources();
            running_b();
            running_operators();
            started_runtime();
            running_a();
            return;
        case FailurePoint::CancelledBeforeCommit:
            // The started typed sources are stopped and joined when the transaction is released.
            running_b();
            running_operators();
            started_runtime();
            running_a();
            return;
    }
}

}  // namespace

util::Result<RunningSession, control::SessionStartFailure> start_prepared_session_cancellable_with_trace(
    prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
    const endpoint::EndpointDriverRegistry& endpoints, const extensions::source::SourceRegistry& sources,
    const SessionRuntimeOptions& options, control::SessionStartCancellation cancellation,
    std::optional<trace::SessionTraceRecorderHandle> trace) {
    // The temporary StartThreads lives until this whole return statement has finished, which
    // covers the transaction that refers to it.
    return start_prepared_session_cancellable_with_trace(std::move(prepared), captures, endpoints, sources, options,
                                                         std::move(cancellation), std::move(trace), StartThreads{});
}

util::Result<RunningSession, control::SessionStartFailure> start_prepared_session_cancellable_with_trace(
    prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
    const endpoint::EndpointDriverRegistry& endpoints, const extensions::source::SourceRegistry& sources,
    const SessionRuntimeOptions& options, control::SessionStartCancellation cancellation,
    std::optional<trace::SessionTraceRecorderHandle> trace, const StartThreads& threads) {
    // A driver's preparation that waits on the network sees the cancellation too, and gives up
    // instead of waiting out its own deadline.
    const auto scope = cancellation.scope();
    return StartTransaction(std::move(prepared), captures, endpoints, sources, options, std::move(cancellation),
                            std::move(trace), threads)
        .run();
}

}  // namespace tindervox::session::lifecycle::running
