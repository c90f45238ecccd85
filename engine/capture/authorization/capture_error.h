// CaptureError: the one error of capture preparation, opening and joining, of the capture backend
// interfaces and of microphone replacement.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/capture/selection/capture_mode.h"
#include "engine/util/result.h"

namespace tindervox::capture::authorization {

struct CaptureError {
    struct LoopbackUnsupported {
        friend bool operator==(const LoopbackUnsupported&, const LoopbackUnsupported&) = default;
    };
    // Also carries every failure of the macOS capture paths: the failing operation and the
    // platform's error text.
    struct LoopbackBackendError {
        std::string message;
        friend bool operator==(const LoopbackBackendError&, const LoopbackBackendError&) = default;
    };
    struct BackendSetupRequired {
        std::string what;
        std::string detail;
        friend bool operator==(const BackendSetupRequired&, const BackendSetupRequired&) = default;
    };
    struct PermissionDenied {
        std::string operation;
        friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
    };
    struct BackendFailed {
        std::string operation;
        std::int32_t status = 0;
        friend bool operator==(const BackendFailed&, const BackendFailed&) = default;
    };
    struct SourceUnavailable {
        std::string detail;
        friend bool operator==(const SourceUnavailable&, const SourceUnavailable&) = default;
    };
    struct ModeNotSupported {
        selection::CaptureMode mode;
        friend bool operator==(const ModeNotSupported&, const ModeNotSupported&) = default;
    };
    struct FrameCapacityZero {
        friend bool operator==(const FrameCapacityZero&, const FrameCapacityZero&) = default;
    };
    struct EventCapacityZero {
        friend bool operator==(const EventCapacityZero&, const EventCapacityZero&) = default;
    };
    struct WorkerPanicked {
        std::string detail;
        friend bool operator==(const WorkerPanicked&, const WorkerPanicked&) = default;
    };
    // A ring larger than the capture owner's bound (capture_owner::max_capture_frame_capacity).
    struct FrameCapacityTooLarge {
        std::uint64_t maximum = 0;
        friend bool operator==(const FrameCapacityTooLarge&, const FrameCapacityTooLarge&) = default;
    };

    // Variants in their fixed order; later additions go last so that the earlier keep their place.
    std::variant<LoopbackUnsupported, LoopbackBackendError, BackendSetupRequired, PermissionDenied,
                 BackendFailed, SourceUnavailable, ModeNotSupported, FrameCapacityZero,
                 EventCapacityZero, WorkerPanicked, FrameCapacityTooLarge>
        value;

    friend bool operator==(const CaptureError&, const CaptureError&) = default;
    [[nodiscard]] std::string to_string() const;
};

}  // namespace tindervox::capture::authorization

template <>
struct fmt::formatter<tindervox::capture::authorization::CaptureError>
    : tindervox::util::DisplayFormatter<tindervox::capture::authorization::CaptureError> {};
