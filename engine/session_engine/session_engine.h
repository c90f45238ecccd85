// The session engine and its builder: the registries a session compiles and starts against (node
// types, typed sources, endpoint drivers), the sidecars it starts after the commit, and the two
// operations that turn a declaration draft into a running session: compile, then start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/session/compile/compiled_session.h"
#include "engine/model/session/compile/session_compile_error.h"
#include "engine/model/session/compile/session_compiler.h"
#include "engine/model/session/declaration/session.h"
#include "engine/model/session/error/session_error.h"
#include "engine/recording/multistem_endpoint.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/runtime/sidecar/sidecar_host.h"
#include "engine/session_engine/control/session_start_cancellation.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/prepare/prepare_error.h"
#include "engine/session_engine/running/capture_opening.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/running/start_transaction.h"
#include "engine/session_engine/runtime_options.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle {

namespace session_engine_build_error {
struct StructuralNodeTypeTaken {
    std::string node_type_id;
};
struct InvalidConfiguration {
    SessionRuntimeOptionsError error;
};
struct SidecarIdTaken {
    std::uint64_t sidecar_id = 0;
};
}  // namespace session_engine_build_error

class SessionEngineBuildError
    : public util::VariantValue<session_engine_build_error::StructuralNodeTypeTaken,
                                session_engine_build_error::InvalidConfiguration,
                                session_engine_build_error::SidecarIdTaken> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

namespace endpoint_extension_registration_error {
struct NodeRegistry {
    graph::NodeRegistryError error;
};
struct DifferentDeclaration {
    std::string node_type_id;
};
}  // namespace endpoint_extension_registration_error

// The driver registry's own refusals keep their texts; so do the node registry's.
class EndpointExtensionRegistrationError
    : public util::VariantValue<endpoint::EndpointDriverRegistryError, endpoint_extension_registration_error::NodeRegistry,
                                endpoint_extension_registration_error::DifferentDeclaration> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

namespace session_engine_start_error {
struct Freeze {
    error::SessionError error;
};
struct Compile {
    compile::SessionCompileError error;
};
struct RuntimePreparation {
    prepare::error::SessionPrepareError error;
};
struct TransactionalStart {
    control::SessionStartError error;
    // The failed start's queue, so that its failure events stay readable; none when the start failed
    // before its queue existed.
    std::optional<events::SessionEventReceiver> event_receiver = std::nullopt;
    // The start was cancelled once its session had run, and the session was stopped again.
    bool session_ran = false;
};
// The session had run; it was stopped again.
struct SidecarStart {
    runtime::sidecar::SidecarHostError error;
};
}  // namespace session_engine_start_error

// Move-only: a transactional start error may own an endpoint that did not start.
class SessionEngineStartError
    : public util::VariantValue<session_engine_start_error::Freeze, session_engine_start_error::Compile,
                                session_engine_start_error::RuntimePreparation,
                                session_engine_start_error::TransactionalStart,
                                session_engine_start_error::SidecarStart> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
    // True when the start failed after its session had run: what the session wrote is the failed
    // start's to remove.
    [[nodiscard]] bool session_ran() const noexcept;
    // True when the start was cancelled: its caller gave up on it, and on all it made.
    [[nodiscard]] bool cancelled() const noexcept;
};

// What the engine holds frozen once built. Shared: a running session's threads may outlive the
// host that started them, never the registrations they were prepared from.
struct SessionEngineRegistries {
    graph::NodeRegistry nodes;
    extensions::source::SourceRegistry sources;
    endpoint::EndpointDriverRegistry endpoints;
    compile::Lowerers lowerers;
};

class SessionEngine;

// Used by one thread. Every registration consumes its arguments; a refused one registers nothing.
class SessionEngineBuilder {
public:
    // A fresh node registry with the session graph's built-in node types for this format.
    [[nodiscard]] static util::Result<SessionEngineBuilder, SessionEngineBuildError> new_with_audio_frame_duration(
        const SessionRuntimeOptions& options, bool frame_duration_20ms);

    // Registers the definition's node type (once: an identical definition under a second operator id
    // is kept as the first) and the driver factory under the operator id.
    [[nodiscard]] util::Result<void, EndpointExtensionRegistrationError> register_endpoint(
        std::string operator_id, std::shared_ptr<graph::NodeDefinition> definition,
        std::shared_ptr<endpoint::EndpointDriverFactory> factory);
    [[nodiscard]] util::Result<void, EndpointExtensionRegistrationError> register_polled_audio_endpoint(
        const endpoint::polled_audio::PolledAudioEndpoint& endpoint);
    // The coordinator of the recordings under `root` in the default group, registered.
    [[nodiscard]] util::Result<std::shared_ptr<recording::SessionMultistemEndpointCoordinator>,
                               EndpointExtensionRegistrationError>
    register_multistem_recording(std::filesystem::path root);
    [[nodiscard]] util::Result<void, extensions::source::SourceRegistrationError> register_source_factory(
        std::shared_ptr<extensions::source::SourceFactory> factory);
    [[nodiscard]] util::Result<void, graph::NodeRegistryError> register_async_operator(
        std::shared_ptr<graph::operators::AsyncOperatorFactory> factory);
    [[nodiscard]] util::Result<void, SessionEngineBuildError> register_sidecar_process(
        runtime::sidecar::SidecarProcessSpec spec);
    void set_trace(trace::SessionTraceRecorderHandle handle) { trace_ = std::move(handle); }

    [[nodiscard]] const SessionRuntimeOptions& options() const noexcept { return options_; }
    [[nodiscard]] const graph::NodeRegistry& nodes() const noexcept { return registries_->nodes; }
    [[nodiscard]] const endpoint::EndpointDriverRegistry& endpoints() const noexcept {
        return registries_->endpoints;
    }
    [[nodiscard]] const extensions::source::SourceRegistry& sources() const noexcept { return registries_->sources; }

    // Freezes what was registered; the options are the host builder's to check.
    [[nodiscard]] std::shared_ptr<SessionEngine> build() &&;

private:
    SessionEngineBuilder(SessionRuntimeOptions options, bool frame_duration_20ms,
                         std::shared_ptr<SessionEngineRegistries> registries);

    SessionRuntimeOptions options_;
    bool frame_duration_20ms_;
    std::shared_ptr<SessionEngineRegistries> registries_;
    std::vector<runtime::sidecar::SidecarProcessSpec> sidecars_;
    std::optional<trace::SessionTraceRecorderHandle> trace_;
};

class SessionEngine {
public:
    SessionEngine(SessionRuntimeOptions options, bool frame_duration_20ms,
                  std::shared_ptr<const SessionEngineRegistries> registries,
                  std::vector<runtime::sidecar::SidecarProcessSpec> sidecars,
                  std::optional<trace::SessionTraceRecorderHandle> trace);

    // Freezes the draft (for good, even when the compile then fails) and compiles it.
    [[nodiscard]] util::Result<compile::CompiledSession, SessionEngineStartError> compile(
        const declaration::draft::Session& draft) const;

    // Prepares and starts the session transactionally on the caller's thread, then spawns the
    // sidecars in registration order. A sidecar that fails to spawn cancels the ones before it and
    // the whole session, which records the failure in its stop.
    [[nodiscard]] util::Result<running::RunningSession, SessionEngineStartError> start_compiled_cancellable(
        compile::CompiledSession compiled, const running::CaptureBackends& captures,
        std::optional<control::SessionStartCancellation> cancellation) const;
    // The same start with its threads brought up by `threads`.
    [[nodiscard]] util::Result<running::RunningSession, SessionEngineStartError> start_compiled_cancellable(
        compile::CompiledSession compiled, const running::CaptureBackends& captures,
        std::optional<control::SessionStartCancellation> cancellation, const running::StartThreads& threads) const;

    [[nodiscard]] const SessionRuntimeOptions& options() const noexcept { return options_; }
    [[nodiscard]] std::uint32_t frame_duration_ms() const noexcept { return frame_duration_20ms_ ? 20 : 10; }
    [[nodiscard]] const std::shared_ptr<const SessionEngineRegistries>& registries() const noexcept {
        return registries_;
    }
    [[nodiscard]] const std::vector<runtime::sidecar::SidecarProcessSpec>& sidecars() const noexcept {
        return sidecars_;
    }

private:
    SessionRuntimeOptions options_;
    bool frame_duration_20ms_;
    std::shared_ptr<const SessionEngineRegistries> registries_;
    std::vector<runtime::sidecar::SidecarProcessSpec> sidecars_;
    std::optional<trace::SessionTraceRecorderHandle> trace_;
};

}  // namespace tindervox::session::lifecycle

template <>
struct fmt::formatter<tindervox::session::lifecycle::SessionEngineBuildError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::SessionEngineBuildError> {};
template <>
struct fmt::formatter<tindervox::session::lifecycle::EndpointExtensionRegistrationError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::EndpointExtensionRegistrationError> {};
template <>
struct fmt::formatter<tindervox::session::lifecycle::SessionEngineStartError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::SessionEngineStartError> {};
