// The recorder thread: gate, recording start, live counters, finish, and its owner.
#include "engine/recording/session_recorder.h"

#include <utility>

#include <fmt/format.h>

#include "engine/recording/recording_paths.h"
#include "engine/runtime/plan/edge_telemetry.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

using endpoint::EndpointDriverObservations;
using util::saturating_add;

// Runs one recording on a thread of its own. The thread waits for the start gate, starts the
// multistem recording, publishes summed counters at each poll until a request arrives, then
// finishes and leaves an outcome. The owning worker and the thread share one block: requests and
// source losses go in, counters come out, and the outcome is read after the join. Losses have to
// be noted before the request that ends the recording, because the thread takes them just once,
// after it has seen a request.
constexpr auto kRelaxed = std::memory_order_relaxed;

// The sums of the stems' live counters.
EndpointDriverObservations live_totals(const SessionMultistemRecording& recording) noexcept {
    EndpointDriverObservations totals;
    auto add = [](std::uint64_t& total, const std::atomic<std::uint64_t>& counter) {
        // Adds with saturation, so a huge sum stays at the maximum and does not wrap to a small
        // number. Each counter is read on its own while the workers run, so the totals are not one
        // consistent moment.
        total = saturating_add(total, counter.load(kRelaxed));
    };
    for (const SessionStemWorker& worker : recording.workers()) {
        const StemCounters& stem = worker.counters();
        add(totals.frames_received_total, stem.frames_received_total);
        add(totals.frames_delivered_total, stem.frames_written_total);
        // While recording, only stale frames count as dropped. recording_totals adds the stem's
        // frames_dropped() as well, so this number can jump when the recording finishes.
        add(totals.frames_dropped_total, stem.stale_frames_total);
        add(totals.discontinuities_total, stem.discontinuities_total);
        add(totals.failures_total, stem.failures_total);
    }
    return totals;
}

// A stem as the outcome of a recording that could not start names it: its label and its edge.
struct UnrecordedStem {
    std::string label;
    // Shared ownership keeps the telemetry readable after the stem's receiver has been moved into
    // the start that failed.
    std::shared_ptr<runtime::plan::EdgeTelemetry> edge;
};

// The outcome of a recording that could not start, at the session directory it was to have: every
// stem failed with the start's error, with what its edge carried meanwhile.
RecordingOutcome unstarted_outcome(std::filesystem::path session_dir, const RecorderError& error,
                                   std::span<const UnrecordedStem> stems) {
    RecordingOutcome outcome{.session_dir = std::move(session_dir),
                             .state = RecordingState::Incomplete,
                             .errors = {error.to_string()}};
    outcome.stems.reserve(stems.size());
    for (const UnrecordedStem& stem : stems) {
        // The snapshot is taken at this call and not when the start failed, so it includes what
        // the edge counted in between.
        outcome.stems.push_back({.label = stem.label,
                                 .error = error.to_string_for_stem(stem.label),
                                 .telemetry = stem.edge->snapshot()});
    }
    // Every stem counts as failed: three declared stems give 3, which recording_totals passes on
    // as failures_total.
    outcome.failed_stems = outcome.stems.size();
    return outcome;
}

}  // namespace

void SessionRecorderControl::raise(SessionRecorderRequest request) {
    // The stored value can only grow. A request with a lower underlying value that arrives after a
    // higher one changes nothing, so a stronger request is not taken back.
    util::atomic_fetch_max(value_, static_cast<std::uint8_t>(request), std::memory_order_acq_rel);
    // Waking comes after the store, so that the thread finds the request when it wakes and need
    // not sit out another poll interval.
    wake_.unpark();
}

// Appends, so losses noted over several calls are all there when they are taken. The mutex is
// needed because the recorder thread takes them while other threads may add some.
void SessionRecorderControl::note_source_losses(std::span<const endpoint::EndpointSourceLoss> losses) {
    const std::lock_guard lock(losses_mutex_);
    losses_.insert(losses_.end(), losses.begin(), losses.end());
}

std::vector<endpoint::EndpointSourceLoss> SessionRecorderControl::take_source_losses() {
    const std::lock_guard lock(losses_mutex_);
    // Leaves an empty list behind, so no loss is handed out twice.
    return std::exchange(losses_, {});
}

// Five separate relaxed stores: a concurrent load may mix values of two rounds, though each single
// value is intact. That is enough for progress figures; the final result travels in the outcome.
void SessionRecorderCounters::store(const EndpointDriverObservations& values) noexcept {
    frames_received_total_.store(values.frames_received_total, kRelaxed);
    frames_delivered_total_.store(values.frames_delivered_total, kRelaxed);
    frames_dropped_total_.store(values.frames_dropped_total, kRelaxed);
    discontinuities_total_.store(values.discontinuities_total, kRelaxed);
    failures_total_.store(values.failures_total, kRelaxed);
}

EndpointDriverObservations SessionRecorderCounters::load() const noexcept {
    return {.frames_received_total = frames_received_total_.load(kRelaxed),
            .frames_delivered_total = frames_delivered_total_.load(kRelaxed),
            .frames_dropped_total = frames_dropped_total_.load(kRelaxed),
            .discontinuities_total = discontinuities_total_.load(kRelaxed),
            .failures_total = failures_total_.load(kRelaxed)};
}

// Holds only until the next store, which overwrites failures_total with the value it is given.
void SessionRecorderCounters::add_failure() noexcept { util::atomic_saturating_add<std::uint64_t>(failures_total_, 1); }

EndpointDriverObservations recording_totals(const RecordingOutcome& outcome) noexcept {
    EndpointDriverObservations totals;
    for (const RecordingStemOutcome& stem : outcome.stems) {
        // What the edge delivered is what the stem received; frames delivered by the recording are
        // those written, counted below.
        const std::uint64_t received = stem.telemetry.frames_delivered_total;
        const std::uint64_t dropped = saturating_add(stem.frames_dropped(), stem.stale_frames);
        // Records left out of the list still count: 100 listed and 20 left out make 120.
        const std::uint64_t records = saturating_add<std::uint64_t>(stem.discontinuities.size(),
                                                                    stem.discontinuities_left_out);
        totals.frames_received_total = saturating_add(totals.frames_received_total, received);
        totals.frames_delivered_total = saturating_add(totals.frames_delivered_total, stem.written_frames);
        totals.frames_dropped_total = saturating_add(totals.frames_dropped_total, dropped);
        totals.discontinuities_total = saturating_add(totals.discontinuities_total, records);
    }
    totals.failures_total = outcome.failed_stems;
    // An outcome still in the Recording state counts as one more failure on top of its failed
    // stems, so 2 failed stems give 3.
    if (outcome.state == RecordingState::Recording) {
        totals.failures_total = saturating_add<std::uint64_t>(totals.failures_total, 1);
    }
    return totals;
}


SessionRecorderWorkerOutcome run_session_recorder(SessionRecorderJob job, const endpoint::EndpointStartGate& gate,
                                                  SessionRecorderControl& control, SessionRecorderCounters& counters) {
    while (!gate.is_open()) {
        // A request that comes before the gate opens ends the job with no recording begun. The
        // gate is tested first, so if it is already open, a pending request does not prevent the
        // start; the recording starts and is finished at once.
        if (control.requested()) return SessionRecorderNotStarted{};
        control.sleep_for(session_recorder_poll_interval);
    }

    std::vector<UnrecordedStem> declared;
    std::vector<SessionRecorderStemInput> inputs;
    declared.reserve(job.stems.size());
    inputs.reserve(job.stems.size());
    for (SessionPreparedStem& stem : job.stems) {
        // Has to come before the moves below: the label is copied and the telemetry pointer
        // fetched while the stem still owns its receiver. A failed start needs both for its
        // outcome.
        declared.push_back({.label = stem.label, .edge = stem.receiver.receiver().telemetry()});
        inputs.push_back({.receiver = std::move(stem.receiver),
                          .label = std::move(stem.label),
                          .session_id = job.session_id,
                          .stem_id = stem.stem_id,
                          .session_timeline_origin_ns = job.session_timeline_origin_ns,
                          .sample_rate_hz = stem.sample_rate_hz,
                          .channels = stem.channels,
                          .captured = stem.captured});
    }
    job.stems.clear();
    // With a claim, the recording takes over the session directory already made; without one,
    // start is given the root.
    auto recording = job.claim ? SessionMultistemRecording::start(std::move(*job.claim), job.session_id,
                                                                  std::move(job.recording_group_id), std::move(inputs))
                               : SessionMultistemRecording::start(job.recording_root, job.session_id,
                                                                  std::move(job.recording_group_id), std::move(inputs));
    if (!recording) {
        // Nothing records, yet the recording was declared: its outcome says so at the stop, with
        // what its stems' edges were sent until then.
        counters.add_failure();
        while (!control.requested()) control.sleep_for(session_recorder_poll_interval);
        // Built only after the request, so the edge snapshots cover the whole wait. The path is
        // worked out again from root and id, since a claim would have been moved into start by
        // now.
        RecordingOutcome outcome = unstarted_outcome(session_directory(job.recording_root, job.session_id),
                                                     recording.error(), declared);
        // Replaces the single failure shown during the wait by the count of failed stems: with two
        // stems, 1 becomes 2.
        counters.store(recording_totals(outcome));
        return SessionRecorderFinished{std::move(outcome)};
    }
    while (!control.requested()) {
        // Observers see figures from the last poll, so they can lag behind the stems' own
        // counters.
        counters.store(live_totals(*recording));
        control.sleep_for(session_recorder_poll_interval);
    }

    // Taken after the request was seen, so losses noted before it reach the finish, which uses up
    // the recording.
    RecordingOutcome outcome = std::move(*recording).finish(control.take_source_losses());
    // The last live values may be older than the final frames; the totals of the outcome replace
    // them.
    counters.store(recording_totals(outcome));
    return SessionRecorderFinished{std::move(outcome)};
}

SessionRecorderWorker::SessionRecorderWorker(std::shared_ptr<Shared> shared, util::NamedThread thread) noexcept
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

// Moving from an optional leaves it engaged, so the exchange empties it explicitly. Otherwise the
// source's destructor would go on to use its shared pointer, which is null after the move.
SessionRecorderWorker::SessionRecorderWorker(SessionRecorderWorker&& other) noexcept
    : shared_(std::move(other.shared_)), thread_(std::exchange(other.thread_, std::nullopt)) {}

SessionRecorderWorker::~SessionRecorderWorker() {
    if (!thread_) return;
    // The thread's loops end only on a request, so joining without raising one could block
    // forever. The outcome is dropped here; an owner that wants it calls join first.
    shared_->control.raise(SessionRecorderRequest::Shutdown);
    static_cast<void>(thread_->join());
}

util::Result<SessionRecorderWorker, std::string> SessionRecorderWorker::spawn(SessionRecorderJob job,
                                                                             endpoint::EndpointStartGate gate) {
    auto shared = std::make_shared<Shared>();
    std::string name = fmt::format("{}{}", session_recorder_thread_prefix, job.session_id);
    // The thread holds its own reference to the shared block, and the lambda is mutable because
    // the job is moved out of it.
    auto thread = util::NamedThread::spawn(std::move(name), [shared, job = std::move(job), gate]() mutable {
        // Written without a lock: the owner reads the outcome only after joining the thread, which
        // orders the write before the read.
        shared->outcome = run_session_recorder(std::move(job), gate, shared->control, shared->counters);
    });
    if (!thread) return util::fail(std::move(thread.error()));
    return SessionRecorderWorker(std::move(shared), std::move(*thread));
}

void SessionRecorderWorker::request(SessionRecorderRequest request) { shared_->control.raise(request); }


EndpointDriverObservations SessionRecorderWorker::observations() const noexcept { return shared_->counters.load(); }

// Waits without raising a request, so the caller has to call request beforehand or the wait may
// not end.
util::Result<SessionRecorderWorkerOutcome, SessionRecorderWorker::JoinError> SessionRecorderWorker::join() {
    if (!thread_) return util::fail(JoinError::HandleConsumed);
    auto joined = thread_->join();
    // Reset before the result is checked, so that after a failure too the destructor skips the
    // thread and a second join gives HandleConsumed.
    thread_.reset();
    if (!joined || !shared_->outcome) return util::fail(JoinError::Panicked);
    return std::move(*shared_->outcome);
}

}  // namespace tindervox::recording
