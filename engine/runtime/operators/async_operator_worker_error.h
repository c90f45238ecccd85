// The failures of an asynchronous operator's worker, with their fixed display texts.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::runtime::operators {

struct AsyncOperatorWorkerError {
    // In the order of the error table.
    enum class Kind : std::uint8_t {
        PrepareFailed,
        PrepareTimedOut,
        ProcessFailed,
        ProcessTimedOut,
        CloseFailed,
        CloseTimedOut,
        CancellationFailed,
        CancellationTimedOut,
        OutputWithoutDerivation,
        OutputLineageMismatch,
        SignalMismatch,
        UndeclaredRole,
        NoRuntimeOutputPort,
        UndeclaredInputPort,
        AmbiguousOutput,
        TerminalOutputRejected,
        OutputPayloadTooLarge,
        WorkerTaskFailed,
        SharedPlanFrame,
        InputLineageMismatch,
        SharedTypedAudioInput,
    };

    Kind kind;
    // The node error's or executor's text, the port name, or "shared".
    std::string text = {};
    // Milliseconds, or the branch index, payload bytes and branch limit.
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t third = 0;

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const AsyncOperatorWorkerError&, const AsyncOperatorWorkerError&) = default;
};

}  // namespace tindervox::runtime::operators

template <>
struct fmt::formatter<tindervox::runtime::operators::AsyncOperatorWorkerError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::operators::AsyncOperatorWorkerError> {};
