// The public start error's stable codes and the kind each engine failure converts to: hosts map
// these codes to their own exceptions, so a kind that moves breaks them silently.
#include <gtest/gtest.h>

#include "engine/session_engine/session_start_error.h"

namespace tindervox::start_error_kinds {
namespace {

namespace se = session::lifecycle::session_engine_start_error;
namespace ss = session::lifecycle::control::session_start_error;
namespace he = session::lifecycle::session_engine_host_build_error;
using capture::authorization::CaptureError;
using K = SessionStartErrorKind;

// Fixes the kind, code and message text that callers see for a failed start. The first test builds
// an error of each kind directly and checks its code by index. The second runs a table of step
// failures through the transactional helper, which wraps each one and converts it with
// SessionStartError::from. The third converts host-build, source-registration and sidecar
// failures, which do not pass through that helper.
TEST(SessionStartErrorTest, EveryKindHasItsFixedCode) {
    // A code's position is the numeric value of its kind, so this list must follow the order of
    // the enumerators: index 2 is session.start_cancelled. Inserting or moving a kind shifts every
    // code after it and fails the comparison below.
    const std::vector<std::string_view> codes{
        "session.host_setup_failed",         "session.unsupported_platform",
        "session.start_cancelled",           "session.start_invalid_selector",
        "session.declaration_invalid",       "session.compile_failed",
        "session.runtime_prepare_failed",    "session.invalid_start_options",
        "session.unsupported_source_topology", "session.missing_endpoint_declaration",
        "session.endpoint_prepare_failed",   "capture.permission_denied",
        "capture.source_unavailable",        "capture.unsupported",
        "capture.backend_failed",            "session.endpoint_start_failed",
        "session.runtime_start_failed",      "session.missing_audio_receipt",
        "session.missing_recording_configuration", "session.missing_event_receiver",
        "session.trace_recorder_setup_failed",
    };
    // A kind added without a code here stops the test before the loop runs.
    ASSERT_EQ(codes.size(), session_start_error_kind_count);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const SessionStartError error(static_cast<K>(i), "text");
        EXPECT_EQ(error.code(), codes[i]) << i;
        EXPECT_EQ(error.kind_index(), i);
        EXPECT_EQ(fmt::format("{}", error), "text");
        // An error made from just a kind and a text carries no diagnostic.
        EXPECT_EQ(error.diagnostic(), nullptr);
    }
}

// Nests a step's failure inside TransactionalStart and SessionEngineStartError, so the conversion
// has to look through both layers to find the step that decides the kind.
SessionStartError transactional(session::lifecycle::control::SessionStartError error) {
    return SessionStartError::from(session::lifecycle::SessionEngineStartError(se::TransactionalStart{std::move(error)}));
}

TEST(SessionStartErrorTest, TransactionalStartFailuresTakeTheKindOfTheirStep) {
    // The name only labels a failed check. The expected message is not stored, because it is built
    // from the error's own text.
    struct Case {
        std::string name;
        session::lifecycle::control::SessionStartError error;
        K kind;
    };
    std::vector<Case> cases;
    cases.push_back({"invalid options", ss::InvalidOptions{"session event capacity"}, K::InvalidStartOptions});
    cases.push_back({"no source", ss::NoSource{}, K::UnsupportedSourceTopology});
    // These payloads carry the same text as the start failures further down, so the kind can only
    // come from the step's type: preparing gives RuntimePrepareFailed, starting gives
    // RuntimeStartFailed.
    cases.push_back({"external source preparation", ss::ExternalSourcePreparation{"x"}, K::RuntimePrepareFailed});
    cases.push_back({"external source ingress", ss::ExternalSourceAudioIngress{"x"}, K::RuntimePrepareFailed});
    cases.push_back({"generated audio", ss::GeneratedAudioReentry{"x"}, K::RuntimePrepareFailed});
    cases.push_back({"operator preparation", ss::OperatorPreparation{graph::OperatorInstanceId(1), "x"},
                     K::RuntimePrepareFailed});
    cases.push_back({"external source start", ss::ExternalSourceStart{"x"}, K::RuntimeStartFailed});
    cases.push_back({"operator host", ss::OperatorRuntimeHost{"x"}, K::RuntimeStartFailed});
    cases.push_back({"worker spawn", ss::RuntimeWorkerSpawn{"x"}, K::RuntimeStartFailed});
    cases.push_back({"worker not ready", ss::RuntimeWorkerNotReady{"x"}, K::RuntimeStartFailed});
    cases.push_back({"endpoint declaration", ss::EndpointDeclarationAbsent{graph::EndpointId(1)},
                     K::MissingEndpointDeclaration});
    cases.push_back({"endpoint preparation",
                     ss::EndpointPreparation{endpoint::EndpointPrepareError{endpoint::EndpointPrepareError::EmptyBatch{}}},
                     K::EndpointPrepareFailed});
    cases.push_back({"cancelled", ss::Cancelled{}, K::StartCancelled});
    // Denied permission, an unavailable source and an unsupported loopback or mode have kinds of
    // their own. The other seven errors here, zero or oversized capacities among them, all become
    // CaptureBackendFailed.
    const std::vector<std::pair<CaptureError, K>> captures{
        {CaptureError{CaptureError::LoopbackUnsupported{}}, K::CaptureUnsupported},
        {CaptureError{CaptureError::LoopbackBackendError{"x"}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::BackendSetupRequired{"x", "y"}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::PermissionDenied{"x"}}, K::CapturePermissionDenied},
        {CaptureError{CaptureError::BackendFailed{"x", 1}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::SourceUnavailable{"x"}}, K::CaptureSourceUnavailable},
        {CaptureError{CaptureError::ModeNotSupported{capture::selection::CaptureMode::SystemMix{}}}, K::CaptureUnsupported},
        {CaptureError{CaptureError::FrameCapacityZero{}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::EventCapacityZero{}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::WorkerPanicked{"x"}}, K::CaptureBackendFailed},
        {CaptureError{CaptureError::FrameCapacityTooLarge{64}}, K::CaptureBackendFailed},
    };
    // The kind must not depend on whether the capture failed while being prepared or while being
    // opened, so each error is tried in both. The 11 errors add 22 cases to the 13 above, 35 in
    // all.
    for (const auto& [capture, kind] : captures) {
        cases.push_back({"preparation " + capture.to_string(), ss::CapturePreparation{graph::StemId(1), capture}, kind});
        cases.push_back({"open " + capture.to_string(), ss::CaptureOpen{graph::StemId(1), capture}, kind});
    }
    for (auto& c : cases) {
        // The text is read first because the next line moves the error away; that move is also why
        // the loop takes its cases by non-const reference.
        const std::string inner = c.error.to_string();
        const SessionStartError error = transactional(std::move(c.error));
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // Each wrapping layer puts its own prefix before the step's text, with the outermost
        // first.
        EXPECT_EQ(error.message(), "Session start failed: Session transactional start failed: " + inner) << c.name;
    }
}

TEST(SessionStartErrorTest, HostAndSourceRegistrationFailuresHaveTheirOwnMessages) {
    // Two host-build errors share a message prefix but not a kind: an unsupported composition
    // becomes UnsupportedPlatform, while a missing microphone backend becomes HostSetupFailed.
    const SessionStartError unsupported = SessionStartError::from(
        session::lifecycle::SessionEngineHostBuildError(he::UnsupportedComposition{}));
    EXPECT_EQ(unsupported.kind(), K::UnsupportedPlatform);
    EXPECT_EQ(unsupported.message(),
              "native Session host setup failed: native Session capture composition is unsupported on this target");
    const SessionStartError missing =
        SessionStartError::from(session::lifecycle::SessionEngineHostBuildError(he::MicrophoneBackendMissing{}));
    EXPECT_EQ(missing.kind(), K::HostSetupFailed);
    EXPECT_EQ(missing.message(), "native Session host setup failed: microphone capture backend is required");

    const auto type = session::extensions::source::SourceTypeId::create("io.test.source.text.v1").value();
    // A refused source registration is reported as CompileFailed, and its message has a prefix of
    // its own instead of "Session start failed".
    const SessionStartError source = SessionStartError::from(session::extensions::source::SourceRegistrationError(
        session::extensions::source::source_registration_error::AlreadyRegistered{type}));
    EXPECT_EQ(source.kind(), K::CompileFailed);
    EXPECT_EQ(source.message(),
              "Session source registration failed: source type io.test.source.text.v1 is already registered");

    // SidecarStart sits directly in the engine error, without the transactional layer, so the
    // message names the sidecar start right after the outer prefix. The kind is the same as for a
    // worker that fails to start.
    const SessionStartError sidecar = SessionStartError::from(session::lifecycle::SessionEngineStartError(
        se::SidecarStart{runtime::sidecar::SidecarHostError{runtime::sidecar::host_error::ChannelClosed{}}}));
    EXPECT_EQ(sidecar.kind(), K::RuntimeStartFailed);
    EXPECT_EQ(sidecar.message(), "Session start failed: Session sidecar start failed: sidecar channel is closed");
}

}  // namespace
}  // namespace tindervox::start_error_kinds
