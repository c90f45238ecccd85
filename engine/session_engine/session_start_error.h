// The public session's errors: the start error with its stable coded kinds, which hosts map to their
// own exceptions, and the errors of the registrations a session collects before it starts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/contract/source/source_registry.h"
#include "engine/model/session/compile/session_compile_error.h"
#include "engine/session_engine/session_engine.h"
#include "engine/session_engine/session_engine_host.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox {

// The kinds by index; the index and its code never change.
enum class SessionStartErrorKind : std::uint8_t {
    HostSetupFailed = 0,
    UnsupportedPlatform = 1,
    StartCancelled = 2,
    StartInvalidSelector = 3,
    DeclarationInvalid = 4,
    CompileFailed = 5,
    RuntimePrepareFailed = 6,
    InvalidStartOptions = 7,
    UnsupportedSourceTopology = 8,
    MissingEndpointDeclaration = 9,
    EndpointPrepareFailed = 10,
    CapturePermissionDenied = 11,
    CaptureSourceUnavailable = 12,
    CaptureUnsupported = 13,
    CaptureBackendFailed = 14,
    EndpointStartFailed = 15,
    RuntimeStartFailed = 16,
    MissingAudioReceipt = 17,
    MissingRecordingConfiguration = 18,
    MissingEventReceiver = 19,
    TraceRecorderSetupFailed = 20,
};

inline constexpr std::size_t session_start_error_kind_count = 21;

// "session.host_setup_failed", ...
[[nodiscard]] std::string_view code(SessionStartErrorKind kind) noexcept;

class SessionStartError {
public:
    SessionStartError(SessionStartErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    // "Session start failed: {}", of the kind of what failed; a compile failure attaches its diagnostic.
    [[nodiscard]] static SessionStartError from(const session::lifecycle::SessionEngineStartError& error);
    // "native Session host setup failed: {}"; kind 1 for the unsupported composition, else 0.
    [[nodiscard]] static SessionStartError from(const session::lifecycle::SessionEngineHostBuildError& error);
    // "Session source registration failed: {}", kind 5.
    [[nodiscard]] static SessionStartError from(const session::extensions::source::SourceRegistrationError& error);

    [[nodiscard]] SessionStartErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint8_t kind_index() const noexcept { return static_cast<std::uint8_t>(kind_); }
    [[nodiscard]] std::string_view code() const noexcept { return tindervox::code(kind_); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const session::compile::error::SessionCompileDiagnostic* diagnostic() const noexcept {
        return diagnostic_.get();
    }
    // The message alone.
    [[nodiscard]] std::string to_string() const { return message_; }

private:
    SessionStartErrorKind kind_;
    std::string message_;
    std::shared_ptr<const session::compile::error::SessionCompileDiagnostic> diagnostic_;
};

// The registration errors. Each variant has a fixed text; the endpoint's duplicates name the id.
enum class SessionSourceError : std::uint8_t { LockPoisoned };
enum class SessionRuntimeError : std::uint8_t { NoMetricsSnapshot };
enum class SessionSidecarError : std::uint8_t { LockPoisoned };
enum class SessionOperatorError : std::uint8_t { LockPoisoned };

[[nodiscard]] std::string_view to_string(SessionSourceError error) noexcept;
[[nodiscard]] std::string_view to_string(SessionRuntimeError error) noexcept;
[[nodiscard]] std::string_view to_string(SessionSidecarError error) noexcept;
[[nodiscard]] std::string_view to_string(SessionOperatorError error) noexcept;

namespace session_endpoint_error {
struct LockPoisoned {
    friend bool operator==(const LockPoisoned&, const LockPoisoned&) = default;
};
struct OperatorIdTaken {
    std::string operator_id;
    friend bool operator==(const OperatorIdTaken&, const OperatorIdTaken&) = default;
};
struct NodeTypeIdTaken {
    std::string node_type_id;
    friend bool operator==(const NodeTypeIdTaken&, const NodeTypeIdTaken&) = default;
};
}  // namespace session_endpoint_error

class SessionEndpointError
    : public util::VariantValue<session_endpoint_error::LockPoisoned, session_endpoint_error::OperatorIdTaken,
                                session_endpoint_error::NodeTypeIdTaken> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

}  // namespace tindervox

template <>
struct fmt::formatter<tindervox::SessionStartError> : tindervox::util::DisplayFormatter<tindervox::SessionStartError> {};
template <>
struct fmt::formatter<tindervox::SessionEndpointError>
    : tindervox::util::DisplayFormatter<tindervox::SessionEndpointError> {};
template <>
struct fmt::formatter<tindervox::SessionSourceError> : tindervox::util::DisplayFormatter<tindervox::SessionSourceError> {};
template <>
struct fmt::formatter<tindervox::SessionSidecarError>
    : tindervox::util::DisplayFormatter<tindervox::SessionSidecarError> {};
template <>
struct fmt::formatter<tindervox::SessionOperatorError>
    : tindervox::util::DisplayFormatter<tindervox::SessionOperatorError> {};
