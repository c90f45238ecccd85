// Codes, kinds and texts of the public session's errors.
#include "engine/session_engine/session_start_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox {

namespace {

using capture::authorization::CaptureError;
namespace se = session::lifecycle::session_engine_start_error;
namespace ss = session::lifecycle::control::session_start_error;

// Turns failures of session start, host setup and source registration into the public start error,
// a stable kind plus a readable message, and supplies the fixed texts of the registration errors.
// An engine start error passes through nested mappings: engine_start_kind picks by stage, hands a
// transactional failure to transactional_kind, and that hands capture failures to capture_kind.
// The code table below is indexed by the numeric value of the kind, so its order must match the
// enum exactly. A string left out would not fail to compile: later codes would shift and the last
// entry would be an empty view.
constexpr std::array<std::string_view, session_start_error_kind_count> codes{
    "session.host_setup_failed",
    "session.unsupported_platform",
    "session.start_cancelled",
    "session.start_invalid_selector",
    "session.declaration_invalid",
    "session.compile_failed",
    "session.runtime_prepare_failed",
    "session.invalid_start_options",
    "session.unsupported_source_topology",
    "session.missing_endpoint_declaration",
    "session.endpoint_prepare_failed",
    "capture.permission_denied",
    "capture.source_unavailable",
    "capture.unsupported",
    "capture.backend_failed",
    "session.endpoint_start_failed",
    "session.runtime_start_failed",
    "session.missing_audio_receipt",
    "session.missing_recording_configuration",
    "session.missing_event_receiver",
    "session.trace_recorder_setup_failed",
};

// Reduces a capture error to one of four public kinds. Both unsupported cases share
// CaptureUnsupported, so only the message still tells them apart.
SessionStartErrorKind capture_kind(const CaptureError& error) {
    using K = SessionStartErrorKind;
    // The generic lambda is chosen only when no exact overload matches. A newly added capture
    // error therefore compiles unnoticed and reports CaptureBackendFailed until it gets its own
    // line.
    return std::visit(graph::detail::Overloaded{
                          [](const CaptureError::LoopbackUnsupported&) { return K::CaptureUnsupported; },
                          [](const CaptureError::ModeNotSupported&) { return K::CaptureUnsupported; },
                          [](const CaptureError::PermissionDenied&) { return K::CapturePermissionDenied; },
                          [](const CaptureError::SourceUnavailable&) { return K::CaptureSourceUnavailable; },
                          [](const auto&) { return K::CaptureBackendFailed; },
                      },
                      error.value);
}

// Groups the start steps by what a host can act on: preparation of sources, reentry and operators
// gives RuntimePrepareFailed, while starting them or the runtime worker gives RuntimeStartFailed.
SessionStartErrorKind transactional_kind(const session::lifecycle::control::SessionStartError& error) {
    using K = SessionStartErrorKind;
    // There is no generic fallback here, so a new alternative of the start error stops compilation
    // until a kind is chosen for it. The two capture cases pass their inner error on: a
    // CaptureOpen holding PermissionDenied becomes kind 11, "capture.permission_denied", not a
    // general start failure.
    return std::visit(graph::detail::Overloaded{
                          [](const ss::InvalidOptions&) { return K::InvalidStartOptions; },
                          [](const ss::NoSource&) { return K::UnsupportedSourceTopology; },
                          [](const ss::ExternalSourcePreparation&) { return K::RuntimePrepareFailed; },
                          [](const ss::ExternalSourceAudioIngress&) { return K::RuntimePrepareFailed; },
                          [](const ss::GeneratedAudioReentry&) { return K::RuntimePrepareFailed; },
                          [](const ss::OperatorPreparation&) { return K::RuntimePrepareFailed; },
                          [](const ss::ExternalSourceStart&) { return K::RuntimeStartFailed; },
                          [](const ss::OperatorRuntimeHost&) { return K::RuntimeStartFailed; },
                          [](const ss::RuntimeRunnerPreparation&) { return K::RuntimeStartFailed; },
                          [](const ss::RuntimeWorkerSpawn&) { return K::RuntimeStartFailed; },
                          [](const ss::RuntimeWorkerNotReady&) { return K::RuntimeStartFailed; },
                          [](const ss::EndpointDeclarationAbsent&) { return K::MissingEndpointDeclaration; },
                          [](const ss::EndpointPreparation&) { return K::EndpointPrepareFailed; },
                          [](const ss::CapturePreparation& v) { return capture_kind(v.error); },
                          [](const ss::CaptureOpen& v) { return capture_kind(v.error); },
                          [](const ss::EndpointStart&) { return K::EndpointStartFailed; },
                          [](const ss::Cancelled&) { return K::StartCancelled; },
                      },
                      error.value());
}

// Picks the kind from the stage that failed. Like transactional_kind it lists each alternative
// without a fallback, so a new stage must be mapped before this compiles.
SessionStartErrorKind engine_start_kind(const session::lifecycle::SessionEngineStartError& error) {
    using K = SessionStartErrorKind;
    return std::visit(graph::detail::Overloaded{
                          [](const se::Freeze& v) {
                              // Freezing is the one stage split by its inner kind: an invalid
                              // selector gets kind 3, and every other freeze error counts as a bad
                              // declaration, kind 4.
                              return v.error.kind() == session::error::SessionErrorKind::InvalidSelector
                                         ? K::StartInvalidSelector
                                         : K::DeclarationInvalid;
                          },
                          [](const se::Compile&) { return K::CompileFailed; },
                          [](const se::RuntimePreparation&) { return K::RuntimePrepareFailed; },
                          [](const se::TransactionalStart& v) { return transactional_kind(v.error); },
                          [](const se::SidecarStart&) { return K::RuntimeStartFailed; },
                      },
                      error.value());
}

}  // namespace

// Returns a view of a string literal, so the caller may keep it for the life of the program.
std::string_view code(SessionStartErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    // An enum value can be cast from an integer outside the table, for example 21, whose index is
    // not below the size of 21. It then reads as the code of kind 0 instead of indexing past the
    // end.
    return index < codes.size() ? codes[index] : std::string_view("session.host_setup_failed");
}

// The prefix is the same for each kind, so a cancelled start also reads "Session start failed:
// ..."; callers should tell cancellation by its kind, not by the text.
SessionStartError SessionStartError::from(const session::lifecycle::SessionEngineStartError& error) {
    SessionStartError out(engine_start_kind(error), fmt::format("Session start failed: {}", error.to_string()));
    if (const auto* compile = error.get_if<se::Compile>()) {
        // The diagnostic is built into a shared object of its own, so it outlives the engine error
        // passed in, and copies of the start error share it. For other failures the pointer stays
        // null.
        out.diagnostic_ = std::make_shared<const session::compile::error::SessionCompileDiagnostic>(compile->error.diagnostic());
    }
    return out;
}

// A missing backend, a rejected endpoint and an engine build error all collapse into
// HostSetupFailed; the appended inner text is what still distinguishes them.
SessionStartError SessionStartError::from(const session::lifecycle::SessionEngineHostBuildError& error) {
    const bool unsupported = error.is<session::lifecycle::session_engine_host_build_error::UnsupportedComposition>();
    return SessionStartError(unsupported ? SessionStartErrorKind::UnsupportedPlatform
                                         : SessionStartErrorKind::HostSetupFailed,
                             fmt::format("native Session host setup failed: {}", error.to_string()));
}

// Shares kind 5 with real compile failures but attaches no diagnostic, so code handling
// CompileFailed must check diagnostic() for null.
SessionStartError SessionStartError::from(const session::extensions::source::SourceRegistrationError& error) {
    return SessionStartError(SessionStartErrorKind::CompileFailed,
                             fmt::format("Session source registration failed: {}", error.to_string()));
}

// The parameter is unnamed because the enum has a single value; a second value would silently get
// this same text.
std::string_view to_string(SessionSourceError) noexcept { return "Session source-registration state is unavailable"; }

std::string_view to_string(SessionRuntimeError) noexcept {
    return "native running Session did not expose a metrics snapshot";
}

std::string_view to_string(SessionSidecarError) noexcept { return "Session sidecar-registration state is unavailable"; }

std::string_view to_string(SessionOperatorError) noexcept {
    return "Session operator-registration state is unavailable";
}

// Returns an owned string, unlike the fixed texts above, because the duplicate cases insert the
// id: operator id "gain" gives "Session endpoint operator id 'gain' is already registered".
std::string SessionEndpointError::to_string() const {
    namespace e = session_endpoint_error;
    return std::visit(graph::detail::Overloaded{
                          [](const e::LockPoisoned&) {
                              return std::string("Session endpoint-registration state is unavailable");
                          },
                          [](const e::OperatorIdTaken& v) {
                              return fmt::format("Session endpoint operator id '{}' is already registered",
                                                 v.operator_id);
                          },
                          [](const e::NodeTypeIdTaken& v) {
                              return fmt::format("Session endpoint node type id '{}' is already registered",
                                                 v.node_type_id);
                          },
                      },
                      value());
}

}  // namespace tindervox
