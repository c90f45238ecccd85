// Display texts of CaptureError.
#include "engine/capture/authorization/capture_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::capture::authorization {

// Renders an error as one line of English by visiting the variant with one lambda for each
// alternative. There is no catch-all, so an alternative added to the variant without a lambda here
// fails to compile.
std::string CaptureError::to_string() const {
    using E = CaptureError;
    return std::visit(
        graph::detail::Overloaded{
            [](const E::LoopbackUnsupported&) {
                // std::visit needs the same return type from every lambda, so the fixed texts are
                // wrapped in std::string to match what fmt::format returns.
                return std::string("system audio loopback is not supported on this platform");
            },
            [](const E::LoopbackBackendError& e) {
                return fmt::format("loopback backend error: {}", e.message);
            },
            [](const E::BackendSetupRequired& e) {
                return fmt::format("capture backend setup required for {}: {}", e.what, e.detail);
            },
            [](const E::PermissionDenied& e) {
                return fmt::format("capture permission denied while {}", e.operation);
            },
            [](const E::BackendFailed& e) {
                // The status is printed as a signed decimal: operation "opening" with status -50
                // ends in "while opening: status -50".
                return fmt::format("capture backend failed while {}: status {}", e.operation, e.status);
            },
            [](const E::SourceUnavailable& e) {
                return fmt::format("selected capture source is unavailable: {}", e.detail);
            },
            [](const E::ModeNotSupported& e) {
                // The mode is itself a variant, so debug_form turns it into text first.
                return fmt::format("capture mode not supported on this backend: {}",
                                   selection::debug_form(e.mode));
            },
            [](const E::FrameCapacityZero&) {
                return std::string("captured-frame stream capacity must be greater than zero");
            },
            [](const E::EventCapacityZero&) {
                return std::string("source-runtime event channel capacity must be greater than zero");
            },
            [](const E::WorkerPanicked& e) {
                return fmt::format("capture worker panicked while joining: {}", e.detail);
            },
            [](const E::FrameCapacityTooLarge& e) {
                // Only the limit is carried, not the requested size: a maximum of 8 reads "must be
                // at most 8 frames".
                return fmt::format("captured-frame stream capacity must be at most {} frames", e.maximum);
            },
        },
        value);
}

}  // namespace tindervox::capture::authorization
