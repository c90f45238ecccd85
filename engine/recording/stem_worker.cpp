// A stem's writer thread: polling its plan edge, its failure accounting and its join outcome.
#include "engine/recording/stem_worker.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "engine/recording/stem_writer.h"
#include "engine/runtime/plan/edge_telemetry.h"
#include "engine/util/saturating.h"

namespace tindervox::recording {

namespace {

namespace err = recorder_error;
using runtime::plan::EndpointAudioReceiver;
using runtime::plan::PlanEdgeFrame;
using runtime::plan::PlanEdgeReceipt;

StemFrameView view_of(const PlanEdgeFrame& frame) noexcept {
    return {frame.lineage(), frame.info(), frame.samples()};
}

// Whether the stem has nothing more to read: its producer is gone, or a stop was requested and no
// frame has come for the linger since the later of the request and the last frame. Until then a
// stopped stem goes on reading what its producer still sends.
class StemEnding {
public:
    explicit StemEnding(StemStopSignal& stop) : stop_(stop) {}

    // A frame came: the linger starts again.
    void frame_came() noexcept { empty_ = false; }
    // After an empty poll: whether to end now, else sleeps one poll interval.
    bool ended(util::PopStatus status) {
        if (status == util::PopStatus::Ended) return true;
        if (stop_.requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (!empty_) {
                empty_ = true;
                empty_since_ = now;
            }
            if (now - empty_since_ >= stem_worker_stop_linger) return true;
        }
        stop_.sleep_for(stem_worker_poll_interval);
        return false;
    }

private:
    StemStopSignal& stop_;
    // Whether, and since when, a stopped stem has found its edge empty after its last frame.
    bool empty_ = false;
    std::chrono::steady_clock::time_point empty_since_{};
};

// The first frame, or none when the stem ended (its producer went away, or it was stopped and
// nothing more came) before one came.
std::optional<PlanEdgeReceipt> wait_for_first_frame(EndpointAudioReceiver& receiver, StemEnding& ending) {
    for (;;) {
        util::PopResult<PlanEdgeReceipt> next = receiver.try_recv_or_end();
        if (next.status == util::PopStatus::Item) return std::move(next.item);
        if (ending.ended(next.status)) return std::nullopt;
    }
}

}  // namespace

SessionStemWorkerOutcome run_session_stem_worker(const SessionStemDeclaration& declaration,
                                                 const std::filesystem::path& session_dir,
                                                 EndpointAudioReceiver receiver, StemStopSignal& stop,
                                                 StemCounters& counters) {
    // The edge hears of the failure before its snapshot is taken, so the outcome agrees with it.
    auto fail = [&](const RecorderError& error, std::optional<RecorderStemConfig> config,
                    bool edge_failure) -> SessionStemWorkerOutcome {
        util::atomic_saturating_add<std::uint64_t>(counters.failures_total, 1);
        if (edge_failure) receiver.report_worker_failure();
        return {.outcome = StemWorkerFailed{},
                .label = declaration.label,
                .error = error.to_string_for_stem(declaration.label),
                .telemetry = receiver.observations(),
                .config = std::move(config)};
    };

    StemEnding ending(stop);
    std::optional<PlanEdgeReceipt> first = wait_for_first_frame(receiver, ending);
    if (!first) return fail(err::MissingLineage{declaration.label}, std::nullopt, false);

    auto config = StemWriter::establish_lineage(declaration, view_of(first->frame));
    if (!config) return fail(config.error(), std::nullopt, true);
    auto writer = StemWriter::open(*config, session_dir, counters);
    if (!writer) return fail(writer.error(), std::move(*config), true);
    // From here on the stem has files: a failure still reports what reached them. The stem reads
    // nothing more, so it lets go of its edge first: reading a large file back must not hold back
    // the producer and every other route of it.
    auto fail_writing = [&](const RecorderError& error) {
        SessionStemWorkerOutcome failed = fail(error, writer->config(), true);
        { EndpointAudioReceiver released = std::move(receiver); }
        auto written = std::move(*writer).salvage();
        if (written) failed.outcome = StemWorkerFailed{std::move(*written)};
        return failed;
    };

    if (auto written = writer->write_frame(view_of(first->frame)); !written) return fail_writing(written.error());
    // Back to the pool at once: the first frame's slot is as scarce as any other.
    first.reset();

    for (;;) {
        util::PopResult<PlanEdgeReceipt> next = receiver.try_recv_or_end();
        if (next.status == util::PopStatus::Item) {
            if (auto written = writer->write_frame(view_of(next.item->frame)); !written) {
                return fail_writing(written.error());
            }
            ending.frame_came();
            continue;
        }
        if (ending.ended(next.status)) break;
    }

    RecorderStemConfig established = writer->config();
    auto report = std::move(*writer).finish();
    if (!report) return fail_writing(report.error());
    return {.outcome = StemWorkerCompleted{std::move(*report)},
            .label = declaration.label,
            .error = std::nullopt,
            .telemetry = receiver.observations(),
            .config = std::move(established)};
}

struct SessionStemWorker::Shared {
    StemStopSignal stop;
    StemCounters counters;
    // The stem edge's counters, which outlive its receiver.
    std::shared_ptr<runtime::plan::EdgeTelemetry> edge;
    // Set by the thread as its last act; read only after the join.
    std::optional<SessionStemWorkerOutcome> outcome;
};

SessionStemWorker::SessionStemWorker(std::string label, std::shared_ptr<Shared> shared,
                                     util::NamedThread thread) noexcept
    : label_(std::move(label)), shared_(std::move(shared)), thread_(std::move(thread)) {}

RecorderResult<SessionStemWorker> SessionStemWorker::spawn(SessionStemDeclaration declaration,
                                                           std::filesystem::path session_dir,
                                                           EndpointAudioReceiver receiver, StemWorkerBody body) {
    auto shared = std::make_shared<Shared>();
    shared->edge = receiver.receiver().telemetry();
    std::string label = declaration.label;
    std::string name = std::string(stem_worker_thread_prefix) + label;
    auto thread = util::NamedThread::spawn(
        std::move(name), [shared, body, declaration = std::move(declaration), session_dir = std::move(session_dir),
                          receiver = std::move(receiver)]() mutable {
            shared->outcome = body(declaration, session_dir, std::move(receiver), shared->stop, shared->counters);
        });
    if (!thread) return util::fail(RecorderError(err::Io{std::move(thread.error())}));
    return SessionStemWorker(std::move(label), std::move(shared), std::move(*thread));
}

SessionStemWorker::~SessionStemWorker() {
    // The thread's own destructor joins; without the stop it might never end.
    if (thread_.joinable()) shared_->stop.request();
}

const StemCounters& SessionStemWorker::counters() const noexcept { return shared_->counters; }

void SessionStemWorker::request_stop() { shared_->stop.request(); }

SessionStemWorkerOutcome SessionStemWorker::join() && {
    auto joined = thread_.join();
    if (joined && shared_->outcome) {
        SessionStemWorkerOutcome outcome = std::move(*shared_->outcome);
        // Taken now rather than when the worker ended: frames that came for a stem that had
        // already failed (or ended) count as dropped in its outcome.
        if (shared_->edge) outcome.telemetry = shared_->edge->snapshot();
        return outcome;
    }
    runtime::plan::EdgeTelemetrySnapshot telemetry{};
    telemetry.worker_failures_total = 1;
    return {.outcome = StemWorkerFailed{},
            .label = label_,
            .error = RecorderError(err::WorkerPanicked{label_}).to_string(),
            .telemetry = telemetry,
            .config = std::nullopt};
}

}  // namespace tindervox::recording
