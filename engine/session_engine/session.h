// The engine's public entry: `SessionBuilder` collects a session's settings, `Session` collects its
// declarations and the registrations extensions make before start, `Session::start_cancellable`
// builds the engine host, compiles and starts, and `RunningSession` is what a host then polls,
// reads events from and stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_operator_catalog.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/session/declaration/session.h"
#include "engine/recording/multistem_endpoint.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/runtime/pcm_input/buffer.h"
#include "engine/runtime/pcm_input/config.h"
#include "engine/runtime/sidecar/sidecar_host.h"
#include "engine/session_engine/control/session_start_cancellation.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/session_engine_host.h"
#include "engine/session_engine/session_start_error.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/channel.h"
#include "engine/util/doorbell.h"
#include "engine/util/result.h"

namespace tindervox {

using session::lifecycle::SharedCaptureBackend;
using session::lifecycle::control::SessionStartCancellation;
using session::lifecycle::running::SessionStopOutcome;

// The application backend and the microphone backend, in this order.
struct CaptureBackendConfiguration {
    SharedCaptureBackend application;
    SharedCaptureBackend microphone;
};

enum class AudioFrameDuration : std::uint8_t { Ms10, Ms20 };

class Session;

// Plain settings, unchecked here: the host builder checks the format at start.
struct SessionBuilder {
    // None: no recording endpoint is registered.
    std::optional<std::filesystem::path> recording_root;
    // None: no trace is written.
    std::optional<std::filesystem::path> trace_path;
    std::uint64_t trace_capacity_records = 256;
    std::uint32_t sample_rate_hz = 48'000;
    std::uint8_t channels = 1;
    // None: one shared desktop capture backend for both.
    std::optional<CaptureBackendConfiguration> capture_backends;
    AudioFrameDuration frame_duration = AudioFrameDuration::Ms20;

    // Never fails, short of the process running out of session ids.
    [[nodiscard]] Session build() &&;
};

// An endpoint an extension contributes, registered with the engine at start.
struct EndpointExtensionRegistration {
    std::string operator_id;
    std::shared_ptr<graph::NodeDefinition> definition;
    std::shared_ptr<endpoint::EndpointDriverFactory> factory;
};

// Registrations an extension library contributes, added to a session in one step.
struct ExtensionRegistrationBatch {
    std::vector<std::shared_ptr<session::extensions::source::SourceFactory>> sources;
    std::vector<std::shared_ptr<graph::operators::AsyncOperatorFactory>> operators;
    std::vector<EndpointExtensionRegistration> endpoints;
};

// Why a batch was refused: a list whose lock is poisoned ("source", "operator" or "endpoint
// extension"), or an id already registered (the id).
struct ExtensionBatchRefusal {
    enum class Kind : std::uint8_t { LockPoisoned, IdTaken };
    Kind kind;
    std::string subject;
};

// What `pcm_source` hands the application: the writer it pushes frames with and the source's output.
struct PcmSource {
    session::extensions::audio_input::AudioInput input;
    session::declaration::draft::SourceOutputHandle output;
};

// What stop and cancel return: the first stop's outcome, and whether a stop had been asked before.
struct SessionStopResult {
    SessionStopOutcome outcome;
    bool already_requested = false;
};

using TraceFinishResult = util::Result<session::lifecycle::trace::SessionTraceRecorderOutcome,
                                       session::lifecycle::trace::SessionTraceRecorderFinishError>;

class RunningSession;

// Every operation may run on any thread. Locks that nest: the audio-input slot, then the source
// list; the source list, then the operator list, then the endpoint list.
class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    [[nodiscard]] std::uint64_t session_id() const noexcept;
    [[nodiscard]] const session::declaration::draft::Session& draft() const noexcept;

    // Declarations, forwarded to the draft.
    [[nodiscard]] util::Result<session::declaration::draft::SourceInstanceHandle, session::error::SessionError> source(
        std::string source_type_id, session::declaration::spec::SourceConfiguration configuration) const;
    [[nodiscard]] util::Result<session::declaration::draft::StemHandle, session::error::SessionError> capture(
        session::declaration::selector::Source source) const;
    [[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, session::error::SessionError> endpoint(
        session::declaration::endpoint::EndpointDescriptor descriptor) const;
    [[nodiscard]] util::Result<session::declaration::draft::OperatorInstanceHandle, session::error::SessionError>
    add_operator(session::declaration::draft::Operator op) const;
    [[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, session::error::SessionError> polled_audio()
        const;

    // A source fed with PCM the application pushes. Every pushed source of a session shares one
    // source factory, so all must have the session's rate, channels and frame size.
    [[nodiscard]] util::Result<PcmSource, session::extensions::audio_input::AudioInputError> pcm_source(
        const session::extensions::audio_input::AudioInputConfig& config) const;
    [[nodiscard]] util::Result<PcmSource, session::extensions::audio_input::AudioInputError> audio_input(
        const session::extensions::audio_input::AudioInputConfig& config) const {
        return pcm_source(config);
    }

    // Registrations are kept as given and checked at start.
    [[nodiscard]] util::Result<void, SessionSourceError> register_source(
        std::shared_ptr<session::extensions::source::SourceFactory> factory) const;
    [[nodiscard]] util::Result<void, SessionOperatorError> register_operator(
        std::shared_ptr<graph::operators::AsyncOperatorFactory> factory) const;
    [[nodiscard]] util::Result<void, SessionSidecarError> register_sidecar(
        runtime::sidecar::SidecarProcessSpec spec) const;
    // Refuses an operator id already registered here, then a node type id already registered here.
    [[nodiscard]] util::Result<void, SessionEndpointError> register_endpoint(
        std::string operator_id, std::shared_ptr<graph::NodeDefinition> definition,
        std::shared_ptr<endpoint::EndpointDriverFactory> factory) const;

    // Adds a whole batch under the source, operator and endpoint list locks, taken in this order and
    // held together. Ids are source type ids, operator ids and endpoint operator ids; one that is
    // already registered refuses the batch before anything is added.
    [[nodiscard]] util::Result<void, ExtensionBatchRefusal> register_extension_batch(
        ExtensionRegistrationBatch batch) const;

    // Opens the trace, builds the engine host with every registration, compiles and starts, all on
    // the caller's thread. The token may be set from any thread; it is read only while the
    // transaction runs.
    [[nodiscard]] util::Result<RunningSession, SessionStartError> start_cancellable(
        SessionStartCancellation cancellation) &&;

    struct State;

private:
    friend struct SessionBuilder;
    friend struct SessionTestAccess;
    explicit Session(std::unique_ptr<State> state) noexcept;

    std::unique_ptr<State> state_;
};

// Owned by one thread at a time. Released without a stop, it stops in order: the host first, then
// the lifecycle session (which runs its stop), the event receiver, the receipts, the trace.
class RunningSession {
public:
    RunningSession(RunningSession&&) noexcept;
    RunningSession& operator=(RunningSession&&) = delete;
    ~RunningSession();

    [[nodiscard]] std::uint64_t session_id() const noexcept;

    // Asks every operator of the session to begin no further call, as a cancel does first; for a
    // caller that hands the cancel to the thread owning the session and must not see a call begin
    // meanwhile. Any thread, never blocks; it outlives the session.
    class OperatorCancels {
    public:
        void request() const noexcept;

    private:
        friend class RunningSession;
        std::vector<std::shared_ptr<std::atomic<bool>>> flags_;
    };
    [[nodiscard]] OperatorCancels operator_cancels() const;

    // The session's lifecycle state, read from any thread at any time without the thread that owns
    // the session; it outlives the session, keeping the last state it reached.
    class LifecycleWatch {
    public:
        [[nodiscard]] session::lifecycle::events::SessionLifecycleState state() const noexcept;

    private:
        friend class RunningSession;
        std::shared_ptr<const std::atomic<std::uint8_t>> state_;
    };
    [[nodiscard]] LifecycleWatch lifecycle_watch() const;

    // What a thread waiting for the session's output sleeps on while the thread owning the session
    // reads it: rung as audio reaches the polled-audio receipt, an event the event queue, a Signal
    // message a sidecar's inbound queue, and (waking every sleeper) as each of them ends. Any
    // thread; they outlive the session. Null where the session has no such part (events after a
    // stop took the receiver).
    struct Arrivals {
        std::shared_ptr<util::Doorbell> audio;
        std::shared_ptr<util::Doorbell> events;
        // By sidecar id, in the order the sidecars started.
        std::vector<std::pair<std::uint64_t, std::shared_ptr<util::Doorbell>>> sidecars;

        // Every sleeper on every one of them, for an ending of the session's own.
        void ring_all() const noexcept;
    };
    [[nodiscard]] Arrivals arrivals() const;

    // The first polled-audio receipt's next batch, waiting up to `timeout` for one.
    [[nodiscard]] util::Result<std::optional<endpoint::polled_audio::PolledAudioBatchLease>,
                               endpoint::polled_audio::PolledAudioPollError>
    wait_audio(std::chrono::nanoseconds timeout) const;
    [[nodiscard]] util::Result<endpoint::polled_audio::PolledAudioBatchLease, endpoint::polled_audio::PolledAudioPollError>
    try_poll_audio() const;
    [[nodiscard]] std::uint64_t audio_discarded_output_frames_total() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> route_discarded_output_frames_total(graph::RouteId route_id) const noexcept;

    // Metrics of the session with the first polled-audio endpoint's counters; readable after stop
    // from what the stop kept.
    [[nodiscard]] std::optional<session::lifecycle::SessionMetricsSnapshot> metrics_snapshot() const;
    [[nodiscard]] std::vector<session::lifecycle::running::SessionSidecarMetrics> sidecar_metrics() const;
    [[nodiscard]] std::vector<session::lifecycle::running::SessionOperatorMetrics> operator_metrics() const;
    [[nodiscard]] std::vector<session::lifecycle::running::SessionAudioReentryMetrics> audio_reentry_metrics() const;
    [[nodiscard]] std::vector<session::lifecycle::running::SessionDerivedRouteMetrics> derived_route_metrics() const;
    [[nodiscard]] std::vector<session::lifecycle::running::SessionExternalSourceMetrics> external_source_metrics()
        const;

    // Switches the microphone stem to the microphone `device_id` names (none: the default one), or
    // reopens its microphone, on the host's microphone backend; waits at most the runtime ready
    // timeout.
    [[nodiscard]] util::Result<session::lifecycle::running::SessionSourceReplacement,
                               session::lifecycle::running::SessionSourceReplacementError>
    replace_microphone_source(graph::StemId stem_id, std::optional<std::string> device_id);
    [[nodiscard]] util::Result<session::lifecycle::running::SessionSourceReplacement,
                               session::lifecycle::running::SessionSourceReplacementError>
    reopen_microphone_source(graph::StemId stem_id, std::optional<std::string> device_id);

    // The next event without waiting; Empty, or Disconnected once the session has ended and every
    // event was taken.
    [[nodiscard]] std::expected<session::lifecycle::events::SessionEvent, util::TryRecvError> try_recv_event();

    // The recording's outcome once the stop has published it; null before, or without a recording.
    [[nodiscard]] const recording::RecordingOutcome* recording_outcome() const noexcept;

    // Never block. "sidecar process ID {} is not owned by this Session" for an unknown id; a closed
    // channel once the sidecar's output has ended and everything was taken.
    [[nodiscard]] util::Result<std::optional<runtime::sidecar::SidecarMessage>, runtime::sidecar::SidecarHostError>
    try_receive_sidecar_signal(std::uint64_t sidecar_id);
    [[nodiscard]] util::Result<void, runtime::sidecar::SidecarHostError> try_send_sidecar_signal(
        std::uint64_t sidecar_id, runtime::sidecar::SidecarMessage message);

    // The ordered stop, once: a second stop or cancel returns the first outcome. Then finishes the trace.
    SessionStopResult stop();
    SessionStopResult cancel();
    // Finishes the trace once; a session without a trace does nothing.
    void finish_session_trace();
    // After the stop: removes what the session wrote, as a failed start does (the recording's
    // session directory, the directories of the recording root its start created, and the trace
    // file), for a start whose caller gave up on it just as it succeeded.
    void remove_files();
    // None until the trace was finished, and always none without a trace.
    [[nodiscard]] const std::optional<TraceFinishResult>& trace_finish_result() const noexcept {
        return trace_finished_;
    }
    [[nodiscard]] std::optional<std::filesystem::path> trace_path() const;

    [[nodiscard]] const session::lifecycle::running::RunningSession& lifecycle() const noexcept { return *session_; }
    [[nodiscard]] const std::shared_ptr<session::lifecycle::SessionEngineHost>& host() const noexcept { return host_; }

private:
    friend class Session;

    struct Parts {
        std::shared_ptr<session::lifecycle::SessionEngineHost> host;
        session::lifecycle::running::RunningSession session;
        session::lifecycle::events::SessionEventReceiver events;
        endpoint::polled_audio::PolledAudioReceipt audio;
        std::shared_ptr<recording::MultistemRecordingReceiptState> recording;
        std::optional<session::lifecycle::trace::SessionTraceRecorder> trace;
    };
    explicit RunningSession(Parts parts);

    SessionStopResult stop_with(bool cancel);

    // Members in the reverse of their release order. The engine and the capture backends are kept
    // to the very last, so that nothing a running thread was prepared from goes before it has stopped.
    std::shared_ptr<const session::lifecycle::SessionEngine> engine_;
    session::lifecycle::running::CaptureBackends captures_;
    std::optional<session::lifecycle::trace::SessionTraceRecorder> trace_;
    std::optional<TraceFinishResult> trace_finished_;
    std::shared_ptr<recording::MultistemRecordingReceiptState> recording_;
    endpoint::polled_audio::PolledAudioReceipt audio_;
    std::optional<session::lifecycle::events::SessionEventReceiver> events_;
    std::optional<session::lifecycle::running::RunningSession> session_;
    std::shared_ptr<session::lifecycle::SessionEngineHost> host_;
    bool stop_requested_ = false;
};

// Reaches states a session cannot be brought into from outside: a list whose holder unwound.
enum class SessionRegistrationList : std::uint8_t { AudioInputSlot, Sources, Operators, Endpoints, Sidecars };

namespace testing {
// Poisons the list's lock as a holder that unwound by exception would.
void poison_registration_list(const Session& session, SessionRegistrationList list);
}  // namespace testing

}  // namespace tindervox
