// The engine host: a session engine together with the two capture backends it opens captures on,
// its validated runtime options and the receipts of its polled-audio and recording endpoints.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/capture/owner/capture_backend.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_config.h"
#include "engine/session_engine/session_engine.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle {

namespace session_engine_host_build_error {
struct Engine {
    SessionEngineBuildError error;
};
struct EndpointDriverRegistry {
    endpoint::EndpointDriverRegistryError error;
};
struct EndpointExtension {
    EndpointExtensionRegistrationError error;
};
struct AsyncOperator {
    graph::NodeRegistryError error;
};
struct PolledAudioConfiguration {
    endpoint::polled_audio::PolledAudioEndpointConfigError error;
};
struct ApplicationBackendMissing {};
struct MicrophoneBackendMissing {};
// Kept for targets without desktop capture; the simulated host always has it.
struct UnsupportedComposition {};
}  // namespace session_engine_host_build_error

class SessionEngineHostBuildError
    : public util::VariantValue<session_engine_host_build_error::Engine,
                                session_engine_host_build_error::EndpointDriverRegistry,
                                session_engine_host_build_error::EndpointExtension,
                                session_engine_host_build_error::AsyncOperator,
                                session_engine_host_build_error::PolledAudioConfiguration,
                                session_engine_host_build_error::ApplicationBackendMissing,
                                session_engine_host_build_error::MicrophoneBackendMissing,
                                session_engine_host_build_error::UnsupportedComposition> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

using SharedCaptureBackend = std::shared_ptr<const capture::capture_owner::CallbackCaptureBackend>;

class SessionEngineHost;

// Every list of a running session's metrics, copied at one call; no record is a consistent cut
// across counters. Without a running session every list is empty.
struct SessionMetricsSnapshot {
    std::vector<running::SessionSourceMetrics> sources;
    std::vector<running::SessionSourceNativeFormatObservation> source_native_formats;
    std::vector<running::SessionSourceReplacementObservation> source_replacements;
    std::vector<running::SessionSourceActivityObservation> source_activities;
    std::vector<running::SessionSourceSignalObservation> source_signals;
    std::vector<running::SessionExternalSourceMetrics> external_sources;
    std::vector<running::SessionRouteMetrics> routes;
    std::vector<running::SessionOperatorMetrics> operators;
    std::vector<running::SessionDerivedRouteMetrics> derived_routes;
    std::vector<running::SessionAudioReentryMetrics> audio_reentry;
    std::vector<running::SessionSidecarMetrics> sidecars;
    events::SessionEventQueueSnapshot event_queue;
    // All zero for index 0 of a host without a polled-audio endpoint.
    endpoint::polled_audio::PolledAudioReceiptCounters polled_audio;
};

// Used by one thread; `build` consumes it.
class SessionEngineHostBuilder {
public:
    [[nodiscard]] static util::Result<SessionEngineHostBuilder, SessionEngineHostBuildError>
    with_capture_backends_and_audio_frame_duration(const SessionRuntimeOptions& options, bool frame_duration_20ms,
                                                   SharedCaptureBackend application, SharedCaptureBackend microphone);
    // Both backends one shared desktop backend, 20 ms frames.
    [[nodiscard]] static util::Result<SessionEngineHostBuilder, SessionEngineHostBuildError> native(
        const SessionRuntimeOptions& options);

    // A new polled-audio endpoint whose receipt the host keeps; the handle returned is another copy.
    [[nodiscard]] util::Result<endpoint::polled_audio::PolledAudioReceipt, SessionEngineHostBuildError>
    register_polled_audio_endpoint(const endpoint::polled_audio::PolledAudioEndpointConfig& config);
    [[nodiscard]] util::Result<std::shared_ptr<recording::MultistemRecordingReceiptState>, SessionEngineHostBuildError>
    register_multistem_recording(std::filesystem::path root);
    [[nodiscard]] util::Result<void, SessionEngineHostBuildError> register_async_operator(
        std::shared_ptr<graph::operators::AsyncOperatorFactory> factory);
    [[nodiscard]] util::Result<void, SessionEngineHostBuildError> register_sidecar_process(
        runtime::sidecar::SidecarProcessSpec spec);

    // Endpoint extensions, source factories and the trace handle go to the engine builder directly.
    [[nodiscard]] SessionEngineBuilder& engine() noexcept { return engine_; }

    // Checks, in order: the application backend, the microphone backend, the runtime options.
    [[nodiscard]] util::Result<std::shared_ptr<SessionEngineHost>, SessionEngineHostBuildError> build() &&;

private:
    SessionEngineHostBuilder(SessionEngineBuilder engine, SessionRuntimeOptions options,
                             SharedCaptureBackend application, SharedCaptureBackend microphone);

    SessionEngineBuilder engine_;
    SessionRuntimeOptions options_;
    SharedCaptureBackend application_;
    SharedCaptureBackend microphone_;
    std::vector<endpoint::polled_audio::PolledAudioReceipt> polled_audio_;
    std::vector<std::shared_ptr<recording::MultistemRecordingReceiptState>> recordings_;
};

class SessionEngineHost {
public:
    SessionEngineHost(std::shared_ptr<SessionEngine> engine, running::CaptureBackends captures,
                      SessionRuntimeOptions options, std::vector<endpoint::polled_audio::PolledAudioReceipt> polled_audio,
                      std::vector<std::shared_ptr<recording::MultistemRecordingReceiptState>> recordings);

    // The native host with one polled-audio endpoint of `polled_audio` settings.
    [[nodiscard]] static util::Result<std::shared_ptr<SessionEngineHost>, SessionEngineHostBuildError> native(
        const SessionRuntimeOptions& options, const endpoint::polled_audio::PolledAudioEndpointConfig& polled_audio);

    [[nodiscard]] util::Result<running::RunningSession, SessionEngineStartError> start_compiled_cancellable(
        compile::CompiledSession compiled, std::optional<control::SessionStartCancellation> cancellation) const;
    [[nodiscard]] util::Result<running::RunningSession, SessionEngineStartError> start_compiled_cancellable(
        compile::CompiledSession compiled, std::optional<control::SessionStartCancellation> cancellation,
        const running::StartThreads& threads) const;

    // None when the host has no polled-audio endpoint `polled_audio_index` (index 0 of a host
    // without any reads as zeros). Takes no lock of the realtime path.
    [[nodiscard]] std::optional<SessionMetricsSnapshot> metrics_snapshot(
        const events::SessionEventQueueCounters& events, std::size_t polled_audio_index,
        const running::RunningSession* session) const;

    [[nodiscard]] const std::shared_ptr<SessionEngine>& engine() const noexcept { return engine_; }
    [[nodiscard]] const running::CaptureBackends& captures() const noexcept { return captures_; }
    [[nodiscard]] const SessionRuntimeOptions& options() const noexcept { return options_; }
    [[nodiscard]] const std::vector<endpoint::polled_audio::PolledAudioReceipt>& polled_audio_receipts() const noexcept {
        return polled_audio_;
    }
    [[nodiscard]] const std::vector<std::shared_ptr<recording::MultistemRecordingReceiptState>>& recording_receipts()
        const noexcept {
        return recordings_;
    }

private:
    std::shared_ptr<SessionEngine> engine_;
    running::CaptureBackends captures_;
    SessionRuntimeOptions options_;
    std::vector<endpoint::polled_audio::PolledAudioReceipt> polled_audio_;
    std::vector<std::shared_ptr<recording::MultistemRecordingReceiptState>> recordings_;
};

}  // namespace tindervox::session::lifecycle

template <>
struct fmt::formatter<tindervox::session::lifecycle::SessionEngineHostBuildError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::SessionEngineHostBuildError> {};
