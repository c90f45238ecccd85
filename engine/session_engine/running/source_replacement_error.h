// Why switching or reopening a running session's microphone failed. Each failure carries the
// capture error of the step that failed unchanged.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "engine/capture/authorization/capture_error.h"
#include "engine/model/graph/ids.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::running {

namespace source_replacement_error {
// Holds no data, so two values of it are equal; the same goes for ControlQueueFull and
// RuntimeStopped below.
struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
struct NoBuiltinSource {
    graph::StemId stem_id;
    friend bool operator==(const NoBuiltinSource&, const NoBuiltinSource&) = default;
};
struct NotMicrophone {
    graph::StemId stem_id;
    friend bool operator==(const NotMicrophone&, const NotMicrophone&) = default;
};
// Preparation, Open and ReopenAfterDetach wrap the same payload type. Only the type of the
// alternative tells which step failed, so merging them would lose that.
struct Preparation {
    capture::authorization::CaptureError error;
    friend bool operator==(const Preparation&, const Preparation&) = default;
};
// Also the worker's refusal of a command.
struct Open {
    capture::authorization::CaptureError error;
    friend bool operator==(const Open&, const Open&) = default;
};
struct ReopenAfterDetach {
    capture::authorization::CaptureError error;
    friend bool operator==(const ReopenAfterDetach&, const ReopenAfterDetach&) = default;
};
struct ControlQueueFull {
    friend bool operator==(const ControlQueueFull&, const ControlQueueFull&) = default;
};
struct RuntimeStopped {
    friend bool operator==(const RuntimeStopped&, const RuntimeStopped&) = default;
};
struct CompletionTimeout {
    // Takes part in equality: a timeout after 500 ms and one after 1000 ms are different errors.
    std::uint64_t timeout_ms = 0;
    friend bool operator==(const CompletionTimeout&, const CompletionTimeout&) = default;
};
}  // namespace source_replacement_error

// A new kind of failure has to be added to this list as well as to the namespace above, or the
// value cannot hold it. The inherited constructors are what let the class be built like its base.
class SessionSourceReplacementError
    : public util::VariantValue<source_replacement_error::NotRunning, source_replacement_error::NoBuiltinSource,
                                source_replacement_error::NotMicrophone, source_replacement_error::Preparation,
                                source_replacement_error::Open, source_replacement_error::ReopenAfterDetach,
                                source_replacement_error::ControlQueueFull, source_replacement_error::RuntimeStopped,
                                source_replacement_error::CompletionTimeout> {
public:
    using VariantValue::VariantValue;
    [[nodiscard]] std::string to_string() const;
};

}  // namespace tindervox::session::lifecycle::running

// Stands outside the project's namespace because a specialization must be declared in a namespace
// that encloses fmt's template. It must be visible wherever the error is formatted.
template <>
struct fmt::formatter<tindervox::session::lifecycle::running::SessionSourceReplacementError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::running::SessionSourceReplacementError> {};
