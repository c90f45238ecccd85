// The writer thread of one recorded stem: it drains the stem's plan edge into the stem's files until
// the recording asks it to stop (or the edge's producer is gone), and hands back what it wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/recording/recorder_error.h"
#include "engine/recording/stem_types.h"
#include "engine/runtime/plan/edge_telemetry_snapshot.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/named_thread.h"
#include "engine/util/parker.h"

namespace tindervox::recording {

// A stem worker's thread is this prefix followed by the stem label.
inline constexpr std::string_view stem_worker_thread_prefix = "tdv-recorder-";

// How long an idle worker sleeps before it polls its edge again.
inline constexpr std::chrono::milliseconds stem_worker_poll_interval{1};
// How long a stopped worker whose producer is still there goes on waiting for another frame. A
// session stops its recording once everything upstream has ended, so this bounds only a producer
// that outlives the stop; what it sends later is dropped and counted against the stem.
inline constexpr std::chrono::milliseconds stem_worker_stop_linger{250};

struct StemWorkerCompleted {
    StemWorkerReport report;
};
struct StemWorkerFailed {
    // What the stem wrote before it failed, its WAV header brought up to date; none when it failed
    // before writing, or its file could not be read back.
    std::optional<StemWorkerReport> written;
};
using StemWorkerOutcome = std::variant<StemWorkerCompleted, StemWorkerFailed>;

// What a stem's thread hands back, whatever happened to it.
struct SessionStemWorkerOutcome {
    StemWorkerOutcome outcome;
    std::string label;
    // The failure's text, naming the stem; none for a completed stem.
    std::optional<std::string> error;
    // The stem edge's telemetry as the worker left it.
    runtime::plan::EdgeTelemetrySnapshot telemetry;
    // Absent when the stem ended before its lineage was established.
    std::optional<RecorderStemConfig> config;

    [[nodiscard]] bool completed() const noexcept { return std::holds_alternative<StemWorkerCompleted>(outcome); }
    // What the stem wrote: the whole stem when it completed, what came before the failure when it
    // failed; null when it failed with nothing to report.
    [[nodiscard]] const StemWorkerReport* report() const noexcept {
        if (const auto* done = std::get_if<StemWorkerCompleted>(&outcome)) return &done->report;
        const auto& failed = std::get<StemWorkerFailed>(outcome);
        return failed.written ? &*failed.written : nullptr;
    }
};

// The stop request the recording shares with one worker. Requesting also cuts the worker's idle
// sleep short, so a stop is seen without waiting out the poll interval.
class StemStopSignal {
public:
    StemStopSignal() = default;
    StemStopSignal(const StemStopSignal&) = delete;
    StemStopSignal& operator=(const StemStopSignal&) = delete;

    // Any thread.
    void request() {
        stop_.store(true, std::memory_order_release);
        wake_.unpark();
    }
    [[nodiscard]] bool requested() const noexcept { return stop_.load(std::memory_order_acquire); }

    // Worker thread only: sleeps up to `timeout`, less when a stop is requested meanwhile.
    void sleep_for(std::chrono::nanoseconds timeout) { (void)wake_.park_for(timeout); }

private:
    std::atomic<bool> stop_{false};
    util::Parker wake_;
};

// The body of a stem's thread. Waits for the first frame (the stem's end before it fails the stem
// with MissingLineage), fixes the lineage, creates the stem's files, then writes every frame it
// receives. The stem ends when its producer is gone and its last frame written, or, once a stop is
// requested, when its edge has stayed empty for `stem_worker_stop_linger`: a stop never cuts off
// frames that are still arriving. Any failure after the first frame also counts as a worker failure on the edge; one after
// the files were created still reports what was written (`StemWriter::salvage`). The receiver is
// released when this returns.
[[nodiscard]] SessionStemWorkerOutcome run_session_stem_worker(const SessionStemDeclaration& declaration,
                                                               const std::filesystem::path& session_dir,
                                                               runtime::plan::EndpointAudioReceiver receiver,
                                                               StemStopSignal& stop, StemCounters& counters);

// What a stem's thread runs: `run_session_stem_worker`, or a stand-in that tests give the recording.
using StemWorkerBody = SessionStemWorkerOutcome (*)(const SessionStemDeclaration& declaration,
                                                    const std::filesystem::path& session_dir,
                                                    runtime::plan::EndpointAudioReceiver receiver,
                                                    StemStopSignal& stop, StemCounters& counters);

// One stem's running thread with its stop signal and shared counters. Move-only. Dropping a worker
// that was not joined requests its stop and joins it (it still finalizes its own files).
class SessionStemWorker {
public:
    // Starts the thread "tdv-recorder-<label>" running `body`; fails with an I/O error when it
    // cannot be created.
    [[nodiscard]] static RecorderResult<SessionStemWorker> spawn(
        SessionStemDeclaration declaration, std::filesystem::path session_dir,
        runtime::plan::EndpointAudioReceiver receiver, StemWorkerBody body = &run_session_stem_worker);

    SessionStemWorker(SessionStemWorker&&) noexcept = default;
    SessionStemWorker& operator=(SessionStemWorker&&) = delete;
    SessionStemWorker(const SessionStemWorker&) = delete;
    SessionStemWorker& operator=(const SessionStemWorker&) = delete;
    ~SessionStemWorker();

    [[nodiscard]] const std::string& label() const noexcept { return label_; }
    // Read by the recording endpoint while the stem records.
    [[nodiscard]] const StemCounters& counters() const noexcept;
    // Any thread. The worker writes what is already queued, then finalizes.
    void request_stop();
    [[nodiscard]] bool is_finished() const noexcept { return thread_.is_finished(); }

    // Waits for the thread; does not request the stop itself, so stopping several stems first lets
    // them finalize side by side. A panicking worker becomes a failed WorkerPanicked outcome whose
    // telemetry is zero except one worker failure, without lineage. Any other outcome carries the
    // stem edge's telemetry as it stands at the join, so frames sent after the worker ended count.
    [[nodiscard]] SessionStemWorkerOutcome join() &&;

private:
    struct Shared;
    SessionStemWorker(std::string label, std::shared_ptr<Shared> shared, util::NamedThread thread) noexcept;

    std::string label_;
    std::shared_ptr<Shared> shared_;
    util::NamedThread thread_;
};

}  // namespace tindervox::recording
