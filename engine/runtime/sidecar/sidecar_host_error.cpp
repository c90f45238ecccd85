// Texts of the sidecar host's states and errors.
#include "engine/runtime/sidecar/sidecar_host_error.h"

#include <cstring>
#include <type_traits>

namespace tindervox::runtime::sidecar {

namespace he = host_error;

// Turns the sidecar host's states, its error variant and errno values into text for people to
// read. A SidecarHostError holds exactly one alternative, and its to_string visits that
// alternative and builds one sentence from the fields it carries. Where an alternative holds
// states or message kinds, their names come from the free to_string overloads, and a wrapped
// protocol error supplies its own text. No state is kept between calls, so they may come in any
// order.
std::string_view to_string(SidecarHostState state) noexcept {
    switch (state) {
        case SidecarHostState::Spawned: return "Spawned";
        case SidecarHostState::Hello: return "Hello";
        case SidecarHostState::Manifest: return "Manifest";
        case SidecarHostState::Configure: return "Configure";
        case SidecarHostState::Ready: return "Ready";
        case SidecarHostState::Running: return "Running";
        case SidecarHostState::Cancelling: return "Cancelling";
        case SidecarHostState::Closing: return "Closing";
        case SidecarHostState::Closed: return "Closed";
        case SidecarHostState::Reaped: return "Reaped";
        case SidecarHostState::Failed: return "Failed";
    }
    // Reached only when the value matches no enumerator, such as one cast from the integer 11. The
    // switch has no default, which lets a compiler warn when a newly added state lacks a case.
    return "Invalid";
}

std::string SidecarHostError::to_string() const {
    // The branch is picked at compile time for each alternative, so each one may read fields that
    // the others do not have.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, he::InvalidConfiguration>) {
                return fmt::format("sidecar configuration is invalid: {}", e.reason);
            } else if constexpr (std::is_same_v<E, he::SpawnFailed>) {
                return fmt::format("sidecar spawn failed: {}", e.system_error);
            } else if constexpr (std::is_same_v<E, he::IoThreadSpawnFailed>) {
                return fmt::format("sidecar I/O thread spawn failed: {}", e.system_error);
            } else if constexpr (std::is_same_v<E, he::MissingPipe>) {
                return fmt::format("sidecar child did not expose {}", e.pipe);
            } else if constexpr (std::is_same_v<E, he::IoFailed>) {
                return fmt::format("sidecar I/O failed: {}", e.system_error);
            } else if constexpr (std::is_same_v<E, he::Protocol>) {
                // The nested text keeps its own prefix, so a short frame reads "sidecar protocol
                // failed: sidecar frame is truncated".
                return fmt::format("sidecar protocol failed: {}", e.error.to_string());
            } else if constexpr (std::is_same_v<E, he::FrameTooLarge>) {
                return "sidecar frame exceeds the configured bound";
            } else if constexpr (std::is_same_v<E, he::DataQueueFull>) {
                return "sidecar data queue is full";
            } else if constexpr (std::is_same_v<E, he::ControlQueueFull>) {
                return "sidecar reserved control queue is full";
            } else if constexpr (std::is_same_v<E, he::ChannelClosed>) {
                return "sidecar channel is closed";
            } else if constexpr (std::is_same_v<E, he::UnexpectedEof>) {
                std::string text = "sidecar stdout closed unexpectedly";
                // An empty ending means that how the child ended is not known, and the separator
                // is then left out too. With an ending the text reads, for example, "sidecar
                // stdout closed unexpectedly; sidecar exited with exit code 3".
                if (!e.ending.empty()) text += "; " + e.ending;
                return text;
            } else if constexpr (std::is_same_v<E, he::UnexpectedMessage>) {
                // The sidecar:: qualifier is needed: inside this member function a plain to_string
                // would find the member, which takes no arguments and hides the namespace
                // overloads.
                std::string text = fmt::format("sidecar expected {} but received {}", sidecar::to_string(e.expected),
                                               sidecar::to_string(e.received));
                if (!e.error_text.empty()) text += ": " + e.error_text;
                return text;
            } else if constexpr (std::is_same_v<E, he::Timeout>) {
                std::string text = fmt::format("sidecar timed out waiting for {}", sidecar::to_string(e.awaited));
                if (!e.ending.empty()) text += "; " + e.ending;
                return text;
            } else if constexpr (std::is_same_v<E, he::ProcessingTimeout>) {
                return "sidecar timed out waiting for a processed signal";
            } else if constexpr (std::is_same_v<E, he::UnexpectedState>) {
                return fmt::format("sidecar expected state {} but is {}", sidecar::to_string(e.expected),
                                   sidecar::to_string(e.actual));
            } else if constexpr (std::is_same_v<E, he::NotASignal>) {
                return fmt::format("sidecar data queue accepts Signal messages, not {}",
                                   sidecar::to_string(e.kind));
            } else if constexpr (std::is_same_v<E, he::WaitFailed>) {
                return fmt::format("sidecar process wait failed: {}", e.system_error);
            } else if constexpr (std::is_same_v<E, he::KillFailed>) {
                return fmt::format("sidecar process kill failed: {}", e.system_error);
            } else if constexpr (std::is_same_v<E, he::AlreadyReaped>) {
                return "sidecar process was already reaped";
            } else {
                // Adding an alternative to the variant without a branch above lands here and stops
                // the build, instead of being reported as a foreign process ID.
                static_assert(std::is_same_v<E, he::ForeignProcessId>);
                return fmt::format("sidecar process ID {} is not owned by this Session",
                                   e.process_id);
            }
        },
        value);
}

// The result owns its characters, which matters because the local buffer ends with the call. It
// relies on the GNU signature that returns a char pointer; the POSIX one returns an int and would
// not compile here.
std::string system_error_text(int error_number) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    return std::string(strerror_r(error_number, buffer, sizeof(buffer)));
}

}  // namespace tindervox::runtime::sidecar
