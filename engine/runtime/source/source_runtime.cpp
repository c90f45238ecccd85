// Preparing, running, cancelling and joining typed sources.
#include "engine/runtime/source/source_runtime.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <variant>

#include "engine/util/saturating.h"

namespace tindervox::session::extensions {
namespace {

namespace err = source::source_runtime_error;
using source::SourceRuntimeError;

// The checks of one emission up to its publish: the declared output, its contract, the session's
// identities, continuity. Returns the output's fan-out.
util::Result<runtime::typed::TypedEdgeFanout*, SourceRuntimeError> check_emission(
    const source::SourceEmission& emission, const source::SourceManifest& manifest, SourceFanouts& fanouts,
    std::span<graph::SignalContinuityTracker> trackers, SourceCounters& counters,
    const std::optional<source::SourceSessionContext>& session) {
    // An output name the manifest does not declare stops here, before its continuity or its
    // branches are looked at.
    const graph::PortSpec* port = manifest.output(emission.output);
    if (port == nullptr) return util::fail(SourceRuntimeError(err::UnknownOutput{emission.output}));
    const graph::SignalEnvelope& envelope = emission.envelope;
    if (!port->admits(envelope.signal)) return util::fail(SourceRuntimeError(err::OutputMismatch{}));
    // Without a session, neither the presence of a lineage nor its ids are checked. With one, the
    // output must also have an identity in the session, so a name the manifest declares can still
    // fail as UnknownOutput.
    if (session) {
        const source::SourceOutputIdentity* identity = session->output(emission.output);
        if (identity == nullptr) return util::fail(SourceRuntimeError(err::UnknownOutput{emission.output}));
        if (!envelope.lineage) return util::fail(SourceRuntimeError(err::LineageMissing{}));
        const graph::SignalLineage& lineage = *envelope.lineage;
        // All three ids must match. The session and source ids are the same for the whole session,
        // while the stream id belongs to this one output.
        if (lineage.session_id() != session->session_id || lineage.source_id() != session->source_id ||
            lineage.stream_id() != identity->stream_id) {
            return util::fail(SourceRuntimeError(err::IdentityMismatch{}));
        }
    }
    // The port points into the manifest's own output array, so its distance from the start is the
    // output's position: the third declared output uses trackers[2]. This needs one tracker per
    // declared output, routed or not.
    auto& tracker = trackers[static_cast<std::size_t>(port - manifest.outputs().data())];
    const auto outcome = tracker.observe(envelope);
    if (!outcome) return util::fail(SourceRuntimeError(err::ContinuityFailed{outcome.error()}));
    // The three flags are tested independently, so one emission can raise several of these totals.
    if (outcome->discontinuity_epoch_advanced) util::atomic_saturating_add(counters.discontinuity_total);
    if (outcome->source_generation_advanced) util::atomic_saturating_add(counters.recovery_total);
    if (outcome->policy_epoch_advanced) util::atomic_saturating_add(counters.policy_change_total);
    // Preparation builds no fan-out for a declared output without branches. An emission on such an
    // output passes the earlier checks, fails here and ends the source.
    const auto fanout = fanouts.find(emission.output);
    if (fanout == fanouts.end()) return util::fail(SourceRuntimeError(err::UnroutedOutput{emission.output}));
    // The pointer stays good for the publish that follows: map entries do not move, and the loop
    // adds or removes none.
    return &fanout->second;
}

}  // namespace

// The worker's result, written by the worker thread before it ends and read after the join.
struct SourceRuntime::Outcome {
    // Empty until the worker's last step. If it is still empty after the join, the worker ended
    // early and join() reports WorkerPanicked.
    std::optional<util::Result<void, SourceRuntimeError>> result;
};

// The manifest is held in an optional so that start() can empty it. An empty manifest or a null
// driver marks this state as consumed.
PreparedSourceRuntime::PreparedSourceRuntime(SourceFanouts fanouts, source::SourceManifest manifest,
                                             std::unique_ptr<source::SourceDriver> driver,
                                             std::optional<source::SourceSessionContext> session) noexcept
    : fanouts_(std::move(fanouts)),
      manifest_(std::move(manifest)),
      driver_(std::move(driver)),
      session_(std::move(session)) {}

util::Result<PreparedSourceSession, SourceRuntimeError> prepare_session(
    const source::SourceRegistry& registry, std::string_view source_type_id, const source::SourceConfig& config,
    std::span<const SourceOutputBranchSpec> branches, std::optional<source::SourceSessionContext> session) {
    const auto factory = registry.factory(source_type_id);
    if (!factory) return util::fail(SourceRuntimeError(err::NotRegistered{std::string(source_type_id)}));
    const source::SourceManifest& manifest = factory->manifest();
    if (auto valid = manifest.validate(); !valid) {
        return util::fail(SourceRuntimeError(err::InvalidManifest{valid.error()}));
    }
    // Runs before create, so no driver is ever built from a configuration its factory refuses.
    if (auto valid = factory->validate_config(config); !valid) {
        return util::fail(SourceRuntimeError(err::InvalidConfiguration{std::move(valid.error())}));
    }
    auto driver = factory->create(config);
    if (!driver) return util::fail(SourceRuntimeError(err::DriverFailure{std::move(driver.error())}));

    SourceFanouts fanouts;
    std::vector<SourceOutputReceiver> receivers;
    for (const graph::PortSpec& port : manifest.outputs()) {
        // Manifest order decides the outer order and branch order the inner one. With outputs a, b
        // and branches for b, a, b, the receivers come out as a, b, b, and b's fan-out has two
        // branches.
        std::vector<runtime::typed::TypedEdgeBranchSpec> specs;
        for (const SourceOutputBranchSpec& branch : branches) {
            if (branch.output == port.name()) specs.push_back(branch.branch);
        }
        if (specs.empty()) continue;
        auto built = runtime::typed::TypedEdgeFanout::create(specs);
        if (!built) return util::fail(SourceRuntimeError(err::FanoutBuildFailed{built.error().to_string()}));
        fanouts.emplace(port.name(), std::move(built->fanout));
        for (auto& receiver : built->receivers) {
            receivers.push_back(SourceOutputReceiver{port.name(), std::move(receiver)});
        }
    }
    // Reached when `branches` is empty or names only undeclared outputs. The driver exists by now
    // but has not been prepared.
    if (fanouts.empty()) return util::fail(SourceRuntimeError(err::NothingRouted{}));

    // The session is passed here before it is moved into the runtime below, so these two steps
    // cannot be swapped.
    if (auto prepared = (*driver)->prepare(source::SourcePrepareContext::from_manifest(manifest, session));
        !prepared) {
        return util::fail(SourceRuntimeError(err::DriverFailure{std::move(prepared.error())}));
    }
    // The manifest is copied because it belongs to the factory, while the worker needs one of its
    // own to take along.
    return PreparedSourceSession{
        PreparedSourceRuntime(std::move(fanouts), manifest, std::move(*driver), std::move(session)),
        std::move(receivers)};
}

util::Result<SourceRuntime, SourceRuntimeError> PreparedSourceRuntime::start() && {
    if (!driver_ || !manifest_) return util::fail(SourceRuntimeError(err::AlreadyConsumed{}));
    // The worker's closure and the returned SourceRuntime each hold a copy. Cancelling through one
    // must be seen by the other, so copies have to share their state.
    source::SourceCancellation cancellation;
    auto counters = std::make_shared<SourceCounters>();
    auto outcome = std::make_shared<SourceRuntime::Outcome>();

    // Everything the worker uses is moved or shared into the closure, with nothing referring back
    // to this object, which may be gone while the thread runs.
    auto body = [driver = std::move(driver_), manifest = std::move(*manifest_), fanouts = std::move(fanouts_),
                 session = std::move(session_), cancellation, counters, outcome]() mutable {
        // Set before the driver's start, so it tells that the thread is running and not that the
        // driver has started.
        counters->ready.store(true, std::memory_order_release);
        driver->start(cancellation);
        auto result = run_source_driver(*driver, manifest, fanouts, cancellation, *counters, session);
        // Counts loop failures only; a failed close further down leaves this total alone.
        if (!result) util::atomic_saturating_add(counters->failure_total);
        // Tests the flag and not how the loop ended. A loop that failed while the flag was set
        // counts as both a failure and a cancellation.
        if (cancellation.is_cancelled()) {
            util::atomic_saturating_add(counters->cancellation_total);
            util::atomic_saturating_add(counters->abandoned_total, driver->discard_accepted());
        }
        // Reached after a normal end, an error or a cancellation alike, and on the same thread
        // that ran the driver.
        auto closed = driver->close();
        // The result is stored after this flag, so seeing it true does not make the result
        // readable; only joining the thread does.
        counters->joined.store(true, std::memory_order_release);
        // The loop's failure is the cause; a close failure after it is only a consequence.
        if (result && !closed) result = util::fail(SourceRuntimeError(err::DriverFailure{std::move(closed.error())}));
        outcome->result = std::move(result);
    };
    // Moving out of an optional leaves it engaged, so it is emptied explicitly. It must come after
    // the closure has taken the contents.
    manifest_.reset();
    fanouts_.clear();
    session_.reset();

    auto thread = util::NamedThread::spawn(std::string(typed_source_thread_name), std::move(body));
    if (!thread) return util::fail(SourceRuntimeError(err::SpawnFailed{std::move(thread.error())}));
    return SourceRuntime(std::move(cancellation), std::move(counters), std::move(outcome), std::move(*thread));
}

SourceRuntime::SourceRuntime(source::SourceCancellation cancellation, std::shared_ptr<const SourceCounters> counters,
                             std::shared_ptr<Outcome> outcome, util::NamedThread thread) noexcept
    : cancellation_(std::move(cancellation)),
      counters_(std::move(counters)),
      outcome_(std::move(outcome)),
      thread_(std::move(thread)) {}

// The cancellation is copied, so the moved-from object keeps a usable one. The thread is exchanged
// for nullopt because a plain move would leave the optional engaged, and the other's destructor
// would then try to join it.
SourceRuntime::SourceRuntime(SourceRuntime&& other) noexcept
    : cancellation_(other.cancellation_),
      counters_(std::move(other.counters_)),
      outcome_(std::move(other.outcome_)),
      thread_(std::exchange(other.thread_, std::nullopt)) {}

SourceRuntime& SourceRuntime::operator=(SourceRuntime&& other) noexcept {
    if (this != &other) {
        // The worker being replaced is stopped first, while this object still holds the
        // cancellation that reaches it.
        cancel_and_join_quietly();
        cancellation_ = other.cancellation_;
        counters_ = std::move(other.counters_);
        outcome_ = std::move(other.outcome_);
        thread_ = std::exchange(other.thread_, std::nullopt);
    }
    return *this;
}

SourceRuntime::~SourceRuntime() { cancel_and_join_quietly(); }

void SourceRuntime::cancel_and_join_quietly() noexcept {
    // No thread means already joined or moved from, and then the cancellation is left untouched.
    if (!thread_) return;
    // Must precede the join, which would otherwise wait until the source ended by itself.
    cancellation_.cancel();
    (void)thread_->join();
    thread_.reset();
}

// Does not cancel: without a prior cancellation it waits for as long as the source runs.
util::Result<void, SourceRuntimeError> SourceRuntime::join() {
    if (!thread_) return util::fail(SourceRuntimeError(err::AlreadyJoined{}));
    auto joined = thread_->join();
    // Cleared before the result is examined, so a later call gets AlreadyJoined whatever this one
    // returns.
    thread_.reset();
    if (!joined || !outcome_->result) return util::fail(SourceRuntimeError(err::WorkerPanicked{}));
    return std::move(*outcome_->result);
}

util::Result<void, SourceRuntimeError> run_source_driver(source::SourceDriver& driver,
                                                         const source::SourceManifest& manifest,
                                                         SourceFanouts& fanouts,
                                                         const source::SourceCancellation& cancellation,
                                                         SourceCounters& counters,
                                                         const std::optional<source::SourceSessionContext>& session) {
    // One tracker per declared output, by manifest position; each is empty until its first emission.
    std::vector<graph::SignalContinuityTracker> trackers(manifest.outputs().size());
    // One full paced branch on any output holds back the whole source, since the output of the
    // next emission is unknown until the driver hands it over.
    const auto paced_branch_full = [&] {
        return std::ranges::any_of(fanouts, [](const auto& entry) { return entry.second.paced_branch_full(false); });
    };
    while (!cancellation.is_cancelled()) {
        // What the source would emit next stays with it while a paced branch has no room.
        if (paced_branch_full()) {
            std::this_thread::sleep_for(paced_branch_retry);
            // Goes back through the loop condition, so a cancellation during a stall is noticed
            // after the current sleep.
            continue;
        }
        auto next = driver.next(cancellation);
        if (!next) return util::fail(SourceRuntimeError(err::DriverFailure{std::move(next.error())}));
        auto* emission = std::get_if<source::SourceEmission>(&*next);
        // Anything other than an emission is the end of the source and counts as success.
        if (emission == nullptr) return {};
        auto fanout = check_emission(*emission, manifest, fanouts, trackers, counters, session);
        if (!fanout) return util::fail(std::move(fanout.error()));
        // Only the envelope is moved out, so the emission's other fields can still be read below.
        // A terminal emission does not end the loop; the driver's own end does.
        auto published = (*fanout)->publish(std::move(emission->envelope), emission->terminal);
        if (!published) return util::fail(SourceRuntimeError(err::PublishFailed{published.error().to_string()}));
        // Counts branches, not emissions: one publish that reaches two branches and finds a third
        // full adds 2 here and 1 to the dropped total.
        util::atomic_saturating_add(counters.emitted_total, published->delivered);
        if (emission->accepted_before_finish) util::atomic_saturating_add(counters.handed_on_after_finish_total);
        util::atomic_saturating_add(counters.dropped_total, published->dropped);
    }
    // Cancellation is a success too; the worker's closure records it separately in
    // cancellation_total.
    return {};
}

}  // namespace tindervox::session::extensions
