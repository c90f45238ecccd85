// The recorder thread of a multistem recording endpoint: it waits for the session's start gate, runs
// one SessionMultistemRecording for every stem of its group, reports the stems' counters as the
// endpoint's observations while recording, and finishes the recording once asked to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/recording/multistem_recording.h"
#include "engine/recording/session_directory_claim.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/named_thread.h"
#include "engine/util/parker.h"
#include "engine/util/result.h"

namespace tindervox::recording {

// The recorder thread is this prefix followed by the decimal session id.
inline constexpr std::string_view session_recorder_thread_prefix = "tindervox-session-recorder-";

// How long the idle recorder thread sleeps between looks at its gate, its control and its stems.
inline constexpr std::chrono::milliseconds session_recorder_poll_interval{1};

// One accepted recording input, in input order.
struct SessionPreparedStem {
    runtime::plan::EndpointAudioReceiver receiver;
    std::string label{};
    std::uint64_t stem_id = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    bool captured = true;
};

// Everything a prepared endpoint hands its recorder thread.
struct SessionRecorderJob {
    std::filesystem::path recording_root{};
    std::string recording_group_id{};
    std::uint64_t session_id = 0;
    std::uint64_t session_timeline_origin_ns = 0;
    std::vector<SessionPreparedStem> stems{};
    // The session directory, taken when the endpoint started; without one the recorder takes it
    // when the gate opens. Dropped unused (the gate never opened), it removes the directory again.
    std::optional<SessionDirectoryClaim> claim{};
};

// What the endpoint asked of its recorder thread; a request only ever raises it. The recorder
// finishes the recording alike for both requests.
enum class SessionRecorderRequest : std::uint8_t { Running = 0, Stop = 1, Shutdown = 2 };

// The control byte with the wake-up that cuts the recorder's idle sleep short, so a request is
// acted on at once rather than after the poll interval.
class SessionRecorderControl {
public:
    SessionRecorderControl() = default;
    SessionRecorderControl(const SessionRecorderControl&) = delete;
    SessionRecorderControl& operator=(const SessionRecorderControl&) = delete;

    // Any thread: raises the control to at least `request` (never lowers it) and wakes the recorder.
    void raise(SessionRecorderRequest request);
    [[nodiscard]] SessionRecorderRequest request() const noexcept {
        return static_cast<SessionRecorderRequest>(value_.load(std::memory_order_acquire));
    }
    [[nodiscard]] bool requested() const noexcept { return request() != SessionRecorderRequest::Running; }

    // Recorder thread only: sleeps up to `timeout`, less when a request comes meanwhile.
    void sleep_for(std::chrono::nanoseconds timeout) { static_cast<void>(wake_.park_for(timeout)); }

    // Any thread, before the request that ends the recording: sources the session lost, for the
    // recording's manifest.
    void note_source_losses(std::span<const endpoint::EndpointSourceLoss> losses);
    // Recorder thread, once a request came: everything noted, in the order it was noted.
    [[nodiscard]] std::vector<endpoint::EndpointSourceLoss> take_source_losses();

private:
    std::atomic<std::uint8_t> value_{0};
    util::Parker wake_;
    std::mutex losses_mutex_;
    std::vector<endpoint::EndpointSourceLoss> losses_;
};

// The endpoint's five observation counters. The recorder thread is their only writer; any thread
// reads them.
class SessionRecorderCounters {
public:
    void store(const endpoint::EndpointDriverObservations& values) noexcept;
    [[nodiscard]] endpoint::EndpointDriverObservations load() const noexcept;
    void add_failure() noexcept;

private:
    std::atomic<std::uint64_t> frames_received_total_{0};
    std::atomic<std::uint64_t> frames_delivered_total_{0};
    std::atomic<std::uint64_t> frames_dropped_total_{0};
    std::atomic<std::uint64_t> discontinuities_total_{0};
    std::atomic<std::uint64_t> failures_total_{0};
};

// The gate never opened before a stop was requested: nothing was created.
struct SessionRecorderNotStarted {};
// The recording's outcome at the stop, also of a recording that could not start: that one is
// incomplete, every stem failed with the start's error.
struct SessionRecorderFinished {
    RecordingOutcome outcome;
};
using SessionRecorderWorkerOutcome = std::variant<SessionRecorderNotStarted, SessionRecorderFinished>;

// The endpoint's final observations of a finished recording: the stem edges' delivered frames as
// received, written frames as delivered, edge drops plus stale frames as dropped, discontinuity
// records (those left out of the manifest included), and failed stems as failures, one more when
// the finishing files could not be written (all sums saturating).
[[nodiscard]] endpoint::EndpointDriverObservations recording_totals(const RecordingOutcome& outcome) noexcept;

// The recorder thread's body. Consumes nothing before `gate` opens; a request before that ends it
// NotStarted, releasing the stems' receivers. A recording that started ends Finished, even when its
// finishing files could not be written (its outcome says so); the source losses noted on `control`
// by then are errors of its manifest.
[[nodiscard]] SessionRecorderWorkerOutcome run_session_recorder(SessionRecorderJob job,
                                                                const endpoint::EndpointStartGate& gate,
                                                                SessionRecorderControl& control,
                                                                SessionRecorderCounters& counters);

// The recorder thread with its control and counters. Move-only. Dropping one that still holds its
// thread asks for a shutdown and joins it: the recording is finished on disk, its outcome discarded.
class SessionRecorderWorker {
public:
    enum class JoinError : std::uint8_t { HandleConsumed, Panicked };

    // Starts "tindervox-session-recorder-<session id>"; fails with the system's text.
    [[nodiscard]] static util::Result<SessionRecorderWorker, std::string> spawn(SessionRecorderJob job,
                                                                               endpoint::EndpointStartGate gate);

    SessionRecorderWorker(SessionRecorderWorker&& other) noexcept;
    SessionRecorderWorker& operator=(SessionRecorderWorker&&) = delete;
    SessionRecorderWorker(const SessionRecorderWorker&) = delete;
    SessionRecorderWorker& operator=(const SessionRecorderWorker&) = delete;
    ~SessionRecorderWorker();

    // Any thread.
    void request(SessionRecorderRequest request);
    void note_source_losses(std::span<const endpoint::EndpointSourceLoss> losses) {
        shared_->control.note_source_losses(losses);
    }
    [[nodiscard]] endpoint::EndpointDriverObservations observations() const noexcept;

    // Waits for the recorder thread (which ends only after a request) and takes its outcome.
    [[nodiscard]] util::Result<SessionRecorderWorkerOutcome, JoinError> join();

private:
    struct Shared {
        SessionRecorderControl control;
        SessionRecorderCounters counters;
        // Set by the thread as its last act; read only after the join.
        std::optional<SessionRecorderWorkerOutcome> outcome;
    };
    SessionRecorderWorker(std::shared_ptr<Shared> shared, util::NamedThread thread) noexcept;

    std::shared_ptr<Shared> shared_;
    // None once joined.
    std::optional<util::NamedThread> thread_;
};

}  // namespace tindervox::recording
