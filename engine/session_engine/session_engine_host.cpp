// The engine host builder's registrations and checks, and the host's start.
#include "engine/session_engine/session_engine_host.h"

#include <utility>

#include "engine/capture/backend/desktop_backend.h"
#include "engine/model/graph/overloaded.h"

namespace tindervox::session::lifecycle {

namespace {

namespace he = session_engine_host_build_error;

// Shared by the polled audio and multistem registrations, which both fail with the engine
// builder's endpoint error.
SessionEngineHostBuildError extension_error(EndpointExtensionRegistrationError error) {
    return SessionEngineHostBuildError(he::EndpointExtension{std::move(error)});
}

}  // namespace

std::string SessionEngineHostBuildError::to_string() const {
    // The cases that wrap another error pass its text on without a prefix, so the host's message
    // reads the same as the engine's. Only the cases without a payload have a text of their own.
    return std::visit(graph::detail::Overloaded{
                          [](const he::Engine& v) { return v.error.to_string(); },
                          [](const he::EndpointDriverRegistry& v) { return v.error.to_string(); },
                          [](const he::EndpointExtension& v) { return v.error.to_string(); },
                          [](const he::AsyncOperator& v) { return v.error.to_string(); },
                          [](const he::PolledAudioConfiguration& v) { return fmt::format("{}", v.error); },
                          [](const he::ApplicationBackendMissing&) {
                              return std::string("application capture backend is required");
                          },
                          [](const he::MicrophoneBackendMissing&) {
                              return std::string("microphone capture backend is required");
                          },
                          [](const he::UnsupportedComposition&) {
                              return std::string("native Session capture composition is unsupported on this target");
                          },
                      },
                      value());
}

// Null backends are accepted at this point; build() is where they are refused. The options are
// kept here as well as in the engine builder, because build() validates them and hands them to the
// host.
SessionEngineHostBuilder::SessionEngineHostBuilder(SessionEngineBuilder engine, SessionRuntimeOptions options,
                                                   SharedCaptureBackend application, SharedCaptureBackend microphone)
    : engine_(std::move(engine)),
      options_(options),
      application_(std::move(application)),
      microphone_(std::move(microphone)) {}

util::Result<SessionEngineHostBuilder, SessionEngineHostBuildError>
SessionEngineHostBuilder::with_capture_backends_and_audio_frame_duration(const SessionRuntimeOptions& options,
                                                                         bool frame_duration_20ms,
                                                                         SharedCaptureBackend application,
                                                                         SharedCaptureBackend microphone) {
    // The engine builder comes first, as a host builder cannot exist without one. Its failure is
    // wrapped as an Engine error, the same case that build() uses for invalid options.
    auto engine = SessionEngineBuilder::new_with_audio_frame_duration(options, frame_duration_20ms);
    if (!engine) return util::fail(SessionEngineHostBuildError(he::Engine{std::move(engine.error())}));
    return SessionEngineHostBuilder(std::move(*engine), options, std::move(application), std::move(microphone));
}

util::Result<SessionEngineHostBuilder, SessionEngineHostBuildError> SessionEngineHostBuilder::native(
    const SessionRuntimeOptions& options) {
    // One desktop backend serves both roles: the two arguments below are shared pointers to the
    // same object, so application and microphone capture go through a single instance. The frame
    // duration is fixed at 20 ms on this path.
    auto desktop = std::make_shared<capture::platform::macos::session_backend::DesktopCaptureBackend>(true);
    return with_capture_backends_and_audio_frame_duration(options, true, desktop, desktop);
}

util::Result<endpoint::polled_audio::PolledAudioReceipt, SessionEngineHostBuildError>
SessionEngineHostBuilder::register_polled_audio_endpoint(const endpoint::polled_audio::PolledAudioEndpointConfig& config) {
    // The configuration is checked by create() before the engine is involved, so a bad one leaves
    // the registries untouched and is reported as PolledAudioConfiguration, not as an endpoint
    // error.
    auto endpoint = endpoint::polled_audio::PolledAudioEndpoint::create(config);
    if (!endpoint) return util::fail(SessionEngineHostBuildError(he::PolledAudioConfiguration{endpoint.error()}));
    if (auto registered = engine_.register_polled_audio_endpoint(*endpoint); !registered) {
        return util::fail(extension_error(std::move(registered.error())));
    }
    // Stored only after the registration succeeded. The position in this list is the index that
    // metrics_snapshot() takes, so receipts must stay in registration order.
    polled_audio_.push_back(endpoint->receipt());
    return endpoint->receipt();
}

util::Result<std::shared_ptr<recording::MultistemRecordingReceiptState>, SessionEngineHostBuildError>
SessionEngineHostBuilder::register_multistem_recording(std::filesystem::path root) {
    auto coordinator = engine_.register_multistem_recording(std::move(root));
    if (!coordinator) return util::fail(extension_error(std::move(coordinator.error())));
    // The host keeps the receipt state and the caller gets it too, while the coordinator itself
    // lives on in the engine's endpoint registry as the driver factory.
    recordings_.push_back((*coordinator)->receipt_state());
    return (*coordinator)->receipt_state();
}

util::Result<void, SessionEngineHostBuildError> SessionEngineHostBuilder::register_async_operator(
    std::shared_ptr<graph::operators::AsyncOperatorFactory> factory) {
    // The engine builder returns the bare node registry error for operators; it is wrapped here so
    // that it can be told from an endpoint's node type error.
    if (auto registered = engine_.register_async_operator(std::move(factory)); !registered) {
        return util::fail(SessionEngineHostBuildError(he::AsyncOperator{std::move(registered.error())}));
    }
    return {};
}

util::Result<void, SessionEngineHostBuildError> SessionEngineHostBuilder::register_sidecar_process(
    runtime::sidecar::SidecarProcessSpec spec) {
    // A taken sidecar id is an engine build error, hence the Engine case, although it arises
    // during registration and not in build().
    if (auto registered = engine_.register_sidecar_process(std::move(spec)); !registered) {
        return util::fail(SessionEngineHostBuildError(he::Engine{std::move(registered.error())}));
    }
    return {};
}

util::Result<std::shared_ptr<SessionEngineHost>, SessionEngineHostBuildError> SessionEngineHostBuilder::build() && {
    // The checks run in a fixed order and the first failure wins: with both backends missing, the
    // application backend is the one reported. They come before the moves below, so a refused
    // build has not yet taken the engine builder apart.
    if (!application_) return util::fail(SessionEngineHostBuildError(he::ApplicationBackendMissing{}));
    if (!microphone_) return util::fail(SessionEngineHostBuildError(he::MicrophoneBackendMissing{}));
    // Invalid options surface here and not when the builder is created, so a caller may have made
    // several successful registrations before seeing this error.
    if (auto valid = options_.validate(); !valid) {
        return util::fail(SessionEngineHostBuildError(
            he::Engine{SessionEngineBuildError(session_engine_build_error::InvalidConfiguration{valid.error()})}));
    }
    // CaptureBackends takes the microphone first, the reverse of this class's parameter order.
    // Both have the same type, so swapped arguments would compile and exchange the two captures
    // silently.
    return std::make_shared<SessionEngineHost>(std::move(engine_).build(),
                                               running::CaptureBackends{std::move(microphone_), std::move(application_)},
                                               options_, std::move(polled_audio_), std::move(recordings_));
}

// The receipts are fixed from here on: registrations end with the builder, so an index into
// polled_audio_ keeps its meaning for the host's lifetime.
SessionEngineHost::SessionEngineHost(std::shared_ptr<SessionEngine> engine, running::CaptureBackends captures,
                                     SessionRuntimeOptions options,
                                     std::vector<endpoint::polled_audio::PolledAudioReceipt> polled_audio,
                                     std::vector<std::shared_ptr<recording::MultistemRecordingReceiptState>> recordings)
    : engine_(std::move(engine)),
      captures_(std::move(captures)),
      options_(options),
      polled_audio_(std::move(polled_audio)),
      recordings_(std::move(recordings)) {}

// Runs the whole builder sequence for the common case of one polled audio endpoint, which thereby
// gets index 0. The errors already have the host's type and are passed on as they are.
util::Result<std::shared_ptr<SessionEngineHost>, SessionEngineHostBuildError> SessionEngineHost::native(
    const SessionRuntimeOptions& options, const endpoint::polled_audio::PolledAudioEndpointConfig& polled_audio) {
    auto builder = SessionEngineHostBuilder::native(options);
    if (!builder) return util::fail(std::move(builder.error()));
    // The receipt returned by the registration is not kept here; the builder has stored its own,
    // which moves into the host with build().
    if (auto registered = builder->register_polled_audio_endpoint(polled_audio); !registered) {
        return util::fail(std::move(registered.error()));
    }
    return std::move(*builder).build();
}

// Adds the host's capture backends and leaves the rest to the engine. The backends are lent by
// reference and stay with the host, so this method can remain const.
util::Result<running::RunningSession, SessionEngineStartError> SessionEngineHost::start_compiled_cancellable(
    compile::CompiledSession compiled, std::optional<control::SessionStartCancellation> cancellation) const {
    return engine_->start_compiled_cancellable(std::move(compiled), captures_, std::move(cancellation));
}

util::Result<running::RunningSession, SessionEngineStartError> SessionEngineHost::start_compiled_cancellable(
    compile::CompiledSession compiled, std::optional<control::SessionStartCancellation> cancellation,
    const running::StartThreads& threads) const {
    return engine_->start_compiled_cancellable(std::move(compiled), captures_, std::move(cancellation), threads);
}

// Returns nothing for an index without an endpoint, with one exception: a host without polled
// audio accepts index 0. The session may be null, which leaves its part of the snapshot at the
// defaults.
std::optional<SessionMetricsSnapshot> SessionEngineHost::metrics_snapshot(const events::SessionEventQueueCounters& events,
                                                                         std::size_t polled_audio_index,
                                                                         const running::RunningSession* session) const {
    SessionMetricsSnapshot snapshot;
    // With two endpoints, 0 and 1 select a receipt and 2 gives nullopt. With none, 0 passes both
    // tests and leaves the polled audio counters at their defaults, while 1 gives nullopt.
    if (polled_audio_index < polled_audio_.size()) {
        snapshot.polled_audio = polled_audio_[polled_audio_index].counters();
    } else if (!polled_audio_.empty() || polled_audio_index != 0) {
        return std::nullopt;
    }
    if (session != nullptr) {
        // Fetched once into a local, from which the five indexed groups are moved, so they come
        // from the same call. The observations after them are read by separate calls and may be
        // slightly later.
        running::SessionIndexedMetrics indexed = session->indexed_metrics_full();
        snapshot.sources = std::move(indexed.sources);
        snapshot.external_sources = std::move(indexed.external_sources);
        snapshot.routes = std::move(indexed.routes);
        snapshot.operators = std::move(indexed.operators);
        snapshot.derived_routes = std::move(indexed.derived_routes);
        snapshot.source_activities = session->source_activity_observations();
        snapshot.source_signals = session->source_signal_observations();
        snapshot.source_native_formats = session->source_native_format_observations();
        snapshot.source_replacements = session->source_replacement_observations();
        snapshot.audio_reentry = session->audio_reentry_metrics();
        snapshot.sidecars = session->sidecar_metrics();
    }
    // Outside the session block, because the counters are passed in separately: event queue
    // figures are available even when there is no session to ask.
    snapshot.event_queue = events.snapshot();
    return snapshot;
}

}  // namespace tindervox::session::lifecycle
