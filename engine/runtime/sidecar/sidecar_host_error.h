// The sidecar host's lifecycle states and its error, shared by the frame reader and writer and the
// host itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/runtime/sidecar/sidecar_protocol.h"

namespace tindervox::runtime::sidecar {

enum class SidecarHostState : std::uint8_t {
    Spawned = 0,
    Hello = 1,
    Manifest = 2,
    Configure = 3,
    Ready = 4,
    Running = 5,
    Cancelling = 6,
    Closing = 7,
    Closed = 8,
    Reaped = 9,
    Failed = 10,
};

// The variant name ("Running"); "Invalid" outside the enumeration.
[[nodiscard]] std::string_view to_string(SidecarHostState state) noexcept;

namespace host_error {
struct InvalidConfiguration {
    std::string reason;
    friend bool operator==(const InvalidConfiguration&, const InvalidConfiguration&) = default;
};
struct SpawnFailed {
    std::string system_error;
    friend bool operator==(const SpawnFailed&, const SpawnFailed&) = default;
};
struct IoThreadSpawnFailed {
    std::string system_error;
    friend bool operator==(const IoThreadSpawnFailed&, const IoThreadSpawnFailed&) = default;
};
// "stdin" or "stdout".
struct MissingPipe {
    std::string pipe;
    friend bool operator==(const MissingPipe&, const MissingPipe&) = default;
};
struct IoFailed {
    std::string system_error;
    friend bool operator==(const IoFailed&, const IoFailed&) = default;
};
struct Protocol {
    SidecarProtocolError error;
    friend bool operator==(const Protocol&, const Protocol&) = default;
};
struct FrameTooLarge {
    friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};
struct DataQueueFull {
    friend bool operator==(const DataQueueFull&, const DataQueueFull&) = default;
};
struct ControlQueueFull {
    friend bool operator==(const ControlQueueFull&, const ControlQueueFull&) = default;
};
struct ChannelClosed {
    friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};
// `ending`, when known, says how the child ended ("sidecar exited with exit code 3").
struct UnexpectedEof {
    std::string ending{};
    friend bool operator==(const UnexpectedEof&, const UnexpectedEof&) = default;
};
// `error_text`: the text an Error message received in place of the expected one carried.
struct UnexpectedMessage {
    SidecarMessageKind expected;
    SidecarMessageKind received;
    std::string error_text{};
    friend bool operator==(const UnexpectedMessage&, const UnexpectedMessage&) = default;
};
// `ending`, when known, says how the child ended once the engine had killed it for the silence.
struct Timeout {
    SidecarMessageKind awaited;
    std::string ending{};
    friend bool operator==(const Timeout&, const Timeout&) = default;
};
// Reserved for callers that bound the processing of one signal; the host never reports it.
struct ProcessingTimeout {
    friend bool operator==(const ProcessingTimeout&, const ProcessingTimeout&) = default;
};
struct UnexpectedState {
    SidecarHostState expected;
    SidecarHostState actual;
    friend bool operator==(const UnexpectedState&, const UnexpectedState&) = default;
};
struct NotASignal {
    SidecarMessageKind kind;
    friend bool operator==(const NotASignal&, const NotASignal&) = default;
};
struct WaitFailed {
    std::string system_error;
    friend bool operator==(const WaitFailed&, const WaitFailed&) = default;
};
struct KillFailed {
    std::string system_error;
    friend bool operator==(const KillFailed&, const KillFailed&) = default;
};
struct AlreadyReaped {
    friend bool operator==(const AlreadyReaped&, const AlreadyReaped&) = default;
};
// Reported by the session's sidecar lookup, not by the host.
struct ForeignProcessId {
    std::uint64_t process_id;
    friend bool operator==(const ForeignProcessId&, const ForeignProcessId&) = default;
};
}  // namespace host_error

struct SidecarHostError {
    using Variant = std::variant<
        host_error::InvalidConfiguration, host_error::SpawnFailed, host_error::IoThreadSpawnFailed,
        host_error::MissingPipe, host_error::IoFailed, host_error::Protocol,
        host_error::FrameTooLarge, host_error::DataQueueFull, host_error::ControlQueueFull,
        host_error::ChannelClosed, host_error::UnexpectedEof, host_error::UnexpectedMessage,
        host_error::Timeout, host_error::ProcessingTimeout, host_error::UnexpectedState,
        host_error::NotASignal, host_error::WaitFailed, host_error::KillFailed,
        host_error::AlreadyReaped, host_error::ForeignProcessId>;
    Variant value;

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SidecarHostError&, const SidecarHostError&) = default;
};

// The system's text for an errno value ("Broken pipe").
[[nodiscard]] std::string system_error_text(int error_number);

}  // namespace tindervox::runtime::sidecar

template <>
struct fmt::formatter<tindervox::runtime::sidecar::SidecarHostError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::sidecar::SidecarHostError> {};
